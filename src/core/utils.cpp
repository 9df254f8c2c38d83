#include "core/utils.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/sizes.hpp"

namespace velnor {

namespace {

constexpr uint64_t kMaxQubits = std::numeric_limits<uint32_t>::max();
// NumPy indexes with a signed pointer-sized integer; a shape beyond it cannot be handed over.
constexpr std::size_t kMaxArrayBytes = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());

void require_grid_fits(uint64_t distance, uint64_t n_qubits) {
    if (n_qubits > kMaxQubits)
        throw ValueError(fmt::format("distance {} gives {} qubits, more than 32-bit indices can address (at most {})",
                                     distance, n_qubits, kMaxQubits));
}

/// Refuses a layout of `n_checks` checks of at most `weight` indices that could not be held:
/// each check costs its vector and heap block here, then a list of ints on the Python side.
void require_layout_memory(uint64_t n_checks, uint64_t weight, const char* name, uint64_t size) {
    constexpr std::size_t kPerCheck = 128, kPerIndex = 48;
    sizes::require_memory(sizes::mul(n_checks, sizes::add(kPerCheck, sizes::mul(weight, kPerIndex))),
                          fmt::format("the {} layout of size {}", name, size));
}

/// Appends P(r, c) (mirror = false) or Q(r, c) (mirror = true) for every cell of the periodic
/// d x d grid, row-major, every index shifted by `shift`. Callers ensure shift + d^2 fits.
void append_plaquettes(Checks& out, uint64_t d, bool mirror, uint64_t shift) {
    for (uint64_t r = 0; r < d; ++r) {
        const uint64_t r2 = mirror ? (r + d - 1) % d : (r + 1) % d;
        for (uint64_t c = 0; c < d; ++c) {
            const uint64_t c2 = mirror ? (c + d - 1) % d : (c + 1) % d;
            out.push_back({static_cast<uint32_t>(shift + r * d + c), static_cast<uint32_t>(shift + r * d + c2),
                           static_cast<uint32_t>(shift + r2 * d + c), static_cast<uint32_t>(shift + r2 * d + c2)});
        }
    }
}

/// rows * cols bytes, refused with ValueError when NumPy could not address the shape.
std::size_t matrix_bytes(std::size_t rows, std::size_t cols, const char* what) {
    if (rows > kMaxArrayBytes || cols > kMaxArrayBytes || (rows != 0 && cols > kMaxArrayBytes / rows))
        throw ValueError(fmt::format("{} of shape ({}, {}) exceeds the addressable size of {} bytes", what, rows, cols,
                                     kMaxArrayBytes));
    return rows * cols;
}

/// Smallest r with r * r >= n.
uint64_t ceil_sqrt(uint64_t n) {
    using u128 = unsigned __int128;
    uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<double>(n)));
    while (r > 0 && static_cast<u128>(r - 1) * (r - 1) >= n) --r;
    while (static_cast<u128>(r) * r < n) ++r;
    return r;
}

}  // namespace

CodeLayout repetition_code(uint32_t distance) {
    CodeLayout out{{}, distance};
    require_layout_memory(distance, 2, "repetition", distance);
    if (distance >= 2) out.checks.reserve(distance - 1);
    for (uint32_t i = 0; i + 1 < distance; ++i) out.checks.push_back({i, i + 1});
    return out;
}

CodeLayout ring_code(uint32_t distance) {
    const uint64_t n = static_cast<uint64_t>(distance) * distance;
    require_grid_fits(distance, n);
    require_layout_memory(n, 2, "ring", distance);
    CodeLayout out{{}, static_cast<std::size_t>(n)};
    out.checks.reserve(n);
    for (uint64_t i = 0; i < n; ++i)
        out.checks.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>((i + 1) % n)});
    return out;
}

CodeLayout toy_code(uint32_t distance) {
    const uint64_t n = static_cast<uint64_t>(distance) * distance;
    require_grid_fits(distance, n);
    require_layout_memory(2 * n, 4, "toy", distance);
    CodeLayout out{{}, static_cast<std::size_t>(n)};
    out.checks.reserve(2 * n);
    append_plaquettes(out.checks, distance, false, 0);
    append_plaquettes(out.checks, distance, false, 0);
    return out;
}

