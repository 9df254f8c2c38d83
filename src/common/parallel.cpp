#include "common/parallel.hpp"

#include "common/env.hpp"

#include <cstdlib>
#include <string>

#include <oneapi/tbb/info.h>

namespace velnor::parallel {

namespace detail {
constinit thread_local unsigned leaf_depth = 0;
}  // namespace detail

namespace {

int threads_from_env() {
    if (const auto n = env::integer_in("VELNOR_NUM_THREADS", 1, 4096)) return static_cast<int>(*n);
    return tbb::info::default_concurrency();
}

}  // namespace

tbb::task_arena& pool() {
    // Leaked on purpose: worker threads must not be torn down during static destruction,
    // which may run while the interpreter is still finalising other modules.
    static tbb::task_arena* arena = [] {
        auto* a = new tbb::task_arena(threads_from_env());
        a->initialize();
        return a;
    }();
    return *arena;
}

std::size_t num_threads() { return static_cast<std::size_t>(pool().max_concurrency()); }

}  // namespace velnor::parallel
