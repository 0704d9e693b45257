#pragma once
// Worker pools for the command surface: the asynchronous runtime's workers and
// the separate pool for blocking jobs. Both are created on first use and live
// until the process ends.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::pool {

// Threads named `name`; `min` start at once, more (up to `max`) are added
// whenever a job arrives and no thread is idle. Jobs run in arrival order.
// A job that throws is its own caller's problem: wrap it before posting.
class Pool {
public:
    Pool(std::string name, size_t min, size_t max);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    void post(std::function<void()> job);
    size_t threads() const;

private:
    void add_thread();
    void work();

    std::string name_;
    size_t max_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stop_ = false;
};

// The asynchronous runtime: as many workers as the machine has cores (at least 2).
Pool& runtime();
// The blocking pool: grows on demand, so a long job never waits for another.
Pool& blocking();

}  // namespace qm::pool
