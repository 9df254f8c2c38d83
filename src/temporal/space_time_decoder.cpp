/*
 * The constructor validates its arguments, builds the fallback Union-Find decoder and one matching
 * graph per check type present, with precomputed tables where they fit, and the flat
 * check-to-qubit index. update and reset manage a ring of raw rounds. decode_history,
 * decode_rounds and decode_batch all feed a RoundsView and leased scratch to decode_with.
 * decode_with matches each lattice and keeps the result only if it reproduces the newest round;
 * otherwise it answers with a fallback decode of that round.
 */
#include "temporal/space_time_decoder.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include <fmt/format.h>

#include "common/code_model.hpp"
#include "common/errors.hpp"
#include "common/parallel.hpp"
#include "common/scratch.hpp"
#include "common/sizes.hpp"
#include "temporal/space_time_graph.hpp"

namespace velnor {

using namespace space_time_detail;

namespace {

/// Edge weight of an error probability, clamped so that 0 and values near 1 stay finite.
double weight_of(double p) {
    // The clamp keeps the log finite: p = 0 becomes 1e-9, giving a weight of about 20.7. p = 0.1
    // gives log 9, about 2.20, and p = 0.5 gives 0.
    p = std::clamp(p, 1e-9, 0.999999999);
    return std::log((1.0 - p) / p);
}

// NaN fails both comparisons and is refused. p = 1 is refused as well, although weight_of would
// clamp it.
bool valid_probability(double p) { return p >= 0.0 && p < 1.0; }

}  // namespace

SpaceTimeDecoder::~SpaceTimeDecoder() = default;

SpaceTimeDecoder::SpaceTimeDecoder(Checks checks, std::span<const int64_t> check_types, std::size_t n_rounds,
                                   std::span<const double> p_data, std::span<const double> p_meas,
                                   std::optional<std::size_t> n_qubits) {
    // Checks run in the documented order, and each throws before anything is built.
    if (checks.empty()) throw ValueError("check_to_qubits must be non-empty");
    if (check_types.size() != checks.size())
        throw ValueError(fmt::format("check_types length {} must match check_to_qubits length {}", check_types.size(),
                                     checks.size()));
    if (n_rounds == 0) throw ValueError("n_rounds must be > 0");
    if (p_meas.size() != checks.size())
        throw ValueError(
            fmt::format("p_meas length {} must match check_to_qubits length {}", p_meas.size(), checks.size()));
    n_qubits_ = n_qubits ? *n_qubits : implied_n_qubits(checks);
    if (p_data.size() != n_qubits_)
        throw ValueError(fmt::format("p_data length {} must match n_qubits {}", p_data.size(), n_qubits_));

    // Lattice membership, type 0 first; a lattice exists when some check has its type.
    std::vector<uint32_t> members[2];
    // Checks whose type is neither 0 nor 1 join no lattice. They are still covered by the fallback
    // and by the faithfulness test below.
    for (std::size_t i = 0; i < checks.size(); ++i)
        if (check_types[i] == 0 || check_types[i] == 1)
            members[check_types[i]].push_back(static_cast<uint32_t>(i));
    // The probabilities are checked only when some lattice uses them. With no lattice the error
    // comes from the test after this loop.
    for (const auto& m : members) {
        if (m.empty()) continue;
        for (std::size_t q = 0; q < p_data.size(); ++q)
            if (!valid_probability(p_data[q]))
                throw ValueError(fmt::format("p_data[{}] = {} must be in [0.0, 1.0)", q, p_data[q]));
        for (std::size_t k = 0; k < m.size(); ++k)
            if (!valid_probability(p_meas[m[k]]))
                throw ValueError(fmt::format("p_meas[{}] = {} must be in [0.0, 1.0)", k, p_meas[m[k]]));
    }
    if (members[0].empty() && members[1].empty()) throw ValueError("no non-empty check lattice could be built");

    // The fallback validates the layout (empty checks, indices beyond n_qubits) before
    // anything below is sized by it.
    fallback_ = std::make_unique<UnionFindEngine>(
        CheckGraph::build(checks, n_qubits, HyperedgePolicy::BestEffortVerified));

    n_checks_ = checks.size();
    n_rounds_ = n_rounds;
    // Verifies that n_rounds * n_checks neither overflows nor exceeds the memory limit before the
    // ring is sized at the end.
    sizes::require_memory(sizes::mul(n_rounds, n_checks_), "SpaceTimeDecoder round buffer");

    const CodeModel model(std::move(checks), n_qubits_, QubitRows::BelowNQubits);
    std::vector<double> w_data(n_qubits_), w_meas(n_checks_);
    for (std::size_t q = 0; q < n_qubits_; ++q) w_data[q] = weight_of(p_data[q]);
    for (std::size_t i = 0; i < n_checks_; ++i) w_meas[i] = weight_of(p_meas[i]);
    // Non-const because each member list is moved into its lattice.
    for (auto& m : members) {
        if (m.empty()) continue;
        auto lattice = std::make_unique<Lattice>(build_lattice(model, std::move(m), n_rounds, w_data, w_meas));
        build_boundary_trees(*lattice);
        // The table width is the smallest of the node count, the width cap and the byte budget
        // divided by one row of n_nodes Settled entries. Example: with 1000 nodes and a budget
        // allowing 5, the width 5 is below min(1000, 8) = 8, so no tables are built.
        const std::size_t width = std::min({std::size_t{lattice->n_nodes}, table_width_cap.load(),
                                            table_limit_bytes.load() / (std::size_t{lattice->n_nodes} * sizeof(Settled))});
        // Rows too short to hold a few defects' worth of nodes would send nearly every
        // decode to the searches anyway.
        if (width >= std::min<std::size_t>(lattice->n_nodes, 8) && width > 0)
            build_tables(*lattice, static_cast<uint32_t>(width));
        lattices_.push_back(std::move(lattice));
    }

    in_lattice_.assign(n_checks_, 0);
    for (const auto& l : lattices_)
        for (uint32_t g : l->checks) in_lattice_[g] = 1;
    // Offset-and-flat layout: check i's qubits are check_qubits_[check_offsets_[i] ..
    // check_offsets_[i+1]). Indices at or above n_qubits_ are dropped.
    check_offsets_.assign(1, 0);
    for (std::size_t i = 0; i < n_checks_; ++i) {
        for (uint32_t q : model.checks()[i])
            if (q < n_qubits_) check_qubits_.push_back(q);
        check_offsets_.push_back(static_cast<uint32_t>(check_qubits_.size()));
    }
    ring_.assign(n_rounds_ * n_checks_, 0);
}

void SpaceTimeDecoder::update(std::span<const uint8_t> round) {
    // Validated before any state changes, so a refused round leaves the ring as it was.
    if (round.size() != n_checks_)
        throw ValueError(
            fmt::format("round_syndrome length {} must match n_checks {}", round.size(), n_checks_));
    // When the ring is full, dropping the oldest frees its slot for the new round. Example:
    // n_rounds 3, head 0, count 3 becomes head 1, count 2, slot 1 + 2 - 3 = 0, the old oldest.
    if (count_ == n_rounds_) {
        head_ = head_ + 1 == n_rounds_ ? 0 : head_ + 1;
        --count_;
    }
    std::size_t slot = head_ + count_;
    if (slot >= n_rounds_) slot -= n_rounds_;
    std::copy(round.begin(), round.end(), ring_.begin() + static_cast<std::ptrdiff_t>(slot * n_checks_));
    ++count_;
}

void SpaceTimeDecoder::reset() {
    head_ = 0;
    count_ = 0;
}

RoundsView SpaceTimeDecoder::history() const { return {ring_.data(), head_, n_rounds_, count_, n_checks_}; }

void SpaceTimeDecoder::decode_history(std::span<uint8_t> correction, DecodeContext context) const {
    Lease<Scratch> scratch;
    const bool used = decode_with(history(), correction, *scratch, context);
    if (used) fallback_count_.fetch_add(1, std::memory_order_relaxed);
    // Relaxed atomics: concurrent readers only need each value eventually, not its order relative
    // to other memory.
    used_fallback_.store(used, std::memory_order_relaxed);
}

bool SpaceTimeDecoder::decode_rounds(const RoundsView& rounds, std::span<uint8_t> correction,
                                     DecodeContext context) const {
    Lease<Scratch> scratch;
    return decode_with(rounds, correction, *scratch, context);
}

void SpaceTimeDecoder::decode_batch(const uint8_t* shots, std::size_t n_shots, std::size_t t_rounds,
                                    uint8_t* corrections, std::size_t min_task) const {
    const std::size_t shot_bytes = t_rounds * n_checks_;
    // min_task 0 means leaves of 8 shots. Each leaf leases one scratch and adds its fallback total
    // in a single atomic add.
    parallel::parallel_ranges(n_shots, min_task == 0 ? 8 : min_task, [&](std::size_t begin, std::size_t end) {
        Lease<Scratch> scratch;
        uint64_t used = 0;
        for (std::size_t i = begin; i < end; ++i) {
            // Each shot is a plain array: first 0, capacity and count both t_rounds.
            const RoundsView view{shots + i * shot_bytes, 0, t_rounds, t_rounds, n_checks_};
            used += decode_with(view, {corrections + i * n_qubits_, n_qubits_}, *scratch, DecodeContext{true});
        }
        if (used) fallback_count_.fetch_add(used, std::memory_order_relaxed);
    });
}

bool SpaceTimeDecoder::decode_with(const RoundsView& rounds, std::span<uint8_t> correction, Scratch& s,
                                   DecodeContext context) const {
    std::fill(correction.begin(), correction.end(), uint8_t{0});
    const std::size_t T = rounds.count;
    // An empty history gives the zero correction and does not count as a fallback.
    if (T == 0) return false;

    s.marks.assign(n_checks_, 0);
    // A matching too large for this machine (thousands of defects) leaves the answer to the
    // fallback rather than failing the decode.
    bool faithful = true;
    try {
        // The && short-circuits, so after one unfaithful lattice the remaining lattices are not
        // matched.
        for (const auto& l : lattices_) faithful = faithful && match_lattice(*l, rounds, correction, s);
    } catch (const std::bad_alloc&) {
        faithful = false;
    }

    // The matching is kept only if it explains the newest round, once the measurement errors
    // it placed in that round are discounted.
    const uint8_t* newest = rounds.round(T - 1);
    // Checks outside every lattice contribute parity 0, so a detection on such a check in the
    // newest round always sends the decode to the fallback.
    for (std::size_t g = 0; g < n_checks_ && faithful; ++g) {
        uint8_t parity = 0;
        if (in_lattice_[g])
            for (uint32_t i = check_offsets_[g]; i < check_offsets_[g + 1]; ++i) parity ^= correction[check_qubits_[i]];
        faithful = (parity & 1) == ((newest[g] ^ s.marks[g]) & 1);
    }
    if (faithful) return false;

    // Clears whatever the rejected matching wrote, because the fallback's correction must stand
    // alone.
    std::fill(correction.begin(), correction.end(), uint8_t{0});
    // The fallback decodes only the newest raw round, not the detection events.
    fallback_->decode_into({newest, n_checks_}, correction, context);
    return true;
}

}  // namespace velnor
