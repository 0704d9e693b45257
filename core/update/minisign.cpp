/*
 * Checks minisign signatures with libsodium. A key is read from a key file's text, or from the
 * base64 form of that text carried in a setting. parse_signature splits the four-line signature
 * text, decodes its two base64 lines and refuses a signature made with another key id.
 * verify_file_signature then builds what the signature covers: the whole file for the legacy form,
 * or a BLAKE2b hash streamed from the descriptor. check verifies that first and then the global
 * signature over the file's signature plus the trusted comment; the trusted comment comes back
 * only when both pass.
 */
#include "core/update/minisign.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/files.hpp"
#include "core/base/text.hpp"

namespace qm::update {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

std::optional<std::string> base64_decode(std::string_view text) {
    // Every 4 base64 characters give at most 3 bytes, and the extra 3 cover a short last group.
    // For a 56-character key line the buffer is 45 bytes, enough for the 42 bytes a key decodes
    // to.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

bool init_sodium() {
    // The static holds sodium_init's result from the first call; later calls return it without
    // starting libsodium again.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

}  // namespace

std::string key_id_text(const std::array<uint8_t, 8>& id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Walks from the last byte back, two hex digits per byte: an id whose last byte is 0xAB starts
    // "AB".
    for (size_t i = id.size(); i-- > 0;) {
        out += hex[id[i] >> 4];
        out += hex[id[i] & 15];
    }
    return out;
}

Result<PublicKey> parse_public_key(std::string_view text) {
    auto lines = split_lines(text);
    std::string_view line;
    if (lines.size() == 1)
        line = lines[0];
    else if (lines.size() == 2 && lines[0].starts_with(untrusted_prefix))
        line = lines[1];
    else
        return fail("public key: not a minisign public key");
    auto raw = base64_decode(trim(line));
    // A decoded key is 42 bytes: two algorithm bytes, the 8-byte key id, then the 32-byte Ed25519
    // key, copied out below at those offsets.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
        return fail("public key: not a minisign Ed25519 public key");
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

Result<PublicKey> public_key_from_setting(std::string_view setting) {
    auto text = base64_decode(trim(setting));
    if (!text) return fail("public key: the setting is not base64 text");
    return parse_public_key(*text);
}

namespace {

// A signature file's parts, read and matched against the key's id.
struct Parsed {
    bool prehashed = false;
    std::string sig;      // the 64-byte Ed25519 signature
    std::string trusted;  // the trusted comment
    std::string global;   // over the signature and the trusted comment
};

Result<Parsed> parse_signature(std::string_view signature, const PublicKey& key) {
    if (!init_sodium()) return fail("signature: libsodium could not start");
    auto lines = split_lines(signature);
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        return fail("signature: not a minisign signature");
    auto sig = base64_decode(trim(lines[1]));
    auto global = base64_decode(trim(lines[3]));
    // The signature line decodes to 74 bytes: two algorithm bytes, the 8-byte key id and the
    // 64-byte signature. The global signature is the bare 64 bytes.
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
        return fail("signature: not a minisign signature");

    std::string_view alg(sig->data(), 2);
    bool prehashed = alg == "ED";
    if (!prehashed && alg != "Ed") return fail("signature: unknown signature algorithm");
    std::array<uint8_t, 8> id;
    std::memcpy(id.data(), sig->data() + 2, 8);
    // A different key id is refused before any cryptography, with both ids in the text form
    // minisign prints.
    if (id != key.key_id)
        return fail("signature: made with key " + key_id_text(id) + ", not the trusted key " + key_id_text(key.key_id));
    return Parsed{prehashed, sig->substr(10), std::string(lines[2].substr(trusted_prefix.size())), std::move(*global)};
}

// Checks what the signature covers (the hash, or the legacy form's whole
// file), then the global signature; answers the trusted comment.
Result<std::string> check(const Parsed& p, std::string_view covered, const PublicKey& key) {
    auto bytes = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    if (crypto_sign_verify_detached(bytes(p.sig), bytes(covered), covered.size(), key.key.data()))
        return fail("signature: the package does not match its signature");
    // The global signature covers the file's signature and the trusted comment.
    std::string signed_text = p.sig + p.trusted;
    // Runs only after the file's signature has passed. The global signature was made over the 64
    // signature bytes followed by the comment text, so an altered trusted comment fails here.
    if (crypto_sign_verify_detached(bytes(p.global), bytes(signed_text), signed_text.size(), key.key.data()))
        return fail("signature: the trusted comment does not match its signature");
    return p.trusted;
}

}  // namespace

Result<std::string> verify_file_signature(int fd, std::string_view signature, const PublicKey& key,
                                          size_t legacy_max) {
    auto p = parse_signature(signature, key);
    if (!p) return p.error();
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail("signature: could not read the package: " + os_error(errno));
    if (!p->prehashed) {
        // The size bound is checked before anything is read, so a large legacy-signed file is
        // refused without loading it.
        if (static_cast<uint64_t>(st.st_size) > legacy_max)
            return fail("signature: a legacy signature is taken for packages up to " + std::to_string(legacy_max) +
                        " bytes, and this one has " + std::to_string(st.st_size) + "; sign it prehashed (minisign -H)");
        std::string whole;
        // The legacy form needs the file from its start, so the offset is rewound first; an lseek
        // that does not land at 0 fails with its errno.
        int err = ::lseek(fd, 0, SEEK_SET) != 0 ? errno : files::read_all(fd, whole, legacy_max);
        if (err) return fail("signature: could not read the package: " + os_error(err));
        if (whole.size() > legacy_max) return fail("signature: the package grew while it was read");
        return check(*p, whole, key);
    }
    crypto_generichash_state state;
    unsigned char hash[crypto_generichash_BYTES_MAX];
    // Keyless BLAKE2b with the 64-byte maximum digest, the hash that the prehashed form signs.
    crypto_generichash_init(&state, nullptr, 0, sizeof hash);
    std::string buf(256 * 1024, '\0');
    for (off_t at = 0;;) {
        // pread reads at an explicit offset, so it neither uses nor moves the descriptor's own
        // position. An interrupted read is retried, and a zero-byte read marks the end of the
        // file.
        ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("signature: could not read the package: " + os_error(errno));
        if (n == 0) break;
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buf.data()), static_cast<size_t>(n));
        at += n;
    }
    crypto_generichash_final(&state, hash, sizeof hash);
    return check(*p, std::string_view(reinterpret_cast<const char*>(hash), sizeof hash), key);
}

}  // namespace qm::update
