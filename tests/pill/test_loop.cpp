#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "companions/pill/loop.hpp"

using namespace qm::pill;

namespace {

// Timers on a clock the test moves by hand.
class VirtualClock : public Scheduler {
public:
    double t = 0;
    double now() override { return t; }
    Id after(double secs, std::function<void()> fn) override { return add(secs, std::move(fn), 0); }
    Id every(double secs, std::function<void()> fn) override { return add(secs, std::move(fn), secs); }
    void cancel(Id id) override { jobs.erase(id); }
    // Runs every timer due up to `to`, in time order.
    void advance_to(double to) {
        for (;;) {
            auto next = jobs.end();
            for (auto it = jobs.begin(); it != jobs.end(); ++it)
                if (it->second.due <= to && (next == jobs.end() || it->second.due < next->second.due)) next = it;
            if (next == jobs.end()) break;
            t = next->second.due;
            Id id = next->first;
            auto fn = next->second.fn;
            if (next->second.period > 0) next->second.due += next->second.period;
            else jobs.erase(next);
            fn();
            (void)id;
        }
        t = to;
    }
    void advance(double secs) { advance_to(t + secs); }
    size_t pending() const { return jobs.size(); }

private:
    struct Job {
        double due;
        std::function<void()> fn;
        double period;
    };
    Id add(double secs, std::function<void()> fn, double period) {
        jobs[++last] = {t + secs, std::move(fn), period};
        return last;
    }
    std::map<Id, Job> jobs;
    Id last = 0;
};

const Entry api{"input", 1, "api", "%4", ""};

struct World {
    explicit World(std::optional<Entry> e = std::nullopt) : entry(std::move(e)) {}
    VirtualClock clock;
    Config config;
    std::optional<Entry> entry;
    int reads = 0;
    bool slow = false;           // the tool answers only when the test says so
    std::vector<EntryDone> running;
    bool shown = false;
    double inset = -1;
    std::optional<Entry> on_display;
    Loop loop{clock,
              {[this] { return config; },
               [this](EntryDone done) {
                   ++reads;
                   if (slow) running.push_back(std::move(done));
                   else done(entry);
               },
               [this](const Entry& e, double i) {
                   shown = true;
                   inset = i;
                   on_display = e;
               },
               [this] { shown = false; }}};
};

}  // namespace

TEST(PillLoop, BurstOfEventsGivesOneRefreshAfterTheLast) {
    World w(api);
    for (int i = 0; i < 5; ++i) {
        w.loop.coalesce();
        w.clock.advance(0.1);
    }
    EXPECT_EQ(w.reads, 0);
    w.clock.advance(0.049);
    EXPECT_EQ(w.reads, 0);
    w.clock.advance(0.002);
    EXPECT_EQ(w.reads, 1);
    EXPECT_TRUE(w.shown);
    EXPECT_EQ(w.inset, 108);
}

TEST(PillLoop, TimerRunsOnlyWhileThereIsAnEntry) {
    World w;
    w.loop.refresh();
    EXPECT_FALSE(w.loop.timer_running());
    w.clock.advance(20);
    EXPECT_EQ(w.reads, 1);

    w.entry.emplace(api);
    w.loop.refresh();
    EXPECT_TRUE(w.loop.timer_running());
    w.clock.advance(10.001);
    EXPECT_EQ(w.reads, 4);   // two timer refreshes

    w.entry.reset();
    w.clock.advance(5);
    EXPECT_FALSE(w.shown);
    EXPECT_FALSE(w.loop.timer_running());
    w.clock.advance(60);
    EXPECT_EQ(w.reads, 5);
    EXPECT_EQ(w.clock.pending(), 0u);
}

TEST(PillLoop, ShowOffRunsNoToolAndHides) {
    World w(api);
    w.loop.refresh();
    EXPECT_TRUE(w.shown);
    w.config.show = false;
    w.loop.refresh();
    EXPECT_EQ(w.reads, 1);
    EXPECT_FALSE(w.shown);
    EXPECT_FALSE(w.loop.timer_running());
}

TEST(PillLoop, InsetComesFromTheSettingsAtEachShow) {
    World w(api);
    w.config.inset = 40;
    w.loop.refresh();
    EXPECT_EQ(w.inset, 40);
    w.config.inset = 200;
    w.clock.advance(5.001);
    EXPECT_EQ(w.inset, 200);
}

TEST(PillLoop, LingerHidesAnUnchangedEntryAndAChangeBringsItBack) {
    World w(api);
    w.config.linger = 10;
    w.clock.t = 100;
    w.loop.refresh();   // the 5 s timer runs from here: 105, 110, 115, ...
    EXPECT_TRUE(w.shown);
    // A change between two timer ticks: the linger item hides it 10.05 s later.
    w.entry->label = "web";
    w.clock.advance(2);
    w.loop.coalesce();   // refresh at 102.15
    w.clock.advance_to(112.19);
    EXPECT_TRUE(w.shown);
    EXPECT_EQ(w.on_display, w.entry);
    w.clock.advance_to(112.21);
    EXPECT_FALSE(w.shown);
    EXPECT_TRUE(w.loop.timer_running());
    int reads = w.reads;
    w.clock.advance(5);   // still unchanged: stays hidden
    EXPECT_FALSE(w.shown);
    EXPECT_GT(w.reads, reads);

    // Any field counts as a change, the question included.
    w.entry->asking = "which?";
    w.loop.coalesce();
    w.clock.advance(0.16);
    EXPECT_TRUE(w.shown);
    EXPECT_EQ(w.on_display, w.entry);
    w.clock.advance(10.1);
    EXPECT_FALSE(w.shown);

    // Gone and back: the same entry is new again.
    auto same = w.entry;
    w.entry.reset();
    w.loop.refresh();
    w.entry = std::move(same);
    w.loop.refresh();
    EXPECT_TRUE(w.shown);
}

TEST(PillLoop, LingerZeroShowsForAsLongAsItLasts) {
    World w(api);
    w.loop.refresh();
    w.clock.advance(3600);
    EXPECT_TRUE(w.shown);
    EXPECT_EQ(w.clock.pending(), 1u);   // only the timer
}

TEST(PillLoop, OneToolAtATimeAndTheLoopGoesOnWhileItRuns) {
    World w(api);
    w.slow = true;
    w.loop.refresh();
    ASSERT_EQ(w.running.size(), 1u);
    // Events and the timer while the tool runs: no second tool, nothing
    // changes on screen, and the loop's own timers still run.
    w.loop.coalesce();
    w.clock.advance(1);
    w.loop.refresh();
    EXPECT_EQ(w.running.size(), 1u);
    EXPECT_FALSE(w.shown);
    EXPECT_EQ(w.clock.pending(), 0u);

    // Its answer shows; the refreshes asked for meanwhile make one more run.
    auto done = std::move(w.running[0]);
    done(api);
    EXPECT_TRUE(w.shown);
    EXPECT_EQ(w.on_display, api);
    ASSERT_EQ(w.running.size(), 2u);
    w.running[1](std::nullopt);
    EXPECT_FALSE(w.shown);
    EXPECT_EQ(w.reads, 2);

    // An answer that comes after the loop has gone is dropped.
    EntryDone late;
    {
        World gone(api);
        gone.slow = true;
        gone.loop.refresh();
        late = std::move(gone.running[0]);
    }
    late(api);
}
