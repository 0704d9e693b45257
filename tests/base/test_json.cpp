/*
 * Tests for the JSON layer. It must write compact text with exact escapes, replace invalid UTF-8
 * and keep insertion order. It must parse while refusing duplicate keys and deep nesting. The
 * typed readers must name what they found, `record_fields` must read a record from an object or a
 * positional array, and `read_record` and `write_record` must share one field table and round-trip
 * through it.
 */
#include <gtest/gtest.h>

#include "core/base/json.hpp"

using namespace qm;
using json::Json;

TEST(Json, WritesCompactWithExactEscapes) {
    Json j = Json::object();
    // The value mixes a tab, quotes, a UTF-8 "é", a slash and the control bytes 0x01 and 0x1f.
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
    // The lone 0xFF byte becomes U+FFFD, encoded as EF BF BD.
    EXPECT_EQ(json::dump(Json(std::string("a\xFF" "b"))), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(Json, ParseRefusesDuplicateKeysAndDeepNesting) {
    auto dup = json::parse(R"({"id":"a","id":"b"})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "duplicate field `id`");
    // The same key in two different objects is not a duplicate.
    EXPECT_TRUE(json::parse(R"({"a":{"id":1},"b":{"id":2}})"));
    // 200,000 open brackets with no closers: the recursion limit is the error reported, not the
    // missing end.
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
    // For each case the text parses, and the error comes from reading it as a string; for scalars
    // the error also shows the value.
    for (const auto& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_TRUE(v);
        auto r = json::read_string(*v);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(json::read_i64(Json("7")).error(), "invalid type: string \"7\", expected i64");
    // The name and maximum shape the message. Here -1 is below range, and 1 << 33 = 8,589,934,592
    // is above UINT32_MAX.
    EXPECT_EQ(json::read_u64(Json(-1), "u32", UINT32_MAX).error(), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(json::read_u64(Json(1ull << 33), "u32", UINT32_MAX).error(),
              "invalid value: integer `8589934592`, expected u32");
}

TEST(Json, RecordFieldsFromObjectOrArray) {
    auto obj = json::parse(R"({"b":2,"a":1,"extra":true})");
    // From an object, fields are returned in the listed order, not the text's order. Extra keys
    // are ignored, and the missing "c" gives a null pointer.
    auto f = json::record_fields(*obj, "Rec", {"a", "b", "c"}, 2);
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)[0]->get<int>(), 1);
    EXPECT_EQ((*f)[1]->get<int>(), 2);
    EXPECT_EQ((*f)[2], nullptr);

    auto arr = json::parse("[1,2]");
    // The last argument is the shortest array accepted: 2 of the 3 fields here, so [1,2] passes.
    ASSERT_TRUE(json::record_fields(*arr, "Rec", {"a", "b", "c"}, 2));
    auto shortarr = json::parse("[1]");
    EXPECT_EQ(json::record_fields(*shortarr, "Rec", {"a", "b", "c"}, 2).error(),
              "invalid length 1, expected struct Rec with 3 elements");
    auto longarr = json::parse("[1,2,3,4]");
    EXPECT_EQ(json::record_fields(*longarr, "Rec", {"a", "b", "c"}, 2).error(),
              "invalid length 4, expected fewer elements in array");
    // The message uses "element" for a count of 1 and "elements" otherwise.
    EXPECT_EQ(json::record_fields(Json("x"), "PaneConfig", {"agentId"}, 1).error(),
              "invalid type: string \"x\", expected struct PaneConfig");
    EXPECT_EQ(json::record_fields(Json::array(), "PaneConfig", {"agentId"}, 1).error(),
              "invalid length 0, expected struct PaneConfig with 1 element");
}

namespace field_table {

struct Inner {
    std::string s;
    bool operator==(const Inner&) const = default;
};

struct Rec {
    std::string a;
    std::optional<int64_t> b;
    bool c = true;
    std::optional<Inner> inner;
    std::vector<std::string> list;
    bool operator==(const Rec&) const = default;
};

// `fields` is written once per type, and `f` is whatever walks the fields, a reader or a writer,
// with calls chained.
void fields(json::record_of<Inner> auto& v, auto& f) { f.required("s", v.s, json::read_string); }
Result<Inner> read_inner(const Json& v) { return json::read_record<Inner>(v, "Inner"); }
Json to_json(const Inner& v) { return json::write_record(v); }

Result<std::vector<std::string>> strings(const Json& v) { return json::read_vec<std::string>(v, json::read_string); }

// "a" is required. "b" may be absent or null, giving an empty optional. "c" defaults to true,
// "inner" is an optional nested record, and "list" defaults to empty.
void fields(json::record_of<Rec> auto& v, auto& f) {
    f.required("a", v.a, json::read_string).optional("b", v.b, json::read_i64).defaulted("c", v.c, json::read_bool);
    f.optional("inner", v.inner, read_inner).defaulted("list", v.list, strings);
}

}  // namespace field_table

// One field table read by a Record and written by a Writer: an array form
// holds every field before the first defaulted one, and what is written
// reads back the same.
TEST(Json, OneFieldTableReadsAndWrites) {
    using field_table::Rec;
    // Only valid JSON is passed, so the parse result is dereferenced without a check.
    auto read = [](std::string_view text) { return json::read_record<Rec>(*json::parse(text), "Rec"); };
    // An array may stop after "b", since "c" is the first defaulted field; so ["x",2] fills "a"
    // and "b" and leaves the rest at their defaults.
    const std::pair<const char*, Rec> reads[] = {
        {R"({"a":"x"})", Rec{"x", {}, true, {}, {}}},
        {R"({"list":["l"],"b":null,"a":"x","c":false})", Rec{"x", {}, false, {}, {"l"}}},
        {R"(["x",2])", Rec{"x", 2, true, {}, {}}},
        {R"(["x",null,false,{"s":"i"},["l"]])", Rec{"x", {}, false, field_table::Inner{"i"}, {"l"}}},
    };
    for (const auto& [text, want] : reads) {
        auto got = read(text);
        ASSERT_TRUE(got) << text << ": " << got.error();
        EXPECT_EQ(*got, want) << text;
    }
    const std::pair<const char*, const char*> refusals[] = {
        {R"(["x"])", "invalid length 1, expected struct Rec with 5 elements"},
        {R"(["x",1,true,null,[],0])", "invalid length 6, expected fewer elements in array"},
        {R"({"b":1})", "missing field `a`"},
        {R"({"b":"1"})", "invalid type: string \"1\", expected i64"},
        {R"({"a":"x","inner":{}})", "missing field `s`"},
    };
    for (const auto& [text, error] : refusals) {
        auto got = read(text);
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error(), error) << text;
    }

    const Rec full{"x", 2, false, field_table::Inner{"i"}, {"l", "m"}};
    // Writing emits every field in table order, with null for empty optionals and defaulted values
    // written out.
    EXPECT_EQ(json::dump(json::write_record(full)), R"({"a":"x","b":2,"c":false,"inner":{"s":"i"},"list":["l","m"]})");
    auto again = read(json::dump(json::write_record(full)));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, full);
    // A record with every field at its default still writes all five keys.
    EXPECT_EQ(json::dump(json::write_record(Rec{"x", {}, true, {}, {}})),
              R"({"a":"x","b":null,"c":true,"inner":null,"list":[]})");
}
