/*
 * Runs the qm tool's attention door as a child process and turns its answers into Results, and
 * reads the waiting list back from the queue text. Every verb starts from door_cmd and appends its
 * own words. run_verb can feed standard input and checks that all of it was taken, while run_plain
 * always feeds the null device and lets each caller word its own failure message. Answers that
 * carry data are trimmed and parsed here: JSON lists, numbers, a device uid or tab-separated
 * device lines.
 */
#include "core/attention/attention.hpp"


#include "core/attention/door.hpp"
#include "core/base/host.hpp"
#include "core/attention/queue.hpp"
#include "core/base/text.hpp"

namespace qm::attention {

namespace {

using json::Json;

// Standard error is made valid UTF-8 and trimmed, so a failure message ends with the tool's reason
// and no trailing newline.
std::string stderr_text(const proc::Output& o) { return std::string(trim(lossy_utf8(o.err))); }

// Runs a verb that takes no input; a non-success exit is `failure(stderr)`.
template <class F>
Result<std::string> run_plain(std::vector<std::string> words, F&& failure) {
    proc::Cmd c = door_cmd();
    c.args.insert(c.args.end(), words.begin(), words.end());
    // With no input to feed, there is no input error to check, unlike run_verb.
    c.input = proc::Input::null;
    auto r = proc::run(c);
    if (!r) return r.context("could not run qm attention door: ");
    if (!r->ok()) return fail(failure(stderr_text(*r)));
    // The raw standard output is returned on success; each caller trims or parses it.
    return std::move(r->out);
}

}  // namespace


Result<std::vector<Waiting>> list_from_text(std::string_view text) {
    // Both parse failures share this prefix, so a JSON error and a row that does not read as a
    // Waiting are reported alike.
    auto bad = [](const std::string& why) { return fail("the queue list is not the shape the board reads: " + why); };
    auto parsed = json::parse(text);
    if (!parsed) return bad(parsed.error());
    auto rows = json::read_vec<Waiting>(*parsed, read_waiting);
    if (!rows) return bad(rows.error());
    return std::move(*rows);
}

// No process is run here, so only the shape of the queue text can fail.
Result<std::vector<Waiting>> list() { return list_from_text(queue::list()); }

proc::Cmd door_cmd() {
    proc::Cmd c;
    c.program = door::hook_qm();
    c.args = {"attention", "door"};
    // The tool's character handling follows host::tmux_locale, not whatever locale the app was
    // started with.
    c.env.emplace_back("LC_CTYPE", host::tmux_locale);
    // Door verbs run on the app's main thread: a tool stuck on the state
    // lock gives up quickly instead of freezing every other command.
    c.env.emplace_back("QM_LOCK_WAIT_MS", std::to_string(door_lock_wait_ms));
    return c;
}

Result<std::string> run_verb(const std::vector<std::string>& words, const std::optional<std::string>& input) {
    proc::Cmd c = door_cmd();
    c.args.insert(c.args.end(), words.begin(), words.end());
    // Given input goes in as bytes on stdin; without it the tool reads the null device and sees
    // end of input at once.
    if (input) {
        c.input = proc::Input::bytes;
        c.input_bytes = *input;
    } else {
        c.input = proc::Input::null;
    }
    auto r = proc::run(c);
    if (!r) return r.context("could not run qm attention door: ");
    // A tool that stops reading before the whole input is in failed the call,
    // whatever it answered.
    if (r->input_error) return fail("qm-attention.sh: " + *r->input_error);
    // The first word names the verb in the message, so words must not be empty.
    if (!r->ok()) return fail("qm-attention.sh " + words.front() + " failed: " + stderr_text(*r));
    return std::move(r->out);
}

Result<std::vector<Owed>> owed() {
    auto out = run_verb({"owed", "--json"});
    // The owed verb's JSON is parsed like the queue list, and either parse failure gets the prefix
    // below.
    if (!out) return out.error();
    auto bad = [](const std::string& why) {
        return fail("qm-attention.sh owed returned something that is not a list: " + why);
    };
    auto parsed = json::parse(*out);
    if (!parsed) return bad(parsed.error());
    auto rows = json::read_vec<Owed>(*parsed, read_owed);
    if (!rows) return bad(rows.error());
    return std::move(*rows);
}

Status owed_dismiss(const std::string& pane) {
    auto r = run_verb({"owed", "dismiss", pane});
    if (!r) return r.error();
    return {};
}

Status reply(const std::string& pane, const std::string& text) {
    // The pane would get only the text before it.
    if (has_nul(text)) return fail("the reply holds a NUL byte; nothing was sent");
    // The pane id goes as an argument and the reply text on standard input.
    auto r = run_verb({"reply", pane}, text);
    if (!r) return r.error();
    return {};
}

Status goto_pane(const std::string& pane) {
    auto r = run_plain({"goto", pane}, [&](const std::string& err) { return "could not jump to " + shown(pane) + ": " + err; });
    if (!r) return r.error();
    return {};
}

Result<uint32_t> mute_remaining() {
    auto out = run_plain({"mute", "--raw"}, [](const std::string& err) { return "qm-attention.sh mute failed: " + err; });
    if (!out) return out.error();
    // For example, "125\n" trims to "125" and gives 125 seconds. Output that parse_int rejects
    // becomes the error below.
    auto v = parse_int<uint32_t>(trim(*out));
    if (!v) return fail("qm-attention.sh mute --raw did not return a number");
    return *v;
}

Status set_mute(uint32_t minutes) {
    std::vector<std::string> words{"mute"};
    // Zero becomes the word "off", and 15 becomes "15".
    words.push_back(minutes == 0 ? "off" : std::to_string(minutes));
    auto r = run_plain(std::move(words), [](const std::string& err) { return "could not set mute: " + err; });
    if (!r) return r.error();
    return {};
}

Result<std::string> device() {
    auto out =
        run_plain({"device", "--raw"}, [](const std::string& err) { return "qm-attention.sh device failed: " + err; });
    // The Result already has the right type, so a failure is passed on as it is.
    if (!out) return out;
    std::string text = lossy_utf8(*out);
    std::string uid(trim(text));
    // Output that is blank after trimming is an error, not an empty uid.
    if (uid.empty()) return fail("qm-attention.sh device --raw returned nothing");
    return uid;
}

std::vector<OutputDevice> parse_devices(std::string_view text) {
    std::vector<OutputDevice> out;
    // Each line is uid, tab, name, and an optional third field. "a1\tDesk\tdefault" gives a
    // default device, and "a2\tHeadset" gives one that is not. A line with fewer than two fields,
    // or with a blank uid or name, is skipped.
    for (const auto& line : split_lines(lossy_utf8(text))) {
        auto fields = split(line, '\t');
        if (fields.size() < 2) continue;
        std::string_view uid = trim(fields[0]), name = trim(fields[1]);
        if (uid.empty() || name.empty()) continue;
        out.push_back({std::string(uid), std::string(name), fields.size() > 2 && trim(fields[2]) == "default"});
    }
    return out;
}

Result<std::vector<OutputDevice>> devices() {
    auto out = run_plain({"device", "--list"},
                         [](const std::string& err) { return "qm-attention.sh device --list failed: " + err; });
    if (!out) return out.error();
    return parse_devices(*out);
}

Status set_device(const std::string& uid) {
    // The uid is trimmed before it is checked and sent, so " auto " goes out as "auto".
    std::string wanted(trim(uid));
    if (wanted.empty()) return fail("device: want a uid or auto");
    auto r = run_plain({"device", wanted}, [](const std::string& err) { return "could not set device: " + err; });
    if (!r) return r.error();
    return {};
}

Result<uint8_t> volume() {
    auto out =
        run_plain({"volume", "--raw"}, [](const std::string& err) { return "qm-attention.sh volume failed: " + err; });
    if (!out) return out.error();
    auto v = parse_int<uint8_t>(trim(*out));
    if (!v) return fail("qm-attention.sh volume --raw did not return a number");
    return *v;
}

Status set_volume(uint8_t level) {
    // A uint8_t can hold up to 255, so 101 to 255 are refused here before any process runs.
    if (level > 100) return fail("volume is 0-100, got " + std::to_string(level));
    auto r = run_plain({"volume", std::to_string(level)},
                       [](const std::string& err) { return "could not set volume: " + err; });
    if (!r) return r.error();
    return {};
}

}  // namespace qm::attention
