// QuiltmarkPill as one translation unit, so a checkout can build the app
// with a single compiler call (the installer's build from source). The
// compiler is given the checkout's root as an include folder; the sources
// are the same ones the CMake target builds.
#include "core/base/files.cpp"
#include "core/base/process.cpp"
#include "core/base/text.cpp"
#include "platform/x11_windows.cpp"
// Xlib's macro of that name would rewrite the core's Status type below.
#undef Status
#include "companions/pill/feed.cpp"
#include "companions/pill/loop.cpp"
#include "companions/pill/watch.cpp"
#include "companions/pill/place.cpp"
#include "companions/pill/view.cpp"
#include "companions/pill/panel.cpp"
#include "companions/pill/desktop.cpp"
#include "companions/pill/glib_scheduler.cpp"
#include "companions/pill/main.cpp"
