// labels: x11 tmux
// QuiltmarkPreview on a private Xvfb, over the real x-terminal-emulator
// attached to a private tmux server: the panel's rectangle read back through
// X, what a screenshot of the root shows, and when the panel goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "companions/preview/geometry.hpp"
#include "core/base/process.hpp"
#include "tests/platform/private_display.hpp"
#include "tests/support/testenv.hpp"
#include "tests/support/x11_windows.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace qm;
using namespace qm::preview;

namespace {

// How long a test waits for the preview's answer: pictures and PDF pages are
// decoded in a child process, which a sanitizer build on a busy machine
// slows well past the usual wait.
constexpr std::chrono::seconds answer_wait{40};

const std::string preview_program = QM_BUNDLE_DIR "/Contents/Helpers/QuiltmarkPreview";

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "rgb(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
}
constexpr Rgb base{30, 30, 46}, red{255, 0, 0}, yellow{255, 255, 0}, blue{0, 0, 255}, green{0, 255, 0},
    magenta{255, 0, 255};

void put16(std::string& s, uint16_t v) { s.append({char(v & 0xff), char(v >> 8)}); }
void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}
std::string chunk(const std::string& id, const std::string& body) {
    std::string s = id;
    put32(s, uint32_t(body.size()));
    s += body;
    if (body.size() % 2) s.push_back('\0');
    return s;
}

void be32(std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s.push_back(char((v >> (8 * i)) & 0xff));
}

// n zero bytes as a zlib stream of one deflate block of fixed codes (a zero,
// then back-references of 258 bytes), so even hundreds of MiB of pixels make
// a small file.
std::string zlib_zeros(uint64_t n) {
    std::string z = "\x78\x01";
    uint32_t acc = 0;
    int nbits = 0;
    auto put = [&](uint32_t v, int bits) {  // least significant first
        for (int i = 0; i < bits; ++i) {
            acc |= ((v >> i) & 1u) << nbits;
            if (++nbits == 8) z.push_back(char(acc)), acc = 0, nbits = 0;
        }
    };
    auto code = [&](uint32_t c, int bits) {  // a Huffman code, most significant first
        for (int i = bits - 1; i >= 0; --i) put((c >> i) & 1u, 1);
    };
    put(1, 1);       // the last block
    put(1, 2);       // fixed codes
    code(0x30, 8);   // literal 0
    uint64_t left = n - 1;
    for (; left >= 258; left -= 258) code(0xc5, 8), code(0, 5);  // length 258, distance 1
    for (; left > 0; --left) code(0x30, 8);
    code(0, 7);  // end of block
    if (nbits) z.push_back(char(acc));
    be32(z, uint32_t(n % 65521));  // Adler-32 of zeros: a stays 1, b counts them
    return z;
}

// A binary PPM: left half `left`, right half `right`, twice as wide as high.
std::string ppm(int w, int h, Rgb left, Rgb right) {
    std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            Rgb c = x < w / 2 ? left : right;
            s.append({char(c.r), char(c.g), char(c.b)});
        }
    return s;
}

// A PDF of these objects, numbered from 1: the catalog first, its page tree
// second.
std::string pdf_of(const std::vector<std::string>& objs) {
    std::string s = "%PDF-1.4\n";
    std::vector<size_t> at;
    for (size_t i = 0; i < objs.size(); ++i) {
        at.push_back(s.size());
        s += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    size_t xref = s.size();
    s += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : at) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        s += line;
    }
    s += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
    return s;
}

std::string stream(const std::string& entries, const std::string& body) {
    return "<< " + entries + " /Length " + std::to_string(body.size()) + " >>\nstream\n" + body + "\nendstream";
}

// One 300 x 200 page: its resources and its content.
std::string pdf_page(const std::string& resources, const std::string& content,
                     const std::vector<std::string>& more = {}) {
    std::vector<std::string> objs{
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Resources << " + resources +
            " >> /Contents 4 0 R >>",
        stream("", content),
    };
    objs.insert(objs.end(), more.begin(), more.end());
    return pdf_of(objs);
}

// A one-page PDF filled with one colour.
std::string pdf(Rgb c) {
    char fill[64];
    std::snprintf(fill, sizeof fill, "%g %g %g rg 0 0 300 200 re f", c.r / 255.0, c.g / 255.0, c.b / 255.0);
    return pdf_page("", fill);
}

// A page that draws a form ten times, each form the one below it ten times,
// ten levels deep: 10^10 rectangles from a file of a few KiB.
std::string nested_forms_pdf() {
    std::vector<std::string> forms;
    for (int level = 9; level >= 0; --level) {
        std::string entries = "/Type /XObject /Subtype /Form /BBox [0 0 300 200]";
        std::string body = "0 0 1 rg 0 0 300 200 re f";
        if (level > 0) {
            entries += " /Resources << /XObject << /F " + std::to_string(5 + forms.size() + 1) + " 0 R >> >>";
            body.clear();
            for (int i = 0; i < 10; ++i) body += "/F Do ";
        }
        forms.push_back(stream(entries, body));
    }
    std::string page;
    for (int i = 0; i < 10; ++i) page += "/F Do ";
    return pdf_page("/XObject << /F 5 0 R >>", page, forms);
}

