// labels: tmux
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/json.hpp"
#include "core/attention/queue.hpp"
#include "core/base/text.hpp"
#include "tests/qm/qm_tool.hpp"
#include "tests/support/testenv.hpp"
#include "tools/qm/check.hpp"
#include "tools/qm/store.hpp"

using namespace qm;
using test::qm_path;
using test::qm_run;

namespace {

std::vector<std::string> lines_of(const std::string& s) { return split_lines(s); }

// A live agent pane in a named window of the private server.
struct Agents {
    test::TmuxEnv tmux;
    test::TempDir work{"qmw"};
    std::string state;
    std::string pane;
    Agents() {
        // This is the state folder the hooks use when QM_ATTENTION_STATE is unset, under the
        // private tmux environment's home.
        state = tmux.home() + "/.claude/qm-attention";
        tmux.env().unset("QM_ATTENTION_STATE");
        tmux.tmux({"new-session", "-d", "-s", "quiltmark", "-n", "api", "-c", work.path(), "sleep 600"});
        tmux.tmux({"set-option", "-w", "-t", "quiltmark:api", "@name", "API board"});
        pane = tmux.tmux({"display-message", "-p", "-t", "quiltmark:api", "#{pane_id}"});
        // Hooks run without --pane record against this pane through TMUX_PANE.
        tmux.env().set("TMUX_PANE", pane);
    }
    std::string file(const std::string& rel) const { return test::read_file(state + "/" + rel); }
    bool exists(const std::string& rel) const { return std::filesystem::exists(state + "/" + rel); }
    // The pane id without its leading '%', e.g. "%3" gives "3", names the per-pane files such as
    // asking/3.
    std::string id() const { return pane.substr(1); }
};

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// "<ts>\t<pane>\t<event>" with a ts taken during the test.
void expect_event(const std::string& line, const std::string& pane, const std::string& event, int64_t t0) {
    // When there is no tab, f1 is npos and f1 + 1 wraps to 0, so f2 is also npos and the ASSERT
    // below catches it; that ASSERT returns only from this helper.
    auto f1 = line.find('\t'), f2 = line.find('\t', f1 + 1);
    ASSERT_NE(f2, std::string::npos) << line;
    // stoll reads the leading digits up to the first tab and throws when the line does not start
    // with a number.
    int64_t ts = std::stoll(line.substr(0, f1));
    EXPECT_GE(ts, t0);
    EXPECT_LE(ts, now());
    EXPECT_EQ(line.substr(f1 + 1, f2 - f1 - 1), pane);
    EXPECT_EQ(line.substr(f2 + 1), event);
}

}  // namespace

