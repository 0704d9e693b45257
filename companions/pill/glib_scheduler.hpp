#pragma once
// The refresh loop's timers on the GLib main loop.
#include "companions/pill/loop.hpp"

namespace qm::pill {

class GlibScheduler : public Scheduler {
public:
    double now() override;
    Id after(double secs, std::function<void()> fn) override;
    Id every(double secs, std::function<void()> fn) override;
    void cancel(Id id) override;
};

}  // namespace qm::pill
