// The one process-wide work-stealing pool. Every parallel loop of the library goes through
// `parallel_ranges`, which splits [0, n) recursively in halves and never creates a leaf
// smaller than the requested minimum task size (unless n itself is smaller).
//
// oneTBB's scheduler does not survive fork(): a child inherits the pool's bookkeeping but
// none of its worker threads, and its first parallel loop can wait forever for them. A
// child forked after this process started oneTBB therefore runs every loop serially on the
// calling thread. Every row is decoded independently, so results do not change.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

namespace velnor::parallel {

namespace detail {

/// Set, once and for good, before this process first hands work to oneTBB (the shared
/// pool or a dedicated arena); a forked child inherits the value.
extern std::atomic<bool> tbb_started;
/// Set in a forked child whose parent had set tbb_started: oneTBB must not be touched again
/// in this process, so loops run on the calling thread (and so do the child's own children).
extern std::atomic<bool> forked_serial;
/// How many leaf bodies the calling thread is executing right now (nested loops and leaves
/// stolen while waiting stack up).
extern constinit thread_local unsigned leaf_depth;

void note_tbb_start();

inline bool serial_only() { return forked_serial.load(std::memory_order_relaxed); }

inline void before_tbb_use() {
    if (!tbb_started.load(std::memory_order_relaxed)) note_tbb_start();
}

template <class Body>
void run_leaf(Body& body, std::size_t begin, std::size_t end) {
    // The counter's address is taken once: in a shared library every thread-local lookup is
    // a call, and a leaf ends on the thread it started on.
    struct Depth {
        unsigned* depth;
        Depth() : depth(&leaf_depth) { ++*depth; }
        ~Depth() { --*depth; }
        Depth(const Depth&) = delete;
        Depth& operator=(const Depth&) = delete;
    } depth;
    body(begin, end);
}

}  // namespace detail

/// The shared arena, created on first use with one worker per logical processor, or
/// with VELNOR_NUM_THREADS workers when that variable holds a positive integer. Must not be
/// called in a forked child where serial_after_fork() holds; go through the loops below.
tbb::task_arena& pool();

/// Number of threads the shared pool runs on; 1 in a forked child that runs loops serially.
std::size_t num_threads();

/// True in a forked child of a process that had started oneTBB: every loop of this file
/// runs serially on the calling thread there.
inline bool serial_after_fork() { return detail::serial_only(); }

/// True while the calling thread executes a leaf body of parallel_ranges or
/// parallel_ranges_in, on a worker or on the caller, split or not, including a leaf of
/// another loop that a waiting thread picked up. A decoder that may itself run a parallel
/// loop checks this to avoid splitting work that an outer loop has already spread.
inline bool inside_parallel_leaf() { return detail::leaf_depth != 0; }

/// Grain for tbb::blocked_range such that halving stops before a half would drop below
/// `min_task` elements: a range is split only while its size exceeds the grain.
constexpr std::size_t grain_for_min_task(std::size_t min_task) {
    if (min_task <= 1) return 1;
    if (min_task > std::numeric_limits<std::size_t>::max() / 2) return std::numeric_limits<std::size_t>::max();
    return 2 * min_task - 1;
}

/// Calls body(begin, end) on disjoint leaf ranges covering [0, n); blocks until done. An
/// exception from a body cancels the remaining leaves and reaches the caller.
template <class Body>
void parallel_ranges(std::size_t n, std::size_t min_task, Body&& body) {
    if (n == 0) return;
    const std::size_t grain = grain_for_min_task(min_task);
    if (n <= grain || detail::serial_only()) {
        detail::run_leaf(body, 0, n);
        return;
    }
    pool().execute([&] {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, n, grain),
            [&](const tbb::blocked_range<std::size_t>& r) { detail::run_leaf(body, r.begin(), r.end()); },
            tbb::simple_partitioner());
    });
}

/// Deletes a dedicated arena, except in a forked child where serial_after_fork() holds:
/// tearing down an arena inherited from the parent would call into the scheduler that the
/// child must not touch (and might wait on a lock held by a thread that no longer exists).
struct ArenaRelease {
    void operator()(tbb::task_arena* arena) const noexcept;
};

/// A pool owned by one object for its own loops (parallel_ranges_in), apart from the shared one.
using DedicatedArena = std::unique_ptr<tbb::task_arena, ArenaRelease>;

/// A dedicated arena of `threads` threads (>= 1), started lazily on its first loop.
DedicatedArena make_dedicated_arena(int threads);

/// As parallel_ranges, but on a given arena (a dedicated pool) instead of the shared one.
template <class Body>
void parallel_ranges_in(tbb::task_arena& arena, std::size_t n, std::size_t min_task, Body&& body) {
    if (n == 0) return;
    if (detail::serial_only()) {
        detail::run_leaf(body, 0, n);
        return;
    }
    detail::before_tbb_use();
    const std::size_t grain = grain_for_min_task(min_task);
    arena.execute([&] {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, n, grain),
            [&](const tbb::blocked_range<std::size_t>& r) { detail::run_leaf(body, r.begin(), r.end()); },
            tbb::simple_partitioner());
    });
}


}  // namespace velnor::parallel
