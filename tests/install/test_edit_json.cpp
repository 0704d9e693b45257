/*
 * Checks the JSON editing behind the installer's settings changes. Texts are read with
 * parse_object and written back with pretty. merge_settings_text and merge_hooks_text put a hook
 * fragment into a settings text, and strip_hooks_text takes it out again, recognizing installed
 * hooks by the marker comment at the end of their commands; two further functions do the same for
 * one entry under mcpServers. The round-trip tests require a second merge to change nothing and a
 * strip given the earlier text to yield that text's pretty form, and merge_settings_text must
 * agree with a whole-value path built from the lower-level calls.
 */
#include <gtest/gtest.h>

#include "core/install/edit_json.hpp"

using namespace qm;
using namespace qm::install;

namespace {

// Parses text for a test, recording a failure but returning a null Json so the test goes on.
Json obj(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << v.error();
    return v ? *v : Json();
}

// Lists keys in the object's iteration order, which the tests use to check where edits place keys.
std::vector<std::string> keys(const Json& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
}

// A settings fragment as the installer ships it, after "__HOME__" is filled.
const Json settings_fragment = obj(R"({
  "hooks": {
    "Stop": [{"hooks": [{"type": "command", "command": "/h/.local/bin/qm attention hook stop # quiltmark-hook"}]}],
    "Notification": [{"matcher": "", "hooks": [{"type": "command", "command": "/h/.local/bin/qm attention hook notify # quiltmark-hook"}]}],
    "WorktreeCreate": [{"hooks": [{"type": "command", "command": "/h/.local/bin/qm worktree create # quiltmark-hook"}]}]
  },
  "skipDangerousModePermissionPrompt": true
})");

// Files users have: empty object, foreign keys, their own hooks, Unicode and
// escapes, CRLF, no final newline, multi-line arrays, big and negative numbers.
const std::vector<std::string> corpus = {
    "{}",
    "{\n  \"model\": \"opus\",\n  \"env\": {\"A\": \"1\"}\n}\n",
    R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "say done"}]}], "PreToolUse": []}, "x": 1})",
    "{\"name\": \"caf\xC3\xA9 \\u2615\", \"path\": \"a/b\\\\c\", \"ctl\": \"\\u0001\\t\"}",
    "{\r\n  \"a\": [\r\n    1,\r\n    2\r\n  ],\r\n  \"b\": null\r\n}\r\n",
    R"({"big": 18446744073709551615, "neg": -9223372036854775808, "f": 1.5e3, "list": [
        "one",
        "two"
      ]})",
    R"({"skipDangerousModePermissionPrompt": false, "hooks": {"Notification": [{"hooks": [{"command": "mine"}]}]}})",
};

}  // namespace

TEST(EditJson, PrettyForm) {
    Json v = obj(R"({"b": {"x": [], "y": {}}, "a": [1, -2, 2.5, true, null, "s/\u00e9\u0001\b\f\n\r\t\"\\"]})");
    EXPECT_EQ(pretty(v),
              "{\n"
              "  \"b\": {\n"
              "    \"x\": [],\n"
              "    \"y\": {}\n"
              "  },\n"
              "  \"a\": [\n"
              "    1,\n"
              "    -2,\n"
              "    2.5,\n"
              "    true,\n"
              "    null,\n"
              "    \"s/\xC3\xA9\\u0001\\b\\f\\n\\r\\t\\\"\\\\\"\n"
              "  ]\n"
              "}\n");
    EXPECT_EQ(pretty(Json::object()), "{}\n");
}

// Depth is capped. 129 nested arrays are refused, while an object holding 127 arrays, 128 levels
// in all, is read. Integers outside the 64-bit signed and unsigned ranges are refused with their
// digits quoted, while the extremes of both ranges, large floats and long digit runs inside
// strings or keys all pass.
TEST(EditJson, ParseObjectRefusals) {
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    } cases[] = {
        {"", "not valid JSON ("},
        {"[1]", "not a JSON object"},
        {"\"x\"", "not a JSON object"},
        {R"({"a": 1, "a": 2})", "not valid JSON (duplicate field `a`)"},
        {"{\"a\": 1 // mine\n}", "not valid JSON ("},
        {std::string(129, '[') + std::string(129, ']'), "not valid JSON (recursion limit exceeded)"},
        {"{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}", ""},
        {R"({"id": 123456789012345678901234})", "holds an integer too large to keep exactly (123456789012345678901234)"},
        {R"({"id": [-9223372036854775809]})", "holds an integer too large to keep exactly (-9223372036854775809)"},
        {R"({"id": 18446744073709551615, "n": -9223372036854775808, "f": 1e300, "s": "123456789012345678901234"})", ""},
        {R"({"k\"123456789012345678901234": 1})", ""},
    };
    // An empty error means the text must be accepted; otherwise only the start of the message is
    // compared.
    for (const auto& c : cases) {
        auto r = parse_object(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        }
    }
}