TEST(QmHooks, QuestionUnsentAndProgressFiles) {
    Agents a;
    int64_t t0 = now();
    // With no --pane the hook takes the pane from TMUX_PANE, stores the question verbatim plus a
    // newline, and appends one queue line.
    auto r = qm_run({"attention", "hook", "input"}, R"({"hook_event_name":"Notification","message":"Allow Edit of\nmain.cpp?"})");
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(a.file("asking/" + a.id()), "Allow Edit of\nmain.cpp?\n");
    auto log = lines_of(a.file("queue"));
    ASSERT_EQ(log.size(), 1u);
    expect_event(log[0], a.pane, "input", t0);

    // Tabs and newlines in the reply are folded to single spaces and the trailing newline dropped,
    // so the stored line is ts, pane, then the text on one line.
    ASSERT_TRUE(qm_run({"attention", "hook", "unsent"}, "keep the\tvendor SKU\nplease\n").ok());
    std::string unsent = a.file("unsent/" + a.id());
    auto parts = lines_of(unsent);
    ASSERT_EQ(parts.size(), 1u) << unsent;
    auto t1 = parts[0].find('\t'), t2 = parts[0].find('\t', t1 + 1);
    EXPECT_EQ(parts[0].substr(t1 + 1, t2 - t1 - 1), a.pane);
    EXPECT_EQ(parts[0].substr(t2 + 1), "keep the vendor SKU please");
    log = lines_of(a.file("queue"));
    ASSERT_EQ(log.size(), 2u);
    expect_event(log[1], a.pane, "unsent", t0);

    // The agent works again: its progress line, and nothing waits any more.
    ASSERT_TRUE(qm_run({"attention", "hook", "progress"},
                       R"({"tool_name":"Edit","tool_input":{"file_path":"/src/api/main.cpp","old_string":"a"},"cwd":"/src/api"})")
                    .ok());
    std::string prog = a.file("progress/" + a.id() + ".json");
    ASSERT_TRUE(prog.ends_with("}\n")) << prog;
    EXPECT_EQ(lines_of(prog).size(), 1u);
    // The record must open with {"ts": and then exactly ten digits and a comma; substr(6) skips
    // those six leading characters.
    EXPECT_TRUE(prog.starts_with("{\"ts\":")) << prog;
    std::string after = prog.substr(6);
    size_t digits = after.find_first_not_of("0123456789");
    EXPECT_EQ(digits, 10u);
    EXPECT_EQ(after[digits], ',');
    auto j = json::parse(prog);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["tool"], "Edit");
    // The detail is the file_path of the tool input; other input fields such as old_string are not
    // expected in it.
    EXPECT_EQ((*j)["detail"], "/src/api/main.cpp");
    EXPECT_EQ((*j)["cwd"], "/src/api");
    EXPECT_FALSE(a.exists("asking/" + a.id()));
    EXPECT_FALSE(a.exists("unsent/" + a.id()));
    EXPECT_EQ(tool::store::standing(a.file("queue"), a.pane), std::nullopt);

    // Files are private and no temp sibling is left behind.
    struct stat st{};
    ASSERT_EQ(::stat((a.state + "/queue").c_str(), &st), 0);
    // Only the owner may read or write the queue.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The walk is recursive, so temp files in the per-pane subfolders count too.
    for (auto& e : std::filesystem::recursive_directory_iterator(a.state))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

TEST(QmHooks, TodoPlanIsKeptAcrossLaterToolCalls) {
    Agents a;
    // The plan's in_progress item supplies doing from its activeForm, and the completed item
    // counts toward done.
    ASSERT_TRUE(qm_run({"attention", "hook", "progress"}, R"({"tool_name":"TodoWrite","tool_input":{"todos":[
        {"content":"read","status":"completed","activeForm":"Reading"},
        {"content":"write","status":"in_progress","activeForm":"Writing the parser"},
        {"content":"test","status":"pending","activeForm":"Testing"}]}})")
                    .ok());
    // A later Bash call sets tool and detail, the command's first line only, and must keep the
    // three-item plan.
    ASSERT_TRUE(qm_run({"attention", "hook", "progress"}, R"({"tool_name":"Bash","tool_input":{"command":"make -j4\nmake test"}})").ok());
    auto j = json::parse(a.file("progress/" + a.id() + ".json"));
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["tool"], "Bash");
    EXPECT_EQ((*j)["detail"], "make -j4");
    const auto& t = (*j)["todos"];
    EXPECT_EQ(t["total"], 3);
    EXPECT_EQ(t["done"], 1);
    EXPECT_EQ(t["doing"], "Writing the parser");
    ASSERT_EQ(t["items"].size(), 3u);
    EXPECT_EQ(t["items"][2]["content"], "test");
    EXPECT_EQ(t["items"][2]["status"], "pending");
}

