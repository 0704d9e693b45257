/*
 * Checks the JSON form of Workspace, PaneConfig, NameEntry and Layout. Writing always emits every
 * key in a fixed order, with null for no cwd. Reading takes either an object, where missing
 * optional keys get defaults and unknown keys are ignored, or a positional array, and refusals are
 * compared as exact error texts. read<T> parses text and hands the value to T::from_json; write<T>
 * runs to_json and dumps it, so a record can be round-tripped.
 */
#include <gtest/gtest.h>

#include "core/base/json.hpp"
#include "core/state/launch_spec.hpp"
#include "core/state/layout.hpp"
#include "core/state/registry.hpp"

using namespace qm;
using json::Json;

namespace {

// A parse error is returned as is; otherwise the record's own reader decides.
template <class T>
Result<T> read(const std::string& text) {
    auto v = json::parse(text);
    if (!v) return v.error();
    return T::from_json(*v);
}

template <class T>
std::string write(const T& record) {
    return json::dump(to_json(record));
}

}  // namespace

TEST(Records, WorkspaceWritesEveryKeyInOrder) {
    state::Workspace w;
    w.id = "w1";
    // The tab and quotes must come out escaped while the multi-byte letter is written raw; a
    // negative cols is written without complaint.
    w.name = "tab\there \"q\" caf\xC3\xA9";
    w.session = "s";
    w.rows = 1;
    w.cols = -2;
    w.panes = {{"codex"}, {"claude"}};
    EXPECT_EQ(write(w),
              R"({"id":"w1","name":"tab\there \"q\" café","session":"s","rows":1,"cols":-2,"layout":"tiled",)"
              R"("cwd":null,"preflight":true,"panes":[{"agentId":"codex"},{"agentId":"claude"}]})");
    w.cwd = "/a/b";
    w.layout = state::Layout::rows;
    w.preflight = false;
    w.panes.clear();
    EXPECT_EQ(write(w),
              R"({"id":"w1","name":"tab\there \"q\" café","session":"s","rows":1,"cols":-2,"layout":"rows",)"
              R"("cwd":"/a/b","preflight":false,"panes":[]})");
    // Reading the written text gives back an equal record.
    EXPECT_EQ(*read<state::Workspace>(write(w)), w);
    // The NameEntry is built as session then name, yet written with session first too.
    EXPECT_EQ(write(state::NameEntry{"s", "Ω"}), R"({"session":"s","name":"Ω"})");
}

TEST(Records, WorkspaceDefaultsAndAcceptedForms) {
    // "kind" is an unknown key and is ignored; the four omitted keys default to tiled, no cwd,
    // preflight on and no panes.
    auto min = read<state::Workspace>(R"({"kind":"grid","id":"a","name":"A","session":"s","rows":2,"cols":3})");
    ASSERT_TRUE(min) << min.error();
    EXPECT_EQ(min->layout, state::Layout::tiled);
    EXPECT_FALSE(min->cwd);
    EXPECT_TRUE(min->preflight);
    EXPECT_TRUE(min->panes.empty());
    EXPECT_EQ(min->rows, 2);
    EXPECT_EQ(min->cols, 3);

    // A layout may also be a one-key map with a null value; the pane's unknown key "x" is ignored.
    auto full = read<state::Workspace>(R"({"id":"a","name":"A","session":"s","rows":1,"cols":1,"layout":{"rows":null},)"
                                R"("cwd":null,"preflight":false,"panes":[{"agentId":"zsh","x":[1]}]})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->layout, state::Layout::rows);
    EXPECT_FALSE(full->cwd);
    EXPECT_FALSE(full->preflight);
    EXPECT_EQ(full->panes, (std::vector<state::PaneConfig>{{"zsh"}}));

    // The array form is positional: id, name, session, rows, cols, then optional layout, cwd,
    // preflight and panes, so six elements are enough. Panes in this form are one-element arrays.
    auto arr = read<state::Workspace>(R"(["a","A","s",1,2,"columns"])");
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->layout, state::Layout::columns);
    EXPECT_TRUE(arr->preflight);
    auto arr9 = read<state::Workspace>(R"(["a","A","s",1,2,"rows","/p",false,[["bash"]]])");
    ASSERT_TRUE(arr9) << arr9.error();
    EXPECT_EQ(arr9->cwd, "/p");
    EXPECT_EQ(arr9->panes, (std::vector<state::PaneConfig>{{"bash"}}));

    auto ne = read<state::NameEntry>(R"({"name":"N","session":"s","extra":1})");
    ASSERT_TRUE(ne) << ne.error();
    EXPECT_EQ(*ne, (state::NameEntry{"s", "N"}));
    EXPECT_EQ(*read<state::NameEntry>(R"(["s","N"])"), (state::NameEntry{"s", "N"}));
}

