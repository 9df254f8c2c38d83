#include "bp/bp_osd.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "bp/bp_osd_impl.hpp"
#include "common/code_model.hpp"
#include "common/errors.hpp"
#include "common/parallel.hpp"
#include "common/scratch.hpp"
#include "common/sizes.hpp"

namespace velnor {

using namespace bp_detail;

namespace {

/// Reliability key of a posterior: |L|·10^6 rounded half away from zero, NaN as 0,
/// saturated at the largest 64-bit value.
inline int64_t reliability_key(double llr) {
    const double v = std::round(std::fabs(llr) * 1e6);
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(v);
}

/// Candidates of the sweep: min(n, max(2W, 6)), with 2W saturating.
inline std::size_t sweep_depth(std::size_t n, std::size_t order) {
    return std::min(n, std::max<std::size_t>(sizes::mul(order, 2), 6));
}

}  // namespace

BpMethod bp_method_named(std::optional<std::string_view> name) {
    if (!name || *name == "exact") return BpMethod::Exact;
    if (*name == "min_sum") return BpMethod::MinSum;
    if (*name == "relay") return BpMethod::Relay;
    // The name as a debug rendering: quoted, with backslashes, quotes and control
    // characters escaped.
    std::string shown = "\"";
    const std::string_view s = *name;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '\\': shown += "\\\\"; break;
            case '"': shown += "\\\""; break;
            case '\n': shown += "\\n"; break;
            case '\r': shown += "\\r"; break;
            case '\t': shown += "\\t"; break;
            case '\0': shown += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    shown += fmt::format("\\u{{{:x}}}", c);
                } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
                    // U+0080..U+009F, the second block of control characters.
                    shown += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
                    ++i;
                } else {
                    shown += static_cast<char>(c);
                }
        }
    }
    shown += '"';
    throw ValueError("bp_method must be \"exact\" or \"min_sum\", got " + shown);
}

double sanitise_error_rate(double p) {
    if (!std::isfinite(p)) return 0.1;
    return std::clamp(p, kMinRate, kMaxRate);
}

BpOsdDecoder::Impl::Impl(CodeModel m, std::size_t n, std::span<const double> rates, double mean, bool per_column,
                         BpMethod bp, std::size_t order)
    : model(std::move(m)), error_rate(mean), osd_order(order), weighted(per_column) {
    // Models with per-column rates (circuit models) are large and mostly quiet: BP is done once
    // its hard decision explains the syndrome, which OSD would then return unchanged.
    stop_when_explained = per_column;
    n_qubits = n;
    n_checks = model.n_checks();
    method = bp;
    priors.resize(n);
    for (std::size_t q = 0; q < n; ++q) {
        const double pc = std::clamp(rates[q], kMinRate, kMaxRate);
        priors[q] = std::log((1.0 - pc) / pc);
    }

    const Checks& checks = model.checks();
    c2q_start.assign(n_checks + 1, 0);
    for (std::size_t c = 0; c < n_checks; ++c)
        c2q_start[c + 1] = c2q_start[c] + static_cast<uint32_t>(checks[c].size());
    const std::size_t edges = c2q_start[n_checks];

    // qubit_to_checks: the model's rows (ascending checks, a double listing twice), empty
    // for qubits no check lists.
    q2c_start.assign(n_qubits + 1, 0);
    for (std::size_t q = 0; q < n_qubits; ++q)
        q2c_start[q + 1] = q2c_start[q] + static_cast<uint32_t>(model.checks_of(q).size());
    q2c.resize(edges);
    for (std::size_t q = 0; q < n_qubits; ++q) {
        const auto row = model.checks_of(q);
        std::copy(row.begin(), row.end(), q2c.begin() + q2c_start[q]);
    }

    c2q.resize(edges);
    c2q_pos.resize(edges);
    q2c_pos.resize(edges);
    ce_to_qe.resize(edges);
    qe_to_ce.resize(edges);
    std::vector<uint32_t> seen(n_qubits, 0);  // edges of each qubit counted so far
    for (std::size_t c = 0; c < n_checks; ++c) {
        for (std::size_t k = 0; k < checks[c].size(); ++k) {
            const uint32_t q = checks[c][k];
            const std::size_t ce = c2q_start[c] + k;
            const uint32_t slot = seen[q]++;
            const std::size_t qe = q2c_start[q] + slot;
            c2q[ce] = q;
            c2q_pos[ce] = slot;
            q2c_pos[qe] = static_cast<uint32_t>(k);
            ce_to_qe[ce] = static_cast<uint32_t>(qe);
            qe_to_ce[qe] = static_cast<uint32_t>(ce);
        }
    }
    edge_prior.resize(edges);
    for (std::size_t e = 0; e < edges; ++e) edge_prior[e] = priors[c2q[e]];
    for (std::size_t c = 0; c < n_checks; ++c) max_degree = std::max(max_degree, checks[c].size());
    for (std::size_t q = 0; q < n_qubits; ++q)
        max_degree = std::max<std::size_t>(max_degree, q2c_start[q + 1] - q2c_start[q]);
    build_node_lanes(*this);
}