// A page holding a 30000 x 30000 one-bit image whose data is a short run of
// compressed zeros.
std::string huge_image_pdf() {
    std::string image = stream(
        "/Type /XObject /Subtype /Image /Width 30000 /Height 30000 /ImageMask true /BitsPerComponent 1 "
        "/Filter /FlateDecode",
        zlib_zeros(uint64_t(30000 / 8) * 30000));
    return pdf_page("/XObject << /Im 5 0 R >>", "q 300 0 0 200 0 0 cm /Im Do Q", {image});
}

// An AVI at 10 frames a second of w x h frames, each chunk's bytes as given:
// uncompressed 24-bit pictures for the codec "DIB ", else that codec's frames
// (PNG files for "png ").
std::string avi_of(const std::vector<std::string>& chunks, int w, int h, const std::string& codec) {
    uint32_t size = 0;
    for (const auto& c : chunks) size = std::max(size, uint32_t(c.size()));
    std::string avih;
    for (uint32_t v : {100000u, size * 10, 0u, 0x10u, uint32_t(chunks.size()), 0u, 1u, size, uint32_t(w),
                       uint32_t(h), 0u, 0u, 0u, 0u})
        put32(avih, v);
    std::string strh = "vids" + codec;
    for (uint32_t v : {0u, 0u, 0u, 1u, 10u, 0u, uint32_t(chunks.size()), size, 0xffffffffu, 0u}) put32(strh, v);
    for (uint16_t v : {uint16_t(0), uint16_t(0), uint16_t(w), uint16_t(h)}) put16(strh, v);
    bool raw = codec == "DIB ";
    std::string strf;
    put32(strf, 40);
    put32(strf, uint32_t(w));
    put32(strf, uint32_t(h));
    put16(strf, 1);
    put16(strf, 24);
    strf += raw ? std::string(4, '\0') : codec;
    for (uint32_t v : {size, 0u, 0u, 0u, 0u}) put32(strf, v);
    std::string id = raw ? "00db" : "00dc";
    std::string movi = "movi", idx1;
    for (const std::string& c : chunks) {
        idx1 += id;
        put32(idx1, 0x10);
        put32(idx1, uint32_t(movi.size()));
        put32(idx1, uint32_t(c.size()));
        movi += chunk(id, c);
    }
    std::string hdrl = "hdrl" + chunk("avih", avih) + chunk("LIST", "strl" + chunk("strh", strh) + chunk("strf", strf));
    return chunk("RIFF", "AVI " + chunk("LIST", hdrl) + chunk("LIST", movi) + chunk("idx1", idx1));
}

// An uncompressed AVI (24-bit DIB frames), each frame one colour.
std::string avi(const std::vector<Rgb>& frames, int w = 16, int h = 16) {
    size_t row = size_t((w * 3 + 3) & ~3);
    std::vector<std::string> chunks;
    for (const Rgb& c : frames) {
        std::string px;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) px.append({char(c.b), char(c.g), char(c.r)});
            px.append(row - size_t(w) * 3, '\0');
        }
        chunks.push_back(px);
    }
    return avi_of(chunks, w, h, "DIB ");
}

// A black RGB PNG of w x h pixels, its data a small run of compressed zeros.
std::string black_png(uint32_t w, uint32_t h) {
    auto crc32 = [](const std::string& bytes) {
        uint32_t c = 0xffffffffu;
        for (unsigned char b : bytes) {
            c ^= b;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
        }
        return c ^ 0xffffffffu;
    };
    auto png_chunk = [&](const std::string& type, const std::string& body) {
        std::string s;
        be32(s, uint32_t(body.size()));
        s += type + body;
        be32(s, crc32(type + body));
        return s;
    };
    std::string ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    std::string z = zlib_zeros(uint64_t(h) * (1 + 3 * uint64_t(w)));  // a filter byte and the pixels, each row
    return "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", ihdr) + png_chunk("IDAT", z) + png_chunk("IEND", "");
}

