/*
 * Turns a plan into a fingerprint by spelling it as text and hashing that text with libsodium's
 * SHA-256. OpText spells each operation, before_text spells the disk state each change found, and
 * fingerprint_text joins them after the component names.
 */
#include "core/install/fingerprint.hpp"

#include <sodium.h>

#include "core/base/text.hpp"

namespace qm::install {

namespace {

// A write carries its mode and a content digest, so a changed byte or permission changes the
// fingerprint.
struct OpText {
    std::string operator()(const op::Mkdir&) const { return "mkdir"; }
    std::string operator()(const op::Write& w) const { return "write:" + octal(w.mode) + ":" + sha256_hex(w.bytes); }
    std::string operator()(const op::Symlink& s) const { return "symlink:" + s.target; }
    std::string operator()(const op::Launchd& l) const { return "launchd:" + l.label; }
    std::string operator()(const op::Build& b) const { return "build:" + b.helper; }
};

// File contents are hashed, so a file edited between preview and install yields a different
// fingerprint.
std::string before_text(const Entry& e) {
    switch (e.kind) {
        case Entry::Kind::Missing: return "missing";
        case Entry::Kind::File: return "file:" + octal(e.mode) + ":" + sha256_hex(e.bytes);
        case Entry::Kind::Link: return "link:" + e.target;
        case Entry::Kind::Dir: return "dir";
        case Entry::Kind::Other: return "other";
    }
    return "other";
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// For components X then Y and one mkdir of /p over nothing, the text is "X,Y,\n/p|mkdir|missing".
std::string fingerprint_text(const Plan& plan) {
    std::string text;
    for (Component c : plan.components) {
        text += name(c);
        text += ',';
    }
    for (const auto& c : plan.changes) {
        text += '\n';
        text += c.path;
        text += '|';
        text += std::visit(OpText{}, c.op);
        text += '|';
        text += before_text(c.before);
    }
    return text;
}

std::string plan_fingerprint(const Plan& plan) { return sha256_hex(fingerprint_text(plan)); }

}  // namespace qm::install