bool BpOsdDecoder::Impl::reproduces(std::span<const uint8_t> x, std::span<const uint8_t> syndrome) const {
    for (std::size_t c = 0; c < n_checks; ++c) {
        uint8_t p = syndrome[c] & 1u;
        for (std::size_t e = c2q_start[c]; e < c2q_start[c + 1]; ++e) p ^= x[c2q[e]];
        if (p) return false;
    }
    return true;
}

double BpOsdDecoder::Impl::cost_of(std::span<const uint8_t> x) const {
    double c = 0.0;
    if (!weighted) {
        for (std::size_t q = 0; q < n_qubits; ++q) c += x[q] & 1u;
        return c;
    }
    for (std::size_t q = 0; q < n_qubits; ++q)
        if (x[q] & 1u) c += priors[q];
    return c;
}

double BpOsdDecoder::Impl::cost_of(const uint64_t* bits) const {
    const std::size_t qwords = (n_qubits + 63) / 64;
    if (!weighted) {
        std::size_t w = 0;
        for (std::size_t i = 0; i < qwords; ++i) w += static_cast<std::size_t>(__builtin_popcountll(bits[i]));
        return static_cast<double>(w);
    }
    double c = 0.0;
    for (std::size_t i = 0; i < qwords; ++i)
        for (uint64_t word = bits[i]; word != 0; word &= word - 1)
            c += priors[i * 64 + static_cast<std::size_t>(__builtin_ctzll(word))];
    return c;
}

void BpOsdDecoder::Impl::osd(std::span<const uint8_t> syndrome, detail::SweepForm form, BpScratch& s,
                             std::span<uint8_t> out) const {
    const double* L = s.posterior.data();
    s.hard.resize(n_qubits);
    std::size_t w_h = 0;
    for (std::size_t q = 0; q < n_qubits; ++q) {
        s.hard[q] = L[q] < 0.0 ? 1 : 0;
        w_h += s.hard[q];
    }
    std::size_t flagged = 0;
    for (std::size_t c = 0; c < n_checks; ++c) flagged += syndrome[c] & 1u;
    const uint64_t bound = std::min<uint64_t>(sizes::add(sizes::mul(flagged, 4), 8), 0xFFFFFFFFu);
    s.residual.resize(n_checks);
    bool faithful = true;
    for (std::size_t c = 0; c < n_checks; ++c) {
        uint8_t p = syndrome[c] & 1u;
        for (std::size_t e = c2q_start[c]; e < c2q_start[c + 1]; ++e) p ^= s.hard[c2q[e]];
        s.residual[c] = p;
        faithful &= p == 0;
    }
    if (faithful && w_h <= bound) {
        std::copy(s.hard.begin(), s.hard.end(), out.begin());
        return;
    }

    // Least reliable first; equal keys by descending qubit index: one 128-bit key each,
    // the reliability above the complemented index.
    s.keys.resize(n_qubits);
    for (std::size_t q = 0; q < n_qubits; ++q)
        s.keys[q] = (static_cast<unsigned __int128>(reliability_key(L[q])) << 32) | (0xFFFFFFFFu - q);
    std::sort(s.keys.begin(), s.keys.end());
    s.order.resize(n_qubits);
    for (std::size_t k = 0; k < n_qubits; ++k) s.order[k] = 0xFFFFFFFFu - static_cast<uint32_t>(s.keys[k]);

    const double hard_cost = weighted ? cost_of(s.hard) : static_cast<double>(w_h);
    if (form == detail::SweepForm::Reduced) {
        osd_reduced(s, faithful, hard_cost, out);
        return;
    }
    if (!gf2_solve_ordered(model.checks(), n_qubits, syndrome, s.order, s.hard, s.gf2, out))
        std::copy(s.hard.begin(), s.hard.end(), out.begin());
    double w_best = cost_of(out);
    if (faithful && hard_cost < w_best) {
        std::copy(s.hard.begin(), s.hard.end(), out.begin());
        w_best = hard_cost;
    }
    if (osd_order > 0) sweep_direct(syndrome, s, out, w_best);
}

