#include "common/parallel.hpp"

#include "common/env.hpp"

#include <pthread.h>

#include <cstdlib>
#include <string>

#include <oneapi/tbb/info.h>

namespace velnor::parallel {

namespace detail {

std::atomic<bool> tbb_started{false};
std::atomic<bool> forked_serial{false};
constinit thread_local unsigned leaf_depth = 0;

void note_tbb_start() { tbb_started.store(true, std::memory_order_relaxed); }

}  // namespace detail

namespace {

// Runs in the child right after fork(), with only the forking thread alive: nothing here
// may lock or allocate.
void after_fork_in_child() {
    if (detail::tbb_started.load(std::memory_order_relaxed))
        detail::forked_serial.store(true, std::memory_order_relaxed);
}

// Registered when the library is loaded, so that no fork can slip in between a first use of
// oneTBB and the registration. The only failure is ENOMEM at load time, where the module
// could not have loaded either; a child would then merely keep using the inherited pool.
[[maybe_unused]] const int fork_handler_registered = pthread_atfork(nullptr, nullptr, &after_fork_in_child);

int threads_from_env() {
    if (const auto n = env::integer_in("VELNOR_NUM_THREADS", 1, 4096)) return static_cast<int>(*n);
    return tbb::info::default_concurrency();
}

}  // namespace

tbb::task_arena& pool() {
    // Marked before the arena exists: a fork while another thread is still creating it must
    // already leave the child serial, or the child would wait on that thread's guard.
    detail::before_tbb_use();
    // Leaked on purpose: worker threads must not be torn down during static destruction,
    // which may run while the interpreter is still finalising other modules.
    static tbb::task_arena* arena = [] {
        auto* a = new tbb::task_arena(threads_from_env());
        a->initialize();
        return a;
    }();
    return *arena;
}

std::size_t num_threads() {
    if (detail::serial_only()) return 1;
    return static_cast<std::size_t>(pool().max_concurrency());
}

void ArenaRelease::operator()(tbb::task_arena* arena) const noexcept {
    if (!detail::serial_only()) delete arena;
}

DedicatedArena make_dedicated_arena(int threads) { return DedicatedArena(new tbb::task_arena(threads)); }

}  // namespace velnor::parallel
