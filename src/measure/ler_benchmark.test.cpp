// The logical-error-rate table's codes, its sampled errors (recomputed from the ChaCha block
// function) and its per-scenario runner on small rows (the full table takes minutes and is
// not run here).
#include "measure/ler_benchmark.hpp"

#include <gtest/gtest.h>

#include <bitset>
#include <cmath>
#include <optional>
#include <string>

#include "matching/blossom.hpp"
#include "measure/chacha.hpp"

namespace velnor::measure {
namespace {

using Row = std::bitset<512>;

Row row_of(const std::vector<uint32_t>& qubits) {
    Row r;
    for (uint32_t q : qubits) r.flip(q);
    return r;
}

/// GF(2) rank of the rows.
std::size_t rank(std::vector<Row> rows) {
    std::size_t r = 0;
    for (std::size_t col = 0; col < 512 && r < rows.size(); ++col) {
        std::size_t p = r;
        while (p < rows.size() && !rows[p].test(col)) ++p;
        if (p == rows.size()) continue;
        std::swap(rows[p], rows[r]);
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (i != r && rows[i].test(col)) rows[i] ^= rows[r];
        ++r;
    }
    return r;
}

TEST(LerCodes, RotatedSurfaceListsGroupBThenGroupAInCreationOrder) {
    // Distance 3 worked out by hand from the layout rules.
    const Checks expected{{0, 1, 3, 4}, {4, 5, 7, 8}, {1, 2}, {7, 8}, {1, 2, 4, 5}, {3, 4, 6, 7}, {0, 1}, {6, 7}};
    const LerCode code = ler_code(LerFamily::RotatedSurface, 3);
    EXPECT_EQ(code.checks, expected);
    EXPECT_EQ(code.n_qubits, 9u);
    EXPECT_EQ(code.logical, (std::vector<uint32_t>{0, 1, 2}));
}

TEST(LerCodes, SizesOfEveryFamily) {
    struct Case {
        LerFamily family;
        std::size_t d, n_qubits, n_checks;
    };
    for (const Case& c : {Case{LerFamily::RotatedSurface, 5, 25, 24}, Case{LerFamily::RotatedSurface, 13, 169, 168},
                          Case{LerFamily::Toric, 5, 50, 50}, Case{LerFamily::UnrotatedSurface, 5, 41, 32},
                          Case{LerFamily::UnrotatedSurface, 3, 13, 8}, Case{LerFamily::Steane, 3, 7, 3}}) {
        const LerCode code = ler_code(c.family, c.d);
        EXPECT_EQ(code.n_qubits, c.n_qubits);
        EXPECT_EQ(code.checks.size(), c.n_checks);
        for (const auto& check : code.checks)
            for (uint32_t q : check) EXPECT_LT(q, code.n_qubits);
    }
}

TEST(LerCodes, UnrotatedSurfaceKeepsOnlyExistingNeighboursInOrder) {
    // d = 3: rows of 3, 2, 3, 2, 3 qubits numbered 0-2, 3-4, 5-7, 8-9, 10-12.
    const Checks expected{{0, 1, 3, 5}, {1, 2, 4, 6}, {3, 4, 5, 8}, {4, 6, 9}, {5, 6, 8, 10}, {6, 7, 9, 11},
                          {8, 9, 10},   {9, 11}};
    EXPECT_EQ(ler_code(LerFamily::UnrotatedSurface, 3).checks, expected);
}

TEST(LerCodes, ObservableIsNotAProductOfChecks) {
    // A failure is an odd parity of (error XOR correction) over the support. For a faithful
    // correction that sum has no syndrome, and some such sum has odd parity exactly when the
    // support is not a sum of checks; otherwise no decoder could ever fail.
    for (auto [family, d] : {std::pair{LerFamily::RotatedSurface, std::size_t{5}}, {LerFamily::RotatedSurface, 9},
                             {LerFamily::Toric, 5}, {LerFamily::UnrotatedSurface, 5}, {LerFamily::Steane, 3}}) {
        const LerCode code = ler_code(family, d);
        std::vector<Row> rows;
        for (const auto& check : code.checks) rows.push_back(row_of(check));
        const std::size_t without = rank(rows);
        rows.push_back(row_of(code.logical));
        EXPECT_EQ(rank(rows), without + 1) << "d=" << d;
    }
}

const char* const kKeys[] = {"name",          "distance",       "phys_error",     "shots",      "velnor_ler",
                             "blossom_ler",   "velnor_errors",  "blossom_errors", "noise_model"};

void expect_record_shape(const nlohmann::ordered_json& rec, const LerScenario& s) {
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, std::vector<std::string>(std::begin(kKeys), std::end(kKeys)));
    EXPECT_EQ(rec["name"], std::string(s.name));
    EXPECT_EQ(rec["distance"], s.distance);
    EXPECT_EQ(rec["phys_error"], s.phys_error);
    EXPECT_EQ(rec["shots"], s.shots);
    EXPECT_EQ(rec["noise_model"], "code_capacity");
    const double shots = static_cast<double>(s.shots);
    EXPECT_EQ(rec["velnor_ler"], rec["velnor_errors"].get<double>() / shots);
    EXPECT_EQ(rec["blossom_ler"], rec["blossom_errors"].get<double>() / shots);
    EXPECT_LE(rec["velnor_errors"].get<std::size_t>(), s.shots);
    EXPECT_LE(rec["blossom_errors"].get<std::size_t>(), s.shots);
}

TEST(LerRecord, EmptySyndromeScenarioHasNoErrors) {
    const LerScenario& s = ler_scenarios()[3];
    ASSERT_EQ(s.name, "Empty syndrome (d=5)");
    const auto rec = ler_record(s);
    expect_record_shape(rec, s);
    EXPECT_EQ(rec["velnor_errors"], 0);
    EXPECT_EQ(rec["blossom_errors"], 0);
    EXPECT_EQ(rec["velnor_ler"], 0.0);
    EXPECT_EQ(rec["blossom_ler"], 0.0);
}

TEST(LerRecord, SmallSteaneRunIsDeterministicAndSeesErrors) {
    // The table's Steane row with fewer shots and more noise, so that logical failures occur.
    LerScenario s = ler_scenarios()[8];
    s.shots = 300;
    s.phys_error = 0.1;
    const auto first = ler_record(s);
    expect_record_shape(first, s);
    EXPECT_EQ(ler_record(s).dump(), first.dump());
    // At p = 0.1 on seven qubits about 15 % of shots carry two or more flips, which a
    // distance-3 code cannot always correct; every failure-free run would mean no errors drawn.
    EXPECT_GT(first["blossom_errors"].get<std::size_t>(), 0u);
    EXPECT_LT(first["blossom_errors"].get<std::size_t>(), 150u);
}

TEST(LerRecord, EveryQubitFlippedFailsEveryShot) {
    // At p = 1 every qubit flips: each Steane check holds four qubits, so the syndrome is
    // empty and both decoders return nothing, while the observable (three qubits) is odd.
    LerScenario s = ler_scenarios()[8];
    s.shots = 12;
    s.phys_error = 1.0;
    const auto rec = ler_record(s);
    expect_record_shape(rec, s);
    EXPECT_EQ(rec["velnor_errors"], 12);
    EXPECT_EQ(rec["blossom_errors"], 12);
}

TEST(LerRecord, TableRowsInOrder) {
    const char* const names[] = {"Rotated Surface d=5, p=0.01",
                                 "Rotated Surface d=7, p=0.005",
                                 "Rotated Surface d=9, p=0.003",
                                 "Empty syndrome (d=5)",
                                 "High noise p=0.04 (d=5)",
                                 "Large code d=13, p=0.006",
                                 "Toric d=5, p=0.01",
                                 "Unrotated Surface d=5, p=0.01",
                                 "Color code d=3 (Steane [[7,1,3]]), p=0.01"};
    const std::size_t shots[] = {10000, 10000, 10000, 1000, 10000, 5000, 5000, 5000, 5000};
    std::size_t total = 0;
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(ler_scenarios()[i].name, names[i]);
        EXPECT_EQ(ler_scenarios()[i].shots, shots[i]);
        total += ler_scenarios()[i].shots;
    }
    EXPECT_EQ(total, 61000u);
}