std::size_t BpOsdDecoder::Impl::sweep_candidates(BpScratch& s) const {
    const std::size_t depth = sweep_depth(n_qubits, osd_order);
    s.candidates.clear();
    for (std::size_t p = 0; p < n_qubits && s.candidates.size() < depth; ++p)
        if (!weighted || s.pivot_of[p] < 0) s.candidates.push_back(static_cast<uint32_t>(p));
    return s.candidates.size();
}

void BpOsdDecoder::Impl::sweep_direct(std::span<const uint8_t> syndrome, BpScratch& s, std::span<uint8_t> best,
                                      double& w_best) const {
    if (weighted) eliminate(s);  // for the free positions
    const std::size_t depth = sweep_candidates(s);
    const uint32_t* cand = s.candidates.data();
    const std::size_t k_max = std::min<std::size_t>(osd_order, 8);
    s.candidate.resize(n_qubits);
    s.modified_syndrome.resize(n_checks);
    for (std::size_t k = 1; k <= k_max; ++k) {
        if (k > depth) break;
        bool improved = false;
        // Subsets of candidate positions as increasing index lists, in lexicographic order.
        s.combination.resize(k);
        std::iota(s.combination.begin(), s.combination.end(), 0u);
        while (true) {
            for (std::size_t c = 0; c < n_checks; ++c) s.modified_syndrome[c] = syndrome[c] & 1u;
            for (uint32_t i : s.combination) {
                const uint32_t q = s.order[cand[i]];
                for (std::size_t e = q2c_start[q]; e < q2c_start[q + 1]; ++e) s.modified_syndrome[q2c[e]] ^= 1u;
            }
            if (gf2_solve_ordered(model.checks(), n_qubits, s.modified_syndrome, s.order, s.hard, s.gf2,
                                  s.candidate)) {
                for (uint32_t i : s.combination) s.candidate[s.order[cand[i]]] ^= 1u;
                const double w = cost_of(s.candidate);
                if (w < w_best && reproduces(s.candidate, syndrome)) {
                    std::copy(s.candidate.begin(), s.candidate.end(), best.begin());
                    w_best = w;
                    improved = true;
                }
            }
            // Next subset: bump the last index that can still move, reset the ones after it.
            std::size_t i = k;
            while (i > 0 && s.combination[i - 1] == depth - k + (i - 1)) --i;
            if (i == 0) break;
            ++s.combination[i - 1];
            for (std::size_t j = i; j < k; ++j) s.combination[j] = s.combination[j - 1] + 1;
        }
        if (!improved) break;
    }
}

namespace {

inline bool bit_at(const uint64_t* words, std::size_t i) { return (words[i >> 6] >> (i & 63)) & 1u; }
inline void toggle(uint64_t* words, std::size_t i) { words[i >> 6] ^= uint64_t{1} << (i & 63); }

}  // namespace

