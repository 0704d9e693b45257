// labels: slow
// The chime and the device list against a private PulseAudio with two null
// sinks: what is played is read back from the sinks' monitors.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/notify/notify_env.hpp"

using namespace qm;

namespace {

struct Chime : ::testing::Test {
    test::PulseServer pulse;
    void SetUp() override { ASSERT_TRUE(pulse.ready()) << pulse.log(); }
};

// Plays and waits until sink `heard` has the sound; answers the peaks seen on
// both monitors over the same stretch of time.
struct Heard {
    proc::Output out;
    float peak = 0;
    float other = 0;
};
Heard play(const std::vector<std::string>& args, const std::string& heard, const std::string& other) {
    test::Monitor on(heard), off(other);
    EXPECT_TRUE(on.ok() && off.ok());
    Heard h;
    h.out = test::notify_run(args);
    // The app ends once the sink has played it all; the monitor may lag a little.
    test::eventually([&] { return on.peak() > 0.01f; });
    size_t frames = on.frames();
    test::eventually([&] { return off.frames() >= frames; });
    h.peak = on.peak();
    h.other = off.peak();
    return h;
}

}  // namespace

TEST_F(Chime, DevicesListSinksWithTheDefaultMarked) {
    auto r = test::notify_run({"--devices"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "qm_a\tSpeakers\tdefault\nqm_b\tDesk Phones\t-\n");
    ASSERT_EQ(test::sh("pactl set-default-sink qm_b; echo $?"), "0\n");
    EXPECT_EQ(test::notify_run({"--devices"}).out, "qm_a\tSpeakers\t-\nqm_b\tDesk Phones\tdefault\n");
}

// A sink's description is anyone's text: listed escaped, it cannot send ESC
// and BEL to the terminal.
TEST_F(Chime, DeviceNamesAreListedEscaped) {
    auto load = proc::run(proc::cmd("pactl", {"load-module", "module-null-sink", "sink_name=qm_c",
                                              "sink_properties=device.description=\"Bad\x1b]0;x\x07Name\""}));
    ASSERT_TRUE(load && load->ok()) << (load ? load->err : load.error());
    auto r = test::notify_run({"--devices"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "qm_a\tSpeakers\tdefault\nqm_b\tDesk Phones\t-\nqm_c\tBad\\u{1b}]0;x\\u{7}Name\t-\n");
}

TEST_F(Chime, PinnedDeviceOnlyAndVolumeScalesTheLevel) {
    auto full = play({"--play", "QmDone", "--device", "qm_b"}, "qm_b", "qm_a");
    EXPECT_EQ(full.out.code, 0) << full.out.err;
    EXPECT_EQ(full.out.err, "QuiltmarkNotify: QmDone.aiff → Desk Phones\n");
    EXPECT_GT(full.peak, 0.3f);
    EXPECT_EQ(full.other, 0.0f);

    auto half = play({"--volume", "0.5", "--play", "QmDone.aiff", "--device", "qm_b"}, "qm_b", "qm_a");
    EXPECT_EQ(half.out.code, 0) << half.out.err;
    EXPECT_EQ(half.out.err, "QuiltmarkNotify: QmDone.aiff → Desk Phones @ 50%\n");
    EXPECT_NEAR(half.peak / full.peak, 0.5f, 0.02f);
    EXPECT_EQ(half.other, 0.0f);
}

TEST_F(Chime, MissingPinFollowsTheDefault) {
    auto h = play({"--play", "QmInput", "--device", "usb-gone", "--volume", "loud"}, "qm_a", "qm_b");
    EXPECT_EQ(h.out.code, 0);
    EXPECT_EQ(h.out.err,
              "QuiltmarkNotify: pinned device usb-gone is not present; following Sound settings\n"
              "QuiltmarkNotify: QmInput.aiff → Speakers\n");
    EXPECT_GT(h.peak, 0.3f);
    EXPECT_EQ(h.other, 0.0f);
}

TEST_F(Chime, SoundErrorsExitFiveAndSix) {
    test::TempDir d;
    test::write_file(d / "noise.wav", "RIFF but not really");
    auto r = test::notify_run({"--play", "NoSuchChime"});
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(r.err, "QuiltmarkNotify: no sound named NoSuchChime\n");
    r = test::notify_run({"--play", d / "noise.wav"});
    EXPECT_EQ(r.code, 6);
    EXPECT_EQ(r.err, "QuiltmarkNotify: cannot decode " + (d / "noise.wav") + "\n");
    // A name is printed with its control characters escaped, never sent to the terminal.
    r = test::notify_run({"--play", "Qm\x1b[31mDone\a"});
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(r.err, "QuiltmarkNotify: no sound named Qm\\u{1b}[31mDone\\u{7}\n");
}

TEST_F(Chime, OnlyRegularFilesAreOpened) {
    // Opening a FIFO would block before any exit timer runs.
    test::TempDir d;
    std::string fifo = d / "pipe.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto c = proc::cmd(test::notify_path, {"--play", fifo});
    c.timeout = std::chrono::seconds(20);
    auto r = proc::run(c);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->code, 5);
    EXPECT_EQ(r->err, "QuiltmarkNotify: no sound named " + fifo + "\n");
}

TEST_F(Chime, ALongSoundIsPlayedWithoutHoldingItInMemory) {
    if (test::address_sanitizer) GTEST_SKIP() << "an address-space limit cannot hold under AddressSanitizer";
    // A WAV whose data says 2 GiB of 16-bit mono (a sparse file: silence),
    // played by an app that may map no more than 1 GiB: decoded whole into
    // floats it would need 4 GiB. It plays until the test stops it.
    test::TempDir d;
    std::string wav = "RIFF";
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) wav += char((v >> (8 * i)) & 0xff); };
    auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) wav += char((v >> (8 * i)) & 0xff); };
    const uint32_t data = 0x7fff0000u;
    u32(36 + data);
    wav += "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(44100), u32(88200), u16(2), u16(16);
    wav += "data";
    u32(data);
    test::write_file(d / "long.wav", wav);
    ASSERT_EQ(::truncate((d / "long.wav").c_str(), off_t(44) + data), 0);

    auto c = proc::cmd("/bin/sh", {"-c", "ulimit -v 1048576 && exec \"$0\" \"$@\"", test::notify_path, "--play",
                                   d / "long.wav", "--device", "qm_b"});
    c.timeout = std::chrono::seconds(3);
    auto r = proc::run(c);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out) << r->err;
    EXPECT_EQ(r->err, "QuiltmarkNotify: long.wav → Desk Phones\n");
}

// With no sound server: nothing listed, and a chime cannot start.
TEST(ChimeWithoutServer, NoDevicesAndExitSix) {
    test::TempDir d;
    std::vector<std::pair<std::string, std::optional<std::string>>> env{
        {"PULSE_SERVER", "unix:" + (d / "none")}, {"PULSE_COOKIE", d / "cookie"}, {"XDG_RUNTIME_DIR", d.path()},
        {"HOME", d.path()}};
    // Callers read the empty list and the status; standard error says why.
    auto r = test::notify_run({"--devices"}, env);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "QuiltmarkNotify: no sound server answers\n");
    r = test::notify_run({"--play", "QmNag"}, env);
    EXPECT_EQ(r.code, 6);
    EXPECT_EQ(r.err,
              "QuiltmarkNotify: QmNag.aiff → default output (no device info)\n"
              "QuiltmarkNotify: no sound server answers\n");
}
