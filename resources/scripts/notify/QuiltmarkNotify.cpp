// QuiltmarkNotify as one translation unit, so a checkout can build the app
// with a single compiler call (the installer's build from source). The
// compiler is given the checkout's root as an include folder; the sources
// are the same ones the CMake target builds.
#include "companions/notify/main.cpp"
#include "companions/notify/notify.cpp"
#include "platform/audio.cpp"
#include "platform/notifications.cpp"
#include "core/base/files.cpp"
#include "core/base/process.cpp"
#include "core/base/text.cpp"
#include "core/base/json.cpp"
#include "core/base/sqlite.cpp"
#include "core/state/state.cpp"
