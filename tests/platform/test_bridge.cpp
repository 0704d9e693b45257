// The page bridge's rules that every carrier shares: call and answer
// formats, and which URLs may leave.
#include <gtest/gtest.h>

#include "platform/bridge.hpp"

using namespace qm;

TEST(BridgeFormats, EnvelopeCarriesValueOrError) {
    EXPECT_EQ(bridge::envelope(std::string("[1,null]")), R"({"ok":true,"value":[1,null]})");
    EXPECT_EQ(bridge::envelope(fail("bad \"x\"")), R"({"ok":false,"error":"bad \"x\""})");
}

TEST(BridgeFormats, CallsReadCmdAndArgs) {
    auto c = bridge::parse_call(R"({"cmd":"list_dir","args":{"input":"a"}})");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->cmd, "list_dir");
    EXPECT_EQ(json::dump(c->args), R"({"input":"a"})");
    // No args: an empty object, so every required key reads as missing.
    auto bare = bridge::parse_call(R"({"cmd":"pin_clear"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(json::dump(bare->args), "{}");
    for (const char* bad : {"[]", "{}", R"({"cmd":5})", R"({"args":{}})"}) {
        auto r = bridge::parse_call(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), R"(bridge: a call is {"cmd": name, "args": {...}})");
    }
    // A text the JSON reader refuses comes back with the reader's own words.
    EXPECT_EQ(bridge::parse_call(R"({"cmd":"a","cmd":"b"})").error(), "duplicate field `cmd`");
    for (const char* bad : {"", "{\"cmd\":"}) {
        auto r = bridge::parse_call(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), json::parse(bad).error());
    }
}

TEST(BridgeUrls, OnlyHttpsWithAHostLeaves) {
    EXPECT_TRUE(bridge::is_https_url("https://example.com/a?b#c"));
    EXPECT_TRUE(bridge::is_https_url("HTTPS://example.com"));
    EXPECT_FALSE(bridge::is_https_url("http://example.com"));
    EXPECT_FALSE(bridge::is_https_url("file:///etc/passwd"));
    EXPECT_FALSE(bridge::is_https_url("javascript:alert(1)"));
    EXPECT_FALSE(bridge::is_https_url("https://"));
    EXPECT_FALSE(bridge::is_https_url("https:///no-host"));
    EXPECT_FALSE(bridge::is_https_url("https:/relative"));
    EXPECT_FALSE(bridge::is_https_url(""));
    EXPECT_EQ(bridge::refuse_url("a\"b"), R"(refusing to open "a\"b": only https links open)");
}