// A greyscale baseline JPEG of w x h pixels (multiples of 8), each 8 x 8
// block one shade given by `shade(x, y)` of its top-left pixel, with an Exif
// Orientation tag. Flat blocks need only their DC coefficient, so the
// encoder is short: a quantiser of ones, the usual DC Huffman table and an
// AC table holding end-of-block alone.
template <class F>
std::string tagged_jpeg(int w, int h, int orientation, F shade) {
    auto segment = [](uint8_t marker, const std::string& body) {
        std::string s{char(0xff), char(marker), char((body.size() + 2) >> 8), char((body.size() + 2) & 0xff)};
        return s + body;
    };
    std::string exif = std::string("Exif\0\0II*\0", 10);
    put32(exif, 8);                             // the IFD follows the header
    put16(exif, 1);                             // one entry
    put16(exif, 0x0112), put16(exif, 3);        // Orientation, SHORT
    put32(exif, 1), put16(exif, uint16_t(orientation)), put16(exif, 0);
    put32(exif, 0);                             // no next IFD
    std::string sof{8, char(h >> 8), char(h & 0xff), char(w >> 8), char(w & 0xff), 1, 1, 0x11, 0};
    const uint8_t dc_counts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    std::string dht{0x00};
    dht.append(reinterpret_cast<const char*>(dc_counts), 16);
    for (char c = 0; c < 12; ++c) dht.push_back(c);
    std::string aht{0x10, 1};
    aht.append(15, '\0');
    aht.push_back('\0');  // end of block, code "0"
    std::string data;
    uint32_t acc = 0;
    int nbits = 0;
    auto put = [&](uint32_t v, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            acc = acc << 1 | ((v >> i) & 1u);
            if (++nbits == 8) {
                data.push_back(char(acc));
                if (acc == 0xff) data.push_back('\0');
                acc = 0, nbits = 0;
            }
        }
    };
    // The DC codes by size category (the usual luminance table).
    const std::pair<uint32_t, int> dc_code[12] = {{0, 2},  {2, 3},  {3, 3},  {4, 3},   {5, 3},   {6, 3},
                                                  {14, 4}, {30, 5}, {62, 6}, {126, 7}, {254, 8}, {510, 9}};
    int prev = 0;
    for (int by = 0; by < h / 8; ++by)
        for (int bx = 0; bx < w / 8; ++bx) {
            int dc = 8 * (int(shade(bx * 8, by * 8)) - 128), diff = dc - prev;
            prev = dc;
            int size = 0;
            for (int a = diff < 0 ? -diff : diff; a; a >>= 1) ++size;
            put(dc_code[size].first, dc_code[size].second);
            if (size) put(uint32_t(diff < 0 ? diff - 1 : diff) & ((1u << size) - 1), size);
            put(0, 1);  // end of block
        }
    if (nbits) put(0x7f, 8 - nbits);  // padded with ones
    std::string quantiser = std::string(1, '\0') + std::string(64, '\1');
    return std::string{char(0xff), char(0xd8)} + segment(0xe1, exif) + segment(0xdb, quantiser) +
           segment(0xc0, sof) + segment(0xc4, dht) + segment(0xc4, aht) +
           segment(0xda, std::string{1, 1, 0, 0, 63, 0}) + data + std::string{char(0xff), char(0xd9)};
}

// An Apple icon file whose one entry, the 512-pixel one ("ic09"), is a PNG.
std::string icns(const std::string& png) {
    std::string entry = "ic09";
    be32(entry, uint32_t(8 + png.size()));
    std::string s = "icns";
    be32(s, uint32_t(8 + entry.size() + png.size()));
    return s + entry + png;
}

struct Preview : ::testing::Test {
    test::TmuxEnv tmux;
    test::PrivateDisplay display;
    test::TempDir dir;
    std::string overlay = dir / "overlay";
    ::Display* dpy = nullptr;
    std::unique_ptr<test::Child> term;
    unsigned long term_id = 0;

    void SetUp() override {
        ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
        tmux.env().set("QM_FILES_OVERLAY", overlay);
        tmux.env().set("NO_AT_BRIDGE", "1");
        dpy = XOpenDisplay(display.name().c_str());
        ASSERT_NE(dpy, nullptr);
        tmux.tmux({"new-session", "-d", "-s", "quiltmark", "-x", "100", "-y", "40"});
        // The terminal the app opens: Debian's x-terminal-emulator, which in
        // a UTF-8 locale ends in uxterm.
        tmux.env().unset("LC_ALL");
        tmux.env().set("LC_CTYPE", "C.UTF-8");
        term = std::make_unique<test::Child>("x-terminal-emulator", "-geometry", "100x40+40+30", "-e", "/usr/bin/tmux",
                                             "-L", "quiltmark", "attach", "-t", "=quiltmark");
        std::vector<x11::WindowInfo> ws;
        ASSERT_TRUE(test::eventually([&] { return (ws = x11::terminal_windows(dpy)).size() == 1; }));
        term_id = ws[0].id;
        ASSERT_TRUE(test::eventually([&] { return !tmux.tmux({"list-clients"}).empty(); }));
    }
    void TearDown() override {
        preview.reset();
        term.reset();
        if (dpy) XCloseDisplay(dpy);
    }

    std::unique_ptr<test::Child> preview;
    void start(std::vector<std::string> args = {}) {
        std::string line = "exec '" + preview_program + "'";
        for (const auto& a : args) line += " '" + a + "'";
        line += " 2>>'" + dir / "stderr" + "'";
        preview = std::make_unique<test::Child>("sh", "-c", line.c_str());
    }

