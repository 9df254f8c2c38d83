// The benchmark's building blocks: repetition count, family names, rounding, the Wilson
// interval, timestamps, and records of every family on a small code.
#include "measure/benchmark.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "common/errors.hpp"

namespace velnor::measure {
namespace {

TEST(BenchmarkRepetitions, ShrinkWithTheCodeWithinEightAnd128) {
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 128}, {1, 128}, {2, 128}, {4, 128}, {5, 102},
                                                         {63, 8},  {64, 8},  {65, 8},  {100, 8}, {1000, 8}};
    // Examples: 5 checks give 512 / 5 = 102; 63 checks give 8; 0 checks count as 1 and give 128.
    for (auto [checks, reps] : cases) EXPECT_EQ(repetitions_per_sample(checks), reps) << checks << " checks";
}

TEST(BenchmarkFamily, NamesNormaliseBeforeMatching) {
    const std::pair<const char*, BenchFamily> cases[] = {
        {"uf", BenchFamily::FastUnionFind},
        {"fast_uf", BenchFamily::FastUnionFind},
        {"Fast-UF", BenchFamily::FastUnionFind},
        {"unionfind", BenchFamily::FastUnionFind},
        {"union_find", BenchFamily::FastUnionFind},
        {"FastUnionFind", BenchFamily::FastUnionFind},
        {"bposd", BenchFamily::BPOSD},
        {"bp_osd", BenchFamily::BPOSD},
        {"BP-OSD", BenchFamily::BPOSD},
        {"beliefmatching", BenchFamily::BPOSD},
        {"cascade", BenchFamily::HybridCascade},
        {"hybrid_cascade", BenchFamily::HybridCascade},
        {"Hybrid-Cascade", BenchFamily::HybridCascade},
        {"sparse_blossom", BenchFamily::SparseBlossom},
        {"Sparse-Blossom", BenchFamily::SparseBlossom},
        {" Sparse-Blossom ", BenchFamily::SparseBlossom},
        {"\tsparseblossom\n", BenchFamily::SparseBlossom},
        {"lookup_table", BenchFamily::LookupTable},
        {"LookupTable", BenchFamily::LookupTable},
        {"blossom", BenchFamily::Blossom},
        {"", BenchFamily::Blossom},
        {"sparse blossom", BenchFamily::Blossom},  // inner white space is part of the name
        {"bposd2", BenchFamily::Blossom},
        {"auto", BenchFamily::Blossom},
    };
    // Each name is reduced by trimming, lower-casing and dropping '-' and '_' before it is
    // compared.
    for (auto [name, family] : cases) EXPECT_EQ(bench_family_named(name), family) << '"' << name << '"';
}

TEST(BenchmarkRounding, HalvesGoAwayFromZero) {
    // Binary-exact halves, so the expected side is not a matter of representation.
    EXPECT_EQ(round_half_away(0.0625, 3), 0.063);
    EXPECT_EQ(round_half_away(-0.0625, 3), -0.063);
    EXPECT_EQ(round_half_away(2.5, 0), 3.0);
    EXPECT_EQ(round_half_away(-2.5, 0), -3.0);
    EXPECT_EQ(round_half_away(0.125, 2), 0.13);
    EXPECT_EQ(round_half_away(0.0001220703125, 6), 0.000122);  // 2^-13
    // Not a half: 1234.4 rounds down to 1234.
    EXPECT_EQ(round_half_away(1.2344, 3), 1.234);
}

TEST(BenchmarkWilson, BoundsSolveTheScoreEquation) {
    // The Wilson bounds are the p at which (p̂ − p)² = z² p (1 − p) / n.
    const double z2 = 3.8414588206941254;
    // Small, middle and near-total failure counts, including n as small as 3.
    for (auto [k, n] : {std::pair<std::size_t, std::size_t>{5, 100}, {1, 3}, {50, 100}, {999, 1000}, {3, 7}}) {
        const auto [lo, hi] = wilson95(k, n);
        const double ph = static_cast<double>(k) / static_cast<double>(n);
        for (double p : {lo, hi})
            EXPECT_NEAR((ph - p) * (ph - p), z2 * p * (1 - p) / static_cast<double>(n), 1e-12) << k << "/" << n;
        EXPECT_LT(lo, ph);
        EXPECT_GT(hi, ph);
    }
}

TEST(BenchmarkWilson, EdgesAreClampedAndEmptyIsTheWholeRange) {
    // With n = 0 there is no evidence, so the interval is the whole range.
    EXPECT_EQ(wilson95(0, 0), (std::array<double, 2>{0.0, 1.0}));
    const double z2 = 3.8414588206941254;
    // At the edges the interval has closed forms: no failures gives upper bound z²/(n + z²), all
    // failures gives lower bound n/(n + z²), and the other bound is exactly 0 or 1.
    for (std::size_t n : {1u, 7u, 10u, 50u, 1000u}) {
        const auto none = wilson95(0, n);
        EXPECT_EQ(none[0], 0.0);
        EXPECT_NEAR(none[1], z2 / (static_cast<double>(n) + z2), 1e-15);
        const auto all = wilson95(n, n);
        EXPECT_EQ(all[1], 1.0);
        EXPECT_NEAR(all[0], static_cast<double>(n) / (static_cast<double>(n) + z2), 1e-15);
    }
}

