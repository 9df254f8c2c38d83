// The host form of bp_osd_decode_batch_cuda against a reference written separately from the
// decoding rules (messages keyed by (check, qubit) pair, dense elimination with explicit pivot
// bookkeeping), in single precision with the same summation order; plus the syndrome check of
// every correction for syndromes that some error produces.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/kernels_host.hpp"
#include "testing/test_support.hpp"

namespace velnor {
namespace {

using test::Bytes;
using test::Rng;

// The kernel and the reference both run this many min-sum iterations; beliefs are compared bit for
// bit, so the two counts must stay equal.
constexpr uint32_t kIterations = 20;

/// The code in the layout the kernel reads.
struct DeviceCode {
    uint32_t n_qubits = 0, n_checks = 0;
    // c2q lists each check's qubits back to back, with check c at c2q_offsets[c] up to
    // c2q_offsets[c+1]; q2c does the same per qubit. c2q_pos[j] is where edge j of c2q sits in
    // q2c, and q2c_pos is the reverse map, so a message written on one side can be found from the
    // other.
    std::vector<uint32_t> c2q, c2q_offsets, q2c, q2c_offsets, c2q_pos, q2c_pos;
    // Dense check-by-qubit bytes, check c's row starting at c·n_qubits.
    Bytes h_col;