    void request(const std::string& path, int col, int row, const std::string& size, long owner) {
        test::write_file(overlay + ".tmp", path + "\n" + std::to_string(col) + "\n" + std::to_string(row) + "\n" +
                                               size + "\n" + std::to_string(owner) + "\n");
        ASSERT_EQ(std::rename((overlay + ".tmp").c_str(), overlay.c_str()), 0);
    }

    std::optional<x11::PixelRect> panel() {
        auto ws = test::windows_of_class(dpy, panel_class);
        if (ws.size() != 1) return std::nullopt;
        return x11::to_pixels(ws[0].frame);
    }
    // Where the panel belongs for a request, from the terminal as X and tmux
    // see it now.
    x11::PixelRect expected(const Placement& p, TermSize term_size) {
        auto w = x11::largest(x11::terminal_windows(dpy));
        EXPECT_TRUE(w);
        auto r = panel_rect(p, term_size, w ? std::optional(w->frame) : std::nullopt, x11::screens(dpy));
        EXPECT_TRUE(r);
        return r.value_or(x11::PixelRect{});
    }
    TermSize client_size() {
        auto out = tmux.tmux({"display", "-p", client_size_format});
        return parse_term_size(out, {});
    }
    Rgb pixel(int x, int y) {
        XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!img) return {};
        unsigned long v = XGetPixel(img, 0, 0);
        XDestroyImage(img);
        return {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    }
    bool shows(int x, int y, Rgb want) {
        return test::eventually([&] { return pixel(x, y) == want; }, answer_wait);
    }
    bool gone() {
        return test::eventually([&] { return test::windows_of_class(dpy, panel_class).empty(); }, answer_wait);
    }
    // The standard error so far, once it holds `lines` lines (or when that
    // does not come within `limit`).
    std::string log_of(long lines, std::chrono::milliseconds limit = answer_wait) {
        std::string log;
        test::eventually([&] {
            log = test::read_file(dir / "stderr");
            return std::count(log.begin(), log.end(), '\n') >= lines;
        }, limit);
        return log;
    }
    // The panel over the 10 x 10 cells at `col` of the top row, showing `want`.
    bool shows_at(int col, Rgb want) {
        x11::PixelRect r = expected({"p", col, 0, 10, 10, 0}, client_size());
        return test::eventually([&] { return panel() == r; }, answer_wait) && shows(r.x + r.width / 2, r.y + r.height / 2, want);
    }
    void move_terminal(int x, int y) {
        XMoveWindow(dpy, term_id, x, y);
        XSync(dpy, False);
    }
};