CodeLayout surface_code(uint32_t distance) {
    if (distance < 2) throw ValueError("distance must be >= 2");
    const uint64_t n = static_cast<uint64_t>(distance) * distance;
    require_grid_fits(distance, n);
    require_layout_memory(2 * n, 4, "surface", distance);
    CodeLayout out{{}, static_cast<std::size_t>(n)};
    out.checks.reserve(2 * n);
    append_plaquettes(out.checks, distance, false, 0);
    append_plaquettes(out.checks, distance, true, 0);
    return out;
}

CodeLayout space_time_surface_code(uint32_t distance, uint32_t rounds) {
    if (distance < 2 || rounds == 0) throw ValueError("distance must be >= 2 and rounds must be > 0");
    const uint64_t per_round = static_cast<uint64_t>(distance) * distance;
    // per_round < 2^64 and rounds < 2^32: the product is exact in 128 bits.
    if (static_cast<unsigned __int128>(per_round) * rounds > kMaxQubits)
        throw ValueError(fmt::format("distance {} and rounds {} give more than {} qubits, beyond 32-bit indices",
                                     distance, rounds, kMaxQubits));
    require_layout_memory(2 * per_round * rounds, 4, "space-time surface", per_round * rounds);
    CodeLayout base = surface_code(distance);
    CodeLayout out{{}, static_cast<std::size_t>(per_round * rounds)};
    out.checks.reserve(base.checks.size() * rounds);
    for (uint32_t w = 0; w < rounds; ++w) {
        const auto shift = static_cast<uint32_t>(per_round * w);
        for (const auto& check : base.checks) {
            auto& copy = out.checks.emplace_back(check);
            for (auto& q : copy) q += shift;
        }
    }
    return out;
}

CodeLayout triangular_color_code_4_8_8(uint32_t distance) {
    if (distance < 3 || distance % 2 == 0)
        throw ValueError("distance must be odd and >= 3 for triangular color code");
    const auto tri = [](uint64_t k) { return k * (k + 1) / 2; };
    const uint64_t n = tri(distance);
    require_grid_fits(distance, n);
    require_layout_memory(tri(distance - 2), 4, "color", distance);
    CodeLayout out{{}, static_cast<std::size_t>(n)};
    out.checks.reserve(tri(distance - 2));
    for (uint64_t k = 0; k + 3 <= distance; ++k) {
        for (uint64_t j = 0; j <= k; ++j) {
            out.checks.push_back({static_cast<uint32_t>(tri(k) + j), static_cast<uint32_t>(tri(k + 1) + j),
                                  static_cast<uint32_t>(tri(k + 1) + j + 1), static_cast<uint32_t>(tri(k + 2) + j + 1)});
        }
    }
    return out;
}

CodeLayout biconnected_qldpc(uint32_t n_qubits, uint32_t degree) {
    if (n_qubits < 4 || degree < 2) throw ValueError("n_qubits must be >= 4 and degree must be >= 2");
    // (i + 3j) mod N repeats with period N / gcd(N, 3) in j, so later steps add nothing new.
    const uint32_t period = n_qubits / std::gcd(n_qubits, 3u);
    const uint32_t steps = std::min(degree, period);
    require_layout_memory(n_qubits, steps, "qLDPC", n_qubits);
    CodeLayout out{{}, n_qubits};
    out.checks.reserve(n_qubits);
    std::vector<uint32_t> idx;
    for (uint32_t i = 0; i < n_qubits; ++i) {
        idx.clear();
        uint64_t q = i;
        for (uint32_t j = 0; j < steps; ++j) {
            idx.push_back(static_cast<uint32_t>(q));
            q += 3;
            if (q >= n_qubits) q -= n_qubits;  // n_qubits >= 4 > 3: one subtraction suffices
        }
        std::sort(idx.begin(), idx.end());
        idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
        if (idx.size() >= 2) out.checks.push_back(idx);
    }
    return out;
}

namespace {

/// The polynomial's monomials as flat shifts r·m + s (r = i mod l, s = j mod m), each kept
/// once if it appears an odd number of times, ascending.
std::vector<uint64_t> reduced_terms(std::span<const Monomial> terms, uint32_t l, uint32_t m, const char* name) {
    const auto reduce = [](int64_t e, uint32_t k) {
        const int64_t r = e % static_cast<int64_t>(k);
        return static_cast<uint64_t>(r < 0 ? r + k : r);
    };
    std::vector<uint64_t> shifts;
    shifts.reserve(terms.size());
    for (const Monomial& t : terms) shifts.push_back(reduce(t.i, l) * m + reduce(t.j, m));
    std::sort(shifts.begin(), shifts.end());
    std::vector<uint64_t> kept;
    for (std::size_t s = 0; s < shifts.size();) {
        std::size_t e = s;
        while (e < shifts.size() && shifts[e] == shifts[s]) ++e;
        if ((e - s) % 2 == 1) kept.push_back(shifts[s]);
        s = e;
    }
    if (kept.empty())
        throw ValueError(fmt::format("{} must hold at least one monomial that does not cancel over GF(2) (exponents are "
                                     "taken mod l = {} and mod m = {})",
                                     name, l, m));
    return kept;
}

}  // namespace

