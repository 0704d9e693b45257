#include <gtest/gtest.h>

#include "core/base/json.hpp"

using namespace qm;
using json::Json;

TEST(Json, WritesCompactWithExactEscapes) {
    Json j = Json::object();
    j["a"] = "tab\there \"q\" caf\xC3\xA9 /\x01\x1f";
    j["n"] = -5;
    j["z"] = nullptr;
    j["l"] = Json::array({Json::array({120, 40}), Json::array({119, 40})});
    EXPECT_EQ(json::dump(j),
              "{\"a\":\"tab\\there \\\"q\\\" caf\xC3\xA9 /\\u0001\\u001f\",\"n\":-5,\"z\":null,"
              "\"l\":[[120,40],[119,40]]}");
    EXPECT_EQ(json::dump(Json("\b\f\n\r\\")), "\"\\b\\f\\n\\r\\\\\"");
}

TEST(Json, InvalidUtf8IsReplacedWhenWriting) {
    EXPECT_EQ(json::dump(Json(std::string("a\xFF" "b"))), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(Json, ParseRefusesDuplicateKeysAndDeepNesting) {
    auto dup = json::parse(R"({"id":"a","id":"b"})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "duplicate field `id`");
    EXPECT_TRUE(json::parse(R"({"a":{"id":1},"b":{"id":2}})"));
    std::string deep(200000, '[');
    auto d = json::parse(deep);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "recursion limit exceeded");
}

TEST(Json, ErrorTextsNameWhatWasFound) {
    struct Case {
        const char* text;
        std::string error;
    } cases[] = {
        {"5", "invalid type: integer `5`, expected a string"},
        {"true", "invalid type: boolean `true`, expected a string"},
        {"null", "invalid type: null, expected a string"},
        {"[1]", "invalid type: sequence, expected a string"},
        {"{}", "invalid type: map, expected a string"},
        {"1.5", "invalid type: floating point `1.5`, expected a string"},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_TRUE(v);
        auto r = json::read_string(*v);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(json::read_i64(Json("7")).error(), "invalid type: string \"7\", expected i64");
    EXPECT_EQ(json::read_u64(Json(-1), "u32", UINT32_MAX).error(), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(json::read_u64(Json(1ull << 33), "u32", UINT32_MAX).error(),
              "invalid value: integer `8589934592`, expected u32");
}

TEST(Json, RecordFieldsFromObjectOrArray) {
    auto obj = json::parse(R"({"b":2,"a":1,"extra":true})");
    auto f = json::record_fields(*obj, "Rec", {"a", "b", "c"}, 2);
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)[0]->get<int>(), 1);
    EXPECT_EQ((*f)[1]->get<int>(), 2);
    EXPECT_EQ((*f)[2], nullptr);

    auto arr = json::parse("[1,2]");
    ASSERT_TRUE(json::record_fields(*arr, "Rec", {"a", "b", "c"}, 2));
    auto shortarr = json::parse("[1]");
    EXPECT_EQ(json::record_fields(*shortarr, "Rec", {"a", "b", "c"}, 2).error(),
              "invalid length 1, expected struct Rec with 3 elements");
    auto longarr = json::parse("[1,2,3,4]");
    EXPECT_EQ(json::record_fields(*longarr, "Rec", {"a", "b", "c"}, 2).error(),
              "invalid length 4, expected fewer elements in array");
    EXPECT_EQ(json::record_fields(Json("x"), "PaneConfig", {"agentId"}, 1).error(),
              "invalid type: string \"x\", expected struct PaneConfig");
    EXPECT_EQ(json::record_fields(Json::array(), "PaneConfig", {"agentId"}, 1).error(),
              "invalid length 0, expected struct PaneConfig with 1 element");
}
