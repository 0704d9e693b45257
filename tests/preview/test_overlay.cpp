// labels: tmux
// The overlay request, the terminal size tmux answers, the cells-to-window
// geometry and the media kinds: pure rules, no display.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "companions/preview/geometry.hpp"
#include "companions/preview/overlay.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using namespace qm::preview;

namespace {

TEST(Overlay, ParsesTheFiveLines) {
    struct Case {
        const char* text;
        std::optional<Placement> want;
    };
    const std::vector<Case> cases{
        {"/tmp/a.png\n10\n2\n80x30\n1234", Placement{"/tmp/a.png", 10, 2, 80, 30, 1234}},
        // Path trimmed of blanks, owner too; later lines ignored.
        {" \t/tmp/a b.png\t \n0\n0\n1x1\n 42\t\nmore\nlines", Placement{"/tmp/a b.png", 0, 0, 1, 1, 42}},
        // A trailing newline is a sixth, empty line.
        {"p\n1\n2\n3x4\n5\n", Placement{"p", 1, 2, 3, 4, 5}},
        // An empty first line is a placement with no path (the poll hides it).
        {"\n1\n2\n3x4\n5", Placement{"", 1, 2, 3, 4, 5}},
        // Numbers are not trimmed: anything but a whole number is 0.
        {"p\n 10\n2 \n80x30\n5", Placement{"p", 0, 0, 80, 30, 5}},
        {"p\nabc\n-3\n80x30\n5", Placement{"p", 0, -3, 80, 30, 5}},
        {"p\n+4\n99999999999\n80x30\n5", Placement{"p", 4, 99999999999, 80, 30, 5}},
        // Carriage returns are not line ends: the numbers before them read 0.
        {"p\r\n10\r\n2\r\n80x30\r\n5\r\n", Placement{"p\r", 0, 0, 80, 0, 0}},
        // Size: empty pieces dropped, exactly two required.
        {"p\n1\n1\n 80x30\n5", Placement{"p", 1, 1, 0, 30, 5}},
        {"p\n1\n1\n80xx30\n5", Placement{"p", 1, 1, 80, 30, 5}},
        {"p\n1\n1\nx80x30x\n5", Placement{"p", 1, 1, 80, 30, 5}},
        {"p\n1\n1\n80 x 30\n5", Placement{"p", 1, 1, 0, 0, 5}},
        {"p\n1\n1\n80x\n5", std::nullopt},
        {"p\n1\n1\nx30\n5", std::nullopt},
        {"p\n1\n1\n80x30x2\n5", std::nullopt},
        {"p\n1\n1\n\n5", std::nullopt},
        // Owner: a signed 32-bit number after trimming, else 0.
        {"p\n1\n1\n2x2\n2147483648", Placement{"p", 1, 1, 2, 2, 0}},
        {"p\n1\n1\n2x2\n-7", Placement{"p", 1, 1, 2, 2, -7}},
        {"p\n1\n1\n2x2\nabc", Placement{"p", 1, 1, 2, 2, 0}},
        // Fewer than five lines.
        {"p\n1\n1\n2x2", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_placement(c.text), c.want) << testing::PrintToString(c.text);
}

TEST(Overlay, FileAndPathAndOwner) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.set("HOME", dir.path());
    env.unset("QM_FILES_OVERLAY");
    EXPECT_EQ(overlay_path(), dir.path() + "/.cache/qm-files/overlay");
    env.set("QM_FILES_OVERLAY", "");  // taken as it is, even empty
    EXPECT_EQ(overlay_path(), "");
    env.set("QM_FILES_OVERLAY", dir / "o");
    EXPECT_EQ(overlay_path(), dir / "o");

    EXPECT_EQ(parse_placement(read_overlay(dir / "missing")), std::nullopt);
    test::write_file(dir / "o", "p\n1\n2\n3x4\n5");
    EXPECT_EQ(parse_placement(read_overlay(dir / "o")), (Placement{"p", 1, 2, 3, 4, 5}));
    // Not UTF-8: as unreadable.
    test::write_file(dir / "bad", "p\xff\n1\n2\n3x4\n5");
    EXPECT_EQ(read_overlay(dir / "bad"), "");
    EXPECT_EQ(parse_placement(read_overlay(dir / "bad")), std::nullopt);
    // A few KiB at most: a huge (here sparse) file is no request and is not
    // read to its end.
    std::string text = "p\n1\n2\n3x4\n5\n";
    text.resize(overlay_limit, '\n');
    test::write_file(dir / "big", text);
    EXPECT_EQ(parse_placement(read_overlay(dir / "big")), (Placement{"p", 1, 2, 3, 4, 5}));
    ASSERT_EQ(::truncate((dir / "big").c_str(), 64 << 20), 0);
    EXPECT_EQ(read_overlay(dir / "big"), "");
    EXPECT_EQ(parse_placement(read_overlay(dir / "big")), std::nullopt);

    EXPECT_TRUE(owner_alive(getpid()));
    for (int32_t pid : {1, 0, -1, -int32_t(getpid())}) EXPECT_FALSE(owner_alive(pid)) << pid;
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(owner_alive(child));
}

TEST(Overlay, OpensOnlyARegularFile) {
    test::TempDir dir;
    test::write_file(dir / "pic", "bytes");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink((dir / "pic").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink((dir / "fifo").c_str(), (dir / "link-fifo").c_str()), 0);
    struct Case {
        std::string path;
        bool opens;
    };
    for (const auto& c : std::vector<Case>{{dir / "pic", true}, {dir / "link", true}, {dir / "fifo", false},
                                           {dir / "link-fifo", false}, {dir.path(), false}, {dir / "none", false},
                                           {"/dev/null", false}}) {
        files::Fd fd = open_shown(c.path);
        EXPECT_EQ(bool(fd), c.opens) << c.path;
        if (fd) {
            EXPECT_EQ(::fcntl(fd.fd, F_GETFL) & O_NONBLOCK, 0) << c.path;
        }
    }
}

TEST(TermSize, TwoWholeNumbersAboveZeroElseTheLastSize) {
    const TermSize last{7, 3};
    struct Case {
        const char* out;
        TermSize want;
    };
    for (const auto& c : std::vector<Case>{
             {"80 24\n", {80, 24}},
             {"  338   52 \n", {338, 52}},
             {"x 80 y 24", {80, 24}},  // pieces that are no numbers are dropped
             {"80\n24\n", last},       // one piece
             {"0 24", last},
             {"80 -1", last},
             {"80", last},
             {"80 24 1", last},
             {"", last},
             {"8\xff 24", last},
         })
        EXPECT_EQ(parse_term_size(c.out, last), c.want) << testing::PrintToString(c.out);

    // A server with no terminal attached (or none at all) answers nothing usable.
    test::TmuxEnv tmux;
    EXPECT_EQ(query_term_size(last), last);
    tmux.tmux({"new-session", "-d", "-s", "quiltmark", "-x", "90", "-y", "20"});
    EXPECT_EQ(query_term_size(last), last);
}

TEST(Geometry, CellsOverTheTerminalWindow) {
    // 80 x 30 cells at column 10, row 2 of a 100 x 40 terminal in a 1000 x 640
    // window: cells 10 wide, no room left for a title bar, so 16 high; 800 x
    // 480 at 100 right of the window's left edge, top edge 32 below its top.
    Placement p{"/f.png", 10, 2, 80, 30, 1};
    x11::Rect window{50, 70, 1000, 640};
    x11::Rect pt = cell_frame(p, {100, 40}, window, 1080);
    EXPECT_EQ(pt, (x11::Rect{150, 1080 - 70 - 32 - 480, 800, 480}));
    std::vector<x11::Screen> screens{{"s", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, true}};
    EXPECT_EQ(panel_rect(p, {100, 40}, window, screens), (x11::PixelRect{150, 102, 800, 480}));

    // A taller window: 20-pixel cells under a 100-pixel title bar.
    x11::Rect tall{0, 0, 1000, 900};
    EXPECT_EQ(panel_rect({"/f", 0, 0, 1, 1, 1}, {100, 40}, tall, screens), (x11::PixelRect{0, 100, 10, 20}));
    // The window's screen is not the primary one: pixels stay root pixels.
    std::vector<x11::Screen> two{{"a", {0, 0, 800, 600}, {0, 0, 800, 600}, false},
                                 {"b", {800, 0, 1200, 900}, {800, 0, 1200, 900}, true}};
    EXPECT_EQ(panel_rect(p, {100, 40}, x11::Rect{900, 70, 1000, 640}, two), (x11::PixelRect{1000, 102, 800, 480}));
    // Fractional cells round edge by edge.
    EXPECT_EQ(panel_rect({"/f", 1, 0, 2, 1, 1}, {3, 1}, x11::Rect{0, 0, 100, 100}, screens),
              (x11::PixelRect{33, 33, 67, 67}));

    struct Hidden {
        Placement p;
        TermSize term;
        std::optional<x11::Rect> window;
        std::vector<x11::Screen> screens;
    };
    for (const auto& h : std::vector<Hidden>{
             {{"/f", 0, 0, 0, 1, 1}, {100, 40}, window, screens},
             {{"/f", 0, 0, 1, 0, 1}, {100, 40}, window, screens},
             {{"/f", 0, 0, 1, 1, 1}, {0, 0}, window, screens},
             {{"", 0, 0, 1, 1, 1}, {100, 40}, window, screens},
             {{"/f", 0, 0, 1, 1, 1}, {100, 40}, std::nullopt, screens},
             {{"/f", 0, 0, 1, 1, 1}, {100, 40}, window, {}},
         })
        EXPECT_EQ(panel_rect(h.p, h.term, h.window, h.screens), std::nullopt);
}

TEST(Geometry, RequestsStopAtTheTerminalWindowAndTheScreens) {
    // 100 x 40 cells of 10 x 16 pixels fill the window; more cells than the
    // terminal has never make a larger panel.
    x11::Rect window{50, 70, 1000, 640};
    std::vector<x11::Screen> screens{{"s", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, true}};
    struct Case {
        const char* what;
        Placement p;
        x11::Rect window;
        std::optional<x11::PixelRect> want;
    };
    const Case cases[] = {
        {"far more cells than the terminal", {"/f", 0, 0, 5000, 3000, 1}, window, x11::PixelRect{50, 70, 1000, 640}},
        {"a hundred thousand each way", {"/f", 0, 0, 100000, 100000, 1}, window, x11::PixelRect{50, 70, 1000, 640}},
        {"the largest counts", {"/f", 0, 0, INT64_MAX, INT64_MAX, 1}, window, x11::PixelRect{50, 70, 1000, 640}},
        {"past the right edge", {"/f", 90, 2, 80, 30, 1}, window, x11::PixelRect{950, 102, 100, 480}},
        {"wholly outside", {"/f", 200, 2, 80, 30, 1}, window, std::nullopt},
        {"above the window", {"/f", 0, -100, 10, 10, 1}, window, std::nullopt},
        {"a window partly off the screen", {"/f", 0, 0, 100, 40, 1}, {-100, 70, 1000, 640},
         x11::PixelRect{0, 70, 900, 640}},
    };
    for (const auto& c : cases) EXPECT_EQ(panel_rect(c.p, {100, 40}, c.window, screens), c.want) << c.what;

    // What is decoded for a panel: its own size up to an 8K screen's worth,
    // beyond that the same proportions scaled down.
    EXPECT_EQ(decode_size(800, 480), (DecodeSize{800, 480}));
    EXPECT_EQ(decode_size(7680, 4320), (DecodeSize{7680, 4320}));
    EXPECT_EQ(decode_size(15360, 8640), (DecodeSize{7680, 4320}));
    auto tall = decode_size(32767, 32767);
    EXPECT_LE(int64_t(tall.width) * tall.height, max_decode_pixels);
    EXPECT_EQ(tall.width, tall.height);
}

TEST(Geometry, MediaByExtensionInLowerCase) {
    struct Case {
        const char* path;
        Media want;
    };
    for (const auto& c : std::vector<Case>{
             {"/a/clip.MOV", Media::video}, {"x.mp4", Media::video}, {"x.m4v", Media::video},
             {"x.webm", Media::video},      {"x.mkv", Media::video}, {"x.Avi", Media::video},
             {"doc.PDF", Media::pdf},       {"a.png", Media::image}, {"noext", Media::image},
             {"dir.mp4/file", Media::image}, {"/a/.pdf", Media::image},
         })
        EXPECT_EQ(media_of(c.path, ""), c.want) << c.path;
}

TEST(Geometry, MediaByTheFirstBytesBeforeTheName) {
    // What the bytes say wins over the name; bytes that are none of the three
    // leave it to the name.
    struct Case {
        const char* path;
        std::string head;
        Media want;
    };
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16), pdf = "%PDF-1.4\n1 0 obj\n";
    const std::string avi("RIFF\x10\0\0\0AVI LIST", 16), webm(
        "\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\xf7\x81\x01\x42\xf2\x81\x04\x42\xf3\x81\x08\x42\x82\x84webm", 28);
    const std::string icns("icns\0\0\0\x10ic09\0\0\0\x08", 16);
    for (const auto& c : std::vector<Case>{
             {"h.mp4", png, Media::image},
             {"a.pdf", icns, Media::image},
             {"doc.png", pdf, Media::pdf},
             {"clip.mov", pdf, Media::pdf},
             {"clip.png", avi, Media::video},
             {"noext", webm, Media::video},
             {"x.mp4", "not a video", Media::video},
             {"x.pdf", "plain words", Media::pdf},
             {"x.png", std::string(64, '\0'), Media::image},
         })
        EXPECT_EQ(media_of(c.path, c.head), c.want) << c.path << " " << testing::PrintToString(c.head);
}

}  // namespace
