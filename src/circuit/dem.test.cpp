// DemCode: a repeat block reads as its hand-unrolled text, parallel mechanisms merge by the
// independent-probability rule, bad lines name themselves, and predictions equal a plain
// recomputation from the columns (packed and unpacked alike).
#include "circuit/dem.hpp"
#include "circuit/dem_decoder.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "testing/test_support.hpp"

namespace velnor {
namespace {

using test::Rng;

std::vector<std::vector<uint32_t>> rows(const CsrRows& r, std::size_t n) {
    std::vector<std::vector<uint32_t>> out;
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(r.row(i).begin(), r.row(i).end());
    return out;
}

void expect_same(const DemCode& a, const DemCode& b) {
    ASSERT_EQ(a.n_qubits(), b.n_qubits());
    EXPECT_EQ(a.n_detectors(), b.n_detectors());
    EXPECT_EQ(a.n_observables(), b.n_observables());
    EXPECT_EQ(a.check_to_qubits(), b.check_to_qubits());
    EXPECT_EQ(rows(a.column_detectors(), a.n_qubits()), rows(b.column_detectors(), b.n_qubits()));
    EXPECT_EQ(rows(a.column_observables(), a.n_qubits()), rows(b.column_observables(), b.n_qubits()));
    for (std::size_t q = 0; q < a.n_qubits(); ++q) EXPECT_DOUBLE_EQ(a.probabilities()[q], b.probabilities()[q]) << q;
}

TEST(DemCode, RepeatBlocksReadAsTheirUnrolledText) {
    const std::string nested =
        "error(0.125) D0 D1 ^ D2\n"
        "repeat 2 {\n"
        "  repeat 3 {\n"
        "    error(0.25) D0 D1 L1\n"
        "    shift_detectors(0, 0, 1) 1\n"
        "  }\n"
        "  detector(1, 2) D4  # declared\n"
        "  shift_detectors 2\n"
        "}\n"
        "logical_observable L3\n";
    std::string flat = "error(0.125) D0 D1 ^ D2\n";
    uint32_t off = 0;
    for (int r = 0; r < 2; ++r) {
        for (int k = 0; k < 3; ++k, ++off) flat += fmt::format("error(0.25) D{} D{} L1\n", off, off + 1);
        flat += fmt::format("detector D{}\n", off + 4);
        off += 2;
    }
    flat += "logical_observable L3\n";
    for (DemColumns cols : {DemColumns::Hyperedges, DemColumns::Decomposed}) {
        const DemCode a = DemCode::parse(nested, cols), b = DemCode::parse(flat, cols);
        expect_same(a, b);
        // The last declaration is the highest detector: D(3 + 2 + 3 + 4) after both shifts.
        EXPECT_EQ(a.n_detectors(), 13u);
        EXPECT_EQ(a.n_observables(), 4u);
    }
}

TEST(DemCode, ParallelMechanismsMergeAndRepeatedTargetsCancel) {
    const double p1 = 0.1, p2 = 0.3, p3 = 0.2;
    const std::string text = fmt::format(
        "error({}) D2 D0\n"
        "error({}) D0 D2 D5 D5\n"   // D5 twice cancels: the same column as the first
        "error({}) D0 D2 L0\n"      // other observables: a column of its own
        "error(0) D7\n",            // dropped, but D7 still counts
        p1, p2, p3);
    const DemCode c = DemCode::parse(text, DemColumns::Hyperedges);
    ASSERT_EQ(c.n_qubits(), 2u);
    EXPECT_EQ(c.n_detectors(), 8u);
    EXPECT_DOUBLE_EQ(c.probabilities()[0], p1 * (1 - p2) + p2 * (1 - p1));
    EXPECT_DOUBLE_EQ(c.probabilities()[1], p3);
    for (std::size_t q = 0; q < 2; ++q)
        EXPECT_DOUBLE_EQ(c.weights()[q], std::log((1 - c.probabilities()[q]) / c.probabilities()[q]));
    EXPECT_EQ(c.check_to_qubits()[0], (std::vector<uint32_t>{0, 1}));
    EXPECT_TRUE(c.check_to_qubits()[7].empty());
}

TEST(DemCode, BadLinesAreNamed) {
    struct Case {
        const char* text;
        std::size_t line;
    };
    const Case cases[] = {
        {"error(0.1) D0\nerror(1.5) D1", 2},
        {"\n\nflip(0.1) D0", 3},
        {"error(0.1) D0 X1", 1},
        {"repeat 3 {\nerror(0.1) D0", 1},
        {"error(0.1) D0\n}", 2},
        {"error(0.1) D0 D1 D2", 1},  // decomposed form only
        {"repeat 4294967296 {\nerror(0.1) D0\n}", 1},
        {"repeat 2 {\nrepeat 4294967296 {\nerror(0.1) D0\n}\n}", 2},
        {"shift_detectors 4294967290\nerror(0.1) D5", 2},
    };
    for (const Case& c : cases) {
        try {
            DemCode::parse(c.text, DemColumns::Decomposed);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const ValueError& e) {
            EXPECT_NE(e.message().find(fmt::format("line {} (", c.line)), std::string::npos) << e.message();
        }
    }
}

TEST(DemCode, PredictionsEqualARecomputationFromTheColumns) {
    std::string text;
    Rng rng(7);
    // 11 observables: the packed rows need two bytes.
    for (int m = 0; m < 40; ++m) {
        text += fmt::format("error(0.01) D{}", rng.below(20));
        for (int k = 0; k < 3; ++k)
            if (rng.chance(0.5)) text += fmt::format(" L{}", rng.below(11));
        text += "\n";
    }
    text += "logical_observable L10\n";
    const DemCode c = DemCode::parse(text, DemColumns::Decomposed);
    const std::size_t nq = c.n_qubits(), no = c.n_observables(), shots = 13;
    ASSERT_EQ(no, 11u);
    std::vector<uint8_t> corr(shots * nq);
    for (auto& b : corr) b = static_cast<uint8_t>(rng.below(4));  // only the low bit counts
    std::vector<uint8_t> plain(shots * no), packed(shots * c.packed_row_bytes());
    c.predict(corr.data(), shots, plain.data(), false);
    c.predict(corr.data(), shots, packed.data(), true);
    for (std::size_t s = 0; s < shots; ++s) {
        for (std::size_t k = 0; k < no; ++k) {
            int parity = 0;
            for (std::size_t q = 0; q < nq; ++q)
                for (uint32_t o : c.column_observables().row(q)) parity ^= (o == k) & corr[s * nq + q];
            EXPECT_EQ(plain[s * no + k], parity & 1);
            EXPECT_EQ((packed[s * c.packed_row_bytes() + k / 8] >> (k % 8)) & 1, parity & 1);
        }
        EXPECT_EQ(packed[s * c.packed_row_bytes() + 1] >> 3, 0) << "padding bits stay clear";
    }
}

TEST(DemDecoder, PackedEventsInPackedPredictionsOut) {
    // A chain D0 - D1 with a boundary edge at each end; only the right boundary edge flips L0.
    // Ten detectors pad the row to two bytes, though none of them fires.
    const std::string text = "error(0.1) D0\nerror(0.1) D0 D1\nerror(0.1) D1 L0\ndetector D9\n";
    for (DemFamily family : {DemFamily::UnionFind, DemFamily::Blossom, DemFamily::SparseBlossom, DemFamily::Cascade,
                             DemFamily::BpOsd}) {
        if (family == DemFamily::UnionFind) continue;  // the padding detectors are empty checks
        const DemDecoder d(text, family);
        ASSERT_EQ(d.detector_row_bytes(), 2u);
        // Shots: nothing; D0 (left boundary); D1 (right boundary, flips L0); D0 D1 (the middle
        // edge); D1 with every padding bit of the second byte set (ignored).
        const std::vector<uint8_t> events = {0, 0, 1, 0, 2, 0, 3, 0, 2, 0xfc};
        std::vector<uint8_t> out(5, 0);
        d.decode_packed(events.data(), 5, out.data());
        EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 1, 0, 1})) << dem_family_name(family);
    }
    const DemDecoder uf("error(0.1) D0\nerror(0.1) D0 D1\nerror(0.1) D1 L0\n", DemFamily::UnionFind);
    const std::vector<uint8_t> events = {0, 1, 2, 3, 0xfe};
    std::vector<uint8_t> out(5, 0);
    uf.decode_packed(events.data(), 5, out.data());
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 1, 0, 1}));
}

