// The space-time decoder's two ways to find each defect's nearest pairs (stored all-pairs
// tables, searches per decode) must give the same decodes, and neither may allocate once
// warm.
#include <gtest/gtest.h>

#include "temporal/space_time_decoder.hpp"
#include "temporal/space_time_graph.hpp"
#include "common/errors.hpp"
#include "testing/test_alloc.hpp"
#include "testing/test_support.hpp"

namespace velnor {
namespace {

using test::Bytes;
using test::Rng;

struct Layout {
    Checks checks;
    std::vector<int64_t> types;
    std::size_t n_qubits;
};

/// Rotated surface code with both check types, type 0 = Z faces, type 1 = X faces.
Layout surface_both(uint32_t d) {
    Layout l;
    for (int z = 1; z >= 0; --z)
        for (auto& f : test::rotated_surface_faces(d, z == 1)) {
            l.checks.push_back(f);
            l.types.push_back(z == 1 ? 0 : 1);
        }
    l.n_qubits = std::size_t{d} * d;
    return l;
}

Layout random_layout(Rng& rng) {
    Layout l;
    const std::size_t nc = rng.between(2, 7), nq = rng.between(2, 9);
    l.checks = test::random_graphlike(rng, nc, nq, 0.3);
    for (auto& c : l.checks)
        if (rng.chance(0.2)) c.push_back(static_cast<uint32_t>(rng.below(nq)));  // some hyperedges
    for (std::size_t i = 0; i < nc; ++i) l.types.push_back(rng.chance(0.1) ? 7 : static_cast<int64_t>(rng.below(2)));
    l.n_qubits = implied_n_qubits(l.checks);
    return l;
}

/// Histories of phenomenological noise: accumulating data errors, noisy measurements.
std::vector<Bytes> histories(Rng& rng, const Layout& l, std::size_t n, std::size_t max_rounds, double p) {
    std::vector<Bytes> out;
    for (std::size_t s = 0; s < n; ++s) {
        const std::size_t t_rounds = rng.between(1, max_rounds);
        Bytes err(l.n_qubits, 0), rounds;
        for (std::size_t t = 0; t < t_rounds; ++t) {
            for (auto& e : err) e ^= rng.chance(p) ? 1 : 0;
            Bytes syn = test::parity(l.checks, err);
            for (auto& b : syn) b ^= rng.chance(p) ? 1 : 0;
            rounds.insert(rounds.end(), syn.begin(), syn.end());
        }
        out.push_back(std::move(rounds));
    }
    return out;
}

/// How a decoder finds each defect's nearest defects: stored whole searches, stored rows of
/// the first 8 settled nodes (searching when a row runs out), or searches only.
enum class Rows { Whole, Short, None };

struct TableLimits {
    std::size_t bytes = space_time_detail::table_limit_bytes.load();
    std::size_t cap = space_time_detail::table_width_cap.load();
    explicit TableLimits(Rows rows) {
        space_time_detail::table_limit_bytes = rows == Rows::None ? 0 : std::size_t{1} << 40;
        space_time_detail::table_width_cap = rows == Rows::Short ? 8 : ~std::size_t{0};
    }
    ~TableLimits() {
        space_time_detail::table_limit_bytes = bytes;
        space_time_detail::table_width_cap = cap;
    }
};

std::unique_ptr<SpaceTimeDecoder> make(const Layout& l, std::size_t n_rounds, std::span<const double> pd,
                                       std::span<const double> pm, Rows rows) {
    TableLimits limits(rows);
    auto d = std::make_unique<SpaceTimeDecoder>(l.checks, l.types, n_rounds, pd, pm, l.n_qubits);
    for (const auto& lat : d->lattices())
        EXPECT_EQ(lat->table_width, rows == Rows::None    ? 0u
                                    : rows == Rows::Whole ? lat->n_nodes
                                                          : std::min(lat->n_nodes, 8u));
    return d;
}

Bytes decode(const SpaceTimeDecoder& d, const Bytes& rounds, bool* fell_back = nullptr) {
    Bytes c(d.n_qubits(), 0xEE);
    const std::size_t t = rounds.size() / d.n_checks();
    const bool used = d.decode_rounds({rounds.data(), 0, t, t, d.n_checks()}, c);
    if (fell_back) *fell_back = used;
    return c;
}

TEST(SpaceTimeDecoder, StoredRowsAndSearchesDecodeAlike) {
    Rng rng(7);
    for (int trial = 0; trial < 120; ++trial) {
        // Every sixth trial is a surface code deep enough for dozens of defects per lattice,
        // where the neighbour limit, not the defect count, bounds each search.
        const bool deep = trial % 6 == 0;
        const Layout l = deep ? surface_both(3 + 2 * (trial % 12 == 0)) : random_layout(rng);
        const std::size_t n_rounds = deep ? rng.between(4, 8) : rng.between(1, 5);
        std::vector<double> pd(l.n_qubits), pm(l.checks.size());
        // Probabilities above one half give negative weights; 0 gives the clamped weight.
        for (auto& p : pd) p = rng.chance(0.1) ? 0.9 : rng.chance(0.1) ? 0.0 : rng.uniform(0.001, 0.3);
        for (auto& p : pm) p = rng.chance(0.1) ? 0.7 : rng.uniform(0.001, 0.3);
        const auto tabled = make(l, n_rounds, pd, pm, Rows::Whole);
        const auto short_rows = make(l, n_rounds, pd, pm, Rows::Short);
        const auto searched = make(l, n_rounds, pd, pm, Rows::None);
        for (const Bytes& h : histories(rng, l, 20, n_rounds, rng.uniform(0.02, 0.3))) {
            bool used_a = false, used_b = false, used_c = false;
            const Bytes a = decode(*tabled, h, &used_a), b = decode(*searched, h, &used_b),
                        c = decode(*short_rows, h, &used_c);
            ASSERT_EQ(a, b) << "trial " << trial;
            ASSERT_EQ(a, c) << "trial " << trial;
            ASSERT_EQ(used_a, used_b) << "trial " << trial;
            ASSERT_EQ(used_a, used_c) << "trial " << trial;
            // Whichever answers, a correction of a history whose newest round is consistent
            // reproduces it when the fallback answered.
            if (used_a) {
                const Bytes newest(h.end() - static_cast<std::ptrdiff_t>(l.checks.size()), h.end());
                Bytes fb(l.n_qubits);
                tabled->fallback().decode_into(newest, fb);
                EXPECT_EQ(a, fb);
            }
        }
    }
}

TEST(SpaceTimeDecoder, RingDecodeEqualsDecodeOfTheSameRounds) {
    Rng rng(11);
    const Layout l = surface_both(3);
    const std::vector<double> pd(l.n_qubits, 0.05), pm(l.checks.size(), 0.05);
    SpaceTimeDecoder d(l.checks, l.types, 3, pd, pm, l.n_qubits);
    std::vector<Bytes> fed;
    Bytes out(l.n_qubits);
    for (int step = 0; step < 8; ++step) {
        const Bytes round = rng.bits(l.checks.size(), 0.3);
        d.update(round);
        fed.push_back(round);
        Bytes window;
        for (std::size_t i = fed.size() > 3 ? fed.size() - 3 : 0; i < fed.size(); ++i)
            window.insert(window.end(), fed[i].begin(), fed[i].end());
        bool used = false;
        const Bytes want = decode(d, window, &used);
        const uint64_t before = d.fallback_count();
        d.decode_history(out);
        EXPECT_EQ(out, want) << "step " << step;
        EXPECT_EQ(d.used_fallback(), used);
        EXPECT_EQ(d.fallback_count(), before + (used ? 1 : 0));
    }
    EXPECT_THROW(d.update(Bytes(l.checks.size() + 1)), ValueError);
    EXPECT_EQ(d.buffered(), 3u);
}

TEST(SpaceTimeDecoder, NoAllocationOnceWarm) {
    Rng rng(3);
    for (Rows rows : {Rows::Whole, Rows::Short, Rows::None}) {
        const Layout l = surface_both(5);
        const std::vector<double> pd(l.n_qubits, 0.02), pm(l.checks.size(), 0.02);
        const auto d = make(l, 5, pd, pm, rows);
        const auto hs = histories(rng, l, 40, 5, 0.05);
        Bytes c(l.n_qubits);
        for (const Bytes& h : hs) decode(*d, h);
        Bytes batch_in, batch_out(3 * l.n_qubits);
        for (int i = 0; i < 3; ++i) batch_in.insert(batch_in.end(), hs[0].begin(), hs[0].end());
        const std::size_t t = hs[0].size() / l.checks.size();
        d->decode_batch(batch_in.data(), 3, t, batch_out.data(), kSerialRows);

        const std::size_t before = test::thread_allocations();
        for (const Bytes& h : hs) d->decode_rounds({h.data(), 0, h.size() / l.checks.size(), h.size() / l.checks.size(), l.checks.size()}, c);
        d->decode_batch(batch_in.data(), 3, t, batch_out.data(), kSerialRows);
        EXPECT_EQ(test::thread_allocations() - before, 0u) << static_cast<int>(rows);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(Bytes(batch_out.begin() + i * static_cast<std::ptrdiff_t>(l.n_qubits),
                            batch_out.begin() + (i + 1) * static_cast<std::ptrdiff_t>(l.n_qubits)),
                      decode(*d, hs[0]));
    }
}

}  // namespace
}  // namespace velnor

namespace velnor {
namespace {

TEST(SpaceTimeDecoder, MatchingsTooLargeForMemoryLeaveTheAnswerToTheFallback) {
    // 5 000 checks in a line, about 2 500 defects: past the size where the matching's memory
    // is checked. With the limit set to a few bytes the decode must not fail but answer with
    // the fallback's decode of the newest round.
    const Checks checks = test::repetition_code(5001);
    const std::vector<int64_t> types(checks.size(), 0);
    const std::vector<double> pd(5001, 0.1), pm(checks.size(), 0.1);
    SpaceTimeDecoder d(checks, types, 1, pd, pm, 5001);
    Rng rng(9);
    const Bytes round = rng.bits(checks.size(), 0.5);
    const std::size_t saved = space_time_detail::matching_limit_bytes.load();
    space_time_detail::matching_limit_bytes = 64;
    d.update(round);
    Bytes got(5001, 0xEE), want(5001);
    d.decode_history(got);
    space_time_detail::matching_limit_bytes = saved;
    d.fallback().decode_into(round, want);
    EXPECT_TRUE(d.used_fallback());
    EXPECT_EQ(got, want);
    EXPECT_EQ(test::parity(checks, got), round);
}

}  // namespace
}  // namespace velnor