TEST(QmHooks, ProgressIsStoredNoLargerThanAReaderTakes) {
    Agents a;
    std::string many = R"({"tool_name":"TodoWrite","tool_input":{"todos":[)";
    const size_t count = 20000;  // about 1.6 MB of plan
    for (size_t i = 0; i < count; ++i)
        many += std::string(i ? "," : "") + R"({"content":"task )" + std::to_string(i) +
                R"( of a plan far too long to show","status":")" + (i < 10 ? "completed" : "pending") +
                R"(","activeForm":"Working"})";
    many += "]}}";
    // One MiB of 'x' pushes a single field far past the stored record's limit.
    const std::string huge(1u << 20, 'x');
    struct Case {
        const char* what;
        std::string input;
        size_t items;  // how many tasks the record lists: all of a short plan, else some
    };
    const Case cases[] = {
        {"a plan of 20000 tasks", many, 0},
        {"one task of a megabyte", R"({"tool_name":"TodoWrite","tool_input":{"todos":[{"content":")" + huge +
                                       R"(","status":"in_progress"},{"content":"b","status":"pending"}]}})", 2},
        {"a tool name of a megabyte", R"({"tool_name":")" + huge + R"(","cwd":"/w"})", 2},
        {"a folder of a megabyte", R"({"tool_name":"Edit","cwd":")" + huge + R"("})", 2},
    };
    for (const auto& c : cases) {
        auto r = qm_run({"attention", "hook", "progress"}, c.input);
        ASSERT_TRUE(r.ok()) << c.what << r.err;
        std::string prog = a.file("progress/" + a.id() + ".json");
        // However large the input, the stored record stays within the reader's limit and still
        // parses, so an over-long field has to be cut rather than break the JSON.
        EXPECT_LE(prog.size(), attention::queue::max_progress_bytes) << c.what;
        EXPECT_TRUE(prog.starts_with("{\"ts\":")) << c.what;
        auto j = json::parse(prog);
        ASSERT_TRUE(j) << c.what;
        const auto& t = (*j)["todos"];
        ASSERT_TRUE(t.is_object()) << c.what;
        if (c.items) {
            EXPECT_EQ(t["items"].size(), c.items) << c.what;
        } else {
            // The counts are the whole plan's; the list is its top.
            EXPECT_EQ(t["total"], count);
            EXPECT_EQ(t["done"], 10);
            EXPECT_GT(t["items"].size(), 100u);
            EXPECT_LT(t["items"].size(), count);
            EXPECT_EQ(t["items"][0]["content"], "task 0 of a plan far too long to show");
        }
    }
}

TEST(QmHooks, StopKeepsTheOwedEntryWithTheLastMessage) {
    Agents a;
    // The transcript mixes a user line, an earlier answer, a tool_use-only message, the last text
    // message of two blocks, and a broken line at the end.
    std::string transcript = a.work / "t.jsonl";
    test::write_file(transcript,
                     R"({"type":"user","message":{"role":"user","content":"hi"}})" "\n"
                     R"({"type":"assistant","message":{"content":[{"type":"text","text":"first answer"}]}})" "\n"
                     R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash"}]}})" "\n"
                     R"({"type":"assistant","message":{"content":[{"type":"text","text":"Done."},{"type":"text","text":"Ship it?"}]}})" "\n"
                     "{broken\n");
    // A stale progress record that the stop hook is expected to remove.
    test::write_file(a.state + "/progress/" + a.id() + ".json", "{\"ts\":1,\"tool\":\"Bash\"}\n");
    int64_t t0 = now();
    auto r = qm_run({"attention", "hook", "stop"}, R"({"hook_event_name":"Stop","transcript_path":")" + transcript + "\"}");
    ASSERT_TRUE(r.ok()) << r.err;
    expect_event(lines_of(a.file("queue")).back(), a.pane, "stop", t0);
    EXPECT_FALSE(a.exists("progress/" + a.id() + ".json"));
    auto owed = json::parse(a.file("owed/" + a.id() + ".json"));
    ASSERT_TRUE(owed);
    EXPECT_EQ((*owed)["pane"], a.pane);
    // Only the last assistant message with text is taken, its text blocks joined by a newline; the
    // broken line after it is skipped.
    EXPECT_EQ((*owed)["message"], "Done.\nShip it?");
    EXPECT_EQ((*owed)["window"], "API board");
    EXPECT_EQ((*owed)["cwd"], a.work.path());
    // The message ends in a question, so the check gives NEEDS.
    EXPECT_EQ((*owed)["verdict"], "NEEDS");
    int64_t since = (*owed)["since"].get<int64_t>();

    // A second finish keeps when the debt began and takes the newer message.
    ASSERT_TRUE(qm_run({"attention", "hook", "stop"}, R"({"last_assistant_message":"Now really done."})").ok());
    owed = json::parse(a.file("owed/" + a.id() + ".json"));
    EXPECT_EQ((*owed)["since"], since);
    EXPECT_EQ((*owed)["message"], "Now really done.");
    EXPECT_EQ((*owed)["verdict"], "FYI");

    // The user answers in the pane: the debt and the queue entry go.
    ASSERT_TRUE(qm_run({"attention", "hook", "prompt"}, R"({"prompt":"yes"})").ok());
    EXPECT_FALSE(a.exists("owed/" + a.id() + ".json"));
    EXPECT_EQ(tool::store::standing(a.file("queue"), a.pane), std::nullopt);
}

