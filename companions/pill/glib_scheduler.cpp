/*
 * Implements Scheduler with GLib timeouts. Each after or every call puts the callback in a heap
 * Job, and GLib deletes that Job through done when the source goes, whether fire returns
 * G_SOURCE_REMOVE or cancel removes it. GLib source ids serve as the Scheduler ids, and GLib never
 * issues 0, the no-timer handle.
 */
#include "companions/pill/glib_scheduler.hpp"

#include <glib.h>

#include <cmath>

namespace qm::pill {

namespace {
struct Job {
    std::function<void()> fn;
    bool repeat;
};
gboolean fire(gpointer data) {
    auto* job = static_cast<Job*>(data);
    job->fn();
    return job->repeat ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}
void done(gpointer data) { delete static_cast<Job*>(data); }
Scheduler::Id add(double secs, std::function<void()> fn, bool repeat) {
    // Seconds round up to whole milliseconds and negatives clamp to zero: 0.0001 s waits 1 ms, and
    // -2 s becomes 0 ms.
    auto ms = static_cast<guint>(std::max(0.0, std::ceil(secs * 1000)));
    return g_timeout_add_full(G_PRIORITY_DEFAULT, ms, fire, new Job{std::move(fn), repeat}, done);
}
}  // namespace

double GlibScheduler::now() { return static_cast<double>(g_get_monotonic_time()) / 1e6; }
Scheduler::Id GlibScheduler::after(double secs, std::function<void()> fn) { return add(secs, std::move(fn), false); }
Scheduler::Id GlibScheduler::every(double secs, std::function<void()> fn) { return add(secs, std::move(fn), true); }
void GlibScheduler::cancel(Id id) {
    if (id) g_source_remove(static_cast<guint>(id));
}

}  // namespace qm::pill
