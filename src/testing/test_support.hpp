// Shared helpers of the GoogleTest suite: seeded randomness, independent GF(2) arithmetic
// (syndromes and brute-force solving, used as oracles), and small code generators.
// Header-only; every function is inline.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <queue>
#include <random>
#include <span>
#include <vector>

#include "core/check_graph.hpp"

namespace velnor::test {

using Bytes = std::vector<uint8_t>;

/// Seeded generator with the few draws the tests need.
struct Rng {
    std::mt19937_64 gen;
    explicit Rng(uint64_t seed) : gen(seed) {}
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen); }
    std::size_t between(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }
    bool chance(double p) { return std::bernoulli_distribution(p)(gen); }
    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(gen); }
    Bytes bits(std::size_t n, double p) {
        Bytes b(n);
        for (auto& x : b) x = chance(p) ? 1 : 0;
        return b;
    }
    std::vector<uint32_t> permutation(std::size_t n) {
        std::vector<uint32_t> v(n);
        std::iota(v.begin(), v.end(), 0u);
        std::shuffle(v.begin(), v.end(), gen);
        return v;
    }
};

/// H·x over GF(2) for the first `n_rows` checks; indices >= x.size() are ignored, as
/// are all bits of x but bit 0.
inline Bytes parity(const Checks& checks, std::size_t n_rows, std::span<const uint8_t> x) {
    Bytes s(n_rows, 0);
    for (std::size_t i = 0; i < n_rows; ++i)
        for (uint32_t q : checks[i])
            if (q < x.size()) s[i] ^= x[q] & 1u;
    return s;
}

inline Bytes parity(const Checks& checks, std::span<const uint8_t> x) { return parity(checks, checks.size(), x); }

/// The bit vector of `mask` (bit j of mask = x_j), n <= 63.
inline Bytes mask_bits(uint64_t mask, std::size_t n) {
    Bytes x(n);
    for (std::size_t j = 0; j < n; ++j) x[j] = (mask >> j) & 1u;
    return x;
}

/// Every x in {0,1}^n with H·x = s (bit 0 of s compared), by enumeration; n small.
inline std::vector<Bytes> all_solutions(const Checks& checks, std::size_t n_rows, std::size_t n,
                                        std::span<const uint8_t> s) {
    std::vector<Bytes> out;
    for (uint64_t m = 0; m < (uint64_t{1} << n); ++m) {
        Bytes x = mask_bits(m, n);
        Bytes hx = parity(checks, n_rows, x);
        bool ok = true;
        for (std::size_t i = 0; i < n_rows && ok; ++i) ok = hx[i] == (s[i] & 1u);
        if (ok) out.push_back(std::move(x));
    }
    return out;
}

/// Columns of H (restricted to the first n_rows checks, indices < n) as bit masks over rows.
inline std::vector<uint64_t> column_masks(const Checks& checks, std::size_t n_rows, std::size_t n) {
    std::vector<uint64_t> col(n, 0);
    for (std::size_t i = 0; i < n_rows; ++i)
        for (uint32_t q : checks[i])
            if (q < n) col[q] ^= uint64_t{1} << i;
    return col;
}

/// For each column, in the given priority order, whether it lies outside the span of the
/// columns before it (those are the pivot columns of any elimination in that order).
/// By enumeration of subsets of earlier columns; rows <= 64, n small.
inline std::vector<bool> pivot_columns(const Checks& checks, std::size_t n_rows, std::size_t n,
                                       std::span<const uint32_t> order) {
    const auto col = column_masks(checks, n_rows, n);
    std::vector<bool> pivot(n, false);
    for (std::size_t k = 0; k < n; ++k) {
        bool in_span = false;
        for (uint64_t m = 0; m < (uint64_t{1} << k) && !in_span; ++m) {
            uint64_t acc = 0;
            for (std::size_t t = 0; t < k; ++t)
                if ((m >> t) & 1u) acc ^= col[order[t]];
            in_span = acc == col[order[k]];
        }
        pivot[order[k]] = !in_span;
    }
    return pivot;
}

// ---------------------------------------------------------------------------------------
// Codes.

/// Repetition code: n qubits in a line, check i between qubits i and i+1.
inline Checks repetition_code(std::size_t n) {
    Checks c;
    for (uint32_t i = 0; i + 1 < n; ++i) c.push_back({i, i + 1});
    return c;
}

/// Ring of n checks: qubit i joins checks i and i+1 (mod n); no boundary.
inline Checks ring_code(std::size_t n) {
    Checks c(n);
    for (uint32_t q = 0; q < n; ++q) {
        c[q].push_back(q);
        c[(q + 1) % n].push_back(q);
    }
    return c;
}

/// Random graphlike code: every qubit lies in one check (boundary edge) or two (possibly
/// the same check twice: a self-loop); extra edgeless qubits can be appended by the caller
/// through n_qubits. Every check is non-empty.
inline Checks random_graphlike(Rng& rng, std::size_t n_checks, std::size_t n_qubits, double p_boundary) {
    Checks c(n_checks);
    uint32_t q = 0;
    // One boundary-free spanning path keeps checks non-empty and the graph mostly connected.
    for (std::size_t i = 0; i + 1 < n_checks && q < n_qubits; ++i, ++q) {
        c[i].push_back(q);
        c[i + 1].push_back(q);
    }
    for (; q < n_qubits; ++q) {
        const std::size_t a = rng.below(n_checks);
        c[a].push_back(q);
        if (!rng.chance(p_boundary)) c[rng.below(n_checks)].push_back(q);
    }
    for (std::size_t i = 0; i < n_checks; ++i)
        if (c[i].empty()) c[i].push_back(q++);  // a private boundary qubit
    for (auto& check : c) std::shuffle(check.begin(), check.end(), rng.gen);
    return c;
}