// `what` picks the record: W for Workspace, P for PaneConfig, N for NameEntry. An array under five
// elements reports the full count of 9, one over nine reports "fewer elements";
// 9223372036854775808 is one past the largest i64, so it is an invalid value rather than a wrong
// type.
TEST(Records, ReadingErrorsAreExact) {
    struct Case {
        const char* what;
        std::string text;
        std::string error;
    } cases[] = {
        {"W", R"({"id":"a","id":"b"})", "duplicate field `id`"},
        {"W", R"({"name":"A","session":"s","rows":1,"cols":1})", "missing field `id`"},
        {"W", R"({"id":"a","name":"A","session":"s","rows":1})", "missing field `cols`"},
        {"W", R"({"id":"a","name":"A","session":"s","rows":"2","cols":1})",
         "invalid type: string \"2\", expected i64"},
        {"W", R"({"id":"a","name":"A","session":"s","rows":2.5,"cols":1})",
         "invalid type: floating point `2.5`, expected i64"},
        {"W", R"({"id":"a","name":"A","session":"s","rows":9223372036854775808,"cols":1})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        // Values are checked in the order the object gives them, before any missing key.
        {"W", R"({"cols":true,"rows":"x"})", "invalid type: boolean `true`, expected i64"},
        {"W", R"({"id":5})", "invalid type: integer `5`, expected a string"},
        {"W", R"({"id":"a","name":"A","session":"s","rows":1,"cols":1,"cwd":7})",
         "invalid type: integer `7`, expected a string"},
        {"W", R"({"id":"a","name":"A","session":"s","rows":1,"cols":1,"preflight":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {"W", R"({"id":"a","name":"A","session":"s","rows":1,"cols":1,"panes":"x"})",
         "invalid type: string \"x\", expected a sequence"},
        {"W", R"({"id":"a","name":"A","session":"s","rows":1,"cols":1,"panes":[{"agent":"x"}]})",
         "missing field `agentId`"},
        {"W", R"({"id":"a","name":"A","session":"s","rows":1,"cols":1,"panes":["codex"]})",
         "invalid type: string \"codex\", expected struct PaneConfig"},
        {"W", R"({"id":"a","name":"A","session":"s","rows":1,"cols":1,"layout":"Columns"})",
         "unknown variant `Columns`, expected one of `tiled`, `columns`, `rows`"},
        {"W", R"({"id":"a","name":"A","session":"s","rows":1,"cols":1,"layout":null})",
         "invalid type: null, expected string or map"},
        {"W", R"({"id":"a","name":"A","session":"s","rows":1,"cols":1,"layout":3})",
         "invalid type: integer `3`, expected string or map"},
        {"W", R"({"id":"a","name":"A","session":"s","rows":1,"cols":1,"layout":["rows"]})",
         "invalid type: sequence, expected string or map"},
        {"W", R"({"id":"a","name":"A","session":"s","rows":1,"cols":1,"layout":{}})",
         "invalid value: map, expected map with a single key"},
        {"W", R"({"id":"a","name":"A","session":"s","rows":1,"cols":1,"layout":{"rows":null,"tiled":null}})",
         "invalid value: map, expected map with a single key"},
        {"W", R"({"id":"a","name":"A","session":"s","rows":1,"cols":1,"layout":{"diag":null}})",
         "unknown variant `diag`, expected one of `tiled`, `columns`, `rows`"},
        {"W", R"({"id":"a","name":"A","session":"s","rows":1,"cols":1,"layout":{"rows":1}})",
         "invalid type: integer `1`, expected unit"},
        {"W", R"("w")", "invalid type: string \"w\", expected struct Workspace"},
        {"W", "null", "invalid type: null, expected struct Workspace"},
        {"W", R"(["a","A","s",1])", "invalid length 4, expected struct Workspace with 9 elements"},
        {"W", R"(["a","A","s",1,1,"tiled",null,true,[],0])", "invalid length 10, expected fewer elements in array"},
        {"W", R"(["a","A","s","1",1])", "invalid type: string \"1\", expected i64"},
        {"P", R"({})", "missing field `agentId`"},
        {"P", R"({"agentId":null})", "invalid type: null, expected a string"},
        {"P", R"([])", "invalid length 0, expected struct PaneConfig with 1 element"},
        {"P", R"(true)", "invalid type: boolean `true`, expected struct PaneConfig"},
        {"N", R"({"session":"s"})", "missing field `name`"},
        {"N", R"({"name":1,"session":2})", "invalid type: integer `1`, expected a string"},
        {"N", R"(["s"])", "invalid length 1, expected struct NameEntry with 2 elements"},
        {"N", R"(7)", "invalid type: integer `7`, expected struct NameEntry"},
    };
    for (const auto& c : cases) {
        // A read that succeeds yields "(read)", so a missed refusal shows up as a mismatch.
        auto error_of = [](const auto& r) { return r ? std::string("(read)") : r.error().text(); };
        std::string err;
        switch (c.what[0]) {
            case 'W': err = error_of(read<state::Workspace>(c.text)); break;
            case 'P': err = error_of(read<state::PaneConfig>(c.text)); break;
            case 'N': err = error_of(read<state::NameEntry>(c.text)); break;
        }
        EXPECT_EQ(err, c.error) << c.text;
    }
}

// The map form is read but always written back as a plain string.
TEST(Records, LayoutReadsOnlyItsThreeNames) {
    for (auto [text, want] : {std::pair{R"("tiled")", state::Layout::tiled}, {R"("columns")", state::Layout::columns},
                              {R"("rows")", state::Layout::rows}, {R"({"columns":null})", state::Layout::columns}}) {
        auto l = state::Layout::from_json(*json::parse(text));
        ASSERT_TRUE(l) << text;
        EXPECT_EQ(*l, want);
        // A leading '{' marks the map case, whose written form is the string "columns".
        EXPECT_EQ(json::dump(to_json(*l)), text[0] == '{' ? "\"columns\"" : text);
    }
    // Only the exact lower-case names are accepted: other names, other case and a leading space
    // are all refused.
    for (const char* lenient : {R"("even-vertical")", R"("ROWS")", R"("x")", R"(" rows")"})
        EXPECT_FALSE(state::Layout::from_json(*json::parse(lenient))) << lenient;
}
