// labels: unit threads
// The commands as the web UI calls them: JSON in, the owning module's work,
// JSON or an error text out.
#include <gtest/gtest.h>

#include <future>

#include "app/surface.hpp"
#include "core/base/files.hpp"
#include "core/base/process.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using surface::Answer;

namespace {

// Each test gets a fresh temporary HOME, a migrated state database inside it and a Surface whose
// context holds that database. Members are destroyed in reverse order, so the Surface goes first,
// then the environment is restored, then the folder object is destroyed.
class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        // As in the app: a child that stops reading early must not end us.
        proc::ignore_sigpipe();
        env.set("HOME", home.path());
        auto db = state::DbPool::open(home / "state.db");
        ASSERT_TRUE(db) << db.error();
        // The migrations run before the Surface sees the database, so every command finds its
        // tables; a failed migration stops the test here.
        auto m = (*db)->with_conn([](db::Conn& c) { return state::run_migrations(c); });
        ASSERT_TRUE(m) << m.error();
        s.ctx.db = *db;
    }

    // Dispatches one command and blocks until its responder answers. The promise is shared and
    // captured by value, so the callback still has it wherever and whenever it runs. When dispatch
    // returns false the command is unknown and gets the not_found text, so every call still ends
    // with an answer. A command that never answers would block here for good.
    Answer call(const std::string& cmd, const std::string& args) {
        auto parsed = json::parse(args);
        EXPECT_TRUE(parsed) << args;
        auto done = std::make_shared<std::promise<Answer>>();
        auto fut = done->get_future();
        surface::Responder r(cmd, [done](Answer a) { done->set_value(std::move(a)); });
        if (!surface::dispatch(s, cmd, *parsed, r)) r.answer(fail(surface::not_found(cmd)));
        return fut.get();
    }
    // Returns the answer text, or records a failure and returns an empty string when the command
    // answered with an error.
    std::string ok(const std::string& cmd, const std::string& args) {
        auto a = call(cmd, args);
        EXPECT_TRUE(a) << cmd << ": " << a.error();
        return a ? *a : "";
    }
    // The failure message reads *a only when the expectation fails, which means a does hold an
    // answer then. On success this returns the error text.
    std::string err(const std::string& cmd, const std::string& args) {
        auto a = call(cmd, args);
        EXPECT_FALSE(a) << cmd << " answered " << *a;
        return a ? "" : a.error();
    }
    void sql(const std::string& text) {
        auto r = s.ctx.db->with_conn([&](db::Conn& c) { return c.exec(text); });
        ASSERT_TRUE(r) << r.error();
    }
    // Reads the first column of the first row; a NULL comes back as "(null)".
    std::string sql_text(const std::string& q) {
        return s.ctx.db->with_conn([&](db::Conn& c) -> std::string {
            auto st = c.prepare(q);
            EXPECT_TRUE(st && *st->step());
            return st->text(0).value_or("(null)");
        });
    }

    test::TempDir home{"qmh"};
    test::ScopedEnv env;
    surface::Surface s;
};

}  // namespace

