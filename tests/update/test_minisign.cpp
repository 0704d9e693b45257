// minisign signatures: both forms verify against a key made here, Debian's
// minisign program agrees with us both ways, and every kind of tampering is
// refused.
#include <gtest/gtest.h>

#include "core/update/minisign.hpp"
#include "tests/update/fixtures.hpp"

using namespace qm;

namespace {

// The explicit length of 25 keeps the \x00 byte and everything after it, which the constructor
// taking a plain C string would drop.
const std::string message("package bytes\n\x00\x01\xff the end", 25);
const std::string trusted = "timestamp:1700000000\tfile:quiltmark-0.2.0.tar.gz version:0.2.0";

update::PublicKey key_of(const test::SigningKey& k) {
    // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns
    // a value.
    auto key = update::public_key_from_setting(k.setting());
    EXPECT_TRUE(key) << key.error();
    return *key;
}

// Single-quotes a path or text for the shell commands below, so spaces stay inside one argument.
std::string q(const std::string& s) { return "'" + s + "'"; }

}  // namespace

TEST(Minisign, BothFormsVerifyAndAnswerTheTrustedComment) {
    test::SigningKey k;
    EXPECT_EQ(k.setting().size(), 152u);
    auto file = test::package(message);
    for (bool prehash : {true, false}) {
        // Read from the file's start, wherever its offset stands.
        auto f = update::verify_file_signature(file.fd, k.sign(message, trusted, prehash), key_of(k));
        ASSERT_TRUE(f) << f.error();
        EXPECT_EQ(*f, trusted);
    }
    // The legacy form needs the whole file in memory: only up to a size.
    auto big = update::verify_file_signature(file.fd, k.sign(message, trusted, false), key_of(k), message.size() - 1);
    // A limit of size − 1 is 24 bytes, one short of the 25-byte message, so the legacy form is
    // refused and the error names both numbers.
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "signature: a legacy signature is taken for packages up to 24 bytes, and this one has 25; "
                           "sign it prehashed (minisign -H)");
    // With a limit of 0, the signature from the two-argument sign still verifies, so that form is
    // not held to the size limit.
    EXPECT_TRUE(update::verify_file_signature(file.fd, k.sign(message, trusted), key_of(k), 0));
    // The key file's text and its bare key line read alike.
    auto from_file = update::parse_public_key(k.public_file());
    // The bare key line taken out of the key file's text must give the same key bytes and key id
    // as the whole file.
    auto from_line = update::parse_public_key(test::split_line(k.public_file(), 1));
    ASSERT_TRUE(from_file && from_line);
    EXPECT_EQ(from_file->key, from_line->key);
    EXPECT_EQ(update::key_id_text(from_file->key_id), k.id_hex());
}

