#include "measure/metrics.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

#include <pthread.h>
#include <vector>

namespace velnor::metrics {

namespace {

std::atomic<Recorder*> g_recorder{nullptr};

struct Window {
    std::mutex mu;
    std::vector<double> ring;  // circular buffer of at most kWindowSize entries
    std::size_t next = 0;      // slot of the next write once the ring is full
    std::atomic<uint64_t> count{0};
};

struct Cache {
    std::mutex mu;
    std::vector<double> sorted;
    uint64_t at_count = 0;
    bool valid = false;
};

// Created at load and never destroyed: decodes may report during interpreter shutdown, and
// the fork handlers below must find it without allocating.
Window* const g_window = new Window;

Window& window() { return *g_window; }

// Batches report from threads without the interpreter lock, so another thread may fork while
// one of them holds the window's lock; the child would inherit it locked and hang on its
// first report. Taking the lock around fork() means the child starts with it free.
void lock_window_for_fork() { g_window->mu.lock(); }
void unlock_window_after_fork() { g_window->mu.unlock(); }
[[maybe_unused]] const int g_window_atfork =
    pthread_atfork(lock_window_for_fork, unlock_window_after_fork, unlock_window_after_fork);

Cache& cache() {
    static Cache* c = new Cache;
    return *c;
}

double quantile(const std::vector<double>& sorted, double q) {
    const double pos = std::round(q * static_cast<double>(sorted.size() - 1));
    return sorted[static_cast<std::size_t>(pos)];
}

}  // namespace

void set_recorder(Recorder* recorder) { g_recorder.store(recorder, std::memory_order_release); }

void record_decode(std::size_t shots, double elapsed_us) {
    Recorder* rec = g_recorder.load(std::memory_order_acquire);
    if (rec) rec->counter_add(kRequestsTotal, static_cast<double>(std::max<std::size_t>(shots, 1)));
    if (!std::isfinite(elapsed_us)) return;
    if (rec && shots > 1) {
        rec->histogram_record(kBatchLatency, elapsed_us);
        if (elapsed_us > 0) rec->gauge_set(kBatchShotsPerSecond, static_cast<double>(shots) / (elapsed_us / 1e6));
    }
    const double per_shot = elapsed_us / static_cast<double>(std::max<std::size_t>(shots, 1));
    if (rec) rec->histogram_record(kLatency, per_shot);
    if (std::isfinite(per_shot)) record_latency_us(per_shot);
}

void record_latency_us(double latency_us) {
    Window& w = window();
    std::lock_guard<std::mutex> lock(w.mu);
    if (w.ring.size() < kWindowSize) {
        if (w.ring.capacity() < kWindowSize) w.ring.reserve(kWindowSize);
        w.ring.push_back(latency_us);
    } else {
        w.ring[w.next] = latency_us;
        w.next = (w.next + 1) % kWindowSize;
    }
    w.count.fetch_add(1, std::memory_order_release);
}

std::optional<std::array<double, 3>> latency_quantiles() {
    Window& w = window();
    Cache& c = cache();
    const uint64_t count = w.count.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> cache_lock(c.mu);
    if (!(c.valid && c.at_count == count && !c.sorted.empty())) {
        {
            std::lock_guard<std::mutex> lock(w.mu);
            if (w.ring.empty()) return std::nullopt;
            // Oldest first: the slot after the last write, wrapping round.
            c.sorted.assign(w.ring.begin() + static_cast<std::ptrdiff_t>(w.next), w.ring.end());
            c.sorted.insert(c.sorted.end(), w.ring.begin(), w.ring.begin() + static_cast<std::ptrdiff_t>(w.next));
        }
        std::sort(c.sorted.begin(), c.sorted.end());
        c.at_count = count;
        c.valid = true;
    }
    return std::array<double, 3>{quantile(c.sorted, 0.5), quantile(c.sorted, 0.9), quantile(c.sorted, 0.99)};
}

void reset_for_tests() {
    Window& w = window();
    Cache& c = cache();
    std::lock_guard<std::mutex> cache_lock(c.mu);
    std::lock_guard<std::mutex> lock(w.mu);
    w.ring.clear();
    w.next = 0;
    w.count.store(0);
    c.valid = false;
    c.sorted.clear();
}

Stopwatch::Stopwatch()
    : start_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch()).count()) {}

double Stopwatch::elapsed_us() const {
    const long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch()).count();
    return static_cast<double>(now - start_ns_) / 1e3;
}

}  // namespace velnor::metrics