// Erasing a key moves the last key into its slot, so erasing b from a,b,c,d gives a,d,c. Erasing
// c, now last, just drops it, and an absent key changes nothing.
TEST(EditJson, EraseKeyMovesTheLastKeyIntoThePlace) {
    Json o = obj(R"({"a": 1, "b": 2, "c": 3, "d": 4})");
    erase_key(o, "b");
    EXPECT_EQ(keys(o), (std::vector<std::string>{"a", "d", "c"}));
    erase_key(o, "c");
    EXPECT_EQ(keys(o), (std::vector<std::string>{"a", "d"}));
    erase_key(o, "zz");
    EXPECT_EQ(o, obj(R"({"a": 1, "d": 4})"));
}

// The flag is found by scanning text, not by parsing: the key, optional whitespace, a colon,
// optional whitespace and the word true, at any depth. So a nested true wins over a top-level
// false. A quoted "true", a longer key, or the key appearing as a string value does not match.
TEST(EditJson, FlagTrueIsATextSearch) {
    struct Case {
        const char* text;
        bool want;
    } cases[] = {
        {R"({"logsTranscripts": true})", true},
        {"{\"logsTranscripts\" \r\n\t:\n true}", true},
        {R"({"logsTranscripts": false, "x": {"logsTranscripts":true}})", true},
        {R"({"logsTranscripts": "true"})", false},
        {R"({"logsTranscriptsX": true})", false},
        {R"({"a": "logsTranscripts", "logsTranscripts": false})", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(json_flag_true(c.text, "logsTranscripts"), c.want) << c.text;
}

// Each __HOME__ is replaced by the home path. The first path, holding a space, a quote and a
// backslash, is wrapped in single quotes and then JSON-escaped, while one of letters, dots, dashes
// and underscores stays bare. A path with a control character is refused, and the message shows it
// escaped.
TEST(EditJson, HomeFilledIntoFragmentsIsEscaped) {
    auto r = fill_home_json(R"({"c": "__HOME__/.local/bin/qm # __HOME__"})", "/Users/a \"b\\c");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(obj(*r)["c"], "'/Users/a \"b\\c'/.local/bin/qm # '/Users/a \"b\\c'");
    EXPECT_EQ(obj(fill_home_json(R"({"c": "__HOME__/q"})", "/Users/a.b-c_d").value())["c"], "/Users/a.b-c_d/q");
    auto bad = fill_home_json("{}", "/Users/a\nb");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "the home folder \"/Users/a\\nb\" holds a control character; hook commands cannot name it");
}

// With nothing selected, the WorktreeCreate event and the prompt key are dropped and the other
// events keep their order. With both selected, the fragment comes back equal, and a non-object
// passes through unchanged.
TEST(EditJson, FilterFragmentDropsUnselectedParts) {
    Json none = filter_fragment(settings_fragment, {});
    EXPECT_EQ(keys(none), (std::vector<std::string>{"hooks"}));
    EXPECT_EQ(keys(none["hooks"]), (std::vector<std::string>{"Stop", "Notification"}));
    Json all = filter_fragment(settings_fragment, {.worktree = true, .skip_permission_prompt = true});
    EXPECT_EQ(all, settings_fragment);
    EXPECT_EQ(filter_fragment(Json::array({1}), {}), Json::array({1}));
}

// Merging into an empty object writes event names sorted, so Notification precedes Stop, and
// merging the result again gives the same text.
TEST(EditJson, MergeIntoEmptyObjectSortsEventsAndIsStable) {
    Json frag = filter_fragment(settings_fragment, {});
    auto once = merge_settings_text("{}", frag);
    ASSERT_TRUE(once) << once.error();
    Json v = obj(*once);
    EXPECT_EQ(keys(v), (std::vector<std::string>{"hooks"}));
    EXPECT_EQ(keys(v["hooks"]), (std::vector<std::string>{"Notification", "Stop"}));
    EXPECT_EQ(merge_settings_text(*once, frag).value(), *once);
    // A settings file first written as the pretty fragment is not planned again.
    for (auto sel : {FragmentFilter{}, FragmentFilter{true, true}}) {
        Json f = filter_fragment(settings_fragment, sel);
        EXPECT_EQ(merge_settings_text(pretty(f), f).value(), pretty(f));
    }
}

// Our groups are those whose commands carry the marker. The fragment's groups take the place of
// the first of them and the rest are dropped, so the user's A and B keep their order around them.
// An event the fragment lacks is left alone even when it holds marked commands.
TEST(EditJson, MergePutsTheFragmentWhereOurGroupsWere) {
    Json frag = obj(R"({"hooks": {"Stop": [{"hooks": [{"command": "new1 # quiltmark-hook"}]}, {"hooks": [{"command": "new2 # quiltmark-hook"}]}]}})");
    auto r = merge_hooks_text(R"({"hooks": {"Stop": [
        {"hooks": [{"command": "A"}]},
        {"hooks": [{"command": "old1 # quiltmark-hook"}]},
        {"hooks": [{"command": "B"}]},
        {"hooks": [{"command": "old2 # quiltmark-hook"}]}
      ], "Other": [{"hooks": [{"command": "untouched # quiltmark-hook"}]}]}})",
                              frag);
    ASSERT_TRUE(r) << r.error();
    Json stop = obj(*r)["hooks"]["Stop"];
    std::vector<std::string> cmds;
    for (const auto& g : stop) cmds.push_back(g["hooks"][0]["command"]);
    EXPECT_EQ(cmds, (std::vector<std::string>{"A", "new1 # quiltmark-hook", "new2 # quiltmark-hook", "B"}));
    EXPECT_EQ(obj(*r)["hooks"]["Other"][0]["hooks"][0]["command"], "untouched # quiltmark-hook");
}