CssLayout bivariate_bicycle(uint32_t l, uint32_t m, std::span<const Monomial> a, std::span<const Monomial> b) {
    if (l == 0 || m == 0) throw ValueError(fmt::format("l and m must be >= 1, got l = {} and m = {}", l, m));
    const uint64_t block = static_cast<uint64_t>(l) * m;  // < 2^64: both factors are below 2^32
    if (block > kMaxQubits / 2)
        throw ValueError(fmt::format("l = {} and m = {} give 2 * {} qubits, more than 32-bit indices can address (at most {})",
                                     l, m, block, kMaxQubits));
    const std::vector<uint64_t> ta = reduced_terms(a, l, m, "a_terms");
    const std::vector<uint64_t> tb = reduced_terms(b, l, m, "b_terms");
    const uint64_t weight = ta.size() + tb.size();
    require_layout_memory(2 * block, weight, "bivariate bicycle", 2 * block);

    // Row (r, s) of the monomial x^p y^q has its one at column ((r + p) mod l, (s + q) mod m);
    // row (r, s) of its transpose at ((r - p) mod l, (s - q) mod m).
    const auto shifted = [&](uint64_t row, uint64_t shift, bool transpose) {
        const uint64_t r = row / m, s = row % m, p = shift / m, q = shift % m;
        const uint64_t rr = transpose ? (r + l - p) % l : (r + p) % l;
        const uint64_t ss = transpose ? (s + m - q) % m : (s + q) % m;
        return static_cast<uint32_t>(rr * m + ss);
    };
    CssLayout out;
    out.n_qubits = static_cast<std::size_t>(2 * block);
    out.x_checks.reserve(block);
    out.z_checks.reserve(block);
    for (uint64_t row = 0; row < block; ++row) {
        auto& x = out.x_checks.emplace_back();
        auto& z = out.z_checks.emplace_back();
        x.reserve(weight);
        z.reserve(weight);
        // H_X = [A | B], H_Z = [B^T | A^T]: within a block distinct shifts give distinct columns.
        for (uint64_t t : ta) x.push_back(shifted(row, t, false));
        for (uint64_t t : tb) z.push_back(shifted(row, t, true));
        std::sort(x.begin(), x.end());
        std::sort(z.begin(), z.end());
        const std::size_t x_left = x.size(), z_left = z.size();
        for (uint64_t t : tb) x.push_back(static_cast<uint32_t>(block + shifted(row, t, false)));
        for (uint64_t t : ta) z.push_back(static_cast<uint32_t>(block + shifted(row, t, true)));
        std::sort(x.begin() + static_cast<std::ptrdiff_t>(x_left), x.end());
        std::sort(z.begin() + static_cast<std::ptrdiff_t>(z_left), z.end());
    }
    return out;
}

ByteMatrix parity_check_matrix(const Checks& checks, std::optional<std::size_t> n_qubits) {
    const std::size_t rows = checks.size();
    const std::size_t cols = n_qubits ? *n_qubits : implied_n_qubits(checks);
    const std::size_t bytes = matrix_bytes(rows, cols, "parity-check matrix");
    sizes::require_memory(bytes, fmt::format("a parity-check matrix of shape ({}, {})", rows, cols));
    ByteMatrix h{ZeroedBytes(bytes), rows, cols};
    uint8_t* data = h.bytes.data();
    for (std::size_t i = 0; i < rows; ++i)
        for (uint32_t q : checks[i])
            if (q < cols) data[i * cols + q] = 1;
    return h;
}

std::vector<std::pair<uint32_t, uint32_t>> check_to_edges(const Checks& checks) {
    std::vector<std::pair<uint32_t, uint32_t>> edges;
    for (const auto& check : checks)
        for (std::size_t k = 1; k < check.size(); ++k) edges.emplace_back(check[k - 1], check[k]);
    return edges;
}

