// QuiltmarkPreview: shows an image, a PDF page or a muted looping video over
// a rectangle of terminal cells, as the overlay file asks. With "--demo PATH"
// it shows PATH once over a fixed run of cells instead and keeps running.
// "--render" is its own child that decodes a picture (render.hpp).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "companions/preview/panel.hpp"
#include "companions/preview/render.hpp"
#include "companions/preview/watcher.hpp"
#include "core/base/process.hpp"

using namespace qm::preview;

namespace {

struct Demo {
    PreviewPanel* panel;
    std::string path;
};

// The run of cells a demo covers, in a terminal of the size assumed for it.
constexpr int64_t demo_col = 100, demo_row = 5, demo_cols = 80, demo_rows = 30;
constexpr TermSize demo_term{338, 52};
constexpr unsigned demo_delay_ms = 200;

const char* const usage =
    "usage: QuiltmarkPreview              show what the overlay file asks for, until ended\n"
    "       QuiltmarkPreview --demo PATH  show PATH over a fixed run of cells\n"
    "The overlay file is $QM_FILES_OVERLAY, else ~/.cache/qm-files/overlay.\n";

gboolean show_demo(gpointer data) {
    auto* demo = static_cast<Demo*>(data);
    Placement p{demo->path, demo_col, demo_row, demo_cols, demo_rows, int32_t(getpid())};
    show(*demo->panel, p, demo_term);
    return G_SOURCE_REMOVE;
}

struct Loop {
    Watcher watcher;
    WatcherOps ops;
};

gboolean tick(gpointer data) {
    auto* loop = static_cast<Loop*>(data);
    poll(loop->watcher, loop->ops);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usage, stdout);
            return 0;
        }
    if (argc >= 2 && std::strcmp(argv[1], render_flag) == 0) return render_main(argc, argv);
    qm::proc::ignore_sigpipe();
    // GDK would otherwise load a GL driver at start (tens of MiB) for drawing
    // that is all cairo.
    ::setenv("GDK_GL", "disable", 0);
    // Without a session bus the accessibility bridge would start one (and a
    // daemon that outlives us) just to show a window.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) ::setenv("NO_AT_BRIDGE", "1", 1);
    // The window list and the panel speak X11 directly.
    gdk_set_allowed_backends("x11");
    g_set_prgname(panel_class);
    gst_init(&argc, &argv);
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "QuiltmarkPreview: cannot open the X display (is DISPLAY set?)\n");
        return 1;
    }

    PreviewPanel panel;
    if (argc >= 3 && std::strcmp(argv[1], "--demo") == 0) {
        static Demo demo{&panel, argv[2]};
        g_timeout_add(demo_delay_ms, show_demo, &demo);
    } else {
        static Loop loop;
        loop.watcher.file = overlay_path();
        loop.ops.terminal_rect = terminal_rect;
        loop.ops.term_size = query_term_size;
        loop.ops.show = [&panel](const Placement& p, TermSize t) { show(panel, p, t); };
        loop.ops.hide = [&panel] { hide(panel); };
        g_timeout_add(poll_interval_ms, tick, &loop);
    }
    gtk_main();
    return 0;
}