// Each refusal has an exact message: hooks that is not an object (arrays included), an event that
// is not an array, or a top-level value that is not an object.
TEST(EditJson, MergeRefusals) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"hooks": "x"})", "\"hooks\" is not an object"},
        {R"({"hooks": [1]})", "\"hooks\" is not an object"},
        {R"({"hooks": {"Stop": {}}})", "hooks.Stop is not an array"},
        {R"([])", "not a JSON object"},
    };
    for (const auto& c : cases) {
        auto r = merge_settings_text(c.text, settings_fragment);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error);
    }
    Json not_object = Json::array();
    EXPECT_EQ(merge_hooks(not_object, settings_fragment).error(), "not a JSON object");
    // A null hooks object or event counts as empty.
    EXPECT_TRUE(merge_settings_text(R"({"hooks": null})", settings_fragment));
    EXPECT_TRUE(merge_settings_text(R"({"hooks": {"Stop": null}})", settings_fragment));
}

// The fragment's value for the prompt key replaces the file's unless it is false or null. In that
// case the file keeps its own value, or the key stays absent. So a file's false becomes true, and
// a file's true survives a false fragment.
TEST(EditJson, PermissionPromptKey) {
    // Builds a fragment with empty hooks and the prompt key set to the parsed value.
    auto with = [](const char* value) {
        Json f = obj(R"({"hooks": {}})");
        f[std::string(skip_prompt_key)] = obj(value);
        return f;
    };
    struct Case {
        const char* file;
        const char* fragment_value;
        const char* want;  // the key's value after the merge, "absent" when absent
    } cases[] = {
        {"{}", "true", "true"},
        {R"({"skipDangerousModePermissionPrompt": false})", "true", "false-then-true"},
        {R"({"skipDangerousModePermissionPrompt": true})", "false", "true"},
        {"{}", "false", "absent"},
        {"{}", "null", "absent"},
        {"{}", "\"yes\"", "\"yes\""},
    };
    for (const auto& c : cases) {
        auto r = merge_settings_text(c.file, with(c.fragment_value));
        ASSERT_TRUE(r) << r.error();
        Json v = obj(*r);
        std::string want = c.want;
        if (want == "absent") EXPECT_FALSE(v.contains(std::string(skip_prompt_key))) << c.file;
        else if (want == "false-then-true") EXPECT_EQ(v[std::string(skip_prompt_key)], true);
        else EXPECT_EQ(v[std::string(skip_prompt_key)], obj(want)) << c.file;
    }
}