TEST(BenchmarkTimestamp, Rfc3339UtcWithExplicitOffset) {
    using namespace std::chrono;
    // The zero time point is the epoch itself, written with six fraction digits even when they are
    // all zero.
    EXPECT_EQ(rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00.000000+00:00");
    // 1 700 000 000 s after the epoch is 2023-11-14 22:13:20 UTC.
    EXPECT_EQ(rfc3339_utc(system_clock::time_point{seconds{1700000000} + microseconds{500001}}),
              "2023-11-14T22:13:20.500001+00:00");
    // A leap day, and a time before the epoch.
    EXPECT_EQ(rfc3339_utc(system_clock::time_point{seconds{951782400}}), "2000-02-29T00:00:00.000000+00:00");
    // One microsecond before the epoch exercises the borrow of a negative fraction.
    EXPECT_EQ(rfc3339_utc(system_clock::time_point{-microseconds{1}}), "1969-12-31T23:59:59.999999+00:00");
}

TEST(BenchmarkPhysError, NonFiniteIsDefaultOtherwiseClamped) {
    // NaN and both infinities fall back to 0.01; finite values are only clamped.
    EXPECT_EQ(sanitise_phys_error(std::numeric_limits<double>::quiet_NaN()), 0.01);
    EXPECT_EQ(sanitise_phys_error(std::numeric_limits<double>::infinity()), 0.01);
    EXPECT_EQ(sanitise_phys_error(-std::numeric_limits<double>::infinity()), 0.01);
    EXPECT_EQ(sanitise_phys_error(2.0), 1.0);
    EXPECT_EQ(sanitise_phys_error(-0.5), 0.0);
    EXPECT_EQ(sanitise_phys_error(0.2), 0.2);
}

// A distance-5 repetition code: every family decodes it, none should leave a syndrome.
const Checks kRepetition{{0, 1}, {1, 2}, {2, 3}, {3, 4}};

TEST(BenchmarkRecord, EveryFamilyReportsItsNameAndStaysFaithful) {
    const std::pair<const char*, const char*> cases[] = {{"fast-uf", "FastUnionFind"},  {"BP_OSD", "BPOSD"},
                                                         {"hybridcascade", "HybridCascade"},
                                                         {" Sparse-Blossom ", "SparseBlossom"},
                                                         {"lookup-table", "LookupTable"}, {"blossom", "Blossom"}};
    for (auto [requested, reported] : cases) {
        // Seed 7, 20 samples at rate 0.1 on a small repetition code, where every family must
        // reproduce each syndrome.
        const auto rec = benchmark_record(kRepetition, std::nullopt, 20, 7, 0.1, requested);
        EXPECT_EQ(rec["decoder_type"], reported);
        EXPECT_EQ(rec["n_unfaithful"], 0) << requested;
        EXPECT_EQ(rec["n_samples"], 20);
    }
}

TEST(BenchmarkRecord, ConstructionErrorsAreTheDecodersOwn) {
    // Union-Find refuses a qubit in three checks; BP-OSD refuses an empty code.
    EXPECT_THROW(benchmark_record({{0, 1}, {0, 2}, {0, 3}}, std::nullopt, 1, 1, 0.1, "uf"), ValueError);
    try {
        benchmark_record({}, std::nullopt, 1, 1, 0.1, "bposd");
        ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
        // The message is the BP-OSD constructor's own text, passed through unchanged.
        EXPECT_EQ(e.message(), "check_to_qubits must be non-empty");
    }
}

TEST(BenchmarkRecord, NoSamplesNoStatistics) {
    // Zero samples: every statistic is 0.0, throughput 0, and the interval the whole range.
    const auto rec = benchmark_record(kRepetition, std::nullopt, 0, 1, 0.1, "blossom");
    for (const char* key : {"n_defects_mean", "latency_mean_us", "latency_p50_us", "latency_p99_us", "latency_min_us",
                            "latency_max_us", "unfaithful_rate"})
        EXPECT_EQ(rec[key], 0.0) << key;
    EXPECT_EQ(rec["throughput"], 0);
    EXPECT_EQ(rec["n_unfaithful"], 0);
    EXPECT_EQ(rec["unfaithful_rate_wilson95"], nlohmann::ordered_json({0.0, 1.0}));
}

TEST(BenchmarkSuite, SamplesFollowTheSeedAndIgnoreIndicesBeyondNQubits) {
    // n_qubits 3 on checks that list qubit 4: the missing qubits are never in error, and no
    // buffer is read past its end.
    const BenchmarkSuite a({{0, 1}, {1, 2}, {2, 4}}, 3, 50, 11, 1.0, "blossom");
    const auto s = a.sample_syndromes();
    ASSERT_EQ(s.size(), 150u);
    for (std::size_t i = 0; i < 50; ++i) {
        EXPECT_EQ(s[3 * i], 0);
        EXPECT_EQ(s[3 * i + 1], 0);
        EXPECT_EQ(s[3 * i + 2], 1);
    }
    const BenchmarkSuite b(kRepetition, std::nullopt, 40, 11, 0.3, "blossom");
    const BenchmarkSuite c(kRepetition, std::nullopt, 40, 11, 0.3, "uf");
    const BenchmarkSuite d(kRepetition, std::nullopt, 40, 12, 0.3, "blossom");
    // The samples depend on seed, rate and qubit count only, so the family makes no difference.
    EXPECT_EQ(b.sample_syndromes(), c.sample_syndromes());
    // A different seed gives different samples.
    EXPECT_NE(b.sample_syndromes(), d.sample_syndromes());
}

}  // namespace
}  // namespace velnor::measure
