// Process-wide decode metrics. Two independent halves: named metrics handed to an optional
// installed recorder (nothing is installed by default, so they cost a pointer check), and a
// bounded window of recent per-shot latencies from which p50/p90/p99 are computed.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace velnor::metrics {

inline constexpr std::string_view kTarget = "velnor_decoder_v3::metrics";
inline constexpr std::string_view kRequestsTotal = "decode_requests_total";
inline constexpr std::string_view kBatchLatency = "decode_batch_latency_microseconds";
inline constexpr std::string_view kBatchShotsPerSecond = "decode_batch_shots_per_second";
inline constexpr std::string_view kLatency = "decode_latency_microseconds";
inline constexpr std::size_t kWindowSize = 8192;

/// Receiver of named metrics (an exporter installs one). Must be thread-safe.
class Recorder {
public:
    virtual ~Recorder() = default;
    virtual void counter_add(std::string_view name, double value) = 0;
    virtual void gauge_set(std::string_view name, double value) = 0;
    virtual void histogram_record(std::string_view name, double value) = 0;
};

/// Installs (or, with nullptr, removes) the process recorder. The recorder must outlive
/// every decode that may report while it is installed.
void set_recorder(Recorder* recorder);

/// One report per finished decode call: shot count and elapsed microseconds of the work.
void record_decode(std::size_t shots, double elapsed_us);

/// Appends one per-shot latency to the window (oldest entry dropped beyond 8192).
void record_latency_us(double latency_us);

/// p50, p90, p99 of the window, or nullopt before the first sample.
std::optional<std::array<double, 3>> latency_quantiles();

/// Empties the window and the cache (tests only).
void reset_for_tests();

/// Monotonic stopwatch reporting microseconds.
class Stopwatch {
public:
    Stopwatch();
    double elapsed_us() const;

private:
    long long start_ns_;
};

}  // namespace velnor::metrics