TEST_F(Preview, ImageOverTheCellsUntilTheTerminalMoves) {
    std::string image = dir / "pic.ppm";
    test::write_file(image, ppm(40, 20, red, yellow));
    TermSize size = client_size();
    ASSERT_EQ(size, (TermSize{100, 40}));
    request(image, 10, 2, "50x10", getpid());
    start();

    std::optional<x11::PixelRect> r;
    ASSERT_TRUE(test::eventually([&] { return (r = panel()).has_value(); }, answer_wait));
    auto want = expected({image, 10, 2, 50, 10, 0}, size);
    EXPECT_EQ(*r, want);
    // Inside the terminal window.
    auto w = x11::to_pixels(x11::terminal_windows(dpy).at(0).frame);
    EXPECT_GE(r->x, w.x);
    EXPECT_LE(r->x + r->width, w.x + w.width);
    EXPECT_GE(r->y, w.y);
    EXPECT_LE(r->y + r->height, w.y + w.height);

    // The 2:1 picture fitted and centred in the wider panel, the base colour
    // beside it.
    int cy = r->y + r->height / 2;
    int half = r->height;  // the picture's width at this height is 2 x height
    int left = r->x + (r->width - half * 2) / 2;
    EXPECT_TRUE(shows(left + half / 2, cy, red)) << pixel(left + half / 2, cy);
    EXPECT_TRUE(shows(left + half * 3 / 2, cy, yellow)) << pixel(left + half * 3 / 2, cy);
    EXPECT_TRUE(shows(r->x + 1, cy, base)) << pixel(r->x + 1, cy);

    // Clicks go through: under the pointer, input finds the terminal.
    XWarpPointer(dpy, 0, DefaultRootWindow(dpy), 0, 0, 0, 0, r->x + r->width / 2, cy);
    ::Window root_ret = 0, child = 0;
    int rx, ry, wx, wy;
    unsigned int mask;
    ASSERT_TRUE(XQueryPointer(dpy, DefaultRootWindow(dpy), &root_ret, &child, &rx, &ry, &wx, &wy, &mask));
    EXPECT_EQ(child, term_id);

    // The terminal moves: hidden. (That the same text does not bring it back
    // is the poll's own test.) A new request shows over the new place.
    move_terminal(140, 90);
    EXPECT_TRUE(gone());
    request(image, 11, 2, "50x10", getpid());
    ASSERT_TRUE(test::eventually([&] { return panel() == expected({image, 11, 2, 50, 10, 0}, size); }, answer_wait));

    // Its owner ends: hidden.
    pid_t owner = fork();
    if (owner == 0) {
        execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    request(image, 12, 2, "50x10", owner);
    ASSERT_TRUE(test::eventually([&] { return panel() == expected({image, 12, 2, 50, 10, 0}, size); }, answer_wait));
    kill(owner, SIGKILL);
    waitpid(owner, nullptr, 0);
    EXPECT_TRUE(gone());
}

TEST_F(Preview, PdfPageThenLoopingSilentVideo) {
    std::string doc = dir / "doc.pdf";
    test::write_file(doc, pdf(blue));
    request(doc, 0, 0, "100x40", getpid());
    start();
    std::optional<x11::PixelRect> r;
    ASSERT_TRUE(test::eventually([&] { return (r = panel()).has_value(); }, answer_wait));
    int cx = r->x + r->width / 2, cy = r->y + r->height / 2;
    EXPECT_TRUE(shows(cx, cy, blue)) << pixel(cx, cy);

    // Half a second of green, then half a second of magenta; seeing green
    // again after magenta means it started over. The extension in capitals
    // still counts as video.
    std::string clip = dir / "clip.AVI";
    std::vector<Rgb> frames(5, green);
    frames.resize(10, magenta);
    test::write_file(clip, avi(frames));
    request(clip, 0, 0, "100x40", getpid());
    EXPECT_TRUE(shows(cx, cy, green)) << pixel(cx, cy);
    EXPECT_TRUE(shows(cx, cy, magenta)) << pixel(cx, cy);
    EXPECT_TRUE(shows(cx, cy, green)) << pixel(cx, cy);
    EXPECT_EQ(test::read_file(dir / "stderr"), "");
}

TEST_F(Preview, UndecodableFilesLogOneLineEachAndTheOverlayGoesOn) {
    start();
    // An image that does not load hides the panel; a PDF or video that does
    // not decode leaves the panel showing the base colour.
    struct Bad {
        std::string name;
        bool panel;
    };
    int lines = 0;
    for (const Bad& bad : std::vector<Bad>{{"bad.png", false}, {"bad.pdf", true}, {"bad.mp4", true}}) {
        std::string path = dir / bad.name;
        test::write_file(path, "not a " + bad.name);
        request(path, 0, 0, "10x10", getpid());
        ++lines;
        std::string log;
        ASSERT_TRUE(test::eventually([&] {
            log = test::read_file(dir / "stderr");
            return std::count(log.begin(), log.end(), '\n') == lines;
        }, answer_wait)) << log;
        EXPECT_NE(log.find(path), std::string::npos) << log;
        if (bad.panel) {
            std::optional<x11::PixelRect> r;
            ASSERT_TRUE(test::eventually([&] { return (r = panel()).has_value(); }, answer_wait)) << bad.name;
            EXPECT_TRUE(shows(r->x + r->width / 2, r->y + r->height / 2, base)) << bad.name;
        } else {
            EXPECT_TRUE(gone()) << bad.name;
        }
    }

    // Nothing to show in a FIFO or a folder, and opening the FIFO would
    // hang the overlay: both hide without a word.
    std::string fifo = dir / "pipe.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& odd : {fifo, dir.path()}) {
        request(odd, 0, 0, "10x10", getpid());
        EXPECT_TRUE(gone()) << odd;
    }

    std::string image = dir / "pic.ppm";
    test::write_file(image, ppm(4, 2, red, red));
    request(image, 0, 0, "10x10", getpid());
    std::optional<x11::PixelRect> r;
    ASSERT_TRUE(test::eventually([&] { return (r = panel()).has_value(); }, answer_wait));
    EXPECT_TRUE(shows(r->x + r->width / 2, r->y + r->height / 2, red));
    std::string log = test::read_file(dir / "stderr");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), lines) << log;
}

TEST_F(Preview, OversizedPicturesAreRefusedFromTheirHeader) {
    start();
    // A large picture under the cap: decoded at the panel's size and shown.
    std::string fits = dir / "fits.png";
    test::write_file(fits, black_png(4000, 4000));
    request(fits, 0, 0, "10x10", getpid());
    std::optional<x11::PixelRect> r;
    ASSERT_TRUE(test::eventually([&] { return (r = panel()).has_value(); }, answer_wait));
    EXPECT_TRUE(shows(r->x + r->width / 2, r->y + r->height / 2, Rgb{0, 0, 0}));

    // Past it: the header says so, and nothing of it is decoded.
    std::string huge = dir / "huge.png";
    test::write_file(huge, black_png(8100, 8100));
    request(huge, 0, 0, "10x10", getpid());
    EXPECT_TRUE(gone());
    std::string log;
    ASSERT_TRUE(test::eventually([&] { return (log = test::read_file(dir / "stderr")).find('\n') != std::string::npos; }, answer_wait));
    EXPECT_EQ(log, "QuiltmarkPreview: cannot show " + huge +
                       " (image): 8100 x 8100 pixels is more than the 64 million decoded at most\n");
}

