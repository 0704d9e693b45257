/*
 * Implements the worker pools. One mutex guards the job queue, the thread list, the idle count and
 * the stop flag. post queues a job and grows the pool when queued jobs outnumber idle threads;
 * each worker waits on the condition variable, runs one job with the lock released, then waits
 * again. The two process-wide pools are allocated once and never freed.
 */
#include "app/pool.hpp"

#include <pthread.h>

namespace qm::pool {

// A max below 1 becomes 1, and min is capped at max_; for example, Pool(name, 5, 2) starts two
// threads.
Pool::Pool(std::string name, size_t min, size_t max) : name_(std::move(name)), max_(max < 1 ? 1 : max) {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < min && i < max_; ++i) add_thread();
}

Pool::~Pool() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

// Called with mu_ held.
void Pool::add_thread() {
    threads_.emplace_back([this] { work(); });
    // Linux keeps 15 characters of a thread name.
    pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
}

void Pool::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        jobs_.push_back(std::move(job));
        // With 2 idle threads and 3 queued jobs, 2 < 3, so one more thread is added, as long as
        // the count stays under max_.
        if (idle_ < jobs_.size() && threads_.size() < max_) add_thread();
    }
    cv_.notify_one();
}

size_t Pool::threads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_.size();
}

void Pool::work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        ++idle_;
        cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        --idle_;
        // A worker ends only when stop_ is set and the queue is empty, so jobs queued before
        // destruction still run.
        if (jobs_.empty()) return;  // stopping with nothing left to do
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        // The job is released before relocking, so its captured state is destroyed outside the
        // lock.
        job = nullptr;
        lock.lock();
    }
}

Pool& runtime() {
    // Never destroyed: workers may still be answering while the process exits.
    static Pool* p = [] {
        size_t n = std::thread::hardware_concurrency();
        if (n < 2) n = 2;
        return new Pool("qm-runtime", n, n);
    }();
    return *p;
}

Pool& blocking() {
    static Pool* p = new Pool("qm-blocking", 0, 512);
    return *p;
}

}  // namespace qm::pool
