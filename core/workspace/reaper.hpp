#pragma once
// The idle reaper: kills workspace windows whose screens have not changed
// for a configured time. Off unless QUILTMARK_IDLE_REAP_SECS is set. The app
// runs `run_blocking` on its own thread; `tick` is one look, driven by a
// given clock so it can be exercised without waiting.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace qm::workspace::reaper {

inline constexpr const char* limit_var = "QUILTMARK_IDLE_REAP_SECS";
// Used when the variable is set but not a whole number.
inline constexpr uint64_t fallback_secs = 21600;
inline constexpr uint64_t period_secs = 60;
inline constexpr const char* log_name = "reaper.log";

// One window as last seen: its content hash and when that hash first showed.
struct Sample {
    uint64_t hash = 0;
    uint64_t since = 0;
};

// The reaper's memory between ticks, keyed by window name.
struct State {
    uint64_t limit = 0;
    std::map<std::string, Sample, std::less<>> samples;
};

// The limit in seconds (0 = off); a value that is not a whole number gives
// the fallback with a message on standard error.
uint64_t idle_secs();

// One look at the main session's windows at Unix time `now`.
void tick(State& state, uint64_t now);

// Writes the reap line to standard error and appends it to reaper.log.
void log_reap(std::string_view window, uint64_t panes, uint64_t rss_mb, uint64_t idle);

// The thread body: returns at once when off, else loops forever.
void run_blocking();

}  // namespace qm::workspace::reaper
