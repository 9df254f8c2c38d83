// Single-shot latency and faithfulness of one decoder on one code: seeded i.i.d. bit-flip
// samples, repeated timed decodes per sample, one more decode of each to count corrections that
// do not reproduce their syndrome, and the statistics as one JSON record (keys in their
// published order). Used by the Python class BenchmarkSuite and by the tool server's
// benchmark_decoder tool.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/checks.hpp"

namespace velnor {
class Decoder;
}

namespace velnor::measure {

/// The record for `decoder_type` (read as bench_family_named reads it; unknown names benchmark
/// the Blossom decoder) on `checks`. `n_qubits` absent: largest index + 1. `phys_error` is
/// sanitised (non-finite -> 0.01, else clamped to [0, 1]). A decoder construction error is
/// thrown as the decoder's own ValueError. Runs on the calling thread.
nlohmann::ordered_json benchmark_record(const Checks& checks, std::optional<std::size_t> n_qubits,
                                        std::size_t n_samples, std::uint64_t seed, double phys_error,
                                        std::string_view decoder_type);

/// The decoder families a benchmark can build.
enum class BenchFamily : uint8_t { FastUnionFind, BPOSD, HybridCascade, SparseBlossom, LookupTable, Blossom };

/// A decoder-family name as callers may write it, reduced to its key: surrounding white space
/// dropped, letters lower-cased, "-" and "_" removed (" Sparse-Blossom " -> "sparseblossom").
/// The tool server reads its decoder_type the same way.
std::string family_key(std::string_view name);

/// The family a requested name selects. Surrounding white space is ignored, letters are
/// compared without case and "-" and "_" are not compared at all, so " Sparse-Blossom " and
/// "bp_osd" select SparseBlossom and BPOSD; a name that selects nothing else selects Blossom.
BenchFamily bench_family_named(std::string_view name);

/// "FastUnionFind", "BPOSD", "HybridCascade", "SparseBlossom", "LookupTable", "Blossom".
std::string_view bench_family_label(BenchFamily family);

/// Non-finite -> 0.01, otherwise clamped to [0, 1].
double sanitise_phys_error(double p);

/// Timed decodes per sample: 512 / max(n_checks, 1), at least 8 and at most 128.
std::size_t repetitions_per_sample(std::size_t n_checks);

/// `x` rounded to `decimals` places, halves away from zero.
double round_half_away(double x, int decimals);

/// Wilson score 95 % interval of `failures` out of `n` ([0, 1] when n is 0).
std::array<double, 2> wilson95(std::size_t failures, std::size_t n);

/// RFC 3339 UTC time with microseconds and the offset written +00:00.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

/// The suite: the decoder is built (and its construction errors thrown) up front, and the
/// samples are drawn on every run from the seed, so repeated runs see the same samples.
class BenchmarkSuite {
public:
    BenchmarkSuite(Checks checks, std::optional<std::size_t> n_qubits, std::size_t n_samples, std::uint64_t seed,
                   double phys_error, std::string_view decoder_type);
    ~BenchmarkSuite();
    BenchmarkSuite(const BenchmarkSuite&) = delete;
    BenchmarkSuite& operator=(const BenchmarkSuite&) = delete;

    std::size_t n_qubits() const { return n_qubits_; }
    double phys_error() const { return phys_error_; }
    BenchFamily family() const { return family_; }

    /// The flat syndrome buffer (sample i at offset i · n_checks) the run times.
    std::vector<uint8_t> sample_syndromes() const;

    /// Samples, times and checks the decoder; the record with its keys in published order.
    nlohmann::ordered_json run() const;

private:
    Checks checks_;
    std::size_t n_qubits_;
    std::size_t n_samples_;
    std::uint64_t seed_;
    double phys_error_;
    BenchFamily family_;
    std::unique_ptr<Decoder> decoder_;
};

}  // namespace velnor::measure
