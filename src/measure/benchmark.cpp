/*
 * Measures one decoder on one code: the constructor sanitises the rate, derives the qubit count,
 * checks buffer sizes and builds the decoder of the named family once; run then draws seeded
 * i.i.d. bit-flip samples through sample_syndromes, warms the decoder, times repeated decodes of
 * each sample, checks each correction in a separate untimed pass and assembles one ordered JSON
 * record. The free helpers (name reduction, family lookup and label, rate sanitising, repetition
 * count, rounding, Wilson interval, timestamp) are used by run and exposed on their own.
 * sample_syndromes holds no state between calls, so run may be called repeatedly and sees the same
 * samples each time.
 */
#include "measure/benchmark.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>
#include <span>

#include "bp/bp_osd.hpp"
#include "common/code_model.hpp"
#include "common/errors.hpp"
#include "common/sizes.hpp"
#include "core/check_graph.hpp"
#include "core/decoder.hpp"
#include "learned/weight_stream.hpp"
#include "matching/blossom.hpp"
#include "matching/cascade_decoder.hpp"
#include "matching/lookup_table.hpp"
#include "matching/sparse_blossom.hpp"

namespace velnor::measure {

namespace {

// z and z² for a two-sided 95 % normal interval, both used by wilson95.
constexpr double kWilsonZ = 1.959963984540054;
constexpr double kWilsonZ2 = 3.8414588206941254;
// Untimed decodes of sample 0 run before any timing, so one-time work inside the decoder stays out
// of the latencies.
constexpr std::size_t kWarmUpDecodes = 100;

// Builds the decoder for family; construction errors from the chosen decoder propagate unchanged
// to the caller.
std::unique_ptr<Decoder> build_decoder(BenchFamily family, const Checks& checks, std::optional<std::size_t> n_qubits,
                                       double phys_error) {
    switch (family) {
        case BenchFamily::FastUnionFind:
            return std::make_unique<UnionFindEngine>(CheckGraph::build(checks, n_qubits, HyperedgePolicy::Reject));
        case BenchFamily::BPOSD:
            // BP-OSD gets 0.01 when the sanitised rate is exactly 0, with exact BP and OSD order
            // 0.
            return std::make_unique<BpOsdDecoder>(checks, n_qubits, phys_error == 0.0 ? 0.01 : phys_error,
                                                  BpMethod::Exact, 0);
        case BenchFamily::HybridCascade:
            return std::make_unique<HybridCascadeDecoder>(checks, n_qubits, std::nullopt, std::nullopt,
                                                          HybridCascadeDecoder::Escalation::Blossom, std::nullopt);
        case BenchFamily::SparseBlossom:
            return std::make_unique<SparseBlossomDecoder>(checks, n_qubits, std::nullopt);
        case BenchFamily::LookupTable:
            return std::make_unique<LookupTableDecoder>(checks, n_qubits);
        case BenchFamily::Blossom:
            // Blossom leaves the switch and is built after it, as would any value the switch does
            // not list.
            break;
    }
    return BlossomDecoder::build(checks, n_qubits, std::nullopt);
}

}  // namespace

// Trims leading and trailing white space first, then copies the rest lower-cased.
std::string family_key(std::string_view name) {
    std::size_t b = 0, e = name.size();
    while (b < e && std::isspace(static_cast<unsigned char>(name[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(name[e - 1]))) --e;
    std::string key;
    key.reserve(e - b);
    for (std::size_t i = b; i < e; ++i) {
        const char ch = name[i];
        // Only '-' and '_' are dropped; inner spaces stay, so "sparse blossom" keys to "sparse
        // blossom" and matches no family.
        if (ch == '-' || ch == '_') continue;
        key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    }
    return key;
}

BenchFamily bench_family_named(std::string_view name) {
    const std::string key = family_key(name);
    if (key == "uf" || key == "fastuf" || key == "unionfind" || key == "fastunionfind") return BenchFamily::FastUnionFind;
    if (key == "bposd" || key == "beliefmatching") return BenchFamily::BPOSD;
    if (key == "cascade" || key == "hybridcascade") return BenchFamily::HybridCascade;
    if (key == "sparseblossom") return BenchFamily::SparseBlossom;
    if (key == "lookuptable") return BenchFamily::LookupTable;
    // Anything else, including "" and "bposd2", selects Blossom rather than raising an error.
    return BenchFamily::Blossom;
}

std::string_view bench_family_label(BenchFamily family) {
    switch (family) {
        case BenchFamily::FastUnionFind: return "FastUnionFind";
        case BenchFamily::BPOSD: return "BPOSD";
        case BenchFamily::HybridCascade: return "HybridCascade";
        case BenchFamily::SparseBlossom: return "SparseBlossom";
        case BenchFamily::LookupTable: return "LookupTable";
        case BenchFamily::Blossom: break;
    }
    return "Blossom";
}

double sanitise_phys_error(double p) {
    // NaN and ±infinity give 0.01; finite values are clamped, e.g. 2.0 → 1.0 and -0.5 → 0.0.
    if (!std::isfinite(p)) return 0.01;
    return std::clamp(p, 0.0, 1.0);
}

std::size_t repetitions_per_sample(std::size_t n_checks) {
    // Examples: 5 checks give 512 / 5 = 102; 4 checks give 128; 65 checks give 7, raised to 8; 0
    // checks count as 1, giving 512, lowered to 128.
    return std::clamp<std::size_t>(512 / std::max<std::size_t>(n_checks, 1), 8, 128);
}

double round_half_away(double x, int decimals) {
    const double scale = std::pow(10.0, decimals);
    // std::round sends halves away from zero: 0.0625 at 3 places is 62.5 → 63 → 0.063.
    return std::round(x * scale) / scale;
}

// Example: n = 1 with no failures gives centre = (z²/2)/(1 + z²) ≈ 0.397 and an equal half-width,
// so the interval is [0, ≈0.793].
std::array<double, 2> wilson95(std::size_t failures, std::size_t n) {
    if (n == 0) return {0.0, 1.0};
    const double nn = static_cast<double>(n);
    const double p = static_cast<double>(failures) / nn;
    const double denom = 1.0 + kWilsonZ2 / nn;
    const double centre = (p + kWilsonZ2 / (2.0 * nn)) / denom;
    const double half = kWilsonZ * std::sqrt(p * (1.0 - p) / nn + kWilsonZ2 / (4.0 * nn * nn)) / denom;
    // At no failures (all failures) the bound is 0 (1) exactly; the two terms differ there
    // only by rounding, which would report a lower bound of 1e-17 for a rate of zero.
    const double lo = failures == 0 ? 0.0 : std::max(0.0, centre - half);
    const double hi = failures == n ? 1.0 : std::min(1.0, centre + half);
    return {lo, hi};
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
    long long secs = us / 1000000;
    long long frac = us % 1000000;
    // Division truncates toward zero, so a time before the epoch leaves a negative fraction;
    // borrowing one second fixes it: -1 µs becomes second -1 with fraction 999999.
    if (frac < 0) frac += 1000000, --secs;
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    // gmtime_r (POSIX) fills the calendar fields in UTC; tm_year counts from 1900 and tm_mon from
    // 0, hence the offsets below.
    gmtime_r(&tt, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// With n_qubits absent the count is implied by the checks; the rate and family name are normalised
// before anything is built.
BenchmarkSuite::BenchmarkSuite(Checks checks, std::optional<std::size_t> n_qubits, std::size_t n_samples,
                               std::uint64_t seed, double phys_error, std::string_view decoder_type)
    : checks_(std::move(checks)),
      n_qubits_(n_qubits ? *n_qubits : implied_n_qubits(checks_)),
      n_samples_(n_samples),
      seed_(seed),
      phys_error_(sanitise_phys_error(phys_error)),
      family_(bench_family_named(decoder_type)) {
    // Refuse a sample buffer no machine could hold before building anything.
    sizes::require_memory(sizes::mul(n_samples_, checks_.size()), "the benchmark's syndromes");
    // The error buffer holds one byte per qubit.
    sizes::require_memory(n_qubits_, "the benchmark's error buffer");
    // The decoder is built last, so a memory refusal throws before any decoder exists; it is given
    // n_qubits as the caller passed it.
    decoder_ = build_decoder(family_, checks_, n_qubits, phys_error_);
}

BenchmarkSuite::~BenchmarkSuite() = default;

// Every call starts a fresh stream from seed_ and draws n_qubits doubles per sample, so calls with
// the same seed, rate and qubit count give identical samples whatever the family.
std::vector<uint8_t> BenchmarkSuite::sample_syndromes() const {
    const std::size_t nc = checks_.size();
    std::vector<uint8_t> syndromes(n_samples_ * nc);
    std::vector<uint8_t> error(n_qubits_);
    WeightStream stream(seed_);
    for (std::size_t i = 0; i < n_samples_; ++i) {
        // A qubit is in error when its draw is below the rate: a rate of 1 puts every qubit in
        // error, a rate of 0 none.
        for (std::size_t q = 0; q < n_qubits_; ++q) error[q] = phys_error_ > stream.next_double() ? 1 : 0;
        uint8_t* row = syndromes.data() + i * nc;
        for (std::size_t c = 0; c < nc; ++c) {
            uint8_t parity = 0;
            for (uint32_t q : checks_[c])
                if (q < n_qubits_) parity ^= error[q];
            row[c] = parity;
        }
    }
    return syndromes;
}

nlohmann::ordered_json BenchmarkSuite::run() const {
    const std::size_t n = n_samples_;
    const std::size_t nc = checks_.size();
    std::size_t total_defects = 0;
    std::size_t n_unfaithful = 0;
    double mean = 0.0, p50 = 0.0, p99 = 0.0, lo = 0.0, hi = 0.0;
    // With no samples nothing is drawn or decoded and every statistic stays 0.
    if (n > 0) {
        const std::vector<uint8_t> syndromes = sample_syndromes();
        for (uint8_t b : syndromes) total_defects += b;
        // The correction is sized by the decoder's own qubit count, and this one buffer is reused
        // by every decode.
        std::vector<uint8_t> correction(decoder_->n_qubits());
        const std::span<uint8_t> out(correction);
        // Sample i is the nc bytes at offset i·nc of the flat buffer.
        auto sample = [&](std::size_t i) { return std::span<const uint8_t>(syndromes.data() + i * nc, nc); };

        for (std::size_t k = 0; k < kWarmUpDecodes; ++k) decoder_->decode_into(sample(0), out);

        const std::size_t reps = repetitions_per_sample(nc);
        std::vector<double> latencies(n);
        for (std::size_t i = 0; i < n; ++i) {
            const auto s = sample(i);
            const auto start = std::chrono::steady_clock::now();
            // Each sample's time spans reps decodes and is divided back to microseconds per
            // decode.
            for (std::size_t r = 0; r < reps; ++r) decoder_->decode_into(s, out);
            const auto stop = std::chrono::steady_clock::now();
            latencies[i] = std::chrono::duration<double, std::micro>(stop - start).count() / static_cast<double>(reps);
        }
        std::sort(latencies.begin(), latencies.end());
        double sum = 0.0;
        for (double l : latencies) sum += l;
        mean = sum / static_cast<double>(n);
        // After sorting, p50 sits at index n/2 and p99 at floor(0.99·n), which stays below n: for
        // n = 20 they are 10 and 19, the slowest sample.
        p50 = latencies[n / 2];
        p99 = latencies[static_cast<std::size_t>(std::floor(0.99 * static_cast<double>(n)))];
        lo = latencies.front();
        hi = latencies.back();

        // Faithfulness is checked in a separate untimed pass, each correction against the sample
        // it came from.
        for (std::size_t i = 0; i < n; ++i) {
            decoder_->decode_into(sample(i), out);
            if (!reproduces_detections(checks_, out, sample(i))) ++n_unfaithful;
        }
    }
    // Throughput is decodes per second from the mean latency, floored, with the mean held at least
    // 0.001 µs: 2.5 µs gives 400000, and the ceiling is 1e9.
    const double nn = static_cast<double>(n);
    const double defects_mean = n > 0 ? static_cast<double>(total_defects) / nn : 0.0;
    const double rate = n > 0 ? static_cast<double>(n_unfaithful) / nn : 0.0;
    // No samples, no decodes: a throughput would be made up.
    const uint64_t throughput =
        n > 0 ? static_cast<uint64_t>(std::floor(1e6 / std::max(mean, 0.001))) : uint64_t{0};
    // n_unfaithful out of n; for n = 0 this is [0, 1].
    const std::array<double, 2> interval = wilson95(n_unfaithful, n);

    // ordered_json keeps keys in insertion order, so the order of these assignments is the
    // record's key order.
    nlohmann::ordered_json rec;
    rec["version"] = "1.0.0";
    rec["decoder_type"] = std::string(bench_family_label(family_));
    rec["n_samples"] = n;
    rec["phys_error"] = phys_error_;
    rec["n_defects_mean"] = round_half_away(defects_mean, 3);
    rec["latency_mean_us"] = round_half_away(mean, 3);
    rec["latency_p50_us"] = round_half_away(p50, 3);
    rec["latency_p99_us"] = round_half_away(p99, 3);
    rec["latency_min_us"] = round_half_away(lo, 3);
    rec["latency_max_us"] = round_half_away(hi, 3);
    rec["throughput"] = throughput;
    rec["n_unfaithful"] = n_unfaithful;
    // The rate is rounded to 6 places and latencies to 3, while the interval bounds are written
    // unrounded.
    rec["unfaithful_rate"] = round_half_away(rate, 6);
    rec["unfaithful_rate_wilson95"] = {interval[0], interval[1]};
    // Taken after all decodes have finished.
    rec["timestamp"] = rfc3339_utc(std::chrono::system_clock::now());
    return rec;
}

nlohmann::ordered_json benchmark_record(const Checks& checks, std::optional<std::size_t> n_qubits,
                                        std::size_t n_samples, std::uint64_t seed, double phys_error,
                                        std::string_view decoder_type) {
    // The suite is a temporary: constructor errors reach the caller directly, and the samples are
    // drawn once for this single run.
    return BenchmarkSuite(checks, n_qubits, n_samples, seed, phys_error, decoder_type).run();
}

}  // namespace velnor::measure