std::size_t estimate_distance(const Checks& checks, std::optional<std::size_t> n_qubits) {
    const std::size_t m = checks.size();
    if (m == 0) return 0;
    const std::size_t n = n_qubits ? *n_qubits : implied_n_qubits(checks);
    if (n == 0) return 0;

    // A chain: pairs only, n = m + 1 and no qubit named more than twice.
    const bool all_pairs = std::all_of(checks.begin(), checks.end(), [](const auto& c) { return c.size() == 2; });
    if (m >= 2 && all_pairs && n - 1 == m) {
        const auto is_chain = [&] {
            std::vector<uint8_t> count(n, 0);
            for (const auto& check : checks)
                for (uint32_t q : check)
                    if (q < n && ++count[q] > 2) return false;
            return true;
        };
        if (is_chain()) return n;
    }

    // 2m >= n without overflow: m >= ceil(n / 2).
    if (m == 1 || m >= n / 2 + n % 2) return std::max<std::size_t>(1, ceil_sqrt(n));

    // Sparse layouts: the most frequent gap between the two checks of a two-check qubit.
    // (qubit, check) pairs sorted by qubit keep each qubit's checks in ascending order.
    std::vector<std::pair<uint32_t, std::size_t>> incidences;
    for (std::size_t i = 0; i < m; ++i)
        for (uint32_t q : checks[i])
            if (q < n) incidences.emplace_back(q, i);
    std::sort(incidences.begin(), incidences.end());
    std::vector<std::size_t> gap_count(m, 0);  // gaps are below m
    bool any_gap = false;
    for (std::size_t s = 0; s < incidences.size();) {
        std::size_t e = s + 1;
        while (e < incidences.size() && incidences[e].first == incidences[s].first) ++e;
        if (e - s == 2 && incidences[s].second != incidences[s + 1].second) {
            ++gap_count[incidences[s + 1].second - incidences[s].second];
            any_gap = true;
        }
        s = e;
    }
    if (!any_gap) return 1;
    // The first (smallest) gap among those with the largest count.
    const auto best = std::max_element(gap_count.begin(), gap_count.end());
    return *best > 2 ? static_cast<std::size_t>(best - gap_count.begin()) : 1;
}

std::vector<std::vector<uint8_t>> detector_differences(std::span<const std::vector<uint8_t>> history) {
    std::vector<std::vector<uint8_t>> events;
    if (history.empty()) return events;
    const std::size_t len = history.front().size();
    std::vector<uint8_t> prev(len, 0);
    events.reserve(history.size());
    for (const auto& round : history) {
        auto& ev = events.emplace_back(len, 0);
        const std::size_t k_end = std::min(len, round.size());
        for (std::size_t k = 0; k < k_end; ++k) {
            ev[k] = static_cast<uint8_t>((round[k] ^ prev[k]) & 1u);
            prev[k] = round[k];
        }
        std::fill(prev.begin() + static_cast<std::ptrdiff_t>(k_end), prev.end(), uint8_t{0});
    }
    return events;
}

std::size_t padded_checks(std::size_t n_checks) {
    if (n_checks > std::numeric_limits<std::size_t>::max() - (kSimdAlign - 1))
        throw ValueError(fmt::format("n_checks {} is too large to pad to a multiple of {}", n_checks, kSimdAlign));
    return (n_checks + kSimdAlign - 1) / kSimdAlign * kSimdAlign;
}

ByteMatrix aligned_syndrome_buffer(std::size_t shots, std::size_t n_checks) {
    const std::size_t cols = padded_checks(n_checks);
    const std::size_t bytes = matrix_bytes(shots, cols, "syndrome buffer");
    sizes::require_memory(bytes, fmt::format("a syndrome buffer of shape ({}, {})", shots, cols));
    // The first row starts on a 64-byte boundary too, so with the padded stride every row is
    // aligned and the buffer passes an alignment requirement as it is.
    return ByteMatrix{ZeroedBytes(bytes, kSimdAlign), shots, cols};
}

BufferGeometry buffer_geometry(const void* data, std::size_t len, bool contiguous) {
    BufferGeometry g;
    g.contiguous = contiguous;
    g.len = len;
    if (!contiguous) return g;
    const auto addr = reinterpret_cast<std::uintptr_t>(data);
    const std::size_t offset = addr % kSimdAlign;
    g.simd_aligned = offset == 0;
    // Lowest set bit of the address; below kSimdAlign whenever the address is misaligned.
    g.alignment = offset == 0 ? kSimdAlign : static_cast<std::size_t>(addr & (~addr + 1));
    g.prologue_bytes = offset == 0 ? 0 : kSimdAlign - offset;
    return g;
}

}  // namespace velnor