TEST(QmHooks, CodexNotifyTakesItsJsonArgument) {
    Agents a;
    // codex-notify takes its JSON as an argument, not on standard input; a turn start records
    // nothing, not even the queue file.
    ASSERT_TRUE(qm_run({"attention", "hook", "codex-notify", R"({"type":"agent-turn-started"})"}).ok());
    EXPECT_FALSE(a.exists("queue"));
    auto r = qm_run({"attention", "hook", "codex-notify",
                     R"({"type":"agent-turn-complete","turn-id":"7","input-messages":["go"],"last-assistant-message":"Tests pass."})"});
    ASSERT_TRUE(r.ok()) << r.err;
    auto owed = json::parse(a.file("owed/" + a.id() + ".json"));
    ASSERT_TRUE(owed);
    EXPECT_EQ((*owed)["message"], "Tests pass.");
    // A completed turn is stored like a stop: a debt file and a standing "stop".
    EXPECT_EQ(tool::store::standing(a.file("queue"), a.pane), "stop");
    // An argument that is not JSON makes the hook fail.
    EXPECT_FALSE(qm_run({"attention", "hook", "codex-notify", "not json"}).ok());
}

TEST(QmHooks, OutsideTmuxNothingIsRecordedAndTheAgentIsNotFailed) {
    test::TempDir state;
    test::ScopedEnv env;
    env.set("QM_ATTENTION_STATE", state.path());
    env.unset("TMUX_PANE");
    // With no TMUX_PANE every verb must still exit 0, so an agent's hook never fails, and the
    // state folder must stay empty.
    for (auto verb : {"stop", "input", "progress", "prompt", "release"}) {
        auto r = qm_run({"attention", "hook", verb}, "{}");
        EXPECT_TRUE(r.ok()) << verb << r.err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(state.path()));
}

TEST(QmHooks, ParallelHooksLoseNoEvent) {
    test::TempDir state;
    test::ScopedEnv env;
    env.set("QM_ATTENTION_STATE", state.path());
    // Pointing TMUX_TMPDIR at the empty folder keeps the hooks from finding any tmux server.
    env.set("TMUX_TMPDIR", state.path());  // no server here: never the user's
    std::string script;
    // 24 hook processes append to the one queue at the same time; a lost update among them would
    // leave some pane without its input standing.
    for (int i = 1; i <= 24; ++i)
        script += "echo q | '" + qm_path + "' attention hook input --pane %" + std::to_string(i) + " &\n";
    script += "wait\n";
    int code = -1;
    test::sh(script, &code);
    ASSERT_EQ(code, 0);
    std::string log = test::read_file(state / "queue");
    for (int i = 1; i <= 24; ++i)
        EXPECT_EQ(tool::store::standing(log, "%" + std::to_string(i)), "input") << i;
}

TEST(QmStore, FoldAndCompaction) {
    // Pane %1 ends with stop after input yet stands at input; %2 stands at unsent though input
    // came later; %3 ends on an empty event; the junk line is ignored.
    std::string log =
        "100\t%1\tstop\n"
        "120\t%1\tinput\n"
        "130\t%1\tstop\n"
        "140\t%2\tunsent\n"
        "150\t%2\tinput\n"
        "junk line\n"
        "160\t%3\tinput\n"
        "170\t%3\trelease\n"
        "180\t%3\t\n";
    EXPECT_EQ(tool::store::standing(log, "%1"), "input");
    EXPECT_EQ(tool::store::standing(log, "%2"), "unsent");
    EXPECT_EQ(tool::store::standing(log, "%3"), "");
    EXPECT_EQ(tool::store::standing(log, "%4"), std::nullopt);
    // Compaction keeps 100 and 120 for %1 and drops the later stop at 130, keeps only 140 for %2,
    // and keeps only the empty-event line for %3, while deriving the same state as the full log.
    std::string small = tool::store::compact(log);
    EXPECT_EQ(small,
              "100\t%1\tstop\n"
              "120\t%1\tinput\n"
              "140\t%2\tunsent\n"
              "180\t%3\t\n");
    EXPECT_EQ(attention::queue::derive(small), attention::queue::derive(log));
    // However often an agent finishes, the log keeps two lines for it.
    std::string many;
    for (int i = 0; i < 50; ++i) many += std::to_string(1000 + i) + "\t%5\t" + (i == 7 ? "input" : "stop") + "\n";
    // Of fifty lines for %5, the first stop (1000) and the one input (1007) remain.
    EXPECT_EQ(tool::store::compact(many), "1000\t%5\tstop\n1007\t%5\tinput\n");
    // An input cancelled by a release leaves no line at all.
    EXPECT_EQ(tool::store::compact("1\t%1\tinput\n2\t%1\trelease\n"), "");
}

