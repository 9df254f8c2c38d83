/*
 * Tests the process-wide metrics: the latency window and its quantiles, the named metrics
 * record_decode sends to an installed recorder, and reporting from a forked child. The window and
 * the recorder are globals. The fixture empties the window around each test, and Installed removes
 * the recorder when it leaves scope. Most tests record samples and then read latency_quantiles,
 * whose cached sort must be rebuilt after every new sample.
 */
#include "measure/metrics.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace velnor::metrics {
namespace {

using Quantiles = std::array<double, 3>;

/// Each test starts from an empty window and leaves none behind for the next.
class Metrics : public ::testing::Test {
protected:
    void SetUp() override { reset_for_tests(); }
    void TearDown() override { reset_for_tests(); }
};

TEST_F(Metrics, NoSampleNoQuantiles) { EXPECT_EQ(latency_quantiles(), std::nullopt); }

TEST_F(Metrics, SingleSampleGivesEqualQuantiles) {
    record_latency_us(7.25);
    EXPECT_EQ(latency_quantiles(), (Quantiles{7.25, 7.25, 7.25}));
    EXPECT_EQ(latency_quantiles(), (Quantiles{7.25, 7.25, 7.25})) << "from the cache";
}

TEST_F(Metrics, TwoSamplesRoundHalfAwayFromZero) {
    record_latency_us(9.0);
    record_latency_us(2.0);
    EXPECT_EQ(latency_quantiles(), (Quantiles{9.0, 9.0, 9.0}));  // round(0.5) = 1
    record_latency_us(1.0);  // a new sample invalidates the cached sort
    // Three samples sort to {1, 2, 9}: indices round(0.5·2)=1, round(0.9·2)=2 and round(0.99·2)=2
    // give 2, 9 and 9.
    EXPECT_EQ(latency_quantiles(), (Quantiles{2.0, 9.0, 9.0}));
}

TEST_F(Metrics, OnlyTheNewest8192SamplesCount) {
    // 10 000 writes in all: the last 1808 reuse slots 0..1807 and overwrite every 1e6. That leaves
    // next at 1808, the slot that holds the first of the newest, 8191.
    for (int i = 0; i < 1808; ++i) record_latency_us(1e6);        // oldest: must all drop out
    for (int i = 8191; i >= 0; --i) record_latency_us(double(i));  // newest 8192: 0 .. 8191
    // Indices round(q · 8191): 4096 (4095.5 rounds up), 7372, 8109.
    EXPECT_EQ(latency_quantiles(), (Quantiles{4096.0, 7372.0, 8109.0}));
    record_latency_us(-1.0);  // drops the 8191 written first among the newest
    EXPECT_EQ(latency_quantiles(), (Quantiles{4095.0, 7371.0, 8108.0}));
}

TEST_F(Metrics, BatchAddsOnePerShotEntry) {
    record_decode(100, 1000.0);
    // record_decode adds a single per-shot entry (1000 / 100 = 10), not one entry per shot.
    EXPECT_EQ(latency_quantiles(), (Quantiles{10.0, 10.0, 10.0}));
    record_latency_us(30.0);  // one entry of 10 plus this one: p50 is the larger
    EXPECT_EQ(latency_quantiles(), (Quantiles{30.0, 30.0, 30.0}));
}

// Values compare with a relative tolerance of 1e-9 (absolute below magnitude 1) because the rate
// gauge comes from a division and need not be exact.
struct Event {
    std::string kind, name;
    double value;
    bool operator==(const Event& o) const {
        return kind == o.kind && name == o.name && std::abs(value - o.value) <= 1e-9 * std::max(1.0, std::abs(o.value));
    }
};

// Lets gtest print the events of a failed comparison.
std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << e.kind << ' ' << e.name << '=' << e.value;
}

// Keeps every call in arrival order under a mutex, since a recorder must be thread-safe; take
// hands back the list and empties it.
class TestRecorder final : public Recorder {
public:
    void counter_add(std::string_view name, double v) override { add("counter", name, v); }
    void gauge_set(std::string_view name, double v) override { add("gauge", name, v); }
    void histogram_record(std::string_view name, double v) override { add("histogram", name, v); }
    std::vector<Event> take() {
        std::lock_guard<std::mutex> lock(mu_);
        return std::exchange(events_, {});
    }

private:
    void add(const char* kind, std::string_view name, double v) {
        std::lock_guard<std::mutex> lock(mu_);
        events_.push_back({kind, std::string(name), v});
    }
    std::mutex mu_;
    std::vector<Event> events_;
};

