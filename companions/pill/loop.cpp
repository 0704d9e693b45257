/*
 * refresh reads the settings and starts at most one read_entry; a refresh asked for meanwhile sets
 * again_ and runs once the answer is in. apply then shows, hides or lingers, and keeps the
 * repeating timer only while an entry exists. Scheduled callbacks capture this, so the destructor
 * cancels all three handles; the read_entry answer checks a weak copy of alive_ instead.
 */
#include "companions/pill/loop.hpp"

#include <utility>

namespace qm::pill {

Loop::~Loop() {
    for (auto id : {timer_, linger_hide_, debounce_})
        if (id) sched_.cancel(id);
}

void Loop::refresh() {
    if (reading_) {
        again_ = true;
        return;
    }
    Config config = io_.read_config();
    if (!config.show) return apply(config, std::nullopt);
    reading_ = true;
    io_.read_entry([this, config, alive = std::weak_ptr<char>(alive_)](std::optional<Entry> entry) {
        if (alive.expired()) return;
        reading_ = false;
        apply(config, std::move(entry));
        if (std::exchange(again_, false)) refresh();
    });
}

void Loop::apply(const Config& config, std::optional<Entry> entry) {
    double now = sched_.now();
    // changed_at_ moves only when the entry differs, so linger counts from the change, not from
    // each refresh.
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
        // Linger 10 with a change at t=100: a refresh at t=107 leaves 3, so a hide check is set
        // 3.05 s later.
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