// Every argument error has one shape: the key, the command, then the failure. The failure can be a
// missing key, a wrong JSON type, an unknown enum variant or an integer out of its type's range.
// For example, -1 for index fails as "expected usize" before drop_pane does any work.
TEST_F(Commands, ArgumentErrorsNameKeyCommandAndFailure) {
    struct Case {
        const char* cmd;
        const char* args;
        const char* want;
    };
    const Case cases[] = {
        {"save_workspace", "{}",
         "invalid args `workspace` for command `save_workspace`: command save_workspace missing required key workspace"},
        {"save_workspace", R"({"workspace":{"id":"a","name":"n","session":"s","rows":1}})",
         "invalid args `workspace` for command `save_workspace`: missing field `cols`"},
        {"save_workspace", R"({"workspace":{"id":"a","name":"n","session":"s","rows":1,"cols":1,"layout":"Columns"}})",
         "invalid args `workspace` for command `save_workspace`: unknown variant `Columns`, expected one of `tiled`, "
         "`columns`, `rows`"},
        // The value is shown as the other texts show one: its control characters escaped.
        {"save_workspace",
         R"({"workspace":{"id":"a","name":"n","session":"s","rows":1,"cols":1,"layout":"mark\u001b[31m\nred"}})",
         "invalid args `workspace` for command `save_workspace`: unknown variant `mark\\u{1b}[31m\\nred`, expected one "
         "of `tiled`, `columns`, `rows`"},
        {"delete_workspace", R"({"id":7})",
         "invalid args `id` for command `delete_workspace`: invalid type: integer `7`, expected a string"},
        {"import_workspaces", R"({"workspaces":{}})",
         "invalid args `workspaces` for command `import_workspaces`: invalid type: map, expected a sequence"},
        {"list_dir", R"({"base":"/"})",
         "invalid args `input` for command `list_dir`: command list_dir missing required key input"},
        {"create_dir", R"({"input":"x","base":3})",
         "invalid args `base` for command `create_dir`: invalid type: integer `3`, expected a string"},
        {"finish_create", R"({"id":"c1","workspaceId":false})",
         "invalid args `workspaceId` for command `finish_create`: invalid type: boolean `false`, expected a string"},
        {"finish_launch", R"({"error":"x"})",
         "invalid args `id` for command `finish_launch`: command finish_launch missing required key id"},
        {"run_project_preflight", R"({"req":{}})",
         "invalid args `req` for command `run_project_preflight`: missing field `name`"},
        {"create_project_remote", R"({"req":{"cwd":"/tmp"}})",
         "invalid args `req` for command `create_project_remote`: missing field `repo`"},
        {"add_pane", R"({"workspaceId":"w1"})",
         "invalid args `agentId` for command `add_pane`: command add_pane missing required key agentId"},
        {"add_pane", R"({"agentId":"codex"})",
         "invalid args `workspaceId` for command `add_pane`: command add_pane missing required key workspaceId"},
        {"drop_pane", R"({"workspaceId":"w1","index":-1})",
         "invalid args `index` for command `drop_pane`: invalid value: integer `-1`, expected usize"},
        {"launch_workspace", R"({"workspaceId":"w1"})",
         "invalid args `focus` for command `launch_workspace`: command launch_workspace missing required key focus"},
        {"set_layout", R"({"workspaceId":"w1","layout":null})",
         "invalid args `layout` for command `set_layout`: invalid type: null, expected a string"},
        {"kill_workspace", R"({"name":"qm-a"})",
         "invalid args `session` for command `kill_workspace`: command kill_workspace missing required key session"},
        {"sync_window_names", R"({"entries":[{"session":"qm-a"}]})",
         "invalid args `entries` for command `sync_window_names`: missing field `name`"},
        {"attention_set_mute", R"({"minutes":-5})",
         "invalid args `minutes` for command `attention_set_mute`: invalid value: integer `-5`, expected u32"},
    };
    for (const auto& c : cases) {
        // Labels any failure with the command and its arguments, so a failing case in the table
        // can be found.
        SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
        EXPECT_EQ(err(c.cmd, c.args), c.want);
    }
    // Nothing was saved by any of them.
    EXPECT_EQ(ok("list_workspaces", "{}"), "[]");
}

// Saving answers null. The listing shows how omitted fields are filled. w1 gave no layout, cwd,
// preflight or panes and comes back tiled, with cwd null and preflight true. It also gets one
// default pane per cell, so rows 1 by cols 2 gives two panes. Its extra "kind" key does not
// appear. For w2, a layout of {"rows":null} lists as "rows".
TEST_F(Commands, WorkspacesRoundTrip) {
    EXPECT_EQ(ok("list_workspaces", "{}"), "[]");
    EXPECT_EQ(ok("save_workspace",
                 R"({"workspace":{"id":"w1","name":"one","session":"qm-one","rows":1,"cols":2,"kind":"grid"}})"),
              "null");
    EXPECT_EQ(ok("save_workspace", R"({"workspace":{"id":"w2","name":"two","session":"qm-two","rows":1,"cols":1,)"
                                   R"("layout":{"rows":null},"cwd":"/tmp","preflight":false,)"
                                   R"("panes":[{"agentId":"codex"}]}})"),
              "null");
    EXPECT_EQ(ok("list_workspaces", "{}"),
              R"([{"id":"w1","name":"one","session":"qm-one","rows":1,"cols":2,"layout":"tiled","cwd":null,)"
              R"("preflight":true,"panes":[{"agentId":"claude"},{"agentId":"claude"}]},)"
              R"({"id":"w2","name":"two","session":"qm-two","rows":1,"cols":1,"layout":"rows","cwd":"/tmp",)"
              R"("preflight":false,"panes":[{"agentId":"codex"}]}])");
    // The answer tells whether a row was removed, so deleting w1 a second time gives false.
    EXPECT_EQ(ok("delete_workspace", R"({"id":"w1"})"), "true");
    EXPECT_EQ(ok("delete_workspace", R"({"id":"w1"})"), "false");
    // The import only fills an empty registry.
    const char* two = R"({"workspaces":[{"id":"a","name":"a","session":"qm-a","rows":1,"cols":1},)"
                      R"({"id":"b","name":"b","session":"qm-b","rows":1,"cols":1}]})";
    // w2 is deleted first so that the registry is empty. The first import then answers its count,
    // and the second is refused with the number of rows already held.
    EXPECT_EQ(ok("delete_workspace", R"({"id":"w2"})"), "true");
    EXPECT_EQ(ok("import_workspaces", two), "2");
    EXPECT_EQ(err("import_workspaces", two), "refusing to import: workspaces already holds 2 rows");
}

// The queue rows are inserted directly. Taking them claims them, so a second take returns an empty
// list. The stored launch of 0 reads back as false.
TEST_F(Commands, PendingQueueClaimsAndFinishes) {
    sql("INSERT INTO pending_creates (id, name, cwd, rows, cols, agent_id, launch, requested_at) "
        "VALUES ('c1', 'new one', NULL, 1, 2, 'codex', 0, 1)");
    sql("INSERT INTO pending_launches (id, workspace_id, requested_at) VALUES ('l1', 'w9', 1)");
    EXPECT_EQ(ok("take_pending_creates", "{}"),
              R"([{"id":"c1","name":"new one","cwd":null,"rows":1,"cols":2,"agentId":"codex","launch":false}])");
    EXPECT_EQ(ok("take_pending_creates", "{}"), "[]");
    EXPECT_EQ(ok("take_pending_launches", "{}"), R"([{"id":"l1","workspaceId":"w9"}])");

    // workspaceId absent and error null: done, with no workspace id.
    EXPECT_EQ(ok("finish_create", R"({"id":"c1","error":null})"), "null");
    // COALESCE turns a NULL workspace_id into "-", so "done,-" means done with no workspace
    // recorded.
    EXPECT_EQ(sql_text("SELECT status || ',' || COALESCE(workspace_id, '-') FROM pending_creates"), "done,-");
    // An error text sets the launch's status to error and keeps the message.
    EXPECT_EQ(ok("finish_launch", R"({"id":"l1","error":"no such workspace"})"), "null");
    EXPECT_EQ(sql_text("SELECT status || ',' || error FROM pending_launches"), "error,no such workspace");
}

// Sending a null base and leaving the base out give the same answer. The relative input resolves
// under HOME, which the fixture set to the temporary folder, and the listing splits subfolders
// from files.
TEST_F(Commands, FolderListerBaseAbsentIsNull) {
    test::write_file(home / "proj/src/a.txt", "x");
    test::write_file(home / "proj/b.txt", "x");
    std::string with_null = ok("list_dir", R"({"input":"proj","base":null})");
    EXPECT_EQ(ok("list_dir", R"({"input":"proj"})"), with_null);
    EXPECT_EQ(with_null, R"({"path":")" + home.path() + R"(/proj","dirs":["src"],"files":["b.txt"]})");
    // create_dir answers the new absolute path as a JSON string. Creating the same folder again
    // fails because it now exists.
    EXPECT_EQ(ok("create_dir", R"({"input":"made","base":")" + home.path() + R"("})"),
              "\"" + home.path() + "/made\"");
    EXPECT_FALSE(call("create_dir", R"({"input":"made","base":")" + home.path() + R"("})"));
}

TEST_F(Commands, PreflightAlwaysAnswersOnceItsRequestReads) {
    // No folder at all: the report says so in its steps; the call still succeeds.
    auto a = call("run_project_preflight", R"({"req":{"name":"x","cwd":null,"spec_folder":null}})");
    ASSERT_TRUE(a) << a.error();
    auto report = json::parse(*a);
    ASSERT_TRUE(report);
    // Only the report's shape is checked here: steps is an array, whatever the steps say.
    EXPECT_TRUE((*report)["steps"].is_array());
}

namespace {

// A stand-in for the qm tool's attention door: logs its arguments, answers
// the reads with fixed values.
void fake_door(test::ScopedEnv& env, const test::TempDir& dir) {
    // The script appends each call's arguments to door.log, plus its standard input when the third
    // argument is reply. It echoes fixed values for the --raw reads of volume, mute and device.
    std::string log = dir / "door.log";
    test::write_file(dir / "qm",
                     "#!/bin/sh\n"
                     "echo \"$*\" >> '" + log + "'\n"
                     "[ \"$3\" = reply ] && cat >> '" + log + "'\n"
                     "case \"$3 $4\" in\n"
                     "  'volume --raw') echo 42 ;;\n"
                     "  'mute --raw') echo 90 ;;\n"
                     "  'device --raw') echo auto ;;\n"
                     "esac\n",
                     0755);
    // The attention commands run the program named by QM_ATTENTION_QM, so they reach the script.
    env.set("QM_ATTENTION_QM", dir / "qm");
}

}  // namespace

TEST_F(Commands, AttentionDoorVerbs) {
    test::TempDir bin{"qmd"};
    fake_door(env, bin);
    // The raw reads come back typed: the numbers as JSON numbers, the device as a JSON string.
    EXPECT_EQ(ok("attention_volume", "{}"), "42");
    EXPECT_EQ(ok("attention_mute_remaining", "{}"), "90");
    EXPECT_EQ(ok("attention_device", "{}"), "\"auto\"");

    // 300 does not fit the argument's type; 150 does, and meets the volume's own range check.
    EXPECT_EQ(err("attention_set_volume", R"({"level":300})"),
              "invalid args `level` for command `attention_set_volume`: invalid value: integer `300`, expected u8");
    EXPECT_EQ(err("attention_set_volume", R"({"level":150})"), "volume is 0-100, got 150");
    EXPECT_EQ(ok("attention_set_volume", R"({"level":40})"), "null");
    // A mute of 0 minutes reaches the door as "mute off", as the log check below confirms.
    EXPECT_EQ(ok("attention_set_mute", R"({"minutes":0})"), "null");
    EXPECT_EQ(err("attention_reply", R"({"pane":"%3"})"),
              "invalid args `text` for command `attention_reply`: command attention_reply missing required key text");
    EXPECT_EQ(ok("attention_reply", R"({"pane":"%3","text":"yes, go on"})"), "null");
    EXPECT_EQ(ok("attention_set_device", R"({"uid":"auto"})"), "null");

    // The log proves which calls reached the door. 150 never got there because the range check
    // refused it first. The reply text arrived on standard input after the pane argument.
    std::string log = test::read_file(bin / "door.log");
    EXPECT_NE(log.find("attention door volume 40\n"), std::string::npos) << log;
    EXPECT_NE(log.find("attention door mute off\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("volume 150"), std::string::npos) << log;
    EXPECT_NE(log.find("attention door reply %3\nyes, go on"), std::string::npos) << log;
}

TEST_F(Commands, QuestionCheckSettings) {
    // The key directory and backend variables are unset, so the status starts from backend none
    // with five backends listed.
    test::TempDir judge{"qmj"};
    env.set("QM_JUDGE_DIR", judge.path());
    env.unset("QM_JUDGE_KEY_DIR");
    env.unset("QM_JUDGE_BACKEND");
    auto status = json::parse(ok("judge_status", "{}"));
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["backend"], "none");
    EXPECT_EQ((*status)["backends"].size(), 5u);

    // An unknown name changes nothing and is shown quoted.
    EXPECT_EQ(err("judge_set_key", R"({"backend":"no\"pe","key":"sk-secret-1"})"), R"(unknown backend "no\"pe")");
    EXPECT_EQ(err("judge_set_backend", R"({"backend":"Haiku"})"), R"(unknown backend "Haiku")");
    EXPECT_EQ(err("judge_clear_key", R"({"backend":7})"),
              "invalid args `backend` for command `judge_clear_key`: invalid type: integer `7`, expected a string");
    // None of the refused calls changed anything, so the status dumps the same as before.
    EXPECT_EQ(ok("judge_status", "{}"), json::dump(*status));
    // A key that is not text is refused without being repeated.
    // It names the JSON kind, as other commands' errors do, never the value.
    const std::pair<const char*, const char*> keys[] = {{"98765432109", "integer"},
                                                        {"1.5", "floating point"},
                                                        {"true", "boolean"},
                                                        {"null", "null"},
                                                        {"[\"sk-in-a-list\"]", "sequence"},
                                                        {"{\"k\":\"sk-in-an-object\"}", "map"}};
    // Each non-text key must be refused by its JSON kind alone, so the secret-looking value never
    // shows in the error.
    for (const auto& [key, kind] : keys) {
        std::string e = err("judge_set_key", std::string(R"({"backend":"haiku","key":)") + key + "}");
        EXPECT_EQ(e, std::string("invalid args `key` for command `judge_set_key`: invalid type: ") + kind +
                         ", expected a string")
            << key;
    }
    EXPECT_EQ(err("judge_set_key", R"({"backend":"haiku"})"),
              "invalid args `key` for command `judge_set_key`: command judge_set_key missing required key key");

    // Choosing a known backend answers the new status, which now names it.
    auto set = json::parse(ok("judge_set_backend", R"({"backend":"haiku"})"));
    ASSERT_TRUE(set);
    EXPECT_EQ((*set)["backend"], "haiku");
}
