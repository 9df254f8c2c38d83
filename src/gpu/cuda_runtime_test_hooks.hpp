// Counters of the GPU runtime layer that only the tests read.
#pragma once

#include <cstdint>

namespace velnor::gpu::test_hooks {

/// How many times this process has opened the NVRTC library (successfully) to compile.
std::uint64_t compiler_opens() noexcept;

}  // namespace velnor::gpu::test_hooks
