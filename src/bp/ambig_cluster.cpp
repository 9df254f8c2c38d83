#include "bp/ambig_cluster.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "bp/gf2.hpp"
#include "common/errors.hpp"
#include "common/parallel.hpp"
#include "common/scratch.hpp"
#include "common/sizes.hpp"

namespace velnor {

namespace {

constexpr double kStopChange = 1e-6;
constexpr double kInfiniteMessage = 1e6;
constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();

inline std::size_t words_for(std::size_t bits) { return bits / 64 + (bits % 64 != 0); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction

AmbiguityClusterDecoder::AmbiguityClusterDecoder(Checks checks, std::optional<std::size_t> n_qubits,
                                                 double error_rate, double ambig_threshold,
                                                 std::size_t max_cluster_size)
    : model_(std::move(checks), n_qubits, QubitRows::BelowNQubits),
      // The rate is clamped; a NaN rate, which no clamp moves, would make every LLR NaN and
      // decodes as a typical rate instead.
      error_rate_(std::isnan(error_rate) ? 0.1 : std::clamp(error_rate, 1e-10, 0.9999999999)),
      prior_(std::log((1.0 - error_rate_) / error_rate_)),
      ambig_threshold_(ambig_threshold),
      max_cluster_size_(max_cluster_size) {
    const Checks& cs = model_.checks();
    const std::size_t n = model_.n_qubits(), m = cs.size();
    // The GF(2) elimination order names qubits in 32 bits.
    if (n > std::numeric_limits<uint32_t>::max())
        throw ValueError(fmt::format("AmbiguityClusterDecoder supports at most {} qubits, got n_qubits {}",
                                     std::numeric_limits<uint32_t>::max(), n));

    std::size_t n_edges = 0;
    for (const auto& c : cs)
        for (uint32_t q : c) n_edges += q < n;
    // Everything a decode sizes, so that a decode never fails for want of memory: per qubit
    // the posteriors, marks, lists and the GF(2) solver's columns; per edge two messages and
    // the incidence; per check parities, slots and flip-search masks; and the GF(2) matrix.
    constexpr std::size_t kPerQubit = 64, kPerEdge = 32, kPerCheck = 32;
    const std::size_t gf2_words = sizes::mul(m, n / 64 + 1);
    sizes::require_memory(
        sizes::add(sizes::add(sizes::mul(n, kPerQubit), sizes::mul(n_edges, kPerEdge)),
                   sizes::add(sizes::mul(m, kPerCheck), sizes::mul(gf2_words, sizeof(uint64_t)))),
        fmt::format("AmbiguityClusterDecoder with {} qubits and {} checks", n, m));

    check_edge_offsets_.assign(m + 1, 0);
    edge_qubit_.reserve(n_edges);
    edge_check_.reserve(n_edges);
    for (std::size_t i = 0; i < m; ++i) {
        for (uint32_t q : cs[i]) {
            if (q >= n) continue;
            edge_qubit_.push_back(q);
            edge_check_.push_back(static_cast<uint32_t>(i));
        }
        check_edge_offsets_[i + 1] = static_cast<uint32_t>(edge_qubit_.size());
    }
    // Edges of each qubit by a counting sort; scanning edges in order keeps each run ascending.
    const std::size_t rows = model_.rows_end();
    qubit_edge_offsets_.assign(rows + 1, 0);
    for (uint32_t q : edge_qubit_) ++qubit_edge_offsets_[static_cast<std::size_t>(q) + 1];
    for (std::size_t q = 0; q < rows; ++q) qubit_edge_offsets_[q + 1] += qubit_edge_offsets_[q];
    qubit_edges_.resize(n_edges);
    std::vector<uint32_t> cursor(qubit_edge_offsets_.begin(), qubit_edge_offsets_.end() - 1);
    for (std::size_t e = 0; e < n_edges; ++e) qubit_edges_[cursor[edge_qubit_[e]]++] = static_cast<uint32_t>(e);
}

// ---------------------------------------------------------------------------------------
// Belief propagation

void AmbiguityClusterDecoder::prepare(AmbigScratch& s) const {
    const std::size_t n = n_qubits(), m = n_checks(), n_edges = edge_qubit_.size();
    s.c2q.assign(n_edges, 0.0);
    s.q2c.assign(n_edges, 0.0);
    s.posterior.assign(n, prior_);
    s.incoming.resize(qubit_edge_offsets_.size() - 1);
    s.parity.assign(m, 0);
    s.ambiguous.assign(n, 0);
    s.visited.assign(n, 0);
    s.expanded.assign(m, 0);
    s.check_slot.assign(m, kNoSlot);
    s.is_member.assign(n, 0);
    s.solved.resize(n);
    // Capacities up front, so that no push below ever allocates.
    s.ambiguous_list.reserve(n);
    s.stack.reserve(n);
    s.members.reserve(n);
    s.clusters.reserve(n);
    s.order.reserve(n);
    s.cluster_checks.reserve(m);
    s.patterns.reserve((2 * kMaxSearchedMembers + 2) * words_for(m));
    s.ambiguous_list.clear();
    s.stack.clear();
    s.members.clear();
    s.clusters.clear();
    s.order.clear();
    s.cluster_checks.clear();
}

void AmbiguityClusterDecoder::run_bp(std::span<const uint8_t> syndrome, AmbigScratch& s) const {
    const std::size_t m = n_checks(), rows = qubit_edge_offsets_.size() - 1;
    const double lambda = prior_;
    double* c2q = s.c2q.data();
    double* q2c = s.q2c.data();
    double* post = s.posterior.data();
    // Sum of each qubit's incoming check messages, in edge order: the posterior pass of one
    // iteration computes exactly the sum the qubit pass of the next one needs.
    double* incoming = s.incoming.data();
    std::fill_n(incoming, rows, 0.0);
    // delta: the largest change of any message or posterior in the iteration, as a
    // branch-free maximum (the loops run thousands of times per decode; mispredicted
    // comparisons would cost more than the arithmetic). A NaN change, an infinite message
    // staying infinite, counts as no change.
    auto track = [](double delta, double change) { return delta < change ? change : delta; };
    for (std::size_t it = 0; it < kMaxIterations; ++it) {
        double delta = 0.0;
        for (std::size_t q = 0; q < rows; ++q) {
            const double t = incoming[q];
            for (uint32_t e : edges_of(q)) {
                const double v = t + lambda - c2q[e];
                delta = track(delta, std::fabs(v - q2c[e]));
                q2c[e] = v;
            }
        }
        for (std::size_t i = 0; i < m; ++i) {
            const uint32_t begin = check_edge_offsets_[i], end = check_edge_offsets_[i + 1];
            if (begin == end) continue;
            // The first edge of smallest magnitude is the argmin; min2 is the smallest over
            // the others (equal to min1 when the minimum is shared).
            double min1 = std::numeric_limits<double>::infinity(), min2 = min1;
            uint32_t argmin = end;  // none while every magnitude is infinite
            bool negative = false;
            for (uint32_t e = begin; e < end; ++e) {
                const double a = std::fabs(q2c[e]);
                argmin = a < min1 ? e : argmin;
                min2 = std::min(min2, std::max(min1, a));
                min1 = std::min(min1, a);
                negative ^= q2c[e] < 0;
            }
            const bool flip = ((syndrome[i] & 1u) != 0) != negative;
            for (uint32_t e = begin; e < end; ++e) {
                double mag = e == argmin ? min2 : min1;
                if (std::isinf(mag)) mag = kInfiniteMessage;
                // The sign as a bit: message signs are close to random on a noisy syndrome.
                const uint64_t sign = uint64_t{(q2c[e] < 0) != flip} << 63;
                const double v = std::bit_cast<double>(std::bit_cast<uint64_t>(mag) ^ sign);
                delta = track(delta, std::fabs(v - c2q[e]));
                c2q[e] = v;
            }
        }
        for (std::size_t q = 0; q < rows; ++q) {
            double sum = 0.0;
            for (uint32_t e : edges_of(q)) sum += c2q[e];
            incoming[q] = sum;
            const double l = lambda + sum;
            delta = track(delta, std::fabs(l - post[q]));
            post[q] = l;
        }
        if (delta < kStopChange) break;
    }
}

void AmbiguityClusterDecoder::bp_posteriors(std::span<const uint8_t> syndrome, std::span<double> posteriors) const {
    if (syndrome.size() != n_checks() || posteriors.size() != n_qubits()) return;
    Lease<AmbigScratch> s;
    prepare(*s);
    run_bp(syndrome, *s);
    std::copy(s->posterior.begin(), s->posterior.end(), posteriors.begin());
}

// ---------------------------------------------------------------------------------------
// Repair

void AmbiguityClusterDecoder::flip(std::size_t q, std::span<const uint8_t> syndrome, std::span<uint8_t> h,
                                   AmbigScratch& s, std::size_t& mismatches) const {
    h[q] ^= 1;
    for (uint32_t e : edges_of(q)) {
        const uint32_t i = edge_check_[e];
        const bool was = s.parity[i] == syndrome[i];
        s.parity[i] ^= 1;
        const bool now = s.parity[i] == syndrome[i];
        if (was && !now) ++mismatches;
        if (!was && now) --mismatches;
    }
}

bool AmbiguityClusterDecoder::search_small(std::span<const uint8_t> syndrome, std::span<const uint32_t> members,
                                           AmbigScratch& s, uint64_t& best) const {
    // The checks the cluster touches, each with its slot (bit) in the masks below.
    auto& cc = s.cluster_checks;
    cc.clear();
    for (uint32_t q : members) {
        for (uint32_t e : edges_of(q)) {
            const uint32_t i = edge_check_[e];
            if (s.check_slot[i] != kNoSlot) continue;
            s.check_slot[i] = static_cast<uint32_t>(cc.size());
            cc.push_back(i);
        }
    }
    const std::size_t words = words_for(cc.size());
    const std::size_t k = std::min(members.size(), kMaxSearchedMembers);
    // patterns: the target (the cluster checks whose parity must change), one mask per
    // searchable member (the checks its flip changes) and the echelon rows built from them.
    s.patterns.assign((2 * k + 1) * words, 0);
    uint64_t* target = s.patterns.data();
    uint64_t* masks = target + words;
    uint64_t* rows = masks + k * words;
    bool unmatchable = false;
    for (std::size_t l = 0; l < cc.size(); ++l) {
        const uint32_t i = cc[l];
        if (syndrome[i] > 1) unmatchable = true;
        if ((s.parity[i] ^ syndrome[i]) & 1u) target[l >> 6] |= uint64_t{1} << (l & 63);
    }
    for (std::size_t j = 0; j < k; ++j)
        for (uint32_t e : edges_of(members[j])) {
            const uint32_t l = s.check_slot[edge_check_[e]];
            masks[j * words + (l >> 6)] ^= uint64_t{1} << (l & 63);
        }
    for (uint32_t i : cc) s.check_slot[i] = kNoSlot;
    if (unmatchable) return false;

    // A flip pattern R (member j flipped when bit j is set) is valid when the masks of its
    // members add up to the target. Elimination gives one valid pattern and a basis of the
    // patterns that change no check; every valid pattern is the first plus a combination of
    // those, so visiting the combinations finds the lowest weight, and among equal weights
    // the numerically smallest R, in 2^(k - rank) steps instead of 2^k.
    auto has_bit = [](const uint64_t* v, std::size_t bit) { return ((v[bit >> 6] >> (bit & 63)) & 1u) != 0; };
    std::array<std::size_t, kMaxSearchedMembers> pivot{};
    std::array<uint64_t, kMaxSearchedMembers> row_pattern{};  // members adding up to each row
    std::array<uint64_t, kMaxSearchedMembers> silent{};       // patterns that change no check
    std::size_t rank = 0, n_silent = 0;
    for (std::size_t j = 0; j < k; ++j) {
        uint64_t* v = rows + rank * words;
        std::copy_n(masks + j * words, words, v);
        uint64_t pattern = uint64_t{1} << j;
        for (std::size_t b = 0; b < rank; ++b) {
            if (!has_bit(v, pivot[b])) continue;
            const uint64_t* row = rows + b * words;
            for (std::size_t w = 0; w < words; ++w) v[w] ^= row[w];
            pattern ^= row_pattern[b];
        }
        std::size_t w = 0;
        while (w < words && v[w] == 0) ++w;
        if (w == words) {
            silent[n_silent++] = pattern;
        } else {
            pivot[rank] = w * 64 + static_cast<std::size_t>(std::countr_zero(v[w]));
            row_pattern[rank++] = pattern;
        }
    }
    uint64_t r = 0;
    for (std::size_t b = 0; b < rank; ++b) {
        if (!has_bit(target, pivot[b])) continue;
        const uint64_t* row = rows + b * words;
        for (std::size_t w = 0; w < words; ++w) target[w] ^= row[w];
        r ^= row_pattern[b];
    }
    if (std::any_of(target, target + words, [](uint64_t w) { return w != 0; })) return false;
    // Gray-code walk over the combinations of silent patterns: one XOR per step.
    best = r;
    if (r == 0) return true;  // the empty pattern is never beaten
    int best_weight = std::popcount(r);
    const uint64_t steps = uint64_t{1} << n_silent;
    for (uint64_t g = 1; g < steps; ++g) {
        r ^= silent[static_cast<std::size_t>(std::countr_zero(g))];
        const int weight = std::popcount(r);
        if (weight < best_weight || (weight == best_weight && r < best)) {
            best = r;
            best_weight = weight;
        }
    }
    return true;
}

void AmbiguityClusterDecoder::solve_large(std::span<const uint8_t> syndrome, std::span<const uint32_t> members,
                                          std::span<uint8_t> h, AmbigScratch& s, std::size_t& mismatches) const {
    // Members without a check are free columns that keep their value: nothing can change.
    if (std::all_of(members.begin(), members.end(), [&](uint32_t q) { return edges_of(q).empty(); })) return;
    const std::size_t n = n_qubits();
    s.order.clear();
    for (uint32_t q : members) {
        s.order.push_back(q);
        s.is_member[q] = 1;
    }
    for (std::size_t q = 0; q < n; ++q)
        if (!s.is_member[q]) s.order.push_back(static_cast<uint32_t>(q));
    for (uint32_t q : members) s.is_member[q] = 0;
    Lease<Gf2Scratch> gf2;
    if (!gf2_solve_ordered(model_.checks(), n, syndrome, s.order, h, *gf2, s.solved)) return;
    for (uint32_t q : members)
        if (s.solved[q] != h[q]) flip(q, syndrome, h, s, mismatches);
}

void AmbiguityClusterDecoder::decode_with(std::span<const uint8_t> syndrome, std::span<uint8_t> h,
                                          AmbigScratch& s) const {
    const std::size_t n = n_qubits(), m = n_checks();
    prepare(s);
    run_bp(syndrome, s);
    for (std::size_t q = 0; q < n; ++q) h[q] = s.posterior[q] < 0 ? 1 : 0;

    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < m; ++i) {
        uint8_t p = 0;
        for (uint32_t e = check_edge_offsets_[i]; e < check_edge_offsets_[i + 1]; ++e) p ^= h[edge_qubit_[e]];
        s.parity[i] = p;
        mismatches += p != syndrome[i];
    }
    if (mismatches == 0) return;

    for (std::size_t q = 0; q < n; ++q) {
        if (ambig_threshold_ > std::fabs(s.posterior[q])) {
            s.ambiguous[q] = 1;
            s.ambiguous_list.push_back(static_cast<uint32_t>(q));
        }
    }
    if (s.ambiguous_list.empty()) return;

    // Clusters: depth-first from each unvisited ambiguous qubit, neighbours being the other
    // ambiguous qubits of its checks (checks in ascending order, qubits in list order).
    // Expanding a check pushes all of its ambiguous qubits at once, so a check already
    // expanded has nothing left to give and is skipped: each check is scanned once.
    for (uint32_t seed : s.ambiguous_list) {
        if (s.visited[seed]) continue;
        const auto start = static_cast<uint32_t>(s.members.size());
        s.visited[seed] = 1;
        s.stack.push_back(seed);
        while (!s.stack.empty()) {
            const uint32_t v = s.stack.back();
            s.stack.pop_back();
            s.members.push_back(v);
            for (uint32_t e : edges_of(v)) {
                const uint32_t i = edge_check_[e];
                if (s.expanded[i]) continue;
                s.expanded[i] = 1;
                for (uint32_t f = check_edge_offsets_[i]; f < check_edge_offsets_[i + 1]; ++f) {
                    const uint32_t u = edge_qubit_[f];
                    if (s.ambiguous[u] && !s.visited[u]) {
                        s.visited[u] = 1;
                        s.stack.push_back(u);
                    }
                }
            }
        }
        s.clusters.emplace_back(start, static_cast<uint32_t>(s.members.size()) - start);
    }

    for (const auto& [start, length] : s.clusters) {
        const std::span<const uint32_t> members(s.members.data() + start, length);
        if (length > max_cluster_size_) {
            solve_large(syndrome, members, h, s, mismatches);
        } else {
            uint64_t best = 0;
            if (search_small(syndrome, members, s, best))
                for (uint64_t bits = best; bits != 0; bits &= bits - 1)
                    flip(members[static_cast<std::size_t>(std::countr_zero(bits))], syndrome, h, s, mismatches);
        }
        if (mismatches == 0) return;
    }
}

// ---------------------------------------------------------------------------------------
// Interface

void AmbiguityClusterDecoder::decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction,
                                          DecodeContext) const {
    if (syndrome.size() != n_checks() || correction.size() != n_qubits()) {
        std::fill(correction.begin(), correction.end(), uint8_t{0});
        return;
    }
    Lease<AmbigScratch> scratch;
    decode_with(syndrome, correction, *scratch);
}

void AmbiguityClusterDecoder::decode_rows(const uint8_t* syndromes, std::size_t stride, std::size_t n_rows,
                                          uint8_t* corrections, std::size_t min_task) const {
    const std::size_t nc = n_checks(), nq = n_qubits();
    parallel::parallel_ranges(n_rows, min_task == 0 ? default_min_task() : min_task,
                              [&](std::size_t begin, std::size_t end) {
                                  Lease<AmbigScratch> scratch;
                                  for (std::size_t i = begin; i < end; ++i)
                                      decode_with({syndromes + i * stride, nc}, {corrections + i * nq, nq}, *scratch);
                              });
}

}  // namespace velnor
