#pragma once
// minisign signatures, checked with libsodium: Ed25519 over the BLAKE2b-512
// hash of the file ("ED", what minisign makes by default) or over the file
// itself (the legacy "Ed"), plus the global signature that binds the trusted
// comment to the file's signature.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace qm::update {

struct PublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};

// The text of a minisign public-key file (an untrusted comment line, then
// the key line) or the key line alone.
Result<PublicKey> parse_public_key(std::string_view text);
// The key as the build carries it: the base64 form of the whole key file.
Result<PublicKey> public_key_from_setting(std::string_view setting);

// The legacy form signs the file itself, so checking it needs the whole file
// in memory: it is taken only for files up to this size. The prehashed form
// is read in pieces, whatever the size.
inline constexpr size_t legacy_signature_max = 64u << 20;

// Checks a minisign signature file's text against a file, read from `fd`
// (from its start) in pieces. Answers the trusted comment, which is only
// worth reading once this has succeeded.
Result<std::string> verify_file_signature(int fd, std::string_view signature, const PublicKey& key,
                                          size_t legacy_max = legacy_signature_max);

// The key id as minisign prints it: 16 upper-case hex digits, last byte first.
std::string key_id_text(const std::array<uint8_t, 8>& id);

}  // namespace qm::update
