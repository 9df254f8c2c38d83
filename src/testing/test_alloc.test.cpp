// The one replacement of the global allocation functions in the test binary. They forward
// to malloc/free, so AddressSanitizer still sees every block.
#include "testing/test_alloc.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include <gtest/gtest.h>

namespace {
thread_local std::size_t t_allocations = 0;

void* counted_alloc(std::size_t n) {
    ++t_allocations;
    return std::malloc(n == 0 ? 1 : n);
}

void* counted_aligned_alloc(std::size_t n, std::align_val_t al) {
    ++t_allocations;
    void* p = nullptr;
    const std::size_t a = std::max(static_cast<std::size_t>(al), sizeof(void*));
    return posix_memalign(&p, a, n == 0 ? 1 : n) == 0 ? p : nullptr;
}

template <class P>
P or_throw(P p) {
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

void* operator new(std::size_t n) { return or_throw(counted_alloc(n)); }
void* operator new[](std::size_t n) { return or_throw(counted_alloc(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t a) { return or_throw(counted_aligned_alloc(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return or_throw(counted_aligned_alloc(n, a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counted_aligned_alloc(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counted_aligned_alloc(n, a);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace velnor::test {

std::size_t thread_allocations() { return t_allocations; }

namespace {

// Where a test stores a fresh block, so that the optimiser cannot elide the new/delete pair.
void* volatile g_sink = nullptr;

void churn(int n) {
    for (int i = 0; i < n; ++i) {
        int* p = new int(i);
        g_sink = p;
        delete p;
    }
}

// Every allocation-free claim of the suite rests on this counter seeing allocations, and
// seeing only the calling thread's.
TEST(AllocationCounter, CountsEveryFormOnTheCallingThreadOnly) {
    std::size_t before = thread_allocations();
    churn(5);
    int* many = new int[3];
    g_sink = many;
    delete[] many;
    void* aligned = ::operator new(64, std::align_val_t{64});
    g_sink = aligned;
    ::operator delete(aligned, std::align_val_t{64});
    EXPECT_EQ(thread_allocations() - before, 7u);

    std::size_t seen_there = 0;
    std::thread([&] {
        const std::size_t b = thread_allocations();
        churn(50);
        seen_there = thread_allocations() - b;
    }).join();
    EXPECT_EQ(seen_there, 50u);
    // Starting a thread may allocate here (its state), but the other thread's blocks never count.
    before = thread_allocations();
    std::thread([] {}).join();
    const std::size_t idle_thread = thread_allocations() - before;
    before = thread_allocations();
    std::thread([] { churn(50); }).join();
    EXPECT_EQ(thread_allocations() - before, idle_thread);
}

}  // namespace
}  // namespace velnor::test