TEST(Minisign, TheMinisignProgramAgreesBothWays) {
    test::TempDir dir{"qmm"};
    test::write_file(dir / "pkg.tar.gz", message);

    // Ours, checked by minisign (-H insists on the prehashed form).
    test::SigningKey k;
    test::write_file(dir / "ours.pub", k.public_file());
    for (bool prehash : {true, false}) {
        test::write_file(dir / "pkg.tar.gz.minisig", k.sign(message, trusted, prehash));
        int rc = -1;
        auto out = test::sh("minisign -V " + std::string(prehash ? "-H " : "") + "-p " + q(dir / "ours.pub") +
                                " -m " + q(dir / "pkg.tar.gz") + " 2>&1",
                            &rc);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("Trusted comment: " + trusted), std::string::npos) << out;
    }

    // minisign's, checked by us: its default (prehashed) and legacy (-l) forms.
    int rc = -1;
    // -W makes the secret key without a password, so the signing below needs no prompt.
    test::sh("minisign -G -W -p " + q(dir / "mk.pub") + " -s " + q(dir / "mk.key") + " >/dev/null 2>&1", &rc);
    ASSERT_EQ(rc, 0);
    // The key setting is the base64 of the whole public key file, comment line included.
    auto key = update::public_key_from_setting(test::base64(test::read_file(dir / "mk.pub")));
    ASSERT_TRUE(key) << key.error();
    auto file = test::package(message);
    for (const char* legacy : {"", "-l "}) {
        test::sh("minisign -S " + std::string(legacy) + "-s " + q(dir / "mk.key") + " -t " + q(trusted) + " -m " +
                     q(dir / "pkg.tar.gz") + " >/dev/null 2>&1",
                 &rc);
        ASSERT_EQ(rc, 0);
        // minisign writes its signature beside the file as pkg.tar.gz.minisig, replacing the one
        // from the previous pass.
        auto sig = test::read_file(dir / "pkg.tar.gz.minisig");
        EXPECT_EQ(test::split_line(sig, 1).substr(0, 2), *legacy ? "RW" : "RU");  // "Ed" / "ED" in base64
        auto r = update::verify_file_signature(file.fd, sig, *key);
        ASSERT_TRUE(r) << legacy << r.error();
        EXPECT_EQ(*r, trusted);
        // Not with our own key.
        EXPECT_FALSE(update::verify_file_signature(file.fd, sig, key_of(k)));
    }
}

TEST(Minisign, TamperingIsRefused) {
    test::SigningKey k, other;
    auto key = key_of(k);
    // Another key with the trusted key's id: only the signature check can tell.
    auto impostor = other;
    impostor.id = k.id;

    struct Case {
        const char* what;
        std::string msg;
        std::string sig;
        const char* error;
    };
    std::string flipped = message;
    // Flips the lowest bit of the fourth byte, so the package differs from what was signed by a
    // single bit.
    flipped[3] ^= 1;
    std::string sig = k.sign(message, trusted);
    std::string edited = sig;
    // Only the trusted comment line changes ("version:0.2.0" is 13 characters). The refusal must
    // come from the check over that comment, not from the package.
    edited.replace(edited.find("version:0.2.0"), 13, "version:9.9.9");
    // Each case pairs package bytes and signature text with the start of the expected error.
    // "three lines" drops the last line, because the search for the newline starts before the
    // final one. "another key" fails on its key id, with an error starting "made with key".
    const Case cases[] = {
        {"flipped byte", flipped, sig, "signature: the package does not match its signature"},
        {"flipped byte, legacy", flipped, k.sign(message, trusted, false), "signature: the package does not match its signature"},
        {"another key", message, other.sign(message, trusted), "signature: made with key"},
        {"another key, same id", message, impostor.sign(message, trusted), "signature: the package does not match its signature"},
        {"edited trusted comment", message, edited, "signature: the trusted comment does not match its signature"},
        {"three lines", message, sig.substr(0, sig.rfind('\n', sig.size() - 2)), "signature: not a minisign signature"},
        {"empty", message, "", "signature: not a minisign signature"},
        {"not base64", message, "untrusted comment: x\n!!!\ntrusted comment: t\nAAAA\n", "signature: not a minisign signature"},
    };
    for (const auto& c : cases) {
        // Each case gets a new package file holding its own bytes.
        auto r = update::verify_file_signature(test::package(c.msg).fd, c.sig, key);
        ASSERT_FALSE(r) << c.what;
        // Only the first part of the error is compared, so details after it, such as key ids, may
        // vary.
        EXPECT_EQ(r.error().substr(0, std::string(c.error).size()), c.error) << c.what << ": " << r.error();
    }
}

TEST(Minisign, KeySettingsThatAreNotKeys) {
    // Rejected settings: empty text, text that is not base64, and base64 that decodes to text
    // which is not a public key file.
    for (const std::string& bad : std::vector<std::string>{"", "not base64!", test::base64("untrusted comment: x\nAAAA\n"),
                                  test::base64("a\nb\nc\n")}) {
        EXPECT_FALSE(update::public_key_from_setting(bad)) << bad;
    }
}