// Row reduction of H with its columns in OSD order, augmented by the residual syndrome
// s XOR H·hard, to echelon form: each pivot row is cleared below only, and the pivot
// variables are then found by back-substitution, last pivot first. Pivot choices are those of
// a full Gauss–Jordan walk (the first row at or below the rank holding the bit, and rows at
// or below the rank are the same either way), and solutions depend on the set of pivot
// positions alone, which the order fixes. Returns whether the system is consistent (exactly
// when s itself is in the column space).
bool BpOsdDecoder::Impl::eliminate(BpScratch& s) const {
    const std::size_t n = n_qubits, rows = n_checks, words = n / 64 + 1;
    s.position.resize(n);
    for (std::size_t k = 0; k < n; ++k) s.position[s.order[k]] = static_cast<uint32_t>(k);
    s.rows.assign(rows * words, 0);
    uint64_t* R = s.rows.data();
    for (std::size_t c = 0; c < rows; ++c) {
        uint64_t* row = R + c * words;
        for (std::size_t e = c2q_start[c]; e < c2q_start[c + 1]; ++e) toggle(row, s.position[c2q[e]]);
        if (s.residual[c]) toggle(row, n);
    }
    s.pivot_of.assign(n, -1);
    s.row_pivot.resize(rows);
    std::size_t rank = 0;
    for (std::size_t p = 0; p < n && rank < rows; ++p) {
        const std::size_t pw = p >> 6;
        const uint64_t pb = uint64_t{1} << (p & 63);
        std::size_t found = rank;
        while (found < rows && !(R[found * words + pw] & pb)) ++found;
        if (found == rows) continue;
        uint64_t* prow = R + rank * words;
        if (found != rank) std::swap_ranges(R + found * words, R + (found + 1) * words, prow);
        for (std::size_t l = found + 1; l < rows; ++l) {
            uint64_t* row = R + l * words;
            // Branch-free: the pivot row masked to nothing where bit p is clear.
            const uint64_t mask = uint64_t{0} - ((row[pw] & pb) != 0);
            for (std::size_t w = 0; w < words; ++w) row[w] ^= prow[w] & mask;
        }
        s.pivot_of[p] = static_cast<int32_t>(rank);
        s.row_pivot[rank] = static_cast<uint32_t>(p);
        ++rank;
    }
    for (std::size_t r = rank; r < rows; ++r)
        if (bit_at(R + r * words, n)) return false;
    s.row_pivot.resize(rank);
    // Pivot variables with the free ones at 0 (the residual already carries the hard
    // decision): row u reads its augmented bit XOR the pivot variables after it.
    s.solved.assign(words, 0);
    back_substitute(s, n, s.solved.data());
    // OSD-0 with the hard decision as free values: hard XOR those pivot variables.
    const std::size_t qwords = (n + 63) / 64;
    s.base.assign(qwords, 0);
    for (std::size_t q = 0; q < n; ++q)
        if (s.hard[q]) toggle(s.base.data(), q);
    for (std::size_t u = 0; u < rank; ++u)
        if (bit_at(s.solved.data(), s.row_pivot[u])) toggle(s.base.data(), s.order[s.row_pivot[u]]);
    return true;
}

// Solves the echelon rows for the column at `column` (n: the augmented one), free variables
// at 0: sets in `out` (bits by position) the pivot positions whose variable is 1.
void BpOsdDecoder::Impl::back_substitute(const BpScratch& s, std::size_t column, uint64_t* out) const {
    const std::size_t words = n_qubits / 64 + 1;
    const uint64_t* R = s.rows.data();
    for (std::size_t u = s.row_pivot.size(); u-- > 0;) {
        const uint64_t* row = R + u * words;
        uint64_t folded = 0;
        for (std::size_t w = 0; w < words; ++w) folded ^= row[w] & out[w];
        if (bit_at(row, column) ^ static_cast<unsigned>(__builtin_parityll(folded))) toggle(out, s.row_pivot[u]);
    }
}

