// The host form of uf_decode_batch_cuda against the CPU Union-Find decoder: byte-identical
// corrections without weights, faithful corrections with them.
#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/check_graph.hpp"
#include "core/decoder.hpp"
#include "gpu/kernels_host.hpp"
#include "testing/test_support.hpp"

namespace velnor {
namespace {

using test::Bytes;
using test::Rng;

/// Vertex checks of the d×d toric code: every qubit (edge of the torus) in exactly two
/// checks, no boundary anywhere.
Checks toric_vertex_checks(uint32_t d) {
    Checks c(d * d);
    for (uint32_t r = 0; r < d; ++r) {
        for (uint32_t k = 0; k < d; ++k) {
            const uint32_t h = 2 * (r * d + k), v = h + 1;  // edge to the right, edge below
            c[r * d + k].push_back(h);
            c[r * d + (k + 1) % d].push_back(h);
            c[r * d + k].push_back(v);
            c[((r + 1) % d) * d + k].push_back(v);
        }
    }
    return c;
}

constexpr uint8_t kCanary = 0xA5;

/// One launch of the host form over a whole batch. Every buffer has exactly the size a
/// decoder would allocate for the batch, followed by canaries that must survive.
std::vector<Bytes> run_kernel(const CheckGraph& g, const std::vector<Bytes>& syndromes, bool weighted,
                              std::optional<gpu::LaunchShape> shape = std::nullopt) {
    const auto B = static_cast<uint32_t>(syndromes.size());
    const auto N = static_cast<uint32_t>(g.n_nodes), E = static_cast<uint32_t>(g.n_edges());
    const std::size_t C = g.n_checks, Q = g.n_qubits;
    const std::size_t s32_words = B * gpu::uf_scratch_u32_words(N, E), s8_bytes = B * gpu::uf_scratch_u8_bytes(N, E);
    constexpr std::size_t pad = 64;

    Bytes syn(B * C);
    for (uint32_t i = 0; i < B; ++i) std::memcpy(syn.data() + i * C, syndromes[i].data(), C);
    Bytes corr(B * Q + pad, kCanary);  // stale bytes the kernel must overwrite
    std::vector<uint32_t> s32(s32_words + pad, 0xA5A5A5A5u);
    Bytes s8(s8_bytes + pad, kCanary);
    std::vector<float> sf(weighted ? B * std::max<std::size_t>(E, 1) + pad : 0, -1.0f);

    gpu::uf_decode_batch_host(syn.data(), g.edge_a.data(), g.edge_b.data(), g.edge_q.data(), corr.data(), s32.data(),
                              s8.data(), static_cast<uint32_t>(Q), static_cast<uint32_t>(C), N, E, B,
                              weighted ? g.edge_len.data() : nullptr, weighted ? sf.data() : nullptr,
                              shape.value_or(gpu::LaunchShape::for_batch(B)));

    for (std::size_t k = 0; k < pad; ++k) {
        EXPECT_EQ(corr[B * Q + k], kCanary) << "correction written past the batch";
        EXPECT_EQ(s32[s32_words + k], 0xA5A5A5A5u) << "u32 scratch written past the batch";
        EXPECT_EQ(s8[s8_bytes + k], kCanary) << "u8 scratch written past the batch";
        if (weighted) {
            EXPECT_EQ(sf[B * std::max<std::size_t>(E, 1) + k], -1.0f) << "f32 scratch written past the batch";
        }
    }
    std::vector<Bytes> out(B);
    for (uint32_t i = 0; i < B; ++i) out[i].assign(corr.begin() + i * Q, corr.begin() + (i + 1) * Q);
    return out;
}

/// Syndromes as a decoder meets them: those of random errors at several rates and arbitrary
/// ones (possibly unpairable), with set bytes written as 1 or 3 and clear ones as 0 or 2.
std::vector<Bytes> syndromes_for(const Checks& checks, std::size_t n_qubits, std::size_t count, Rng& rng,
                                 bool consistent_only) {
    const double rates[] = {0.01, 0.05, 0.12, 0.3};
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < count; ++i) {
        Bytes s;
        if (consistent_only || i % 4 != 3) {
            s = test::parity(checks, rng.bits(n_qubits, rates[i % 4]));
        } else {
            s = rng.bits(checks.size(), 0.2);
        }
        for (auto& b : s) b = static_cast<uint8_t>(b | (rng.chance(0.5) ? 2 : 0));
        out.push_back(std::move(s));
    }
    // Lone defects, one per check: the longest growths a code can ask for.
    if (!consistent_only) {
        for (std::size_t c = 0; c < checks.size(); ++c) {
            Bytes s(checks.size(), 0);
            s[c] = 3;
            out.push_back(std::move(s));
        }
    }
    return out;
}

/// A chain of checks with the boundary at one end only: a defect at the far end is n edges
/// from the boundary and needs about 2n rounds of growth.
Checks chain_with_one_boundary(uint32_t n) {
    Checks c(n);
    c[0].push_back(0);
    for (uint32_t q = 1; q < n; ++q) {
        c[q - 1].push_back(q);
        c[q].push_back(q);
    }
    return c;
}

struct UfKernelCase {
    std::string name;
    Checks checks;
    std::size_t n_shots;
};

void PrintTo(const UfKernelCase& c, std::ostream* os) { *os << c.name; }

std::vector<UfKernelCase> uf_cases() {
    Rng rng(2024);
    std::vector<UfKernelCase> cases = {
        {"rotated_surface_d3_z", test::rotated_surface_faces(3, true), 300},
        {"rotated_surface_d5_x", test::rotated_surface_faces(5, false), 500},
        {"rotated_surface_d7_z", test::rotated_surface_faces(7, true), 400},
        {"repetition_9", test::repetition_code(9), 300},
        {"chain_one_boundary_30", chain_with_one_boundary(30), 200},
        {"toric_d4", toric_vertex_checks(4), 400},
        {"toric_d5", toric_vertex_checks(5), 300},
    };
    // Random graphlike codes: boundary edges, parallel edges, self-loops, dense and sparse.
    cases.push_back({"random_graphlike_12x30", test::random_graphlike(rng, 12, 30, 0.3), 500});
    cases.push_back({"random_graphlike_25x28", test::random_graphlike(rng, 25, 28, 0.1), 500});
    cases.push_back({"random_graphlike_40x90", test::random_graphlike(rng, 40, 90, 0.05), 300});
    return cases;
}

class UfKernel : public ::testing::TestWithParam<UfKernelCase> {};

TEST_P(UfKernel, UnweightedMatchesCpuDecoderByteForByte) {
    const auto& tc = GetParam();
    const CheckGraph g = CheckGraph::build(tc.checks, std::nullopt);
    const UnionFindEngine cpu(CheckGraph::build(tc.checks, std::nullopt));
    Rng rng(7 + tc.n_shots);
    const auto syndromes = syndromes_for(tc.checks, g.n_qubits, tc.n_shots, rng, false);
    const auto got = run_kernel(g, syndromes, false);
    std::size_t nonzero = 0;
    for (std::size_t i = 0; i < syndromes.size(); ++i) {
        const Bytes want = cpu.decode(syndromes[i]);
        ASSERT_EQ(got[i], want) << "shot " << i;
        nonzero += std::count(want.begin(), want.end(), uint8_t{1}) != 0;
    }
    EXPECT_GT(nonzero, syndromes.size() / 4);  // the comparison covered real corrections

    // Only bit 0 of a byte is the detection: the same syndromes reduced to bit 0 decode alike.
    std::vector<Bytes> bit0 = syndromes;
    for (auto& s : bit0)
        for (auto& b : s) b &= 1u;
    EXPECT_EQ(run_kernel(g, bit0, false), got);
}

TEST_P(UfKernel, WeightedCorrectionsReproduceTheSyndrome) {
    const auto& tc = GetParam();
    Rng rng(99 + tc.n_shots);
    const CheckGraph g0 = CheckGraph::build(tc.checks, std::nullopt);
    std::vector<double> w(g0.n_qubits);
    for (auto& x : w) x = rng.uniform(0.2, 6.0);
    const CheckGraph g = CheckGraph::build_weighted(tc.checks, std::nullopt, HyperedgePolicy::Reject, w);
    const auto syndromes = syndromes_for(tc.checks, g.n_qubits, tc.n_shots / 2, rng, true);
    const auto got = run_kernel(g, syndromes, true);
    for (std::size_t i = 0; i < syndromes.size(); ++i) {
        Bytes want = syndromes[i];
        for (auto& b : want) b &= 1u;
        ASSERT_EQ(test::parity(tc.checks, got[i]), want) << "shot " << i;
    }
}

/// A chain of 20 checks between two boundary qubits with one defect at its end: the weights
/// alone decide which way the defect leaves. Peeling along an edge that growth never
/// saturated would take the heavy boundary qubit next to the defect.
TEST(UfKernelWeighted, TheLightPathToTheBoundaryWins) {
    constexpr uint32_t k = 20;
    Checks checks;
    for (uint32_t i = 0; i < k; ++i) checks.push_back({i, i + 1});  // qubits 0 and k are boundary edges
    for (const bool heavy_first : {true, false}) {
        std::vector<double> w(k + 1, 0.1);
        w[heavy_first ? 0 : k] = 1000.0;
        const CheckGraph g = CheckGraph::build_weighted(checks, std::nullopt, HyperedgePolicy::Reject, w);
        Bytes syndrome(k, 0);
        syndrome[heavy_first ? 0 : k - 1] = 1;
        Bytes want(k + 1, 1);
        want[heavy_first ? 0 : k] = 0;  // every light qubit, none of the heavy one
        EXPECT_EQ(run_kernel(g, {syndrome}, true)[0], want) << heavy_first;
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, UfKernel, ::testing::ValuesIn(uf_cases()),
                         [](const auto& info) { return info.param.name; });

/// A launch whose grid is larger than the batch: the surplus threads touch nothing, and
/// every thread decodes its own shot whatever its block.
TEST(UfKernelLaunch, SurplusThreadsLeaveEverythingAlone) {
    const Checks checks = test::rotated_surface_faces(3, true);
    const CheckGraph g = CheckGraph::build(checks, std::nullopt);
    const UnionFindEngine cpu(CheckGraph::build(checks, std::nullopt));
    Rng rng(5);
    const auto syndromes = syndromes_for(checks, g.n_qubits, 129, rng, false);
    const auto got = run_kernel(g, syndromes, false, gpu::LaunchShape{4, 64});  // 256 threads, 127 surplus
    for (std::size_t i = 0; i < syndromes.size(); ++i) ASSERT_EQ(got[i], cpu.decode(syndromes[i])) << "shot " << i;
}

}  // namespace
}  // namespace velnor