// Removing the recorder in the destructor means a failed ASSERT cannot leave the global pointing
// at a destroyed stack recorder.
struct Installed {
    explicit Installed(Recorder* r) { set_recorder(r); }
    ~Installed() { set_recorder(nullptr); }
};

struct ReportCase {
    const char* name;
    std::size_t shots;
    double elapsed_us;
    std::vector<Event> events;
    // nullopt means the window must stay empty after the report.
    std::optional<double> window_entry;
};

TEST_F(Metrics, RecorderReceivesNamedMetrics) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::string counter(kRequestsTotal), batch(kBatchLatency), rate(kBatchShotsPerSecond), lat(kLatency);
    EXPECT_EQ(counter, "decode_requests_total");
    EXPECT_EQ(batch, "decode_batch_latency_microseconds");
    EXPECT_EQ(rate, "decode_batch_shots_per_second");
    EXPECT_EQ(lat, "decode_latency_microseconds");
    EXPECT_EQ(kTarget, "velnor_decoder_v3::metrics");

    // Worked batch: 4 shots in 100 µs give batch histogram 100, gauge 4 / (100 / 1e6) = 40 000 and
    // per-shot 25. Zero shots count as one and skip the batch metrics. Zero elapsed skips only the
    // gauge. A non-finite elapsed time records just the counter.
    const std::vector<ReportCase> cases = {
        {"single shot", 1, 5.0, {{"counter", counter, 1}, {"histogram", lat, 5.0}}, 5.0},
        {"zero shots count as one", 0, 6.0, {{"counter", counter, 1}, {"histogram", lat, 6.0}}, 6.0},
        {"batch",
         4,
         100.0,
         {{"counter", counter, 4}, {"histogram", batch, 100.0}, {"gauge", rate, 40000.0}, {"histogram", lat, 25.0}},
         25.0},
        {"batch in no time", 4, 0.0, {{"counter", counter, 4}, {"histogram", batch, 0.0}, {"histogram", lat, 0.0}},
         0.0},
        {"NaN elapsed only counts", 3, std::nan(""), {{"counter", counter, 3}}, std::nullopt},
        {"infinite elapsed only counts", 3, inf, {{"counter", counter, 3}}, std::nullopt},
    };
    TestRecorder rec;
    Installed installed(&rec);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied per case so that the quantile check sees only this report's entry.
        reset_for_tests();
        record_decode(c.shots, c.elapsed_us);
        EXPECT_EQ(rec.take(), c.events);
        if (c.window_entry) EXPECT_EQ(latency_quantiles(), (Quantiles{*c.window_entry, *c.window_entry, *c.window_entry}));
        else EXPECT_EQ(latency_quantiles(), std::nullopt);
    }
}

TEST_F(Metrics, WithoutRecorderOnlyTheWindowFills) {
    TestRecorder rec;
    {
        Installed installed(&rec);
    }
    // The recorder was already removed when its scope closed, so nothing reaches it, yet 8 / 2 = 4
    // still enters the window.
    record_decode(2, 8.0);
    EXPECT_TRUE(rec.take().empty());
    EXPECT_EQ(latency_quantiles(), (Quantiles{4.0, 4.0, 4.0}));
}

// Batches report from threads that do not hold the interpreter lock, so a fork can land
// while another thread holds the window's lock; the child must still be able to report.
TEST_F(Metrics, ForkedChildReportsWhileAnotherThreadWasReporting) {
    std::atomic<bool> stop{false};
    std::thread reporter([&] {
        while (!stop.load(std::memory_order_relaxed)) record_decode(1, 1.0);
    });
    int hung = 0, failed = 0;
    // Fifty forks make it likely that at least one lands while the reporter thread holds the
    // window's lock.
    for (int i = 0; i < 50; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(2);  // a child stuck on an inherited lock ends as SIGALRM
            record_decode(1, 2.0);
            // Exit code 3 means the child's own report did not reach its window.
            _exit(latency_quantiles() ? 0 : 3);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A hang is counted separately; it also counts as a failure on the next line, because a
        // signalled child has not exited.
        hung += WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM;
        failed += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    stop.store(true);
    reporter.join();
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace velnor::metrics