// OSD-0 and the sweep from one elimination. Flipping the qubits T of candidate positions and
// solving again with the same free values changes the OSD-0 solution by a fixed vector per
// candidate: nothing for a pivot position (its own variable absorbs the flip, which is then
// undone), and for a free position its own bit plus the pivot variables of the rows holding
// it in the reduced matrix. A subset's correction is the OSD-0 solution XOR its members'
// vectors, and every subset is consistent exactly when s is.
void BpOsdDecoder::Impl::osd_reduced(BpScratch& s, bool faithful, double hard_cost, std::span<uint8_t> out) const {
    const std::size_t n = n_qubits, qwords = (n + 63) / 64;
    const bool consistent = eliminate(s);
    double w_best;
    if (consistent) {
        for (std::size_t q = 0; q < n; ++q) out[q] = bit_at(s.base.data(), q);
        w_best = cost_of(s.base.data());
    } else {
        std::copy(s.hard.begin(), s.hard.end(), out.begin());
        w_best = hard_cost;
    }
    if (faithful && hard_cost < w_best) {
        std::copy(s.hard.begin(), s.hard.end(), out.begin());
        w_best = hard_cost;
    }
    if (osd_order == 0 || !consistent) return;

    const std::size_t depth = sweep_candidates(s);
    const std::size_t k_max = std::min<std::size_t>({osd_order, 8, depth});
    const std::size_t words = n / 64 + 1;
    s.flips.assign(depth * qwords, 0);
    for (std::size_t j = 0; j < depth; ++j) {
        const std::size_t i = s.candidates[j];
        if (s.pivot_of[i] >= 0) continue;
        uint64_t* v = s.flips.data() + j * qwords;
        toggle(v, s.order[i]);
        // The free column as a sum of pivot columns.
        s.solved.assign(words, 0);
        back_substitute(s, i, s.solved.data());
        for (uint32_t p : s.row_pivot)
            if (bit_at(s.solved.data(), p)) toggle(v, s.order[p]);
    }
    s.partial.resize(k_max * qwords);
    s.combination.resize(k_max);
    s.best_subset.clear();
    const uint64_t* base = s.base.data();
    const uint64_t* flips = s.flips.data();
    uint64_t* partial = s.partial.data();
    uint32_t* idx = s.combination.data();
    for (std::size_t k = 1; k <= k_max; ++k) {
        bool improved = false;
        for (std::size_t j = 0; j < k; ++j) idx[j] = static_cast<uint32_t>(j);
        std::size_t from = 0;  // partial sums from this member on are stale
        while (true) {
            for (std::size_t j = from; j < k; ++j) {
                const uint64_t* prev = j == 0 ? base : partial + (j - 1) * qwords;
                const uint64_t* v = flips + idx[j] * qwords;
                uint64_t* acc = partial + j * qwords;
                for (std::size_t w = 0; w < qwords; ++w) acc[w] = prev[w] ^ v[w];
            }
            const double w = cost_of(partial + (k - 1) * qwords);
            if (w < w_best) {
                w_best = w;
                s.best_subset.assign(idx, idx + k);
                improved = true;
            }
            std::size_t i = k;
            while (i > 0 && idx[i - 1] == depth - k + (i - 1)) --i;
            if (i == 0) break;
            ++idx[i - 1];
            for (std::size_t j = i; j < k; ++j) idx[j] = idx[j - 1] + 1;
            from = i - 1;
        }
        if (!improved) break;
    }
    if (s.best_subset.empty()) return;
    // The winner: OSD-0's solution with its members' flips.
    uint64_t* acc = s.partial.data();
    std::copy(base, base + qwords, acc);
    for (uint32_t i : s.best_subset)
        for (std::size_t w = 0; w < qwords; ++w) acc[w] ^= flips[i * qwords + w];
    for (std::size_t q = 0; q < n; ++q) out[q] = bit_at(acc, q);
}

// ---------------------------------------------------------------------------------------