// The third argument says whether to restore the prompt key. An earlier text, when given and
// readable as an object, decides which emptied events and keys come back.
TEST(EditJson, StripKeepsWhatTheEarlierFileHad) {
    const char* installed = R"({"hooks": {"Stop": [{"hooks": [{"command": "x # quiltmark-hook"}]}],
                                          "Pre": [{"hooks": [{"command": "mine"}]}, {"hooks": [{"command": "y # quiltmark-hook"}]}]},
                               "skipDangerousModePermissionPrompt": true})";
    // Without an earlier file: the emptied event goes, the key goes.
    auto a = strip_hooks_text(installed, std::nullopt, true);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(obj(*a), obj(R"({"hooks": {"Pre": [{"hooks": [{"command": "mine"}]}]}})"));
    // The earlier file had the event and the key: an empty array stays, the key comes back.
    auto b = strip_hooks_text(installed, R"({"hooks": {"Stop": []}, "skipDangerousModePermissionPrompt": false})", true);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(obj(*b), obj(R"({"hooks": {"Stop": [], "Pre": [{"hooks": [{"command": "mine"}]}]}, "skipDangerousModePermissionPrompt": false})"));
    // Not restoring the key leaves it; an earlier text that is not an object counts as none.
    auto c = strip_hooks_text(R"({"hooks": {"Stop": [{"hooks": [{"command": "x # quiltmark-hook"}]}]}, "z": 1})", "not json", false);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(*c, "{\n  \"z\": 1\n}\n");
    // Here the earlier text had an empty hooks object, so one is kept.
    auto d = strip_hooks_text(R"({"hooks": {"Stop": [{"hooks": [{"command": "x # quiltmark-hook"}]}]}})", "{\"hooks\": {}}", false);
    EXPECT_EQ(*d, "{\n  \"hooks\": {}\n}\n");
    // A hooks member that is not an object is left as it was, and an unparseable input is refused
    // with the parse prefix.
    EXPECT_EQ(strip_hooks_text("{\"hooks\": 3}", std::nullopt, false).value(), "{\n  \"hooks\": 3\n}\n");
    EXPECT_EQ(strip_hooks_text("nope", std::nullopt, false).error().substr(0, 16), "not valid JSON (");
}

// This runs for both fragment selections and every corpus text. The merge must yield a readable
// object, a second merge must change nothing, and stripping with the original must give the
// original's pretty form rather than its bytes. merge_hooks_text, stripped without restoring the
// prompt key, must round-trip the same way.
TEST(EditJson, HooksCorpusInsertTwiceAndStripBack) {
    for (auto sel : {FragmentFilter{}, FragmentFilter{true, true}}) {
        Json frag = filter_fragment(settings_fragment, sel);
        for (const auto& input : corpus) {
            SCOPED_TRACE(input);
            auto once = merge_settings_text(input, frag);
            ASSERT_TRUE(once) << once.error();
            EXPECT_TRUE(parse_object(*once));
            EXPECT_EQ(merge_settings_text(*once, frag).value(), *once);
            EXPECT_EQ(strip_hooks_text(*once, input, true).value(), pretty(obj(input)));
            auto codex = merge_hooks_text(input, frag);
            ASSERT_TRUE(codex);
            EXPECT_EQ(merge_hooks_text(*codex, frag).value(), *codex);
            EXPECT_EQ(strip_hooks_text(*codex, input, false).value(), pretty(obj(input)));
        }
    }
}

// The entry runs the given path over stdio with the single argument mcp and an empty env.
TEST(EditJson, ClaudeEntry) {
    EXPECT_EQ(pretty(claude_mcp_entry("/h/.local/bin/qm")),
              "{\n  \"type\": \"stdio\",\n  \"command\": \"/h/.local/bin/qm\",\n  \"args\": [\n    \"mcp\"\n  ],\n"
              "  \"env\": {}\n}\n");
    // An entry counts as ours when command is a string ending in "/qm" and args is exactly
    // ["mcp"]. A bare "qm", a longer file name, an extra argument, a non-string command or a
    // non-object does not count.
    struct Case {
        const char* value;
        bool ours;
    } cases[] = {
        {R"({"command": "/x/qm", "args": ["mcp"]})", true},
        {R"({"command": "/qm", "args": ["mcp"]})", true},
        {R"({"command": "qm", "args": ["mcp"]})", false},
        {R"({"command": "/x/qmx", "args": ["mcp"]})", false},
        {R"({"command": "/x/qm", "args": ["mcp", "-v"]})", false},
        {R"({"command": ["/x/qm"], "args": ["mcp"]})", false},
        {R"(["/x/qm"])", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_our_claude_entry(obj(c.value)), c.ours) << c.value;
}

// A missing or blank file becomes an object holding just our entry. Other servers are kept, a new
// entry is appended after them, and an old entry of ours is replaced in place. An entry equal to
// ours in value, whatever its key order, means no change. A foreign entry under our name or a
// non-object mcpServers is a conflict, and unreadable text is refused.
TEST(EditJson, ClaudeJsonInsertAnswers) {
    enum class K { Changed, Unchanged, Unusable, Conflict, OtherRefusal };
    // What an answer was: a new text, none, or a refusal of one of two kinds.
    auto kind_of = [](const Result<std::optional<std::string>>& r) {
        if (!r)
            return r.error().kind == Errc::conflict  ? K::Conflict
                   : r.error().kind == Errc::refused ? K::Unusable
                                                     : K::OtherRefusal;
        return *r ? K::Changed : K::Unchanged;
    };
    const std::string q = "/h/.local/bin/qm";
    struct Case {
        std::optional<std::string> text;
        K kind;
        std::string detail;  // the reason, or the new text's mcpServers keys
    } cases[] = {
        {std::nullopt, K::Changed, "quiltmark"},
        {" \n", K::Changed, "quiltmark"},
        {R"({"mcpServers": {"a": {}}, "n": 1})", K::Changed, "a quiltmark"},
        {R"({"mcpServers": {"quiltmark": {"command": "/old/qm", "args": ["mcp"]}, "z": {}}})", K::Changed, "quiltmark z"},
        {R"({"mcpServers": {"quiltmark": {"env": {}, "args": ["mcp"], "command": "/h/.local/bin/qm", "type": "stdio"}}})", K::Unchanged, ""},
        {R"({"mcpServers": {"quiltmark": {"command": "node", "args": ["srv.js"]}}})", K::Conflict, "already has an mcpServers.quiltmark entry that is not qm's"},
        {R"({"mcpServers": []})", K::Conflict, "mcpServers is not an object"},
        {"[]", K::Unusable, "not a JSON object"},
        {"{", K::Unusable, "not valid JSON ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        auto r = claude_json_insert(c.text, q);
        ASSERT_EQ(kind_of(r), c.kind) << (r ? r->value_or("") : r.error());
        // For a new text, the mcpServers keys must read as listed, our entry must equal the built
        // one, and inserting again must report no change.
        if (c.kind == K::Changed) {
            Json v = obj(**r);
            std::string got;
            for (const auto& k : keys(v["mcpServers"])) got += (got.empty() ? "" : " ") + k;
            EXPECT_EQ(got, c.detail);
            EXPECT_EQ(v["mcpServers"]["quiltmark"], claude_mcp_entry(q));
            EXPECT_EQ(kind_of(claude_json_insert(**r, q)), K::Unchanged);
        } else if (c.kind != K::Unchanged) {
            EXPECT_TRUE(r.error().starts_with(c.detail)) << r.error();
        }
    }
    // A qm path with quotes stays one string; one with a control character is refused.
    auto odd = claude_json_insert(std::nullopt, "/h \"x\"\\/qm");
    ASSERT_EQ(kind_of(odd), K::Changed);
    EXPECT_EQ(obj(**odd)["mcpServers"]["quiltmark"]["command"], "/h \"x\"\\/qm");
    // A tab in the path comes back as a conflict, not as a refusal.
    EXPECT_EQ(kind_of(claude_json_insert(std::nullopt, "/h\t/qm")), K::Conflict);
}

// Stripping the inserted entry with the earlier text returns that text's pretty form, including an
// earlier empty mcpServers.
TEST(EditJson, ClaudeJsonStripGivesTheInputBack) {
    const std::string q = "/h/.local/bin/qm";
    std::vector<std::string> inputs = corpus;
    inputs.push_back(R"({"mcpServers": {"other": {"command": "x"}}, "y": 2})");
    inputs.push_back(R"({"mcpServers": {}})");
    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        auto r = claude_json_insert(input, q);
        ASSERT_TRUE(r && *r);
        EXPECT_EQ(claude_json_strip(**r, input).value(), pretty(obj(input)));
    }
    // Without the earlier file an emptied mcpServers goes; a foreign entry stays.
    EXPECT_EQ(claude_json_strip(claude_json_insert(R"({"mcpServers": {}})", q).value().value(), std::nullopt).value(), "{}\n");
    const char* foreign = R"({"mcpServers": {"quiltmark": {"command": "node", "args": ["mcp"]}}})";
    EXPECT_EQ(claude_json_strip(foreign, std::nullopt).value(), pretty(obj(foreign)));
    // An empty text is refused.
    EXPECT_FALSE(claude_json_strip("", std::nullopt));
}

// The merge reads only `hooks` into a value and prints every other member
// from its bytes; the text must be the one the whole-value reader and the
// pretty form give, refusals included, whatever the bytes hold.
TEST(EditJson, MergeMatchesTheWholeValueForm) {
    // Reads the full value, merges hooks, copies the prompt key from the fragment when present,
    // and prints the result. merge_settings_text must agree with this on every text, in the text
    // it returns or in the exact error.
    auto whole = [](std::string_view text, const Json& frag) -> Result<std::string> {
        auto v = parse_object(text);
        if (!v) return v.error();
        if (auto ok = merge_hooks(*v, frag); !ok) return ok.error();
        if (frag.contains(std::string(skip_prompt_key))) (*v)[std::string(skip_prompt_key)] = frag[std::string(skip_prompt_key)];
        return pretty(*v);
    };
    // A text starting with this mark goes through the whole-value reader inside the merge too, so
    // both paths must print the same.
    const std::string bom = "\xEF\xBB\xBF";
    const std::vector<std::string> texts = {
        // layouts, empty containers, scalars and deep values kept as bytes
        "{}", " \t\r\n{ } \n", R"({"a":[],"b":{},"c":[ ],"d":{ },"e":[[],[{}]],"f":{"g":{"h":[1,{"i":null}]}}})",
        "{\"a\"\t:\r\n[1 ,2\n,3],\"b\":true,\"c\":false,\"d\":null}",
        R"({"x": 1, "hooks": {"Stop": [{"hooks": [{"command": "mine"}]}]}, "y": [2]})",
        R"({"skipDangerousModePermissionPrompt": false, "z": 1})",
        "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}",
        // numbers as the reader keeps them
        R"({"n": [0, -0, 1.0, -0.0, 1e2, 1E+2, 2.50, 0.1e-5, 123456789.125e-3, 18446744073709551615, -9223372036854775808, 5e-324, 1.7976931348623157e308]})",
        // strings: escapes decoded and written again only where needed
        R"({"s": "\u0061\/\b\f\n\r\t\"\\\u001f\u007f\u00e9\ud83d\ude00 caf\u00C9", "\u006b": 1})",
        "{\"u\": \"caf\xC3\xA9 \xE2\x98\x95 \xF0\x9F\x98\x80 \x7F\"}",
        // refused: as the reader refuses
        "", "[]", "\"s\"", "{", "{\"a\":1,}", "{\"a\" 1}", "{\"a\":1}x", "{\"a\":01}", "{\"a\":1.}", "{\"a\":.5}",
        "{\"a\":-}", "{\"a\":tru}", "{\"a\":1e400}", "{\"a\":123456789012345678901234}", "{\"a\":-9223372036854775809}",
        R"({"a": 1, "a": 2})", R"({"k": {"a": 1, "\u0061": 2}})", R"({"k": [{"b": 1, "b": 2}]})",
        "{\"a\":" + std::string(128, '[') + std::string(128, ']') + "}",
        "{\"a\": \"\xC0\x80\"}", "{\"a\": \"\xED\xA0\x80\"}", "{\"a\": \"\xF5\x80\x80\x80\"}", "{\"a\": \"\xE2\x98\"}",
        R"({"a": "\ud800"})", R"({"a": "\udc00\ud800"})", R"({"a": "\x"})", "{\"a\": \"tab\there\"}",
        std::string("{\"a\": 1}\0", 9), "{\"a\":\v1}", "{\"a\": 1 /* c */}",
        R"({"hooks": "x"})", R"({"hooks": {"Stop": 3}})",
        // a leading byte-order mark is read by the reader: the whole-value path prints it
        bom + R"({"b": [1, {"c": "\u00e9"}], "hooks": null})",
    };
    // Both selections run because only the second fragment carries the prompt key.
    for (auto sel : {FragmentFilter{}, FragmentFilter{true, true}}) {
        Json frag = filter_fragment(settings_fragment, sel);
        for (const auto& text : texts) {
            SCOPED_TRACE(testing::PrintToString(text));
            auto want = whole(text, frag);
            auto got = merge_settings_text(text, frag);
            // Success must agree first; then the texts, or else the error messages, must be equal.
            ASSERT_EQ(got.has_value(), want.has_value()) << (got ? *got : got.error());
            if (want) EXPECT_EQ(*got, *want);
            else EXPECT_EQ(got.error(), want.error());
        }
    }
}

