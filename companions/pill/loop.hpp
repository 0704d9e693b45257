#pragma once
// The refresh loop: a burst of file events gives one refresh 0.15 s after the
// last of them; while the tool reports an entry a 5 s timer refreshes too;
// with a linger time an unchanged entry hides that long after it changed.
// Time and timers come from a Scheduler so the loop runs on the GLib main
// loop in the app and on a virtual clock in tests.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "companions/pill/feed.hpp"

namespace qm::pill {

inline constexpr double debounce_secs = 0.15;
inline constexpr double timer_secs = 5.0;
inline constexpr double linger_slack_secs = 0.05;

// Timers on one thread; a handle of 0 is no timer.
class Scheduler {
public:
    using Id = uint64_t;
    virtual ~Scheduler() = default;
    virtual double now() = 0;                                        // seconds, monotonic
    virtual Id after(double secs, std::function<void()> fn) = 0;     // once
    virtual Id every(double secs, std::function<void()> fn) = 0;     // repeating
    virtual void cancel(Id id) = 0;
};

// What the loop needs from the rest of the program.
struct LoopIo {
    std::function<Config()> read_config;
    // Starts reading the entry; the answer comes later (or at once) through
    // the callback.
    std::function<void(EntryDone)> read_entry;
    std::function<void(const Entry&, double inset)> show;   // sets the inset, then shows
    std::function<void()> hide;
};

class Loop {
public:
    Loop(Scheduler& sched, LoopIo io) : sched_(sched), io_(std::move(io)) {}
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Reads the settings and the entry, then shows, lingers or hides. While
    // the tool runs the pill stays as it is; a refresh asked for meanwhile
    // runs once the tool has answered, so one tool runs at a time.
    void refresh();
    // A file event: refresh once the burst is over.
    void coalesce();

    bool timer_running() const { return timer_ != 0; }

private:
    void apply(const Config& config, std::optional<Entry> entry);

    Scheduler& sched_;
    LoopIo io_;
    Scheduler::Id timer_ = 0;
    Scheduler::Id linger_hide_ = 0;
    Scheduler::Id debounce_ = 0;
    double changed_at_ = -std::numeric_limits<double>::infinity();
    std::optional<Entry> last_;
    bool reading_ = false;
    bool again_ = false;
    // An answer that arrives after the loop is gone finds this expired.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace qm::pill