TEST(LerRecord, EveryRowOfTheTableRunsInOrderWithFewShots) {
    // Every code of the table built and decoded, a handful of shots per row. Training costs
    // seconds per row, so only the small Steane row keeps its rate (and trains); the others
    // run noiseless.
    std::array<LerScenario, 9> rows = ler_scenarios();
    for (LerScenario& r : rows) {
        r.shots = 5;
        if (r.family != LerFamily::Steane) r.phys_error = 0.0;
    }
    const auto records = ler_records_of(rows);
    ASSERT_TRUE(records.is_array());
    ASSERT_EQ(records.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) expect_record_shape(records[i], rows[i]);
}


// The sampler's draws recomputed from the block function alone: the seed as the key, block
// counter k as (low word, high word) with a zero nonce, the 16 words of each block in order,
// and each draw two consecutive words with the first as the low half.
std::vector<uint64_t> reference_draws(std::size_t count) {
    const auto key = chacha_key_words(ler_sampler_seed().data());
    std::vector<uint32_t> words;
    for (uint64_t block = 0; words.size() < 2 * count; ++block) {
        const ChaChaWords w = chacha_block(key, {uint32_t(block), uint32_t(block >> 32), 0, 0}, 12);
        words.insert(words.end(), w.begin(), w.end());
    }
    std::vector<uint64_t> draws(count);
    for (std::size_t i = 0; i < count; ++i) draws[i] = words[2 * i] | uint64_t{words[2 * i + 1]} << 32;
    return draws;
}

