#include "companions/pill/loop.hpp"

namespace qm::pill {

Loop::~Loop() {
    for (auto id : {timer_, linger_hide_, debounce_})
        if (id) sched_.cancel(id);
}

void Loop::refresh() {
    Config config = io_.read_config();
    std::optional<Entry> entry = config.show ? io_.read_entry() : std::nullopt;
    double now = sched_.now();
    if (entry != last_) changed_at_ = now;
    if (linger_hide_) {
        sched_.cancel(linger_hide_);
        linger_hide_ = 0;
    }
    if (!entry) {
        if (timer_) {
            sched_.cancel(timer_);
            timer_ = 0;
        }
        io_.hide();
        last_.reset();
        return;
    }
    if (config.linger <= 0) {
        io_.show(*entry, config.inset);
    } else {
        double remaining = config.linger - (now - changed_at_);
        if (remaining <= 0) {
            // The unchanged entry has been shown long enough.
            io_.hide();
        } else {
            io_.show(*entry, config.inset);
            linger_hide_ = sched_.after(remaining + linger_slack_secs, [this] {
                linger_hide_ = 0;
                refresh();
            });
        }
    }
    if (!timer_) timer_ = sched_.every(timer_secs, [this] { refresh(); });
    last_ = std::move(entry);
}

void Loop::coalesce() {
    if (debounce_) sched_.cancel(debounce_);
    debounce_ = sched_.after(debounce_secs, [this] {
        debounce_ = 0;
        refresh();
    });
}

}  // namespace qm::pill