/// Faces of the distance-d rotated surface code on a d×d grid (qubit (r, c) = r·d + c):
/// Z-type faces are the bulk faces of one chessboard colour plus the weight-2 faces on the
/// top and bottom edges, X-type faces the other colour plus the left and right edges. Either
/// type alone is graphlike: every qubit lies in one or two of its faces.
inline Checks rotated_surface_faces(uint32_t d, bool z_type) {
    Checks faces;
    for (uint32_t i = 0; i <= d; ++i) {
        for (uint32_t j = 0; j <= d; ++j) {
            if (((i + j) % 2 == 0) != z_type) continue;
            const bool bulk = i >= 1 && i <= d - 1 && j >= 1 && j <= d - 1;
            const bool edge = z_type ? (i == 0 || i == d) && j >= 1 && j <= d - 1
                                     : (j == 0 || j == d) && i >= 1 && i <= d - 1;
            if (!bulk && !edge) continue;
            std::vector<uint32_t> face;
            for (uint32_t r = i == 0 ? 0 : i - 1; r <= std::min(i, d - 1); ++r)
                for (uint32_t c = j == 0 ? 0 : j - 1; c <= std::min(j, d - 1); ++c) face.push_back(r * d + c);
            faces.push_back(face);
        }
    }
    return faces;
}

/// Weight-4 plaquettes of a d×d grid of qubits plus weight-2 checks along the left and
/// right columns: interior qubits lie in up to four checks (hyperedges).
inline Checks plaquette_code(uint32_t d) {
    Checks c;
    auto at = [d](uint32_t r, uint32_t col) { return r * d + col; };
    for (uint32_t r = 0; r + 1 < d; ++r)
        for (uint32_t col = 0; col + 1 < d; ++col)
            c.push_back({at(r, col), at(r, col + 1), at(r + 1, col), at(r + 1, col + 1)});
    for (uint32_t r = 0; r + 1 < d; r += 2) {
        c.push_back({at(r, 0), at(r + 1, 0)});
        c.push_back({at(r, d - 1), at(r + 1, d - 1)});
    }
    return c;
}

// ---------------------------------------------------------------------------------------
// Union-Find faithfulness precondition.

/// Unweighted growth absorbs one more layer of neighbours every two rounds, so an odd
/// cluster seeded at node v is resolved after 2·r(v) rounds, where r(v) is v's distance to
/// the boundary node (or its eccentricity inside a component without boundary). With
/// N + 2 rounds available, growth always completes when 2·max r + 1 <= N + 2.
inline bool unweighted_growth_completes(const CheckGraph& g) {
    const std::size_t N = g.n_nodes;
    auto bfs = [&](uint32_t src) {
        std::vector<std::size_t> dist(N, SIZE_MAX);
        std::queue<uint32_t> q;
        dist[src] = 0;
        q.push(src);
        while (!q.empty()) {
            const uint32_t u = q.front();
            q.pop();
            for (uint32_t k = g.adj_offsets[u]; k < g.adj_offsets[u + 1]; ++k) {
                const uint32_t e = g.adj_edges[k];
                const uint32_t w = g.edge_a[e] == u ? g.edge_b[e] : g.edge_a[e];
                if (dist[w] == SIZE_MAX) {
                    dist[w] = dist[u] + 1;
                    q.push(w);
                }
            }
        }
        return dist;
    };
    const auto to_boundary = bfs(static_cast<uint32_t>(g.n_checks));
    std::size_t r_max = 0;
    for (uint32_t v = 0; v < g.n_checks; ++v) {
        std::size_t r = to_boundary[v];
        if (r == SIZE_MAX) {
            r = 0;
            for (std::size_t d : bfs(v))
                if (d != SIZE_MAX) r = std::max(r, d);
        }
        r_max = std::max(r_max, r);
    }
    return 2 * r_max + 1 <= N + 2;
}

/// True when every connected component holding an odd number of defects also holds the
/// boundary node: exactly the syndromes a complete Union-Find growth must reproduce.
inline bool pairable(const CheckGraph& g, std::span<const uint8_t> syndrome) {
    std::vector<uint32_t> parent(g.n_nodes);
    std::iota(parent.begin(), parent.end(), 0u);
    auto find = [&](uint32_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    for (std::size_t e = 0; e < g.n_edges(); ++e) parent[find(g.edge_a[e])] = find(g.edge_b[e]);
    std::vector<uint8_t> par(g.n_nodes, 0);
    for (uint32_t c = 0; c < g.n_checks; ++c) par[find(c)] ^= syndrome[c] & 1u;
    const uint32_t b = find(static_cast<uint32_t>(g.n_checks));
    for (uint32_t v = 0; v < g.n_nodes; ++v)
        if (parent[v] == v && v != b && par[v]) return false;
    return true;
}

}  // namespace velnor::test
