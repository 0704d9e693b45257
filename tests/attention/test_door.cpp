/*
 * Drives each attention door verb against a fake executable named through QM_ATTENTION_QM. The
 * fake replays the stdout, stderr and exit code staged in a temp directory, and leaves behind its
 * arguments, stdin kind, stdin bytes and locale for the tests to read. The Door fixture wires both
 * environment variables. answer() stages a reply, args() and ran() read what the last call did,
 * and forget() clears that record. shown() turns every result into one "ok" or "error" string, so
 * each expectation is a single comparison. DoorProgram checks how the program path is chosen and
 * which environment the command carries.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>

#include "core/attention/attention.hpp"
#include "core/attention/door.hpp"
#include "core/base/host.hpp"
#include "core/base/process.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;

namespace {

const std::string fake_door = std::string(QM_TEST_FIXTURES) + "/bin/fake-qm-door";

// Every verb against a fake door that records how it was called.
class Door : public ::testing::Test {
protected:
    // Ignoring SIGPIPE means a write to a tool that has closed its stdin surfaces as an EPIPE
    // error text instead of killing the test process; the noread case relies on this.
    // FAKE_DOOR_MODE is cleared so a leftover mode cannot change how the fake behaves.
    void SetUp() override {
        proc::ignore_sigpipe();  // as the application does at start
        env.set("QM_ATTENTION_QM", fake_door);
        env.set("FAKE_DOOR_DIR", dir.path());
        env.unset("FAKE_DOOR_MODE");
    }
    // All three files are rewritten on every call, so a previous case's stderr or exit code never
    // carries over. With the defaults, the tool exits 0 with nothing on stderr.
    void answer(const std::string& out, int code = 0, const std::string& err = "") {
        test::write_file(dir / "out", out);
        test::write_file(dir / "err", err);
        test::write_file(dir / "code", std::to_string(code));
    }
    // Keeps one string per newline-terminated line and drops any text after the last newline;
    // "attention\ndoor\nmute\n--raw\n" yields four arguments.
    std::vector<std::string> args() {
        std::vector<std::string> out;
        std::string all = test::read_file(dir / "args");
        size_t a = 0, b;
        while ((b = all.find('\n', a)) != std::string::npos) {
            out.push_back(all.substr(a, b - a));
            a = b + 1;
        }
        return out;
    }
    // The args file appears only once a tool process has started, so its absence shows that a call
    // was refused before spawning.
    bool ran() { return std::filesystem::exists(dir / "args"); }
    void forget() { std::filesystem::remove(dir / "args"); }
    test::TempDir dir;
    test::ScopedEnv env;
};

// What a call answered, as one comparable text: "ok: <value>" or "error: <text>".
template <class T>
std::string shown(const Result<T>& r, std::function<std::string(const T&)> show) {
    // The show function runs only on success; a failure yields its error text after the prefix.
    return r ? "ok: " + show(*r) : "error: " + r.error();
}
std::string shown(const Status& r) { return r ? "ok" : "error: " + r.error(); }

}  // namespace

// Device-list parsing skips lines with no tab, a blank uid or a blank name, and tolerates "\r\n"
// endings. A third field marks the default only when it trims to exactly "default", so "Default"
// does not, and extra fields are ignored: "usb\tUSB\t default \tmore" becomes [usb|USB|default].
// set_device trims its argument, so "  auto " is sent as "auto".
TEST_F(Door, VerbsPassTheirArgumentsAndReadTheirAnswers) {
    // std::to_string promotes a uint8_t to int, so a volume of 255 prints as "255" rather than as
    // a character.
    auto num = [](const auto& v) { return std::to_string(v); };
    auto devs = [](const std::vector<attention::OutputDevice>& ds) {
        std::string s;
        for (const auto& d : ds) s += "[" + d.uid + "|" + d.name + "|" + (d.is_default ? "default" : "-") + "]";
        return s;
    };
    // Each case holds the call and the arguments expected after "attention door". It also holds
    // whether stdin is a pipe or null, the fake's stdout, exit code and stderr, and the rendered
    // result. The table pins parsing rules: stderr is trimmed, so "  no such pane \n" reports "no
    // such pane". "+120" gives 120, but "-1", "1.5" and an empty answer are refused. 256 is
    // refused for the uint8_t volume, and a blank device answer is an error.
    struct Case {
        const char* what;
        std::function<std::string()> call;
        std::vector<std::string> args;
        const char* stdin_kind;
        std::string out;
        int code;
        std::string err;
        std::string want;
    } cases[] = {
        {"dismiss", [] { return shown(attention::owed_dismiss("%3")); }, {"owed", "dismiss", "%3"}, "null", "ignored", 0, "", "ok"},
        {"dismiss fails under the first word",
         [] { return shown(attention::owed_dismiss("%3")); }, {"owed", "dismiss", "%3"}, "null", "", 2, "  no such pane \n",
         "error: qm-attention.sh owed failed: no such pane"},
        {"reply fails", [] { return shown(attention::reply("%1", "yes")); }, {"reply", "%1"}, "pipe", "", 1, "gone\n",
         "error: qm-attention.sh reply failed: gone"},
        {"goto", [] { return shown(attention::goto_pane("%9 x")); }, {"goto", "%9 x"}, "null", "", 0, "", "ok"},
        {"goto fails", [] { return shown(attention::goto_pane("%9")); }, {"goto", "%9"}, "null", "", 1, "no pane\n",
         "error: could not jump to %9: no pane"},
        {"mute left", [&] { return shown<uint32_t>(attention::mute_remaining(), num); }, {"mute", "--raw"}, "null",
         "+120\n", 0, "", "ok: 120"},
        {"mute left, negative", [&] { return shown<uint32_t>(attention::mute_remaining(), num); }, {"mute", "--raw"},
         "null", "-1\n", 0, "", "error: qm-attention.sh mute --raw did not return a number"},
        {"mute left, fraction", [&] { return shown<uint32_t>(attention::mute_remaining(), num); }, {"mute", "--raw"},
         "null", "1.5", 0, "", "error: qm-attention.sh mute --raw did not return a number"},
        {"mute left, empty", [&] { return shown<uint32_t>(attention::mute_remaining(), num); }, {"mute", "--raw"},
         "null", "", 0, "", "error: qm-attention.sh mute --raw did not return a number"},
        {"mute left fails", [&] { return shown<uint32_t>(attention::mute_remaining(), num); }, {"mute", "--raw"},
         "null", "5", 3, "x", "error: qm-attention.sh mute failed: x"},
        {"mute off", [] { return shown(attention::set_mute(0)); }, {"mute", "off"}, "null", "", 0, "", "ok"},
        {"mute an hour", [] { return shown(attention::set_mute(60)); }, {"mute", "60"}, "null", "", 0, "", "ok"},
        {"mute fails", [] { return shown(attention::set_mute(5)); }, {"mute", "5"}, "null", "", 1, "busy",
         "error: could not set mute: busy"},
        {"device", [] { return shown<std::string>(attention::device(), [](auto& s) { return s; }); },
         {"device", "--raw"}, "null", "  BuiltInSpeaker \n", 0, "", "ok: BuiltInSpeaker"},
        {"device empty", [] { return shown<std::string>(attention::device(), [](auto& s) { return s; }); },
         {"device", "--raw"}, "null", " \n", 0, "", "error: qm-attention.sh device --raw returned nothing"},
        {"device fails", [] { return shown<std::string>(attention::device(), [](auto& s) { return s; }); },
         {"device", "--raw"}, "null", "", 1, "x", "error: qm-attention.sh device failed: x"},
        {"devices", [&] { return shown<std::vector<attention::OutputDevice>>(attention::devices(), devs); },
         {"device", "--list"}, "null",
         "spk\tSpeakers\tdefault\r\nhp\tHeadphones\nonly-uid\n \tNo uid\nblank\t  \nusb\tUSB\t default \tmore\nx\tY\tDefault\n",
         0, "", "ok: [spk|Speakers|default][hp|Headphones|-][usb|USB|default][x|Y|-]"},
        {"devices fail", [&] { return shown<std::vector<attention::OutputDevice>>(attention::devices(), devs); },
         {"device", "--list"}, "null", "", 1, "x", "error: qm-attention.sh device --list failed: x"},
        {"set device trims", [] { return shown(attention::set_device("  auto ")); }, {"device", "auto"}, "null", "",
         0, "", "ok"},
        {"set device fails", [] { return shown(attention::set_device("spk")); }, {"device", "spk"}, "null", "", 1,
         "unknown", "error: could not set device: unknown"},
        {"volume", [&] { return shown<uint8_t>(attention::volume(), num); }, {"volume", "--raw"}, "null", "255\n", 0,
         "", "ok: 255"},
        {"volume too big", [&] { return shown<uint8_t>(attention::volume(), num); }, {"volume", "--raw"}, "null",
         "256\n", 0, "", "error: qm-attention.sh volume --raw did not return a number"},
        {"volume fails", [&] { return shown<uint8_t>(attention::volume(), num); }, {"volume", "--raw"}, "null", "", 1,
         "x", "error: qm-attention.sh volume failed: x"},
        {"set volume", [] { return shown(attention::set_volume(100)); }, {"volume", "100"}, "null", "", 0, "", "ok"},
        {"set volume fails", [] { return shown(attention::set_volume(0)); }, {"volume", "0"}, "null", "", 1, "x",
         "error: could not set volume: x"},
    };
    // The record is removed before staging each answer, so the argument check sees only this
    // call's command. Every verb must also run with the tmux locale, as the last check requires.
    for (const auto& c : cases) {
        forget();
        answer(c.out, c.code, c.err);
        EXPECT_EQ(c.call(), c.want) << c.what;
        std::vector<std::string> want_args{"attention", "door"};
        want_args.insert(want_args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(args(), want_args) << c.what;
        EXPECT_EQ(test::read_file(dir / "stdin-kind"), c.stdin_kind) << c.what;
        EXPECT_EQ(test::read_file(dir / "locale"), host::tmux_locale) << c.what;
    }
}

// An out-of-range volume, a blank device and a reply holding a NUL byte are all rejected before
// any process starts, which ran() confirms at the end. 100 passes in the table above, while 101
// fails here.
TEST_F(Door, ChecksRefuseBeforeTheToolStarts) {
    EXPECT_EQ(shown(attention::set_volume(101)), "error: volume is 0-100, got 101");
    EXPECT_EQ(shown(attention::set_device(" \t ")), "error: device: want a uid or auto");
    // The pane would get only the text before the NUL.
    EXPECT_EQ(shown(attention::reply("%1", std::string("yes\0rm -rf", 10))),
              "error: the reply holds a NUL byte; nothing was sent");
    EXPECT_FALSE(ran());
}

// Even an empty reply goes over a pipe rather than a null stdin. Quotes, newlines and non-ASCII
// bytes reach the tool byte for byte.
TEST_F(Door, ReplyTextGoesWholeOnStdinEvenWhenEmpty) {
    answer("");
    std::string text = "line one\n\"two\" é\n";
    ASSERT_EQ(shown(attention::reply("%4", text)), "ok");
    EXPECT_EQ(test::read_file(dir / "stdin-kind"), "pipe");
    EXPECT_EQ(test::read_file(dir / "stdin"), text);
    ASSERT_EQ(shown(attention::reply("%4", "")), "ok");
    EXPECT_EQ(test::read_file(dir / "stdin-kind"), "pipe");
    EXPECT_EQ(test::read_file(dir / "stdin"), "");
}

// The first entry omits message, queued, verdict and why, which default to empty and false. The
// unknown "extra" field in the second entry is ignored. to_json writes all ten fields in
// declaration order, defaults included.
TEST_F(Door, OwedListReadsDefaultsAndRefusesOtherShapes) {
    answer(R"([{"pane":"%1","kind":"stop","since":100,"age":5,"window":"api","cwd":"/w"},
               {"pane":"%2","kind":"input","since":1,"age":2,"window":"w","cwd":"/c","message":"Done?","queued":true,"verdict":"NEEDS","why":"asks","extra":0}])");
    auto owed = attention::owed();
    ASSERT_TRUE(owed) << owed.error();
    EXPECT_EQ(args(), (std::vector<std::string>{"attention", "door", "owed", "--json"}));
    EXPECT_EQ(test::read_file(dir / "stdin-kind"), "null");
    ASSERT_EQ(owed->size(), 2u);
    EXPECT_EQ((*owed)[0], (attention::Owed{"%1", "stop", 100, 5, "api", "/w", "", false, "", ""}));
    EXPECT_EQ((*owed)[1], (attention::Owed{"%2", "input", 1, 2, "w", "/c", "Done?", true, "NEEDS", "asks"}));
    EXPECT_EQ(json::dump(attention::to_json((*owed)[0])),
              R"({"pane":"%1","kind":"stop","since":100,"age":5,"window":"api","cwd":"/w","message":"","queued":false,"verdict":"","why":""})");

    // Shape errors share one prefix followed by the decoder's own message. The cases are an object
    // instead of a list, null for a string field, a missing cwd, and a bare number inside the
    // list.
    std::string prefix = "error: qm-attention.sh owed returned something that is not a list: ";
    struct Case {
        std::string out;
        std::string error;
    } cases[] = {
        {R"({"pane":"%1"})", "invalid type: map, expected a sequence"},
        {R"([{"pane":"%1","kind":"stop","since":1,"age":1,"window":"w","cwd":"/","message":null}])",
         "invalid type: null, expected a string"},
        {R"([{"pane":"%1","kind":"stop","since":1,"age":1,"window":"w"}])", "missing field `cwd`"},
        {R"([{"pane":"%1","kind":"stop","since":1,"age":1,"window":"w","cwd":"/"}, 3])",
         "invalid type: integer `3`, expected struct Owed"},
    };
    for (const auto& c : cases) {
        answer(c.out);
        EXPECT_EQ(shown<std::vector<attention::Owed>>(attention::owed(), [](auto&) { return std::string(); }),
                  prefix + c.error);
    }
    // A non-zero exit is reported as a tool failure with trimmed stderr, not as a parse error of
    // the empty output.
    answer("", 4, "no state\n");
    EXPECT_EQ(shown<std::vector<attention::Owed>>(attention::owed(), [](auto&) { return std::string(); }),
              "error: qm-attention.sh owed failed: no state");
}

TEST_F(Door, ToolThatStopsReadingOrFloodsStderr) {
    // One mebibyte is far more than a pipe buffer holds, so the whole reply can only be delivered
    // if the tool keeps reading.
    std::string big(1 << 20, 'r');
    env.set("FAKE_DOOR_MODE", "noread");
    auto r = attention::reply("%1", big);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "qm-attention.sh: Broken pipe (os error 32)");

    env.set("FAKE_DOOR_MODE", "flood");
    answer("");
    // In flood mode the call must still succeed, and every byte of the reply must arrive on the
    // tool's stdin.
    ASSERT_EQ(shown(attention::reply("%1", big)), "ok");
    EXPECT_EQ(std::filesystem::file_size(dir / "stdin"), big.size());
}

// When the program cannot be executed, each verb reports the spawn failure with the OS error text
// rather than as a tool failure.
TEST_F(Door, ProgramThatCannotStart) {
    env.set("QM_ATTENTION_QM", dir / "no-such-qm");
    EXPECT_EQ(shown(attention::goto_pane("%1")), "error: could not run qm attention door: No such file or directory (os error 2)");
    EXPECT_EQ(shown(attention::owed_dismiss("%1")),
              "error: could not run qm attention door: No such file or directory (os error 2)");
    EXPECT_EQ(shown(attention::reply("%1", "x")),
              "error: could not run qm attention door: No such file or directory (os error 2)");
}

// The order shown here is as follows. A non-empty QM_ATTENTION_QM wins. Next comes an executable
// at $HOME/.local/bin/qm, reached directly or through a symlink, and returned as the link path
// itself. Then comes QM_INSTALL_QM, taken without any check. Last comes the linked path, whether
// or not anything exists there.
TEST(DoorProgram, LookupOrder) {
    test::TempDir home;
    test::ScopedEnv env;
    env.set("HOME", home.path());
    env.set("QM_INSTALL_QM", fake_door);  // stands for the tool shipped with the app
    std::string linked = home / ".local/bin/qm";

    env.set("QM_ATTENTION_QM", "/somewhere/qm");
    EXPECT_EQ(attention::door::hook_qm(), "/somewhere/qm");

    env.set("QM_ATTENTION_QM", "");  // set but empty counts as unset
    EXPECT_EQ(attention::door::hook_qm(), fake_door);

    std::filesystem::create_directories(linked);  // a folder is passed over
    EXPECT_EQ(attention::door::hook_qm(), fake_door);
    std::filesystem::remove(linked);

    test::write_file(linked, "#!/bin/sh\n", 0644);  // no execute bit
    EXPECT_EQ(attention::door::hook_qm(), fake_door);
    ::chmod(linked.c_str(), 0601);  // any execute bit counts
    // Mode 0601 sets only the others' execute bit, and that alone is enough.
    EXPECT_EQ(attention::door::hook_qm(), linked);
    std::filesystem::remove(linked);

    std::filesystem::create_symlink(fake_door, linked);
    EXPECT_EQ(attention::door::hook_qm(), linked);
    std::filesystem::remove(linked);

    env.set("QM_INSTALL_QM", home / "missing-qm");  // the shipped tool's path, checked or not
    EXPECT_EQ(attention::door::hook_qm(), home / "missing-qm");

    env.unset("HOME");
    env.unset("QM_ATTENTION_QM");
    EXPECT_EQ(attention::door::hook_qm(), home / "missing-qm");

    // No tool beside this test program: the linked path all the same.
    env.unset("QM_INSTALL_QM");
    // With HOME unset the home part is taken as empty, so the path sits at the filesystem root.
    EXPECT_EQ(attention::door::hook_qm(), "/.local/bin/qm");
    env.set("HOME", home.path());
    EXPECT_EQ(attention::door::hook_qm(), linked);
}

// door_cmd sets exactly two environment entries, in this order: the tmux locale as LC_CTYPE, then
// the lock wait in milliseconds.
TEST(DoorProgram, DoorCommandCarriesTheLocale) {
    test::ScopedEnv env;
    env.set("QM_ATTENTION_QM", "/x/qm");
    auto c = attention::door_cmd();
    EXPECT_EQ(c.program, "/x/qm");
    EXPECT_EQ(c.args, (std::vector<std::string>{"attention", "door"}));
    ASSERT_EQ(c.env.size(), 2u);
    EXPECT_EQ(c.env[0].first, "LC_CTYPE");
    EXPECT_EQ(c.env[0].second, host::tmux_locale);
    // The tool gives up on a stuck state lock before it holds the app long.
    EXPECT_EQ(c.env[1].first, "QM_LOCK_WAIT_MS");
    EXPECT_EQ(c.env[1].second, std::to_string(attention::door_lock_wait_ms));
}
