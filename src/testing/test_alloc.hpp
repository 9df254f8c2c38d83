// Allocation counting for the GoogleTest binary. The binary replaces the global allocation
// functions once (testing/test_alloc.test.cpp); they count per thread, so that the pool's
// worker threads never disturb a measurement taken on the test thread.
#pragma once

#include <cstddef>

namespace velnor::test {

/// Calls of any global operator new made so far by the calling thread.
std::size_t thread_allocations();

}  // namespace velnor::test