// Removing the emptied hooks member moves the last key, d, into its slot, as erase_key does, so
// the output order is a, d, b.
TEST(EditJson, StripTakesTheLastKeyIntoTheRemovedHooksPlace) {
    auto r = strip_hooks_text(R"({"a": 1, "hooks": {"Stop": [{"hooks": [{"command": "x # quiltmark-hook"}]}]}, "b": {"c": [ ]}, "d": "\u00e9"})",
                              std::nullopt, false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "{\n  \"a\": 1,\n  \"d\": \"\xC3\xA9\",\n  \"b\": {\n    \"c\": []\n  }\n}\n");
}

// Only the marked hook leaves the group, so the group stays with the user's hook and its matcher.
// A later merge puts the fragment's group first with the user's group after it, and a further
// merge changes nothing.
TEST(EditJson, AHookTheUserAddedToOurGroupStays) {
    // The user added a hook of their own to a group the install made.
    const std::string installed = R"({"hooks": {"Stop": [{"matcher": "", "hooks": [
        {"type": "command", "command": "/h/.local/bin/qm attention hook stop # quiltmark-hook"},
        {"type": "command", "command": "my-own-logger"}]}]}})";
    const Json mine = obj(R"({"matcher": "", "hooks": [{"type": "command", "command": "my-own-logger"}]})");
    const Json left = obj(R"({"hooks": {"Stop": [)" + mine.dump() + "]}}");
    Json frag = filter_fragment(settings_fragment, {});
    // Through the member reader and through the whole-value reader it falls
    // back on (a text starting with a byte-order mark).
    for (const std::string& bom : {std::string(), std::string("\xEF\xBB\xBF")}) {
        SCOPED_TRACE(bom.empty() ? "members" : "whole value");
        auto stripped = strip_hooks_text(bom + installed, std::nullopt, true);
        ASSERT_TRUE(stripped) << stripped.error();
        EXPECT_EQ(obj(*stripped), left);
        // A re-install puts the new hooks where ours were, the user's group after them.
        auto merged = merge_settings_text(bom + installed, frag);
        ASSERT_TRUE(merged) << merged.error();
        EXPECT_EQ(obj(*merged)["hooks"]["Stop"], Json::array({frag["hooks"]["Stop"][0], mine}));
        EXPECT_EQ(merge_settings_text(*merged, frag).value(), *merged);
        EXPECT_EQ(obj(strip_hooks_text(*merged, std::nullopt, true).value()), left);
        auto codex = merge_hooks_text(bom + installed, frag);
        ASSERT_TRUE(codex) << codex.error();
        EXPECT_EQ(obj(*codex)["hooks"]["Stop"], Json::array({frag["hooks"]["Stop"][0], mine}));
    }
}
