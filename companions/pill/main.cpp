// QuiltmarkPill: floats a pill near the top of the terminal's screen naming
// the agent pane that waits for the user; a click jumps to it. One pill per
// attention state folder, held by `pill.lock`.
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "companions/pill/desktop.hpp"
#include "companions/pill/feed.hpp"
#include "companions/pill/glib_scheduler.hpp"
#include "companions/pill/loop.hpp"
#include "companions/pill/panel.hpp"
#include "companions/pill/watch.hpp"
#include "core/base/files.hpp"
#include "core/base/process.hpp"

using namespace qm::pill;

namespace {

constexpr guint demo_ms = 6000;

const char* const usage =
    "usage: QuiltmarkPill         float a pill naming the waiting agent pane near the terminal, until ended\n"
    "       QuiltmarkPill --demo  show a sample pill for 6 s\n"
    "The state folder is $QM_ATTENTION_STATE, else ~/.claude/qm-attention.\n";

const Entry demo_entry{"input", 2, "seo-warehouse", "%0",
                       "Should the importer keep the vendor SKU as the primary key, or mint our own?"};

gboolean on_state_event(gint, GIOCondition, gpointer data) {
    auto* ctx = static_cast<std::pair<StateWatch*, Loop*>*>(data);
    if (ctx->first->drain()) ctx->second->coalesce();
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usage, stdout);
            return 0;
        }
    std::string dir = state_dir();
    // Held for the life of the process; children never inherit it.
    auto lock = qm::files::Lock::take(qm::files::join(dir, lock_name), qm::files::lock_try, 0644);
    if (!lock || !lock->held) return 0;
    qm::proc::ignore_sigpipe();
    bool demo = false;
    for (int i = 1; i < argc; ++i) demo = demo || std::strcmp(argv[i], "--demo") == 0;
    // GDK would otherwise load a GL driver at start (tens of MiB) for drawing we never do.
    ::setenv("GDK_GL", "disable", 0);
    // Without a session bus the accessibility bridge would start one (and a
    // daemon that outlives us) just to show a window.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) ::setenv("NO_AT_BRIDGE", "1", 1);
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("QuiltmarkPill: cannot open the display\n", stderr);
        return 1;
    }
    Panel panel(read_desktop, jump);

    if (demo) {
        panel.top_inset = Config{}.inset;
        panel.show(demo_entry);
        g_timeout_add(demo_ms, [](gpointer) -> gboolean { std::exit(0); }, nullptr);
        gtk_main();
        return 0;
    }

    GlibScheduler sched;
    Loop loop(sched, {read_config, read_entry,
                      [&](const Entry& e, double inset) {
                          panel.top_inset = inset;
                          panel.show(e);
                      },
                      [&] { panel.hide(); }});
    StateWatch watch(dir);
    std::pair<StateWatch*, Loop*> ctx{&watch, &loop};
    if (watch.fd() >= 0) g_unix_fd_add(watch.fd(), G_IO_IN, on_state_event, &ctx);
    loop.refresh();
    gtk_main();
    return 0;
}
