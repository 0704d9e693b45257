/*
 * Unit tests for the notify library's pure helpers, run in-process without a bus or a sound
 * server. Most tests feed a table of cases through one function and compare the result. The
 * functions covered are word parsing into Args and a Mode, volume parsing and its note, sound
 * lookup across the resource, system and home folders, device choice and listing, and chime start
 * against an AudioSystem subclass. Banner request building, bundle discovery and the status and
 * listing texts are covered too. Any file a case needs is written into a TempDir first, and
 * nothing is shared between tests.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <sys/stat.h>

#include "companions/notify/notify.hpp"
#include "core/base/text.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using notify::Args;
using notify::Mode;
using platform::AudioDevice;

// parse_args reads the words strictly as option/value pairs from the first word, and answers
// nullopt unless a title, subtitle or body was set. For example, {"stray","--title","T","--body"}
// pairs as (stray,--title) and (T,--body), and neither pair is known, so no banner results.
TEST(NotifyArgs, PairsFromTheFirstWord) {
    struct Case {
        std::vector<std::string> words;
        std::optional<Args> want;
    };
    // Builds an expected Args by applying f to a default-constructed one, so each case names only
    // the fields it sets.
    auto args = [](auto f) {
        Args a;
        f(a);
        return std::optional<Args>(a);
    };
    // In the --colour case, "--title" is eaten as the value of --colour, leaving only (--body, B).
    // An empty --subtitle still counts as banner text.
    const Case cases[] = {
        {{}, std::nullopt},
        {{"--title", "T", "--subtitle", "S", "--body", "B", "--group", "g", "--activate", "x", "--sound", "default"},
         args([](Args& a) {
             a.title = "T", a.subtitle = "S", a.body = "B", a.group = "g", a.activate = "x", a.sound = "default";
         })},
        {{"--message", "M"}, args([](Args& a) { a.body = "M"; })},
        {{"--subtitle", ""}, args([](Args& a) { a.subtitle = ""; })},
        // Only banner text makes a banner.
        {{"--group", "g", "--sound", "QmDone"}, std::nullopt},
        {{"--activate", "x"}, std::nullopt},
        // A trailing option without a value is ignored.
        {{"--title"}, std::nullopt},
        {{"--body", "B", "--title"}, args([](Args& a) { a.body = "B"; })},
        // Later wins; --body and --message are one field.
        {{"--body", "one", "--message", "two", "--title", "a", "--title", "b"},
         args([](Args& a) { a.body = "two", a.title = "b"; })},
        // An unknown pair is skipped whole, its value included.
        {{"--colour", "--title", "--body", "B"}, args([](Args& a) { a.body = "B"; })},
        // Strictly pairs: a stray word shifts what follows.
        {{"stray", "--title", "T", "--body"}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string shown;
        // The words are joined into one line only so that a failing case can be told apart in the
        // output.
        for (auto& w : c.words) shown += w + " ";
        EXPECT_EQ(notify::parse_args(c.words), c.want) << shown;
    }
}

// read_command_line picks one mode by precedence, not by position. The order is help, then
// devices, then play (only with a sound word after it), then delivered, withdraw and status, with
// banner as the fallback. --help is found anywhere, even where it sits as another option's value.
TEST(NotifyArgs, ModesInTheirOrder) {
    struct Case {
        std::vector<std::string> words;
        Mode mode;
    };
    const Case cases[] = {
        {{}, Mode::banner},
        {{"--title", "T"}, Mode::banner},
        {{"--status", "--devices"}, Mode::devices},
        {{"--play", "QmDone", "--devices"}, Mode::devices},
        {{"--title", "T", "--play", "QmDone"}, Mode::play},
        {{"--delivered", "--play", "QmDone"}, Mode::play},
        // --play without a sound after it is not a chime request.
        {{"--delivered", "--play"}, Mode::delivered},
        {{"--play"}, Mode::banner},
        {{"--withdraw", "--delivered"}, Mode::delivered},
        {{"--status", "--withdraw"}, Mode::withdraw},
        {{"--title", "T", "--status"}, Mode::status},
        // Help wherever it is, before every other mode; -h only as the first word.
        {{"--help"}, Mode::help},
        {{"-h", "--devices"}, Mode::help},
        {{"--title", "--help"}, Mode::help},
        {{"--title", "x", "--help"}, Mode::help},
        {{"--devices", "--help"}, Mode::help},
        {{"--title", "-h"}, Mode::banner},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (auto& w : c.words) shown += w + " ";
        EXPECT_EQ(notify::read_command_line(c.words).mode, c.mode) << shown;
    }

    // Options are read wherever they stand: here --device comes before --play.
    auto play = notify::read_command_line({"--device", "spk", "--play", "QmDone", "--volume", "0.5"});
    EXPECT_EQ(play.sound, "QmDone");
    EXPECT_EQ(play.volume, 0.5f);
    EXPECT_EQ(play.device, "spk");
    // A trailing --device leaves no device; a trailing --volume leaves the full volume of 1.0.
    EXPECT_EQ(notify::read_command_line({"--play", "QmDone", "--device"}).device, std::nullopt);
    EXPECT_EQ(notify::read_command_line({"--play", "QmDone", "--volume"}).volume, 1.0f);

    EXPECT_EQ(notify::read_command_line({"--withdraw", "qm-setup"}).withdraw_id, "qm-setup");
    // A word starting with "--" is not taken as an id, so nullopt here means every banner is
    // withdrawn, as the banner tests run it.
    EXPECT_EQ(notify::read_command_line({"--withdraw", "--all"}).withdraw_id, std::nullopt);
    EXPECT_EQ(notify::read_command_line({"--withdraw"}).withdraw_id, std::nullopt);
    // In banner mode the parsed Args are filled in as well, so the body can be read back from the
    // same result.
    EXPECT_EQ(notify::read_command_line({"--title", "T", "--body", "B"}).args->body, "B");
}

// error is filled only for banner mode and only for pairs that are actually read. It names the
// option as typed (--message, not body), and names the first bad one in word order, so --group is
// reported before --subtitle.
TEST(NotifyArgs, BannerTextsMustBeUtf8) {
    struct Case {
        std::vector<std::string> words;
        std::string error;
    };
    const Case cases[] = {
        {{"--title", "caf\xe9"}, "QuiltmarkNotify: the value of --title is not UTF-8 text\n"},
        {{"--title", "T", "--message", "\xc3"}, "QuiltmarkNotify: the value of --message is not UTF-8 text\n"},
        {{"--body", "B", "--sound", "Qm\xff" "Done"}, "QuiltmarkNotify: the value of --sound is not UTF-8 text\n"},
        {{"--group", "\xed\xa0\x80", "--subtitle", "\xff"}, "QuiltmarkNotify: the value of --group is not UTF-8 text\n"},
        {{"--title", "café ✓", "--activate", "echo ok"}, ""},
        // A pair that is skipped is not read; other modes take no banner text.
        {{"--colour", "\xff", "--title", "T"}, ""},
        {{"--title", "\xff", "--play", "QmDone"}, ""},
        {{"--title", "\xff", "--status"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(notify::read_command_line(c.words).error, c.error) << debug_list(c.words);
}

// parse_volume turns a missing or unreadable word into 1.0 and clamps readable ones into 0..1.
// Because -inf gives 0.0, infinities are read as numbers before clamping. volume_note is empty at
// exactly 1.0 and otherwise gives a percentage rounded half away from zero: 0.005 gives 0.5%,
// which rounds to 1%, and 0.994 gives 99.4%, which rounds to 99%.
TEST(NotifyVolume, ParsedWithoutTheLocaleAndClamped) {
    struct Case {
        std::optional<std::string> word;
        float volume;
        const char* note;
    };
    const Case cases[] = {
        {std::nullopt, 1.0f, ""},
        {"0.5", 0.5f, " @ 50%"},
        {"+0.25", 0.25f, " @ 25%"},
        {"1.5", 1.0f, ""},
        {"1", 1.0f, ""},
        {"-2", 0.0f, " @ 0%"},
        {"0", 0.0f, " @ 0%"},
        {"0.005", 0.005f, " @ 1%"},   // half away from zero
        {"0.994", 0.994f, " @ 99%"},
        {"0,5", 1.0f, ""},            // a decimal comma is not a number here
        {"loud", 1.0f, ""},
        {"", 1.0f, ""},
        {" 0.5", 1.0f, ""},
        {"nan", 1.0f, ""},
        {"inf", 1.0f, ""},
        {"-inf", 0.0f, " @ 0%"},
    };
    for (const auto& c : cases) {
        // Each case checks the parsed value and the note built from it, so a clamp to 1.0 must
        // also produce an empty note.
        float v = notify::parse_volume(c.word);
        EXPECT_EQ(v, c.volume) << c.word.value_or("(none)");
        EXPECT_EQ(notify::volume_note(v), c.note) << c.word.value_or("(none)");
    }
}

// With no extension, each of .aiff, .caf, .wav and .m4a is tried in resources, then in the system
// folder, and finally the bare name. A trailing slash on the system folder produces no doubled
// slash.
TEST(NotifySounds, LookupOrder) {
    notify::SoundPlaces places{"/app/Resources", "/sys/", "/home/u"};
    EXPECT_EQ(notify::sound_candidates("QmDone", places),
              (std::vector<std::string>{"/app/Resources/QmDone.aiff", "/app/Resources/QmDone.caf",
                                        "/app/Resources/QmDone.wav", "/app/Resources/QmDone.m4a", "/sys/QmDone.aiff",
                                        "/sys/QmDone.caf", "/sys/QmDone.wav", "/sys/QmDone.m4a", "QmDone"}));
    // A name with an extension is tried only with that extension, in the same folder order.
    EXPECT_EQ(notify::sound_candidates("QmDone.wav", places),
              (std::vector<std::string>{"/app/Resources/QmDone.wav", "/sys/QmDone.wav", "QmDone.wav"}));
    // A leading ~ is replaced by the home place in the last candidate, and a bare ~ becomes the
    // home place itself.
    EXPECT_EQ(notify::sound_candidates("~/s/x.aiff", places).back(), "/home/u/s/x.aiff");
    EXPECT_EQ(notify::sound_candidates("~", places).back(), "/home/u");
    // Without a resource folder the system folder comes first.
    places.resources.reset();
    // With resources reset, the first candidate comes from the system folder.
    EXPECT_EQ(notify::sound_candidates("Pop", places).front(), "/sys/Pop.aiff");
}

// resolve_sound answers the first candidate from sound_candidates that exists as a regular file.
TEST(NotifySounds, FirstThatExists) {
    test::TempDir d;
    test::write_file(d / "res/QmDone.caf", "x");
    test::write_file(d / "res/QmDone.wav", "x");
    test::write_file(d / "sys/QmDone.aiff", "x");
    test::write_file(d / "sys/Pop.aiff", "x");
    test::write_file(d / "home/chimes/Mine.ogg", "x");
    notify::SoundPlaces places{d / "res", d / "sys/", d / "home"};
    // Every extension of the resources before the system folder.
    EXPECT_EQ(notify::resolve_sound("QmDone", places), d / "res/QmDone.caf");
    // The explicit .aiff is absent from res, so the system folder answers.
    EXPECT_EQ(notify::resolve_sound("QmDone.aiff", places), d / "sys/QmDone.aiff");
    EXPECT_EQ(notify::resolve_sound("Pop", places), d / "sys/Pop.aiff");
    // An extension found nowhere else, but the whole name is a path.
    EXPECT_EQ(notify::resolve_sound(d / "home/chimes/Mine.ogg", places), d / "home/chimes/Mine.ogg");
    EXPECT_EQ(notify::resolve_sound("~/chimes/Mine.ogg", places), d / "home/chimes/Mine.ogg");
    EXPECT_EQ(notify::resolve_sound("Missing", places), std::nullopt);

    // Only regular files: a FIFO or a folder by a sound's name is no sound.
    ASSERT_EQ(::mkfifo((d / "res/Pipe.wav").c_str(), 0600), 0);
    std::filesystem::create_directories(d / "res/Dir.wav");
    // Pipe's candidate res/Pipe.wav is a FIFO and Dir.wav is a directory, so both are passed over
    // and nothing else matches.
    EXPECT_EQ(notify::resolve_sound("Pipe", places), std::nullopt);
    EXPECT_EQ(notify::resolve_sound("Dir.wav", places), std::nullopt);

    // A relative path is taken against this process's working folder, and
    // answered whole.
    std::string cwd = std::filesystem::current_path();
    // The working folder is process-wide, so it is restored before the checks; later tests in this
    // process then see the original folder even if a check fails.
    std::filesystem::current_path(d / "home");
    auto rel = notify::resolve_sound("chimes/Mine.ogg", places);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(rel, d / "home/chimes/Mine.ogg");
}

// choose_device gives the pinned device when its uid is present, otherwise the default with a
// warning. An empty pin gives the default silently, and a missing pin with no default gives no
// target.
TEST(NotifyDevices, ChoiceAndListing) {
    std::vector<AudioDevice> devices{{"spk", "Speakers"}, {"hdmi", "TV"}};
    std::optional<AudioDevice> def = devices[0];
    auto c = notify::choose_device("hdmi", devices, def);
    EXPECT_EQ(c.target, devices[1]);
    EXPECT_EQ(c.warning, "");
    c = notify::choose_device("usb", devices, def);
    EXPECT_EQ(c.target, def);
    EXPECT_EQ(c.warning, "QuiltmarkNotify: pinned device usb is not present; following Sound settings\n");
    c = notify::choose_device("", devices, def);
    EXPECT_EQ(c.target, def);
    EXPECT_EQ(c.warning, "");
    EXPECT_EQ(notify::choose_device("usb", devices, std::nullopt).target, std::nullopt);

    // Each line is uid, tab, description, tab, then "default" for the device equal to the given
    // default and "-" for the rest.
    EXPECT_EQ(notify::devices_listing(devices, devices[1]), "spk\tSpeakers\t-\nhdmi\tTV\tdefault\n");
    EXPECT_EQ(notify::devices_listing(devices, std::nullopt), "spk\tSpeakers\t-\nhdmi\tTV\t-\n");
    EXPECT_EQ(notify::devices_listing({}, def), "");

    // What came from outside is printed with its control characters escaped.
    EXPECT_EQ(notify::choose_device("usb\n\x1b[2Jx", devices, def).warning,
              "QuiltmarkNotify: pinned device usb\\n\\u{1b}[2Jx is not present; following Sound settings\n");
    // A name (or uid) with a tab, a line break, ESC or BEL would forge a field,
    // a line or a terminal command in the listing.
    std::vector<AudioDevice> odd{{"sink\t1", "Desk\x1b]0;owned\x07\nqm_a\tSpeakers"}};
    // After escaping, the only real tabs are the two field separators and the only newline ends
    // the line.
    EXPECT_EQ(notify::devices_listing(odd, odd[0]),
              "sink\\t1\tDesk\\u{1b}]0;owned\\u{7}\\nqm_a\\tSpeakers\tdefault\n");
}

namespace {

// Stands in for the sound server; refuses starts as told.
struct FakeAudio : platform::AudioSystem {
    std::vector<AudioDevice> devices;
    std::optional<AudioDevice> def;
    int refusals = 0;  // how many starts fail before one succeeds
    // The uid passed to each start call, in call order; nullopt marks an unpinned start.
    std::vector<std::optional<std::string>> starts;
    // -1 means start was never called; the test compares it only when starts is non-empty.
    float volume = -1;
    std::vector<AudioDevice> output_devices() override { return devices; }
    std::optional<AudioDevice> default_output() override { return def; }
    // What answers() reports; only the "no sound server" case sets it false.
    bool server = true;
    bool answers() override { return server; }
    bool start(const platform::Sound&, float v, const std::optional<std::string>& uid, std::function<void()>) override {
        starts.push_back(uid);
        volume = v;
        // refusals-- <= 0 lets each of the first refusals calls fail. With 1, the first call sees
        // 1 and fails, leaving 0, and the next call succeeds.
        return refusals-- <= 0;
    }
};

// A tiny WAV the decoder reads: 8 frames of 16-bit mono silence.
std::string tiny_wav() {
    std::string w = "RIFF";
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) w += char((v >> (8 * i)) & 0xff); };
    auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) w += char((v >> (8 * i)) & 0xff); };
    // The RIFF size counts 4 bytes for "WAVE", 8+16 for the fmt chunk and 8 for the data header
    // (36), plus the 16 data bytes.
    u32(36 + 16);
    w += "WAVEfmt ";
    // fmt chunk: size 16, PCM (1), one channel, 8000 Hz, 16000 bytes per second (8000 × 2), 2-byte
    // frames, 16 bits.
    u32(16), u16(1), u16(1), u32(8000), u32(16000), u16(2), u16(16);
    w += "data";
    // 16 data bytes of 2 bytes per frame make the 8 frames of silence.
    u32(16);
    w += std::string(16, '\0');
    return w;
}

}  // namespace

// start_chime resolves the name, decodes it and chooses a device. It prints "name → device [@ N%]"
// before starting. A refused pinned start is retried once unpinned. It answers nullopt once a
// start succeeds, 5 when no sound is found, and 6 when decoding or every start fails.
TEST(NotifyChime, StartsWithFallbacks) {
    test::TempDir d;
    test::write_file(d / "res/QmDone.wav", tiny_wav());
    test::write_file(d / "res/Broken.wav", "not a sound");
    // The file name itself carries control characters, so the decode error must escape a name read
    // from disk.
    test::write_file(d / "res/Bad\x1b[31m.wav", "not a sound");
    notify::SoundPlaces places{d / "res", d / "sys/", d / "home"};
    struct Case {
        const char* what;
        std::string name;
        std::optional<std::string> uid;
        float volume;
        bool has_default;
        int refusals;
        std::optional<int> exit;
        std::vector<std::optional<std::string>> starts;
        std::string err;
    };
    // Traces: with refusals 1 and pin hdmi, the hdmi start fails and the unpinned retry (nullopt,
    // not spk) succeeds. With refusals 2 both starts fail, giving 6. Without a pin, the default's
    // uid spk is passed. With no default, nullopt is passed and "default output (no device info)"
    // is printed. Missing or undecodable sounds never reach start, so starts stays empty.
    const Case cases[] = {
        {"pinned and present", "QmDone", "hdmi", 0.5f, true, 0, std::nullopt, {"hdmi"},
         "QuiltmarkNotify: QmDone.wav → TV @ 50%\n"},
        {"no pin plays on the default", "QmDone", std::nullopt, 1.0f, true, 0, std::nullopt, {"spk"},
         "QuiltmarkNotify: QmDone.wav → Speakers\n"},
        {"missing pin", "QmDone.wav", "usb", 1.0f, true, 0, std::nullopt, {"spk"},
         "QuiltmarkNotify: pinned device usb is not present; following Sound settings\n"
         "QuiltmarkNotify: QmDone.wav → Speakers\n"},
        {"no device known", "QmDone", std::nullopt, 0.25f, false, 0, std::nullopt, {std::nullopt},
         "QuiltmarkNotify: QmDone.wav → default output (no device info) @ 25%\n"},
        {"pinned device refuses", "QmDone", "hdmi", 1.0f, true, 1, std::nullopt, {"hdmi", std::nullopt},
         "QuiltmarkNotify: QmDone.wav → TV\nQuiltmarkNotify: pinned device refused; retrying unpinned\n"},
        {"the retry fails too", "QmDone", "hdmi", 1.0f, true, 2, 6, {"hdmi", std::nullopt},
         "QuiltmarkNotify: QmDone.wav → TV\nQuiltmarkNotify: pinned device refused; retrying unpinned\n"},
        {"unpinned start fails", "QmDone", std::nullopt, 1.0f, false, 1, 6, {std::nullopt},
         "QuiltmarkNotify: QmDone.wav → default output (no device info)\n"},
        {"no sound server", "QmDone", std::nullopt, 1.0f, false, 1, 6, {std::nullopt},
         "QuiltmarkNotify: QmDone.wav → default output (no device info)\nQuiltmarkNotify: no sound server answers\n"},
        {"no such sound", "Nope", std::nullopt, 1.0f, true, 0, 5, {}, "QuiltmarkNotify: no sound named Nope\n"},
        {"undecodable", "Broken", std::nullopt, 1.0f, true, 0, 6, {},
         "QuiltmarkNotify: cannot decode " + (d / "res/Broken.wav") + "\n"},
        // Names from the command line, the disk and the sound server are printed escaped.
        {"no such sound, named with controls", "Qm\x1b[31mDone\a", std::nullopt, 1.0f, true, 0, 5, {},
         "QuiltmarkNotify: no sound named Qm\\u{1b}[31mDone\\u{7}\n"},
        {"undecodable, named with controls", "Bad\x1b[31m", std::nullopt, 1.0f, true, 0, 6, {},
         "QuiltmarkNotify: cannot decode " + (d / "res/Bad\\u{1b}[31m.wav") + "\n"},
        {"a device named with controls", "QmDone", "evil", 1.0f, true, 0, std::nullopt, {"evil"},
         "QuiltmarkNotify: QmDone.wav → TV\\u{1b}]0;x\\u{7}\\n\n"},
    };
    for (const auto& c : cases) {
        // A new FakeAudio per case keeps starts, refusals and volume from carrying over.
        FakeAudio audio;
        audio.devices = {{"spk", "Speakers"}, {"hdmi", "TV"}, {"evil", "TV\x1b]0;x\a\n"}};
        if (c.has_default) audio.def = audio.devices[0];
        audio.refusals = c.refusals;
        audio.server = std::string(c.what) != "no sound server";
        platform::Sound sound;
        std::ostringstream err;
        // The empty lambda is the completion callback handed on to start, which FakeAudio never
        // calls; sound is the object start receives.
        auto exit = notify::start_chime(audio, places, c.name, c.volume, c.uid, sound, [] {}, err);
        EXPECT_EQ(exit, c.exit) << c.what;
        EXPECT_EQ(audio.starts, c.starts) << c.what;
        EXPECT_EQ(err.str(), c.err) << c.what;
        // The volume is checked only when start was reached, since otherwise it stays -1.
        if (!c.starts.empty()) {
            EXPECT_EQ(audio.volume, c.volume) << c.what;
        }
    }
}

TEST(NotifyBanner, RequestFromArgs) {
    test::TempDir d;
    test::write_file(d / "res/QmDone.aiff", "x");
    notify::SoundPlaces places{d / "res", d / "sys/", d / "home"};
    Args a;
    a.title = "quiltmark is set up";
    a.subtitle = "notifications";
    a.body = "Agent banners will look like this. Click one to jump to its pane.";
    a.group = "qm-setup";
    a.sound = "QmDone.aiff";
    // "FRESH" is used as the id only when there is no group. With a group, the group becomes both
    // the id and the thread.
    auto b = notify::banner_request(a, places, "FRESH");
    EXPECT_EQ(b.id, "qm-setup");
    EXPECT_EQ(b.thread, "qm-setup");
    EXPECT_EQ(b.title, a.title);
    EXPECT_EQ(b.subtitle, a.subtitle);
    EXPECT_EQ(b.body, a.body);
    EXPECT_EQ(b.activate, std::nullopt);
    // QmDone.aiff is resolved through places to the resources file.
    EXPECT_EQ(b.sound_file, d / "res/QmDone.aiff");

    Args plain;
    plain.body = "x";
    plain.activate = "";
    plain.sound = "default";
    b = notify::banner_request(plain, places, "FRESH");
    EXPECT_EQ(b.id, "FRESH");
    EXPECT_EQ(b.thread, std::nullopt);
    // default_sound is set for the word "default" rather than looking up a file by that name.
    EXPECT_EQ(b.activate, std::nullopt);  // an empty command is no command
    EXPECT_TRUE(b.default_sound);
    // Glass exists in none of the places, so the name is kept and no file is given.
    plain.sound = "Glass";
    b = notify::banner_request(plain, places, "FRESH");
    EXPECT_EQ(b.sound_name, "Glass");
    EXPECT_EQ(b.sound_file, std::nullopt);
}

TEST(NotifyStatus, BundleAndLines) {
    test::TempDir d;
    test::write_file(d / "Q.app/Contents/Info.plist",
                     "<plist><dict>\n  <key>CFBundleIdentifier</key>   <string>com.quiltmark.agentnotify</string>\n"
                     "  <key>CFBundleDisplayName</key> <string>Q &amp; A</string>\n</dict></plist>\n");
    // From the executable, the path climbs Contents/MacOS to the enclosing .app folder and reads
    // Contents/Info.plist there. The display name comes back with &amp; decoded.
    auto b = notify::bundle_info(d / "Q.app/Contents/MacOS/Q");
    EXPECT_EQ(b.identifier, "com.quiltmark.agentnotify");
    EXPECT_EQ(b.display_name, "Q & A");
    EXPECT_EQ(b.path, d / "Q.app");
    EXPECT_EQ(notify::status_text(b, {"notDetermined", 0, 0}),
              "bundle:  com.quiltmark.agentnotify\npath:    " + (d / "Q.app") +
                  "\nauth:    notDetermined\nalerts:  0  sound: 0\n");
    // A bare program has no identifier; its folder stands for the bundle.
    auto bare = notify::bundle_info(d / "bin/Q");
    EXPECT_EQ(bare.identifier, std::nullopt);
    EXPECT_EQ(notify::status_text(bare, {"limbo", 2, 1}),
              "bundle:  nil\npath:    " + (d / "bin") + "\nauth:    unknown\nalerts:  2  sound: 1\n");
    // A name without a folder has none to stand for it, and a folder named
    // only ".app" is no bundle.
    EXPECT_EQ(notify::bundle_info("Q").path, "");
    EXPECT_EQ(notify::bundle_info("/Q").path, "/");
    EXPECT_EQ(notify::bundle_info("/.app/Contents/MacOS/Q").path, "/.app/Contents/MacOS");

    EXPECT_EQ(notify::delivered_listing({{"qm-setup", "quiltmark is set up"}, {"qm-1", "API"}}),
              "qm-setup\tquiltmark is set up\nqm-1\tAPI\n");
    // A tab or a line break in a banner's id or title forges no field or line.
    EXPECT_EQ(notify::delivered_listing({{"a\tb", "T\nqm-2\tforged\x1b[31m"}}),
              "a\\tb\tT\\nqm-2\\tforged\\u{1b}[31m\n");
    // With no error text, "no error" fills the parentheses; otherwise the given message is placed
    // there as is.
    EXPECT_EQ(notify::authorization_warning(std::nullopt),
              "QuiltmarkNotify: authorization not granted (no error) — posting anyway\n");
    EXPECT_EQ(notify::authorization_warning("The name is not activatable"),
              "QuiltmarkNotify: authorization not granted (The name is not activatable) — posting anyway\n");
}