namespace {

CodeModel validated_model(Checks checks, std::optional<std::size_t> n_qubits, std::size_t& n) {
    if (checks.empty()) throw ValueError("check_to_qubits must be non-empty");
    for (const auto& c : checks)
        if (c.empty()) throw ValueError("All checks must be non-empty");
    uint32_t largest = 0;
    std::size_t listings = 0;
    for (const auto& c : checks) {
        listings += c.size();
        for (uint32_t q : c) {
            if (q == 0xFFFFFFFFu) throw ValueError("qubit index u32::MAX is reserved");
            largest = std::max(largest, q);
        }
    }
    if (n_qubits && largest >= *n_qubits)
        throw ValueError(fmt::format("qubit index {} >= n_qubits {} (largest allowed index is {})", largest,
                                     *n_qubits, *n_qubits == 0 ? 0 : *n_qubits - 1));
    n = n_qubits ? *n_qubits : static_cast<std::size_t>(largest) + 1;
    // Qubits are named by 32-bit indices throughout (the OSD order among them).
    if (n > 0xFFFFFFFFu) throw ValueError(fmt::format("n_qubits {} exceeds 32-bit qubit indices", n));
    // The graph and one decode's buffers: per qubit its offsets, the OSD scratch and eight
    // lanes of posteriors, per check its offsets, lane flags and one packed GF(2) row, per
    // listing the edge maps and eight lanes of both messages.
    const std::size_t words = n / 64 + 1;
    std::size_t bytes = sizes::mul(n, 64 + 8 * 8);
    bytes = sizes::add(bytes, sizes::mul(checks.size(), sizes::add(8 + 8 + 8 * 8, sizes::mul(words, 8))));
    bytes = sizes::add(bytes, sizes::mul(listings, 6 * 4 + 2 * 8 * 8));
    sizes::require_memory(bytes, "BPOSDDecoder graph and buffers");
    return CodeModel(std::move(checks), n);
}

}  // namespace

BpOsdDecoder::BpOsdDecoder(Checks checks, std::optional<std::size_t> n_qubits, double error_rate, BpMethod method,
                           std::size_t osd_order) {
    std::size_t n = 0;
    CodeModel model = validated_model(std::move(checks), n_qubits, n);
    const double p = sanitise_error_rate(error_rate);
    const std::vector<double> rates(n, p);
    impl_ = std::make_unique<Impl>(std::move(model), n, rates, p, false, method, osd_order);
}

BpOsdDecoder::BpOsdDecoder(Checks checks, std::optional<std::size_t> n_qubits, std::span<const double> error_rates,
                           BpMethod method, std::size_t osd_order, double min_sum_scale,
                           std::size_t max_iterations) {
    std::size_t n = 0;
    CodeModel model = validated_model(std::move(checks), n_qubits, n);
    if (!std::isfinite(min_sum_scale) || !(min_sum_scale > 0.0) || !(min_sum_scale <= 1.0))
        throw ValueError(fmt::format("min_sum_scale must be inside (0, 1], got {}", min_sum_scale));
    if (max_iterations == 0) throw ValueError("max_iterations must be at least 1");
    if (error_rates.size() != n)
        throw ValueError(fmt::format("error_rates: expected {} rates (one per qubit), got {}", n, error_rates.size()));
    std::vector<double> rates(n);
    double sum = 0.0;
    for (std::size_t q = 0; q < n; ++q) {
        const double p = error_rates[q];
        if (!std::isfinite(p) || !(p > 0.0) || !(p < 1.0))
            throw ValueError(fmt::format("error_rates[{}] = {} is not a probability inside (0, 1)", q, p));
        rates[q] = std::clamp(p, kMinRate, kMaxRate);
        sum += rates[q];
    }
    const double mean = n == 0 ? 0.1 : sum / static_cast<double>(n);
    impl_ = std::make_unique<Impl>(std::move(model), n, rates, mean, true, method, osd_order);
    impl_->min_sum_scale = min_sum_scale;
    impl_->max_iterations = max_iterations;
}

BpOsdDecoder::~BpOsdDecoder() = default;

std::size_t BpOsdDecoder::n_checks() const { return impl_->n_checks; }
std::size_t BpOsdDecoder::n_qubits() const { return impl_->n_qubits; }
double BpOsdDecoder::error_rate() const { return impl_->error_rate; }
std::span<const double> BpOsdDecoder::priors() const { return impl_->priors; }
bool BpOsdDecoder::per_column() const { return impl_->weighted; }
BpMethod BpOsdDecoder::method() const { return impl_->method; }
std::size_t BpOsdDecoder::osd_order() const { return impl_->osd_order; }
const Checks& BpOsdDecoder::checks() const { return impl_->model.checks(); }