TEST(QmCheck, VerdictFromTheEndOfTheMessage) {
    struct Case {
        std::string message, verdict;
    };
    const std::vector<Case> cases{
        {"", "FYI"},
        {"All 42 tests pass. Pushed to main.", "FYI"},
        {"Done. Should it keep the vendor SKU?", "NEEDS"},
        {"I can migrate the table next. Let me know.", "NEEDS"},
        {"Is this right? I checked it.\n" + std::string(500, 'x') + "\nFinished the refactor.", "FYI"},
    };
    for (const auto& c : cases) EXPECT_EQ(tool::local_check(c.message).verdict, c.verdict) << c.message;
}

TEST(QmHooks, BannerAndChimeGoThroughTheNotifyAppUnlessMuted) {
    Agents a;
    std::string log = a.work / "notify.log";
    // A script in the notify app's place under the test home appends each call's arguments, each
    // followed by '|', as one line of the log.
    test::write_file(a.tmux.home() + "/Library/Application Support/quiltmark/QuiltmarkNotify.app/Contents/MacOS/QuiltmarkNotify",
                     "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + log + "'\necho >> '" + log + "'\n", 0755);
    auto lines = [&] { return split_lines(test::read_file(log)); };
    // Notifications are expected to arrive asynchronously, so the log is polled until it holds n
    // lines.
    auto wait_lines = [&](size_t n) {
        test::eventually([&] { return lines().size() >= n; });
        return lines();
    };
    auto count = [](const std::vector<std::string>& ls, const std::string& needle) {
        return std::count_if(ls.begin(), ls.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    };

    ASSERT_TRUE(qm_run({"attention", "door", "volume", "40"}).ok());
    ASSERT_TRUE(qm_run({"attention", "door", "device", "spk"}).ok());
    ASSERT_TRUE(qm_run({"attention", "hook", "stop"}, R"({"last_assistant_message":"Tests pass."})").ok());
    auto ls = wait_lines(2);
    // Volume 40 reaches the chime as 0.40, together with the chosen device.
    EXPECT_EQ(count(ls, "--play|QmDone|--volume|0.40|--device|spk|"), 1) << test::read_file(log);
    // The banner's title is the window name, its group is qm- plus the pane number, and a click
    // runs the canonical tool path with door goto for this pane.
    EXPECT_EQ(count(ls, "--title|API board|--body|Tests pass.|--group|qm-" + a.id() + "|--activate|" +
                            std::filesystem::canonical(qm_path).string() + " attention door goto " + a.pane + "|"),
              1)
        << test::read_file(log);

    // With the tool linked into the user's folder, a click runs that link;
    // an empty QM_ATTENTION_QM counts as unset.
    a.tmux.env().set("QM_ATTENTION_QM", "");
    // This stub stands in the user's ~/.local/bin, so clicks are expected to run this path.
    test::write_file(a.tmux.home() + "/.local/bin/qm", "#!/bin/sh\n", 0755);
    // While muted, the first question still gets its banner but no chime; after mute off the
    // second gets both, so 2 earlier lines plus 3 make 5, and exactly one QmInput chime proves the
    // muted one played nothing.
    ASSERT_TRUE(qm_run({"attention", "door", "mute", "10"}).ok());
    ASSERT_TRUE(qm_run({"attention", "hook", "input"}, R"({"message":"Allow?"})").ok());
    ASSERT_TRUE(qm_run({"attention", "door", "mute", "off"}).ok());
    ASSERT_TRUE(qm_run({"attention", "hook", "input"}, R"({"message":"Allow now?"})").ok());
    ls = wait_lines(5);
    EXPECT_EQ(count(ls, "--body|Allow?|--group|qm-" + a.id() + "|--activate|" + a.tmux.home() +
                            "/.local/bin/qm attention door goto " + a.pane + "|"),
              1)
        << test::read_file(log);
    EXPECT_EQ(count(ls, "--body|Allow now?|"), 1);
    EXPECT_EQ(count(ls, "--play|QmInput|"), 1) << test::read_file(log);
}

TEST(QmHooks, ALogThatCannotBeReadIsNeverReplaced) {
    // The log exists but cannot be read (here: a link, which is never
    // followed; a permission error takes the same path): the hook fails
    // clearly and every other pane's entries stay.
    Agents a;
    std::filesystem::create_directories(a.state);
    test::write_file(a.work / "real-log", "100\t%77\tinput\n");
    // The queue is a link to a log holding pane %77's entry.
    std::filesystem::create_symlink(a.work / "real-log", a.state + "/queue");
    auto r = qm_run({"attention", "hook", "input"}, "Proceed?");
    EXPECT_NE(r.code, 0);
    // The hook exits non-zero with this message, and both the link and the log it points to must
    // be left untouched.
    EXPECT_NE(r.err.find("cannot read the attention queue, so it was left as it was"), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::is_symlink(a.state + "/queue"));
    EXPECT_EQ(test::read_file(a.work / "real-log"), "100\t%77\tinput\n");
}

TEST(QmHooks, AHeldLockEndsTheHookInsteadOfHangingIt) {
    Agents a;
    std::filesystem::create_directories(a.state);
    // The test process holds the lock the hooks take, so the hook can never get it.
    int fd = ::open((a.state + "/.qm.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // The wait is shortened to 50 ms, and the hook is expected to give up with exit code 1 and
    // write no question.
    a.tmux.env().set("QM_LOCK_WAIT_MS", "50");
    // `timeout` only keeps a hanging tool from hanging the suite.
    auto c = proc::cmd("timeout", {"20", qm_path, "attention", "hook", "input"});
    c.input = proc::Input::bytes;
    c.input_bytes = "Proceed?";
    auto r = proc::run(c);
    ::close(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 1) << r->err;
    EXPECT_NE(r->err.find("the attention state is locked by another process (waited 50 ms"), std::string::npos)
        << r->err;
    EXPECT_FALSE(a.exists("asking/" + a.id()));
}

TEST(QmHooks, QuestionsAndUnsentRepliesAreStoredBounded) {
    Agents a;
    // One MiB question must be stored cut to about 16 KiB, keeping its start; the 8-byte slack
    // leaves room for the trailing newline.
    ASSERT_TRUE(qm_run({"attention", "hook", "input"}, std::string(1 << 20, 'q')).ok());
    std::string asked = a.file("asking/" + a.id());
    EXPECT_LE(asked.size(), 16u * 1024 + 8);
    EXPECT_TRUE(asked.starts_with("qqqq"));
    ASSERT_TRUE(qm_run({"attention", "hook", "unsent"}, std::string(1 << 20, 'u')).ok());
    // The unsent line also carries the timestamp and pane ahead of the text, hence the larger
    // slack.
    EXPECT_LE(a.file("unsent/" + a.id()).size(), 16u * 1024 + 40);
}

TEST(QmHooks, ALinkedStateFolderIsNotWrittenThrough) {
    Agents a;
    std::filesystem::create_directories(a.state);
    test::TempDir elsewhere;
    // The asking folder is a link to another folder; the hook must refuse it and leave the target
    // empty.
    std::filesystem::create_symlink(elsewhere.path(), a.state + "/asking");
    auto r = qm_run({"attention", "hook", "input"}, "Proceed?");
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("is a symbolic link; not followed"), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}