TEST_F(Preview, PhotosShowUprightWhateverTheirExifOrientation) {
    start();
    // The upright picture: 600 x 800, white in its top-left corner, black
    // elsewhere. Each file holds it stored as its Orientation tag says (so
    // tags 5 to 8 store it 800 x 600), and every one must show it the same.
    constexpr int up_w = 600, up_h = 800;
    auto upright = [](int x, int y) { return x < 304 && y < 400 ? 255 : 0; };
    auto stored = [&](int o) {
        bool turned = o >= 5;
        int w = turned ? up_h : up_w, h = turned ? up_w : up_h;
        // Where a stored pixel shows once the tag is applied.
        return tagged_jpeg(w, h, o, [=](int x, int y) {
            switch (o) {
            case 2: return upright(w - 1 - x, y);
            case 3: return upright(w - 1 - x, h - 1 - y);
            case 4: return upright(x, h - 1 - y);
            case 5: return upright(y, x);
            case 6: return upright(h - 1 - y, x);
            case 7: return upright(h - 1 - y, w - 1 - x);
            case 8: return upright(y, w - 1 - x);
            default: return upright(x, y);
            }
        });
    };
    auto near = [](Rgb a, Rgb b) {
        return std::abs(a.r - b.r) < 40 && std::abs(a.g - b.g) < 40 && std::abs(a.b - b.b) < 40;
    };
    const Rgb white{255, 255, 255}, black{0, 0, 0};
    struct Box {
        std::string name;
        int cols, rows;
    };
    const TermSize size = client_size();
    int row = 0;
    for (const Box& box : {Box{"wide", 80, 24}, Box{"tall", 20, 30}}) {
        ++row;
        for (int o = 1; o <= 8; ++o) {
            std::string what = box.name + " box, orientation " + std::to_string(o);
            std::string photo = dir / ("photo-" + box.name + "-" + std::to_string(o) + ".jpg");
            test::write_file(photo, stored(o));
            request(photo, o, row, std::to_string(box.cols) + "x" + std::to_string(box.rows), getpid());
            x11::PixelRect r = expected({photo, o, row, box.cols, box.rows, 0}, size);
            if (!test::eventually([&] { return panel() == r; }, answer_wait)) {
                ADD_FAILURE() << what << ": not shown: " << test::read_file(dir / "stderr");
                continue;
            }
            // The upright picture fitted and centred; (fx, fy) a point on it
            // in fractions of its size.
            double s = std::min(r.width / double(up_w), r.height / double(up_h));
            double pw = up_w * s, ph = up_h * s, px = r.x + (r.width - pw) / 2, py = r.y + (r.height - ph) / 2;
            auto at = [&](double fx, double fy, Rgb want) {
                int x = int(px + fx * pw), y = int(py + fy * ph);
                Rgb got{};
                EXPECT_TRUE(test::eventually([&] { return near(got = pixel(x, y), want); }, answer_wait))
                    << what << " at (" << fx << ", " << fy << "): " << got << ", not " << want;
            };
            at(0.25, 0.25, white);
            at(0.75, 0.25, black);
            at(0.25, 0.75, black);
            at(0.75, 0.75, black);
            // Its edges where the box leaves room: the base colour just outside.
            if (r.width - pw > 8) at(-4 / pw, 0.75, base), at(4 / pw, 0.75, black);
            if (r.height - ph > 8) at(0.75, -4 / ph, base), at(0.75, 4 / ph, black);
        }
    }
    EXPECT_EQ(test::read_file(dir / "stderr"), "");
}

TEST_F(Preview, DrawingsAreDrawnAtThePanelsSizeWhateverSizeTheyDeclare) {
    start();
    // The pixel cap holds for what is decoded: a drawing is drawn at the
    // panel's size, so a huge declared size costs nothing.
    struct Case {
        std::string side;
        Rgb fill;
    };
    int col = 0;
    for (const Case& c : {Case{"200000", red}, Case{"9000", green}, Case{"300", blue}}) {
        char fill[8];
        std::snprintf(fill, sizeof fill, "#%02x%02x%02x", c.fill.r, c.fill.g, c.fill.b);
        std::string drawing = dir / ("drawing-" + c.side + ".svg");
        test::write_file(drawing, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + c.side + "\" height=\"" +
                                      c.side + "\" viewBox=\"0 0 10 10\"><rect width=\"10\" height=\"10\" fill=\"" +
                                      fill + "\"/></svg>\n");
        request(drawing, ++col, 0, "10x10", getpid());
        EXPECT_TRUE(shows_at(col, c.fill)) << c.side << ": " << test::read_file(dir / "stderr");
    }
    EXPECT_EQ(test::read_file(dir / "stderr"), "");
}