void BpOsdDecoder::Impl::decode_shots(const uint8_t* syndromes, std::size_t stride, std::size_t n_rows,
                                      uint8_t* corrections, const double* deadline_ms, BpScratch& s) const {
    // Where finished shots go: OSD into their correction rows.
    struct Sink {
        const Impl* d;
        const uint8_t* syndromes;
        std::size_t stride;
        uint8_t* corrections;

        static void done(void* context, std::size_t i, BpScratch& sc) {
            const auto* k = static_cast<const Sink*>(context);
            const std::size_t nc = k->d->n_checks, nq = k->d->n_qubits;
            k->d->osd({k->syndromes + i * k->stride, nc}, detail::SweepForm::Reduced, sc,
                      {k->corrections + i * nq, nq});
        }
    };
    Sink sink{this, syndromes, stride, corrections};
    const BpJob job{syndromes, stride, n_rows, max_iterations, deadline_ms, &Sink::done, &sink};
    run_bp(*this, job, true, s);
}

void BpOsdDecoder::decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction,
                               DecodeContext) const {
    if (syndrome.size() != impl_->n_checks || correction.size() != impl_->n_qubits) {
        std::fill(correction.begin(), correction.end(), uint8_t{0});
        return;
    }
    Lease<BpScratch> s;
    impl_->decode_shots(syndrome.data(), syndrome.size(), 1, correction.data(), nullptr, *s);
}

void BpOsdDecoder::decode_timed_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction,
                                     double max_latency_ms) const {
    if (syndrome.size() != impl_->n_checks || correction.size() != impl_->n_qubits) {
        std::fill(correction.begin(), correction.end(), uint8_t{0});
        return;
    }
    Lease<BpScratch> s;
    impl_->decode_shots(syndrome.data(), syndrome.size(), 1, correction.data(), &max_latency_ms, *s);
}

void BpOsdDecoder::bp_posteriors(std::span<const uint8_t> syndrome, std::size_t max_iterations,
                                 std::span<double> posteriors) const {
    Lease<BpScratch> s;
    auto copy = [](void* out, std::size_t, BpScratch& sc) {
        std::copy(sc.posterior.begin(), sc.posterior.end(), static_cast<double*>(out));
    };
    const BpJob job{syndrome.data(), syndrome.size(), 1, max_iterations, nullptr, copy, posteriors.data()};
    run_bp(*impl_, job, false, *s);
}

void BpOsdDecoder::decode_rows(const uint8_t* syndromes, std::size_t stride, std::size_t n_rows,
                               uint8_t* corrections, std::size_t min_task) const {
    const Impl& d = *impl_;
    parallel::parallel_ranges(n_rows, min_task == 0 ? default_min_task() : min_task,
                              [&](std::size_t begin, std::size_t end) {
                                  Lease<BpScratch> s;
                                  d.decode_shots(syndromes + begin * stride, stride, end - begin,
                                                 corrections + begin * d.n_qubits, nullptr, *s);
                              });
}

std::size_t BpOsdDecoder::default_min_task() const { return 16; }

// ---------------------------------------------------------------------------------------

namespace detail {

void BpOsdTestAccess::osd(const BpOsdDecoder& d, std::span<const uint8_t> syndrome,
                          std::span<const double> posteriors, SweepForm form, std::span<uint8_t> out) {
    Lease<BpScratch> s;
    s->posterior.assign(posteriors.begin(), posteriors.end());
    d.impl_->osd(syndrome, form, *s, out);
}

double BpOsdTestAccess::phi(double x) { return bp_detail::phi(x, bp_detail::phi_table()); }

std::span<const double> BpOsdTestAccess::phi_table() { return {bp_detail::phi_table(), kPhiSize}; }

}  // namespace detail

}  // namespace velnor