    DeviceCode(const Checks& checks, uint32_t nq) : n_qubits(nq), n_checks(static_cast<uint32_t>(checks.size())) {
        c2q_offsets.push_back(0);
        for (const auto& row : checks) {
            c2q.insert(c2q.end(), row.begin(), row.end());
            c2q_offsets.push_back(static_cast<uint32_t>(c2q.size()));
        }
        // Each edge is kept with its c2q slot so that c2q_pos and q2c_pos can be filled in the
        // same pass that builds q2c.
        std::vector<std::vector<std::pair<uint32_t, uint32_t>>> per_qubit(nq);  // (check, slot in c2q)
        for (uint32_t c = 0; c < n_checks; ++c)
            for (uint32_t j = c2q_offsets[c]; j < c2q_offsets[c + 1]; ++j) per_qubit[c2q[j]].push_back({c, j});
        c2q_pos.assign(c2q.size(), 0);
        q2c_offsets.push_back(0);
        for (uint32_t q = 0; q < nq; ++q) {
            // The pairs were pushed while c rose, so each qubit's checks come out ascending, the
            // order the reference sums them in.
            for (auto [c, j] : per_qubit[q]) {  // already in increasing check order
                c2q_pos[j] = static_cast<uint32_t>(q2c.size());
                q2c_pos.push_back(j);
                q2c.push_back(c);
            }
            q2c_offsets.push_back(static_cast<uint32_t>(q2c.size()));
        }
        h_col.assign(std::size_t{n_checks} * nq, 0);
        for (uint32_t c = 0; c < n_checks; ++c)
            for (uint32_t q : checks[c]) h_col[std::size_t{c} * nq + q] = 1;
    }
};

struct KernelOut {
    std::vector<Bytes> corrections;
    std::vector<std::vector<float>> beliefs;
    std::vector<std::vector<uint32_t>> sorted;
};

// Packs the syndromes into one buffer, calls the host form on the whole batch, then splits
// corrections, beliefs and sort orders back into per-shot vectors.
KernelOut run_kernel(const DeviceCode& d, const std::vector<Bytes>& syndromes, float llr) {
    const auto B = static_cast<uint32_t>(syndromes.size());
    const std::size_t Q = d.n_qubits, C = d.n_checks, Dc = d.c2q.size(), Dq = d.q2c.size();
    // Words per row of the OSD work matrix for Q qubits; the OSD buffer holds C such rows per
    // shot.
    const std::size_t R = gpu::bp_osd_row_words(Q);
    Bytes syn(B * C);
    for (uint32_t i = 0; i < B; ++i) std::memcpy(syn.data() + i * C, syndromes[i].data(), C);
    // Exact sizes: ASan sees any access past a shot's slice of the batch.
    Bytes corr(B * Q, 0xEE), residual(B * C, 0xEE);
    // NaN marks beliefs the kernel never writes: NaN compares unequal to every float, so any
    // unwritten belief fails the exact comparison.
    std::vector<float> beliefs(B * Q, NAN), mc2q(B * Dc, NAN), mq2c(B * Dq, NAN);
    std::vector<uint32_t> sorted(B * Q, 0xFFFFFFFFu), osd(B * C * R, 0xFFFFFFFFu);
    gpu::bp_osd_decode_batch_host(syn.data(), d.c2q.data(), d.c2q_offsets.data(), d.q2c.data(), d.q2c_offsets.data(),
                                  d.c2q_pos.data(), d.q2c_pos.data(), llr, d.n_qubits, d.n_checks,
                                  static_cast<uint32_t>(Dc), static_cast<uint32_t>(Dq), kIterations, corr.data(),
                                  beliefs.data(), mc2q.data(), mq2c.data(), sorted.data(), d.h_col.data(),
                                  residual.data(), osd.data(), B);
    KernelOut out;
    for (uint32_t i = 0; i < B; ++i) {
        out.corrections.emplace_back(corr.begin() + i * Q, corr.begin() + (i + 1) * Q);
        out.beliefs.emplace_back(beliefs.begin() + i * Q, beliefs.begin() + (i + 1) * Q);
        out.sorted.emplace_back(sorted.begin() + i * Q, sorted.begin() + (i + 1) * Q);
    }
    return out;
}

/// Min-sum and OSD-0 as the rules state them, one shot, nothing shared with the kernel.
struct Reference {
    Bytes correction;
    std::vector<float> beliefs;
    std::vector<uint32_t> sorted;
};

// Runs a flooding schedule: every qubit-to-check message is computed from the previous iteration's
// check-to-qubit messages, then every check-to-qubit message, then the beliefs. After that it runs
// OSD-0 on the qubits ordered from least to most reliable.
Reference reference_decode(const Checks& checks, std::size_t nq, const Bytes& syndrome, float llr) {
    const std::size_t m = checks.size();
    std::vector<std::vector<uint32_t>> checks_of(nq);
    for (uint32_t c = 0; c < m; ++c)
        for (uint32_t q : checks[c]) checks_of[q].push_back(c);  // increasing check order
    std::map<std::pair<uint32_t, uint32_t>, float> to_check, to_qubit;  // keyed (check, qubit)
    for (uint32_t c = 0; c < m; ++c)
        for (uint32_t q : checks[c]) to_check[{c, q}] = to_qubit[{c, q}] = 0.0f;
    std::vector<float> belief(nq, llr);
    for (uint32_t it = 0; it < kIterations; ++it) {
        for (uint32_t q = 0; q < nq; ++q) {
            for (uint32_t c : checks_of[q]) {
                float v = llr;
                for (uint32_t other : checks_of[q])
                    if (other != c) v += to_qubit[{other, q}];
                to_check[{c, q}] = v;
            }
        }
        for (uint32_t c = 0; c < m; ++c) {
            for (uint32_t q : checks[c]) {
                // Only bit 0 of the syndrome byte counts. A set bit starts the sign negative.
                double sign = (syndrome[c] & 1u) ? -1.0 : 1.0;
                // A check with only one qubit has no other messages, so its message keeps this
                // magnitude, ±1e20.
                float smallest = 1e20f;
                for (uint32_t other : checks[c]) {
                    if (other == q) continue;
                    const float v = to_check[{c, other}];
                    // A zero message counts as positive and does not flip the sign.
                    if (v < 0) sign = -sign;
                    smallest = std::min(smallest, std::fabs(v));
                }
                to_qubit[{c, q}] = static_cast<float>(sign * smallest);
            }
        }
        for (uint32_t q = 0; q < nq; ++q) {
            float b = llr;
            for (uint32_t c : checks_of[q]) b += to_qubit[{c, q}];
            belief[q] = b;
        }
    }
    std::vector<uint32_t> order(nq);
    for (uint32_t q = 0; q < nq; ++q) order[q] = q;
    // Ascending |belief| puts the least reliable qubits first. Ties keep qubit order because the
    // sort is stable, and the kernel's sorted output must match that.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return std::fabs(belief[a]) < std::fabs(belief[b]); });

    Bytes hard(nq);
    // A negative belief means the qubit is flipped.
    for (uint32_t q = 0; q < nq; ++q) hard[q] = belief[q] < 0 ? 1 : 0;
    const Bytes hs = test::parity(checks, hard);
    // Augmented dense matrix [H | s + H·hard].
    std::vector<Bytes> a(m, Bytes(nq + 1, 0));
    for (uint32_t c = 0; c < m; ++c) {
        for (uint32_t q : checks[c]) a[c][q] = 1;
        a[c][nq] = (syndrome[c] & 1u) ^ hs[c];
    }
    std::vector<uint32_t> pivot_col;
    std::size_t row = 0;
    // Gauss-Jordan elimination over GF(2), trying columns in reliability order. A column with no 1
    // at or below the current row gets no pivot. Each pivot clears its column in every other row,
    // so each reduced row holds exactly one pivot.
    for (uint32_t col : order) {
        if (row == m) break;
        std::size_t r = row;
        while (r < m && !a[r][col]) ++r;
        if (r == m) continue;
        std::swap(a[r], a[row]);
        for (std::size_t i = 0; i < m; ++i)
            if (i != row && a[i][col])
                for (std::size_t k = 0; k <= nq; ++k) a[i][k] ^= a[row][k];
        pivot_col.push_back(col);
        ++row;
    }
    Bytes corr = hard;
    // A row with a right-hand side of 1 flips its pivot qubit. For a syndrome that some error
    // produces, this makes H·corr equal s. If hard already satisfies s, every right-hand side is 0
    // and corr stays hard.
    for (std::size_t i = 0; i < pivot_col.size(); ++i)
        if (a[i][nq]) corr[pivot_col[i]] ^= 1u;
    return {corr, belief, order};
}

// ---------------------------------------------------------------------------------------
// Codes.

Checks hamming7() { return {{0, 1, 2, 4}, {0, 1, 3, 5}, {0, 2, 3, 6}}; }

/// Every qubit in `col_weight` distinct random checks; checks left empty get a private qubit.
Checks random_ldpc(Rng& rng, std::size_t m, std::size_t n, std::size_t col_weight) {
    Checks c(m);
    for (uint32_t q = 0; q < n; ++q) {
        // Taking the first col_weight entries of a permutation gives distinct checks, so
        // col_weight must not exceed m.
        const auto perm = rng.permutation(m);
        for (std::size_t k = 0; k < col_weight; ++k) c[perm[k]].push_back(q);
    }
    // Private qubits are numbered from n upward, one for each empty check.
    uint32_t extra = static_cast<uint32_t>(n);
    for (auto& row : c)
        if (row.empty()) row.push_back(extra++);
    return c;
}

/// X checks of the hypergraph product of two length-n repetition codes.
Checks hgp_repetition_x(uint32_t n) {
    // Example with n = 3: r = 2, and check (i=0, j=1) is {1, 4, 9, 10}: bit qubits 1 and 4, and
    // check×check qubits 9 + 0·2 + 0 and 9 + 0·2 + 1.
    const uint32_t r = n - 1;  // checks of the repetition code
    Checks c;
    for (uint32_t i = 0; i < r; ++i) {
        for (uint32_t j = 0; j < n; ++j) {
            // Qubits: n·n "bit×bit" ones, then r·r "check×check" ones.
            std::vector<uint32_t> row = {i * n + j, (i + 1) * n + j};
            if (j > 0) row.push_back(n * n + i * r + (j - 1));
            if (j < r) row.push_back(n * n + i * r + j);
            c.push_back(row);
        }
    }
    return c;
}

// One past the highest qubit index used by any check; qubits above that index are not counted.
std::size_t n_qubits_of(const Checks& checks) {
    uint32_t top = 0;
    for (const auto& row : checks)
        for (uint32_t q : row) top = std::max(top, q + 1);
    return top;
}

struct BpCase {
    std::string name;
    Checks checks;
    float llr;
};

// Lets gtest print a case by its name.
void PrintTo(const BpCase& c, std::ostream* os) { *os << c.name; }

std::vector<BpCase> bp_cases() {
    Rng rng(31);
    // The log-likelihood ratio of error probability p: for p = 0.1 this is log 9, about 2.197; for
    // p = 0.01 it is log 99, about 4.595.
    const float llr_01 = std::log((1.0f - 0.01f) / 0.01f), llr_1 = std::log((1.0f - 0.1f) / 0.1f);
    return {
        {"hamming7", hamming7(), llr_1},
        {"ring7", test::ring_code(7), llr_01},  // one long cycle
        {"plaquette4", test::plaquette_code(4), llr_1},
        {"rotated_surface_d5", test::rotated_surface_faces(5, true), llr_01},
        {"hgp_repetition3", hgp_repetition_x(3), llr_1},
        {"ldpc_16x32", random_ldpc(rng, 16, 32, 3), llr_1},  // 32 qubits: right-hand side in a word of its own
        {"ldpc_20x40", random_ldpc(rng, 20, 40, 3), llr_01},
    };
}

class BpOsdKernel : public ::testing::TestWithParam<BpCase> {};

TEST_P(BpOsdKernel, MatchesReferenceAndReproducesConsistentSyndromes) {
    const auto& tc = GetParam();
    const std::size_t nq = n_qubits_of(tc.checks);
    const DeviceCode d(tc.checks, static_cast<uint32_t>(nq));
    Rng rng(17);
    // 200 shots: two blocks, the second one partial. Even shots have the syndrome of an error;
    // odd shots are arbitrary (the reference must still agree), set bytes as 1 or 3.
    std::vector<Bytes> syndromes;
    std::vector<bool> consistent;
    for (std::size_t i = 0; i < 200; ++i) {
        const bool from_error = i % 2 == 0;
        // The error rate cycles with i % 5 through 0.02, 0.045, 0.07, 0.095 and 0.12.
        Bytes s = from_error ? test::parity(tc.checks, rng.bits(nq, 0.02 + 0.1 * (i % 5) / 4.0))
                             : rng.bits(tc.checks.size(), 0.3);
        // Setting bit 1 at random checks that the decoder reads only bit 0.
        for (auto& b : s) b = static_cast<uint8_t>(b | (rng.chance(0.5) ? 2 : 0));
        syndromes.push_back(std::move(s));
        consistent.push_back(from_error);
    }
    const KernelOut got = run_kernel(d, syndromes, tc.llr);
    std::size_t osd_changed = 0, bp_satisfied = 0;
    for (std::size_t i = 0; i < syndromes.size(); ++i) {
        const Reference ref = reference_decode(tc.checks, nq, syndromes[i], tc.llr);
        // Exact equality holds only while the kernel and the reference add messages in the same
        // order, in single precision.
        ASSERT_EQ(got.beliefs[i], ref.beliefs) << "shot " << i;
        ASSERT_EQ(got.sorted[i], ref.sorted) << "shot " << i;
        ASSERT_EQ(got.corrections[i], ref.correction) << "shot " << i;
        Bytes hard(nq);
        // The hard decision of BP alone, rebuilt from the kernel's beliefs to tell whether OSD
        // changed anything.
        for (std::size_t q = 0; q < nq; ++q) hard[q] = got.beliefs[i][q] < 0;
        osd_changed += hard != ref.correction;
        Bytes want = syndromes[i];
        for (auto& b : want) b &= 1u;
        // When BP's hard decision already meets the syndrome, the right-hand side is all zero, so
        // OSD must return it unchanged.
        if (test::parity(tc.checks, hard) == want) {
            ++bp_satisfied;
            ASSERT_EQ(got.corrections[i], hard) << "OSD changed a correction BP had already found, shot " << i;
        }
        if (consistent[i]) {
            // Only shots built from an error are certain to have a correction that reproduces
            // their syndrome; arbitrary syndromes need not be reachable.
            ASSERT_EQ(test::parity(tc.checks, got.corrections[i]), want) << "shot " << i;
        }
    }
    // Some shots must have needed OSD, or its half of the comparison proved nothing.
    EXPECT_GT(osd_changed, 0u);
    // At least one shot must be solved by BP alone, so that the unchanged-correction check above
    // runs.
    EXPECT_GT(bp_satisfied, 0u);
}

INSTANTIATE_TEST_SUITE_P(Codes, BpOsdKernel, ::testing::ValuesIn(bp_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(BpOsdKernelShots, ZeroSyndromeGivesZeroCorrection) {
    const Checks checks = test::rotated_surface_faces(5, false);
    const std::size_t nq = n_qubits_of(checks);
    const DeviceCode d(checks, static_cast<uint32_t>(nq));
    // Both syndromes have bit 0 clear everywhere, so BP sends no negative message and every belief
    // stays positive.
    const std::vector<Bytes> syndromes = {Bytes(checks.size(), 0), Bytes(checks.size(), 2)};  // 2: no detection
    const KernelOut got = run_kernel(d, syndromes, std::log(0.9f / 0.1f));
    EXPECT_EQ(got.corrections[0], Bytes(nq, 0));
    EXPECT_EQ(got.corrections[1], Bytes(nq, 0));
}

}  // namespace
}  // namespace velnor
