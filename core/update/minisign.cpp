#include "core/update/minisign.hpp"

#include <cstring>
#include <optional>
#include <vector>

#include <sodium.h>

#include "core/base/text.hpp"

namespace qm::update {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

std::optional<std::string> base64_decode(std::string_view text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

bool init_sodium() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

}  // namespace

std::string key_id_text(const std::array<uint8_t, 8>& id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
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

Result<std::string> verify_signature(std::string_view message, std::string_view signature, const PublicKey& key) {
    if (!init_sodium()) return fail("signature: libsodium could not start");
    auto lines = split_lines(signature);
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        return fail("signature: not a minisign signature");
    auto sig = base64_decode(trim(lines[1]));
    auto global = base64_decode(trim(lines[3]));
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
        return fail("signature: not a minisign signature");

    std::string_view alg(sig->data(), 2);
    bool prehashed = alg == "ED";
    if (!prehashed && alg != "Ed") return fail("signature: unknown signature algorithm");
    std::array<uint8_t, 8> id;
    std::memcpy(id.data(), sig->data() + 2, 8);
    if (id != key.key_id)
        return fail("signature: made with key " + key_id_text(id) + ", not the trusted key " + key_id_text(key.key_id));

    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
    int bad;
    if (prehashed) {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           nullptr, 0);
        bad = crypto_sign_verify_detached(sig_bytes, hash, sizeof hash, key.key.data());
    } else {
        bad = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(message.data()),
                                          message.size(), key.key.data());
    }
    if (bad) return fail("signature: the package does not match its signature");

    // The global signature covers the file's signature and the trusted comment.
    std::string trusted = lines[2].substr(trusted_prefix.size());
    std::string signed_text(sig->data() + 10, crypto_sign_BYTES);
    signed_text += trusted;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
                                    key.key.data()))
        return fail("signature: the trusted comment does not match its signature");
    return trusted;
}

}  // namespace qm::update