/// Whether v < p · 2^64 as real numbers, for 0 < p < 1. With p = m · 2^(e - 53), m an integer
/// below 2^53, the bound is m · 2^(e + 11); every product below fits in 128 bits.
bool below_threshold(uint64_t v, double p) {
    int e = 0;
    const auto m = static_cast<unsigned __int128>(std::ldexp(std::frexp(p, &e), 53));
    const int shift = e + 11;
    if (shift >= 0) return v < (m << shift);
    if (-shift > 64) return v == 0;  // 0 < bound < 1
    return (static_cast<unsigned __int128>(v) << -shift) < m;
}

std::vector<uint8_t> reference_errors(double p, std::size_t shots, std::size_t n) {
    std::vector<uint8_t> errors(shots * n, p >= 1.0 ? 1 : 0);
    if (p <= 0.0 || p >= 1.0) return errors;
    const std::vector<uint64_t> draws = reference_draws(shots * n);
    for (std::size_t i = 0; i < errors.size(); ++i) errors[i] = below_threshold(draws[i], p) ? 1 : 0;
    return errors;
}

/// The first draw that, plus `offset`, is exactly a double: p = that / 2^64
/// puts the draw `offset` below the threshold.
std::size_t draw_on_threshold(const std::vector<uint64_t>& draws, uint64_t offset) {
    for (std::size_t i = 0; i < draws.size(); ++i) {
        const uint64_t t = draws[i] + offset;
        if (t < draws[i] || t > (uint64_t{1} << 63)) continue;  // keep the double conversion in range
        if (static_cast<uint64_t>(static_cast<double>(t)) == t) return i;
    }
    return draws.size();
}

TEST(LerErrors, MatchTheBlockFunctionStreamAndTheExactThreshold) {
    constexpr std::size_t kN = 7;  // not a divisor of 8 draws per block: shots straddle blocks
    const std::vector<uint64_t> draws = reference_draws(200000);
    // Draws that sit exactly on, and one below, a threshold p · 2^64 that a double can hold.
    const std::size_t on = draw_on_threshold(draws, 0), under = draw_on_threshold(draws, 1);
    ASSERT_LT(on, draws.size());
    ASSERT_LT(under, draws.size());
    struct Case {
        double p;
        std::size_t shots;
        std::size_t n;
        std::optional<std::size_t> index;  // a draw whose flip is known
        uint8_t flipped;
    };
    const Case cases[] = {
        {0.01, 60, 25, std::nullopt, 0},
        {0.3, 40, kN, std::nullopt, 0},
        {std::ldexp(static_cast<double>(draws[on]), -64), on / kN + 2, kN, on, 0},
        {std::ldexp(static_cast<double>(draws[under] + 1), -64), under / kN + 2, kN, under, 1},
        {0.0, 30, kN, std::nullopt, 0},
        {1.0, 30, kN, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "p=" << c.p << " shots=" << c.shots);
        const std::vector<uint8_t> errors = ler_errors(c.p, c.shots, c.n);
        EXPECT_EQ(errors, reference_errors(c.p, c.shots, c.n));
        if (c.index) EXPECT_EQ(errors.at(*c.index), c.flipped);
    }
}

TEST(LerRecord, BlossomCountIsTheReferenceErrorsDecoded) {
    const LerScenario s{"small", LerFamily::RotatedSurface, 3, 0.05, 300};
    const LerCode code = ler_code(s.family, s.distance);
    const std::size_t n = code.n_qubits;
    const auto decoder = BlossomDecoder::build(code.checks, n, std::nullopt);
    const std::vector<uint8_t> errors = reference_errors(s.phys_error, s.shots, n);
    std::vector<uint8_t> syndrome(code.checks.size()), fix(n);
    std::size_t failures = 0;
    for (std::size_t shot = 0; shot < s.shots; ++shot) {
        const uint8_t* e = errors.data() + shot * n;
        for (std::size_t c = 0; c < code.checks.size(); ++c) {
            syndrome[c] = 0;
            for (uint32_t q : code.checks[c]) syndrome[c] ^= e[q];
        }
        decoder->decode_into(syndrome, fix);
        unsigned parity = 0;
        for (uint32_t q : code.logical) parity ^= e[q] ^ fix[q];
        failures += parity;
    }
    // At this rate about 3 % of shots carry two flips or more, most of them fatal at d = 3.
    EXPECT_GT(failures, 0u);
    EXPECT_EQ(ler_record(s)["blossom_errors"], failures);
}

}  // namespace
}  // namespace velnor::measure