TEST_F(Preview, DemoShowsAFileOverFixedCellsWithoutAnOverlay) {
    std::string doc = dir / "doc.pdf";
    test::write_file(doc, pdf(blue));
    start({"--demo", doc});
    std::optional<x11::PixelRect> r;
    ASSERT_TRUE(test::eventually([&] { return (r = panel()).has_value(); }, answer_wait));
    EXPECT_EQ(*r, expected({doc, 100, 5, 80, 30, 0}, {338, 52}));
    EXPECT_TRUE(shows(r->x + r->width / 2, r->y + r->height / 2, blue));
}

TEST_F(Preview, WhatAFileHoldsDecidesHowItShowsNotItsName) {
    start();
    // A picture named as a video is a picture: its header is read and the
    // pixel cap refuses it before anything is decoded.
    std::string huge = dir / "h.mp4";
    test::write_file(huge, black_png(20000, 20000));
    request(huge, 0, 0, "10x10", getpid());
    EXPECT_EQ(log_of(1), "QuiltmarkPreview: cannot show " + huge +
                             " (image): 20000 x 20000 pixels is more than the 64 million decoded at most\n");
    EXPECT_TRUE(gone());

    struct Case {
        std::string name, bytes;
        Rgb shown;
    };
    const Case cases[] = {
        {"doc.png", pdf(blue), blue},
        {"clip.png", avi(std::vector<Rgb>(5, green), 160, 120), green},  // frames larger than the panel
        {"pic.pdf", ppm(4, 2, red, red), red},
    };
    int col = 0;
    for (const Case& c : cases) {
        test::write_file(dir / c.name, c.bytes);
        request(dir / c.name, ++col, 0, "10x10", getpid());
        EXPECT_TRUE(shows_at(col, c.shown)) << c.name;
    }
    std::string log = test::read_file(dir / "stderr");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// The most memory the process has held at once, in KiB.
long peak_kib(pid_t pid) {
    std::string status = test::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

TEST_F(Preview, VideoFramesPastThePixelCapAreRefusedBeforeTheyAreDecoded) {
    start();
    // A small video first, so GStreamer's own memory counts in the peak
    // the hostile ones are measured against.
    std::string small = dir / "small.avi";
    test::write_file(small, avi(std::vector<Rgb>(5, green)));
    request(small, 0, 0, "10x10", getpid());
    ASSERT_TRUE(shows_at(0, green));
    long before = peak_kib(preview->pid());
    ASSERT_GT(before, 0);

    // PNG frames whose headers (and the AVI's) say 81 and 400 million
    // pixels, from files of a few MB: one such frame decoded would take
    // 243 MB and 1.2 GB.
    std::string want;
    int lines = 0;
    for (int side : {9000, 20000}) {
        std::string clip = dir / ("big-" + std::to_string(side) + ".avi"), n = std::to_string(side);
        test::write_file(clip, avi_of({black_png(side, side)}, side, side, "png "));
        request(clip, 0, 0, "10x10", getpid());
        want += "QuiltmarkPreview: cannot show " + clip + " (video): " + n + " x " + n +
                " pixels is more than the 64 million decoded at most\n";
        EXPECT_EQ(log_of(++lines), want);
    }
    long grown_mb = (peak_kib(preview->pid()) - before) / 1024;
    EXPECT_LT(grown_mb, 100) << "the preview's peak grew by " << grown_mb << " MB";

    std::string image = dir / "pic.ppm";
    test::write_file(image, ppm(4, 2, red, red));
    request(image, 1, 0, "10x10", getpid());
    EXPECT_TRUE(shows_at(1, red));
}

TEST_F(Preview, PicturesThatDecodeWholeAreRefusedOffTheLoop) {
    start();
    // An icon file's loader decodes the whole picture before it gives a size:
    // 20000 x 20000 pixels behind a 7 MB file.
    std::string bomb = dir / "bomb.icns", image = dir / "pic.ppm";
    test::write_file(bomb, icns(black_png(20000, 20000)));
    test::write_file(image, ppm(4, 2, red, red));

    request(image, 0, 0, "10x10", getpid());
    ASSERT_TRUE(shows_at(0, red));

    // The next request shows while it is still at work: it is given up, not
    // waited for.
    request(bomb, 1, 0, "10x10", getpid());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the poll takes the icon up
    request(image, 2, 0, "10x10", getpid());
    EXPECT_TRUE(shows_at(2, red));
    // Given up, it says nothing; a decode that already ran out of its memory
    // limit (fast on an idle machine) was refused with its one line.
    std::string said = test::read_file(dir / "stderr");
    EXPECT_TRUE(said.empty() || said == "QuiltmarkPreview: cannot show " + bomb + " (image): Could not decode ICNS file\n")
        << said;

    // Left to it, it is refused with one line. (Under AddressSanitizer no
    // address-space limit holds, and the decode would take GiBs till then.)
    if (test::address_sanitizer) return;
    request(bomb, 3, 0, "10x10", getpid());
    long before = std::count(said.begin(), said.end(), '\n');
    std::string log = log_of(before + 1, std::chrono::seconds(30)).substr(said.size());
    EXPECT_EQ(log.rfind("QuiltmarkPreview: cannot show " + bomb + " (image): ", 0), 0u) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_TRUE(gone());
}

TEST_F(Preview, PdfPagesRenderWithinLimitsAndNeverHoldTheNextRequest) {
    start();
    std::string forms = dir / "forms.pdf", mask = dir / "mask.pdf", image = dir / "pic.ppm";
    test::write_file(forms, nested_forms_pdf());
    test::write_file(mask, huge_image_pdf());
    test::write_file(image, ppm(4, 2, red, red));

    // A page that would take for ever is given up, with one line.
    request(forms, 0, 0, "10x10", getpid());
    std::string log = log_of(1, std::chrono::seconds(30));
    EXPECT_EQ(log.rfind("QuiltmarkPreview: cannot show " + forms + " (PDF): ", 0), 0u) << log;

    // A new request shows at once, whatever the page before it still costs:
    // that page is given up, not waited for.
    int col = 0;
    for (const std::string& doc : {forms, mask}) {
        request(doc, ++col, 0, "10x10", getpid());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the poll takes the page up
        request(image, ++col, 0, "10x10", getpid());
        EXPECT_TRUE(shows_at(col, red)) << doc;
        EXPECT_EQ(test::read_file(dir / "stderr"), log) << doc;
    }
}

TEST_F(Preview, AFileSwappedForAFifoNeverHoldsTheOverlay) {
    start();
    // The shown path turns into a FIFO and back as fast as renames go, while
    // requests for it come in: whenever the preview opens it, it may find
    // either.
    struct Kind {
        std::string name, bytes;
    };
    const Kind kinds[] = {{"swap.ppm", ppm(4, 2, green, green)},
                          {"swap.pdf", pdf(blue)},
                          {"swap.avi", avi(std::vector<Rgb>(10, green))}};
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int col = 0, last = 70;
    for (const Kind& k : kinds) {
        std::string regular = dir / ("regular-" + k.name), path = dir / k.name, tmp = dir / "swap.tmp";
        test::write_file(regular, k.bytes);
        std::atomic<bool> done{false};
        std::thread swapper([&] {
            while (!done) {
                for (const std::string& from : {regular, fifo})
                    if (::link(from.c_str(), tmp.c_str()) == 0) ::rename(tmp.c_str(), path.c_str());
            }
        });
        for (int i = 0; i < 20; ++i) {
            request(path, ++col % 50, 0, "10x10", getpid());
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
        done = true;
        swapper.join();
        std::string image = dir / "pic.ppm";
        test::write_file(image, ppm(4, 2, red, red));
        request(image, ++last, 0, "10x10", getpid());
        EXPECT_TRUE(shows_at(last, red)) << k.name;
    }
}

TEST_F(Preview, HelpPrintsTheUsageAndExits) {
    std::string doc = dir / "doc.pdf";
    test::write_file(doc, pdf(blue));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"--demo", doc, "--help"}}) {
        proc::Cmd cmd = proc::cmd(preview_program, args);
        cmd.timeout = std::chrono::seconds(10);
        auto out = proc::run(cmd);
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->ok()) << args.back() << " " << out->err;
        EXPECT_EQ(out->out.rfind("usage: QuiltmarkPreview", 0), 0u) << out->out;
        EXPECT_EQ(out->err, "");
    }
    EXPECT_TRUE(test::windows_of_class(dpy, panel_class).empty());
}

// The render child, run as the preview runs it: a size that is not a whole
// number is refused, never read as the number it starts with or as 0.
TEST(PreviewRender, SizesThatDoNotParseAreRefused) {
    auto render = [](const std::string& w, const std::string& h) {
        proc::Cmd cmd = proc::cmd(preview_program, {"--render", "image", w, h});
        cmd.input = proc::Input::bytes;
        cmd.input_bytes = ppm(4, 2, red, red);
        cmd.timeout = std::chrono::seconds(30);
        return proc::run(cmd);
    };
    auto fine = render("10", "10");
    ASSERT_TRUE(fine);
    EXPECT_TRUE(fine->ok()) << fine->err;
    const std::pair<std::string, std::string> bad[] = {
        {"10abc", "10"}, {"10", " 10"}, {"10", "1e3"}, {"0x10", "10"}, {"99999999999", "10"}, {"", "10"}, {"0", "10"},
    };
    for (const auto& [w, h] : bad) {
        auto out = render(w, h);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->code, 1) << w << " x " << h;
        EXPECT_TRUE(out->out.empty()) << w << " x " << h << ": " << out->out.size() << " bytes out";
        EXPECT_EQ(out->err, "no size to render at\n") << w << " x " << h;
    }
}

}  // namespace
