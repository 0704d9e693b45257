#include "companions/preview/watcher.hpp"

namespace qm::preview {

void poll(Watcher& w, const WatcherOps& ops) {
    // One read serves the whole tick, so the checks below and the request
    // shown all come from the same text.
    std::string text = read_overlay(w.file);
    auto placement = parse_placement(text);

    auto drop = [&] {
        ops.hide();
        w.last = std::move(text);
        w.placed_against = {};
    };
    if (placement && !placement->path.empty() && !owner_alive(placement->owner)) return drop();
    // A moved or resized terminal would leave the preview over the wrong
    // cells; it stays hidden until the request changes.
    if (!w.placed_against.is_zero() && ops.terminal_rect() != w.placed_against) return drop();
    if (text == w.last) return;

    w.last = std::move(text);
    if (!placement || placement->path.empty()) return ops.hide();
    TermSize term = ops.term_size(w.last_term);
    w.last_term = term;
    ops.show(*placement, term);
    w.placed_against = ops.terminal_rect();
}

}  // namespace qm::preview
