#pragma once
// The poll that follows the overlay file: every tick it rereads the file,
// hides the preview when the owner has gone or the terminal window moved,
// and shows it anew only when the file's text changed.
#include <functional>
#include <string>

#include "companions/preview/geometry.hpp"
#include "companions/preview/overlay.hpp"
#include "platform/x11_windows.hpp"

namespace qm::preview {

// Milliseconds between two polls.
inline constexpr unsigned poll_interval_ms = 40;

// What the poll needs from the platform and the panel.
struct WatcherOps {
    std::function<x11::Rect()> terminal_rect;            // the zero rectangle when there is none
    std::function<TermSize(TermSize last)> term_size;
    std::function<void(const Placement&, TermSize)> show;
    std::function<void()> hide;
};

struct Watcher {
    std::string file;
    std::string last;             // the text at the last change handled
    TermSize last_term;           // the last terminal size learnt
    x11::Rect placed_against;     // the terminal window when last shown; zero when not
};

// One tick.
void poll(Watcher& w, const WatcherOps& ops);

}  // namespace qm::preview
