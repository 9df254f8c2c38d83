// The automatic decoder: which backend each workload gets, that every backend is built with
// the decoder's own qubit count, and that strided rows decode as packed rows without a read
// of padding (padding is poisoned with defects, and the buffers end exactly where the last
// row's syndrome ends, so ASan sees any read past it).
#include "bp/auto_decoder.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "testing/test_support.hpp"

namespace velnor {
namespace {

using test::Bytes;
using test::Rng;

// n-1 weight-two checks joining neighbours, so chain(16) has 15 checks and an implied count of 16
// qubits.
Checks chain(uint32_t n_qubits) {
    Checks c;
    for (uint32_t i = 0; i + 1 < n_qubits; ++i) c.push_back({i, i + 1});
    return c;
}

Checks rotated_surface_z(uint32_t d) { return test::rotated_surface_faces(d, true); }

// Braced lists fill fields in order, so {3} means distance 3, noise 0.01, batch 1, not QLDPC.
struct Workload {
    std::size_t distance = 5;
    double noise = 0.01;
    std::size_t batch = 1;
    bool qldpc = false;
};

// Only the chosen kind is returned; construction errors propagate to the caller.
AutoBackend pick(const Checks& checks, Workload w, std::optional<std::size_t> n = std::nullopt) {
    return AutoDecoder(checks, n, w.distance, w.noise, w.batch, w.qldpc).kind();
}

TEST(AutoDecoder, SelectionThresholds) {
    // 16 qubits sit exactly at the lookup limit and 17 are one past it.
    const Checks small = chain(16), large = chain(17);
    // Qubit 0 lies in three checks, which the Union-Find build rejects.
    const Checks hyper{{0, 1}, {0, 2}, {0, 3}};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(pick(small, {3}), AutoBackend::LookupTable);
    EXPECT_EQ(pick(large, {3}), AutoBackend::Blossom);
    // An explicit count of 17 overrides the implied 5 and so leaves the lookup range.
    EXPECT_EQ(pick(chain(5), {3}, 17), AutoBackend::Blossom);
    EXPECT_EQ(pick(small, {4}), AutoBackend::Blossom);
    EXPECT_EQ(pick(large, {5, 0.05}), AutoBackend::FastUnionFind);
    EXPECT_EQ(pick(large, {5, 0.049}), AutoBackend::Blossom);
    EXPECT_EQ(pick(large, {5, nan}), AutoBackend::FastUnionFind);
    EXPECT_EQ(pick(large, {12}), AutoBackend::FastUnionFind);
    EXPECT_EQ(pick(large, {13}), AutoBackend::SparseBlossom);
    // 1024 is not above the batch limit, so the small-batch rules still apply.
    EXPECT_EQ(pick(large, {5, 0.01, 1024}), AutoBackend::Blossom);
    EXPECT_EQ(pick(large, {5, 0.01, 1025}), AutoBackend::CpuBatch);
    EXPECT_EQ(pick(small, {3, 0.01, 1025}), AutoBackend::CpuBatch);
    // At distance 13 the failed Union-Find build is absorbed and SparseBlossom takes over.
    EXPECT_EQ(pick(hyper, {13, 0.01, 1025}), AutoBackend::SparseBlossom);
    EXPECT_THROW(pick(hyper, {12, 0.01, 1025}), ValueError);
    // At distance 3 both the lookup table and its Union-Find fallback fail, so the error escapes.
    EXPECT_THROW(pick(hyper, {3}), ValueError);
    // The QLDPC flag wins over every distance, batch size and noise value, NaN included.
    for (Workload w : {Workload{3}, Workload{13}, Workload{5, 0.01, 5000}, Workload{5, nan}})
        EXPECT_EQ(pick(hyper, {w.distance, w.noise, w.batch, true}), AutoBackend::BpOsd);
}

TEST(AutoDecoder, NamesInPublishedOrder) {
    const char* names[] = {"FastUnionFind", "Blossom", "SparseBlossom", "BP-OSD",
                           "HybridCascade", "Hybrid",  "LookupTable",   "CPUBatch"};
    for (int k = 0; k < 8; ++k) EXPECT_STREQ(auto_backend_name(static_cast<AutoBackend>(k)), names[k]);
}

// One workload per selectable kind on chain(9): LookupTable, Blossom, FastUnionFind,
// SparseBlossom, CpuBatch, BpOsd.
const std::vector<Workload> kEveryKind{{3}, {5}, {9}, {13}, {5, 0.01, 2000}, {5, 0.01, 1, true}};

TEST(AutoDecoder, EveryBackendHasTheDecodersQubitCount) {
    const Checks code = chain(9);
    for (const Workload& w : kEveryKind) {
        // The count absent, equal to the implied 9, and larger than any index.
        for (std::optional<std::size_t> n : {std::optional<std::size_t>{}, std::optional<std::size_t>{9},
                                             std::optional<std::size_t>{15}}) {
            const AutoDecoder d(code, n, w.distance, w.noise, w.batch, w.qldpc);
            EXPECT_EQ(d.n_qubits(), n.value_or(9)) << d.backend_name();
            EXPECT_EQ(d.backend().n_qubits(), d.n_qubits()) << d.backend_name();
            EXPECT_EQ(d.n_checks(), 8u);
            // A matching backend count makes check_output pass even for a large batch.
            EXPECT_NO_THROW(d.check_output(1000));
        }
    }
}

TEST(AutoDecoder, StridedRowsDecodeAsPackedRowsWithoutReadingPadding) {
    const Checks code = rotated_surface_z(5);
    // The distance-5 rotated surface code has 25 data qubits.
    const std::size_t nc = code.size(), nq = 25, rows = 23;
    Rng rng(7);
    Bytes packed(rows * nc);
    for (std::size_t r = 0; r < rows; ++r) {
        const Bytes s = test::parity(code, rng.bits(nq, 0.08));
        std::copy(s.begin(), s.end(), packed.begin() + static_cast<std::ptrdiff_t>(r * nc));
    }
    for (const Workload& w : kEveryKind) {
        const AutoDecoder d(code, std::nullopt, w.distance, w.noise, w.batch, w.qldpc);
        // Filled with 9 so any byte decode_rows fails to write shows up against single decodes.
        Bytes want(rows * nq, 9);
        d.decode_rows(packed.data(), nc, rows, want.data());
        for (std::size_t r = 0; r < rows; ++r) {
            const Bytes single = d.decode({packed.data() + r * nc, nc});
            EXPECT_TRUE(std::equal(single.begin(), single.end(), want.begin() + static_cast<std::ptrdiff_t>(r * nq)))
                << d.backend_name() << " row " << r;
        }
        for (std::size_t pad : {1u, 7u, 64u}) {
            const std::size_t stride = nc + pad;
            // The last row ends at its syndrome: the allocation stops there.
            auto buf = std::make_unique<uint8_t[]>((rows - 1) * stride + nc);
            // Padding bytes are set to 1, a defect, so reading one would change the correction;
            // the inner bound stops at the buffer's end on the last row.
            for (std::size_t r = 0; r < rows; ++r)
                for (std::size_t k = 0; k < stride && r * stride + k < (rows - 1) * stride + nc; ++k)
                    buf[r * stride + k] = k < nc ? packed[r * nc + k] : 1;
            Bytes got(rows * nq, 9);
            d.decode_rows(buf.get(), stride, rows, got.data());
            EXPECT_EQ(got, want) << d.backend_name() << " stride " << stride;
        }
    }
}

}  // namespace
}  // namespace velnor
