#include "bp/gf2.hpp"

#include <gtest/gtest.h>

#include "testing/test_support.hpp"

namespace velnor {
namespace {

using test::Bytes;
using test::Rng;

/// A random check list of `rows` checks over n columns, with duplicate indices inside a
/// check and indices >= n (both must behave as documented: cancel / be ignored).
Checks random_checks(Rng& rng, std::size_t rows, std::size_t n) {
    Checks c(rows);
    for (auto& check : c) {
        const std::size_t len = rng.between(0, 5);
        for (std::size_t k = 0; k < len; ++k) {
            const uint32_t q = rng.chance(0.1) ? static_cast<uint32_t>(n + rng.below(3)) : static_cast<uint32_t>(rng.below(n + 1));
            check.push_back(q);
            if (rng.chance(0.15)) check.push_back(q);  // listed twice: cancels
        }
    }
    return c;
}

/// The unique brute-force solution of H·x = s whose non-pivot variables (for the given
/// elimination order) hold `free_values`; nullopt when none exists.
std::optional<Bytes> expected_solution(const Checks& checks, std::size_t rows, std::size_t n,
                                       std::span<const uint8_t> s, std::span<const uint32_t> order,
                                       std::span<const uint8_t> free_values) {
    const auto pivot = test::pivot_columns(checks, rows, n, order);
    std::optional<Bytes> found;
    for (auto& x : test::all_solutions(checks, rows, n, s)) {
        bool match = true;
        for (std::size_t j = 0; j < n && match; ++j) match = pivot[j] || x[j] == (free_values[j] & 1u);
        if (!match) continue;
        EXPECT_FALSE(found.has_value()) << "free values must determine the solution";
        found = x;
    }
    return found;
}

// Brute force over many random systems up to 6 rows × 8 columns: existence, H·x = s, and the
// exact solution picked (free variables 0 for gf2_solve; the given free values in the
// given order for gf2_solve_ordered).
TEST(Gf2, SolversMatchBruteForceOnSmallSystems) {
    Rng rng(11);
    Gf2Scratch scratch;  // reused across all sizes on purpose
    int consistent = 0, inconsistent = 0;
    for (int trial = 0; trial < 1500; ++trial) {
        const std::size_t rows = rng.between(0, 6), n = rng.between(0, 8);
        Checks checks = random_checks(rng, rows, n);
        if (rng.chance(0.3)) checks.push_back({0, 1});  // an extra check beyond n_rows is unused
        // Half the syndromes come from an error (always consistent); bytes other than 0/1
        // exercise "only bit 0 is read".
        Bytes s = rng.chance(0.5) ? test::parity(checks, rows, rng.bits(n, 0.5)) : rng.bits(rows, 0.5);
        for (auto& b : s)
            if (rng.chance(0.2)) b |= 0x6;

        const auto identity = [&] {
            std::vector<uint32_t> v(n);
            std::iota(v.begin(), v.end(), 0u);
            return v;
        }();
        const Bytes zeros(n, 0);
        const bool solvable = !test::all_solutions(checks, rows, n, s).empty();
        (solvable ? consistent : inconsistent)++;

        const auto x = gf2_solve(checks, rows, n, s);
        ASSERT_EQ(x.has_value(), solvable) << "trial " << trial;
        if (x) {
            ASSERT_EQ(x->size(), n);
            EXPECT_EQ(*x, *expected_solution(checks, rows, n, s, identity, zeros)) << "trial " << trial;
        }

        // Identity order and zero free values reproduce gf2_solve.
        Bytes out(n, 0xAB);
        ASSERT_EQ(gf2_solve_ordered(checks, n, s, identity, zeros, scratch, out), solvable);
        if (solvable) EXPECT_EQ(out, *x);
        else EXPECT_EQ(out, Bytes(n, 0xAB)) << "output must stay untouched";

        // Random order and free values (bytes with high bits set: only bit 0 counts).
        for (int rep = 0; rep < 3; ++rep) {
            const auto order = rng.permutation(n);
            Bytes free_values = rng.bits(n, 0.5);
            for (auto& b : free_values) b |= static_cast<uint8_t>(rng.below(4) << 1);
            Bytes o(n, 0xCD);
            ASSERT_EQ(gf2_solve_ordered(checks, n, s, order, free_values, scratch, o), solvable);
            if (!solvable) {
                EXPECT_EQ(o, Bytes(n, 0xCD));
                continue;
            }
            EXPECT_EQ(o, *expected_solution(checks, rows, n, s, order, free_values))
                << "trial " << trial << " rep " << rep;
        }
    }
    EXPECT_GT(consistent, 300);
    EXPECT_GT(inconsistent, 300);
}

// Rows longer than four words (unrolled and tail XOR), full-rank identity block placed first
// in the order: the other columns are exactly the free ones and keep their free values.
TEST(Gf2, MultiWordRowsHonourFreeValues) {
    Rng rng(12);
    Gf2Scratch scratch;
    for (const std::size_t r : {5u, 70u, 140u}) {
        const std::size_t n = 260;  // W = 5 words
        const auto col_of = rng.permutation(n);  // identity block on random columns
        std::vector<Bytes> dense(r, Bytes(n, 0));
        for (std::size_t i = 0; i < r; ++i) {
            dense[i][col_of[i]] = 1;
            for (std::size_t j = r; j < n; ++j) dense[i][col_of[j]] = rng.chance(0.3);
        }
        // Random row operations hide the block (column dependencies, hence pivots, stay).
        for (std::size_t t = 0; t < 3 * r; ++t) {
            const std::size_t a = rng.below(r), b = rng.below(r);
            if (a != b)
                for (std::size_t j = 0; j < n; ++j) dense[a][j] ^= dense[b][j];
        }
        Checks checks(r);
        for (std::size_t i = 0; i < r; ++i) {
            for (uint32_t j = 0; j < n; ++j)
                if (dense[i][j]) checks[i].push_back(j);
            checks[i].push_back(static_cast<uint32_t>(n + 7));  // ignored
            const uint32_t twice = checks[i][0];
            checks[i].insert(checks[i].end(), {twice, twice});  // cancels
            std::shuffle(checks[i].begin(), checks[i].end(), rng.gen);
        }
        const Bytes s = rng.bits(r, 0.5);  // rank r: always consistent

        const auto x = gf2_solve(checks, r, n, s);
        ASSERT_TRUE(x);
        EXPECT_EQ(test::parity(checks, r, *x), s);

        std::vector<uint32_t> order(col_of.begin(), col_of.end());
        std::shuffle(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(r), rng.gen);
        std::shuffle(order.begin() + static_cast<std::ptrdiff_t>(r), order.end(), rng.gen);
        const Bytes free_values = rng.bits(n, 0.5);
        Bytes out(n, 0xAB);
        ASSERT_TRUE(gf2_solve_ordered(checks, n, s, order, free_values, scratch, out));
        EXPECT_EQ(test::parity(checks, r, out), s);
        for (std::size_t j = r; j < n; ++j) EXPECT_EQ(out[col_of[j]], free_values[col_of[j]]) << "column " << col_of[j];

        std::vector<uint32_t> identity(n);
        std::iota(identity.begin(), identity.end(), 0u);
        Bytes same(n, 0xAB);
        ASSERT_TRUE(gf2_solve_ordered(checks, n, s, identity, Bytes(n, 0), scratch, same));
        EXPECT_EQ(same, *x);
    }
}

struct EdgeCase {
    const char* name;
    Checks checks;
    std::size_t n;
    Bytes syndrome;
    std::optional<Bytes> expected;  // gf2_solve's result
};

TEST(Gf2, EdgeCases) {
    const std::vector<EdgeCase> cases = {
        {"no columns, zero syndrome", {{0, 1}, {2}}, 0, {0, 0}, Bytes{}},
        {"no columns, flagged row", {{0, 1}, {2}}, 0, {0, 1}, std::nullopt},
        {"no rows", {}, 3, {}, Bytes{0, 0, 0}},
        {"ring, single flagged check", test::ring_code(4), 4, {0, 1, 0, 0}, std::nullopt},
        {"ring, zero syndrome", test::ring_code(4), 4, {0, 0, 0, 0}, Bytes{0, 0, 0, 0}},
        {"index >= n ignored", {{0, 5}, {1, 9, 9, 9}}, 2, {1, 1}, Bytes{1, 1}},
        {"twice-listed qubit cancels", {{0, 0}, {1}}, 2, {1, 0}, std::nullopt},
        {"only bit 0 of a byte", {{0}, {1}}, 2, {2, 3}, Bytes{0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gf2_solve(c.checks, c.syndrome.size(), c.n, c.syndrome), c.expected);
        std::vector<uint32_t> order(c.n);
        std::iota(order.begin(), order.end(), 0u);
        Gf2Scratch scratch;
        Bytes out(c.n, 0x55);
        EXPECT_EQ(gf2_solve_ordered(c.checks, c.n, c.syndrome, order, Bytes(c.n, 0), scratch, out),
                  c.expected.has_value());
        EXPECT_EQ(out, c.expected.value_or(Bytes(c.n, 0x55)));
    }
}

// All-zero syndrome: free variables keep their free values, pivots cancel them.
TEST(Gf2, ZeroSyndromeKeepsFreeValues) {
    const Checks checks = test::repetition_code(5);  // 4 checks, columns 0..3 pivots, 4 free
    const std::vector<uint32_t> order = {0, 1, 2, 3, 4};
    Gf2Scratch scratch;
    Bytes out(5, 0);
    ASSERT_TRUE(gf2_solve_ordered(checks, 5, Bytes(4, 0), order, Bytes{0, 0, 0, 0, 1}, scratch, out));
    EXPECT_EQ(out, (Bytes{1, 1, 1, 1, 1}));
    ASSERT_TRUE(gf2_solve_ordered(checks, 5, Bytes(4, 0), std::vector<uint32_t>{4, 3, 2, 1, 0},
                                  Bytes{1, 0, 0, 0, 0}, scratch, out));
    EXPECT_EQ(out, (Bytes{1, 1, 1, 1, 1}));
}

// The pivot rule is not observable in a solution (the reduced form is unique), but it is in
// the reduced rows of an inconsistent system: rows 1 and 2 both hold column 0, and row 1
// (the lower index) must become the pivot, carrying its syndrome bit 1 into row 0.
TEST(Gf2, PivotTieBreakTakesLowerRow) {
    const Checks checks = {{1}, {0}, {0}};
    const Bytes s = {1, 1, 0};
    const std::vector<uint32_t> order = {0, 1};
    Gf2Scratch scratch;
    Bytes out(2, 0x77);
    ASSERT_FALSE(gf2_solve_ordered(checks, 2, s, order, Bytes(2, 0), scratch, out));
    EXPECT_EQ(out, Bytes(2, 0x77));
    ASSERT_EQ(scratch.rows.size(), 3u);  // one word per row (n + 1 = 3 bits)
    EXPECT_EQ(scratch.rows[0], 0b101u);  // column 0 with the augmented bit (position 2) of row 1
    EXPECT_EQ(scratch.rows[1], 0b110u);
    EXPECT_EQ(scratch.rows[2], 0b100u);  // row 2 reduced by row 1: nothing but the augmented bit
}

}  // namespace
}  // namespace velnor