TEST(DemDecoder, FamiliesByName) {
    EXPECT_EQ(dem_family_named(" Union_Find "), DemFamily::UnionFind);
    EXPECT_EQ(dem_family_named("sparse-blossom"), DemFamily::SparseBlossom);
    EXPECT_EQ(dem_family_named("BP-OSD"), DemFamily::BpOsd);
    EXPECT_THROW(dem_family_named("bposd2"), ValueError);
    // A model the graph families cannot take is refused at construction; BP-OSD keeps the
    // mechanism whole.
    EXPECT_THROW(DemDecoder("error(0.1) D0 D1 D2\n", DemFamily::Blossom), ValueError);
    EXPECT_EQ(DemDecoder("error(0.1) D0 D1 D2\n", DemFamily::BpOsd).code().columns(), DemColumns::Hyperedges);
    EXPECT_EQ(DemDecoder("error(0.1) D0 D1\n", DemFamily::Blossom).code().columns(), DemColumns::Decomposed);
}

// BP-OSD reads the mechanisms whole with their own probabilities: D0 D1 D2 fire together
// either through one hyperedge mechanism (flips L0) or through D0 D1 plus D2 (no flip).
// Which one is likelier depends on the probabilities alone, and a decomposed reading would
// lose the hyperedge's separate identity.
TEST(DemDecoder, BpOsdWeighsMechanismsByTheirProbabilities) {
    for (const auto& [p_hyper, flips] : {std::pair{0.2, 1}, std::pair{0.001, 0}}) {
        const std::string text = fmt::format("error({}) D0 D1 D2 L0\nerror(0.05) D0 D1\nerror(0.05) D2\n", p_hyper);
        const DemDecoder d(text, DemFamily::BpOsd);
        ASSERT_EQ(d.code().n_qubits(), 3u);
        const std::vector<uint8_t> events = {7};
        std::vector<uint8_t> out(1, 0);
        d.decode_packed(events.data(), 1, out.data());
        EXPECT_EQ(out[0], flips) << p_hyper;
    }
}

}  // namespace
}  // namespace velnor
