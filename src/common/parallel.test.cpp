#include "common/parallel.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using velnor::parallel::inside_parallel_leaf;
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

/// Every leaf a loop ran, with the thread that ran it and whether the leaf saw itself inside one.
struct LeafLog {
    std::mutex m;
    Ranges ranges;
    std::vector<std::thread::id> threads;
    std::atomic<std::size_t> outside{0};

    void add(std::size_t b, std::size_t e) {
        if (!inside_parallel_leaf()) ++outside;
        std::lock_guard lock(m);
        ranges.emplace_back(b, e);
        threads.push_back(std::this_thread::get_id());
    }
    auto body() {
        return [this](std::size_t b, std::size_t e) { add(b, e); };
    }
    /// Empty when the leaves tile [0, n) without overlap and none (but a lone one for a
    /// short n) is smaller than min_task; otherwise what is wrong.
    std::string tiling_fault(std::size_t n, std::size_t min_task) {
        std::sort(ranges.begin(), ranges.end());
        std::size_t next = 0;
        for (auto [b, e] : ranges) {
            if (b != next || e <= b) return "gap or overlap at " + std::to_string(b);
            if (e - b < min_task && !(ranges.size() == 1 && n < min_task)) return "short leaf at " + std::to_string(b);
            next = e;
        }
        return next == n ? "" : "leaves end at " + std::to_string(next);
    }
};

/// Spins for a little while so that leaves last long enough to be stolen.
void busy(std::size_t rounds) {
    std::atomic<std::size_t> sink{0};
    for (std::size_t i = 0; i < rounds; ++i) sink.fetch_add(i, std::memory_order_relaxed);
}

}  // namespace

TEST(ParallelLoops, LeavesTileTheRangeAndKnowTheyAreLeaves) {
    auto arena = velnor::parallel::make_dedicated_arena(2);
    struct Case {
        std::size_t n, min_task;
        bool dedicated;
    };
    for (Case c : {Case{1, 1, false}, Case{7, 8, false}, Case{15, 8, false}, Case{16, 8, false},
                   Case{1000, 8, false}, Case{1000, 1, true}, Case{33, 4, true}}) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " min_task=" << c.min_task << " dedicated=" << c.dedicated);
        LeafLog log;
        EXPECT_FALSE(inside_parallel_leaf());
        if (c.dedicated) velnor::parallel::parallel_ranges_in(*arena, c.n, c.min_task, log.body());
        else velnor::parallel::parallel_ranges(c.n, c.min_task, log.body());
        EXPECT_FALSE(inside_parallel_leaf());
        EXPECT_EQ(log.outside.load(), 0u);
        EXPECT_EQ(log.tiling_fault(c.n, c.min_task), "");
    }
}

TEST(ParallelLoops, NestedLoopsStayInsideALeafUntilTheOuterLeafEnds) {
    std::atomic<std::size_t> faults{0}, inner_leaves{0};
    velnor::parallel::parallel_ranges(64, 1, [&](std::size_t, std::size_t) {
        if (!inside_parallel_leaf()) ++faults;
        // The waiting thread may run leaves of this or of any other outer leaf's inner loop.
        velnor::parallel::parallel_ranges(64, 1, [&](std::size_t, std::size_t) {
            if (!inside_parallel_leaf()) ++faults;
            ++inner_leaves;
            busy(2000);
        });
        if (!inside_parallel_leaf()) ++faults;  // the inner loop's end must not end ours
    });
    EXPECT_FALSE(inside_parallel_leaf());
    EXPECT_EQ(faults.load(), 0u);
    EXPECT_EQ(inner_leaves.load(), 64u * 64u);
}

TEST(ParallelLoops, ALoopThatThrowsLeavesNoThreadInsideALeaf) {
    auto arena = velnor::parallel::make_dedicated_arena(2);
    auto throwing = [](std::size_t, std::size_t) {
        busy(1000);
        throw std::runtime_error("leaf failed");
    };
    // Short (unsplit), shared-pool and dedicated-arena loops.
    EXPECT_THROW(velnor::parallel::parallel_ranges(3, 8, throwing), std::runtime_error);
    EXPECT_FALSE(inside_parallel_leaf());
    for (int round = 0; round < 20; ++round) {
        EXPECT_THROW(velnor::parallel::parallel_ranges(4096, 1, throwing), std::runtime_error);
        EXPECT_THROW(velnor::parallel::parallel_ranges_in(*arena, 4096, 1, throwing), std::runtime_error);
    }
    EXPECT_FALSE(inside_parallel_leaf());
    // Plain tasks on both pools are not leaves of ours: any worker that threw above and kept
    // a raised count would answer true here.
    std::atomic<std::size_t> stale{0};
    auto probe = [&] {
        tbb::parallel_for(0, 1 << 14, [&](int) {
            if (inside_parallel_leaf()) ++stale;
            busy(50);
        });
    };
    velnor::parallel::pool().execute(probe);
    arena->execute(probe);
    EXPECT_EQ(stale.load(), 0u);
}

// A child forked while another thread of the parent is inside a loop inherits the pool's
// bookkeeping without its workers; it must run every loop itself and finish.
TEST(ParallelLoops, ForkedChildRunsLoopsSeriallyOnItsOwnThread) {
    auto arena = velnor::parallel::make_dedicated_arena(2);
    velnor::parallel::parallel_ranges_in(*arena, 64, 1, [](std::size_t, std::size_t) { busy(100); });
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> leaves{0};
    std::thread parent_load([&] {
        while (!stop.load()) {
            velnor::parallel::parallel_ranges(1 << 12, 4, [&](std::size_t, std::size_t) {
                ++leaves;
                busy(500);
            });
            velnor::parallel::parallel_ranges_in(*arena, 256, 1, [&](std::size_t, std::size_t) { busy(500); });
        }
    });
    while (leaves.load() < 64) std::this_thread::yield();

    const pid_t pid = fork();
    if (pid == 0) {
        alarm(60);  // a hang ends as SIGALRM instead of blocking the suite
        int fault = 0;
        if (!velnor::parallel::serial_after_fork()) fault |= 1;
        if (velnor::parallel::num_threads() != 1) fault |= 2;
        for (bool dedicated : {false, true}) {
            LeafLog log;
            if (dedicated) velnor::parallel::parallel_ranges_in(*arena, 5000, 1, log.body());
            else velnor::parallel::parallel_ranges(5000, 8, log.body());
            if (!log.tiling_fault(5000, 1).empty()) fault |= 4;
            if (log.outside.load() != 0) fault |= 8;
            for (auto id : log.threads)
                if (id != std::this_thread::get_id()) fault |= 16;
        }
        if (inside_parallel_leaf()) fault |= 32;
        arena.reset();  // released without touching the inherited scheduler
        _exit(fault);
    }
    stop.store(true);
    parent_load.join();
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "bits: 1 not serial, 2 thread count, 4 tiling, 8 leaf flag, 16 foreign thread, 32 flag after loops";
    // The parent keeps its pool.
    EXPECT_FALSE(velnor::parallel::serial_after_fork());
}
