// Fault-tolerant decoding of repeated syndrome rounds. The decoder keeps the newest n_rounds
// raw rounds, turns them into detection events (round t XOR round t-1, the first round
// against zeros) and matches the events of each check type on a checks x rounds graph:
// space edges are data-qubit errors, time edges measurement errors, and two boundary nodes
// (space, time) absorb odd defects. The space part of the matching is the correction; when it
// does not reproduce the newest round (after discounting the measurement errors the matching
// placed in it) a Union-Find decode of the newest round answers instead.
//
// Everything that does not depend on the defects is built once at construction: the graphs,
// both boundary shortest-path trees, and, for graphs small enough, every node's full
// shortest-path order, distances and predecessor tree, so that a decode reads its k-nearest
// pairs and their paths from tables instead of searching. A history decode leases its scratch
// and allocates nothing after the calling thread's first decode of as many defects.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/checks.hpp"
#include "core/decoder.hpp"

namespace velnor {

/// Consecutive rounds of n_checks bytes: round i (0 = oldest) at base + ((first + i) mod
/// capacity) * n_checks. A ring passes its slot of the oldest round; a plain array passes
/// first = 0, capacity = count.
struct RoundsView {
    const uint8_t* base = nullptr;
    std::size_t first = 0;
    std::size_t capacity = 0;
    std::size_t count = 0;
    std::size_t n_checks = 0;

    const uint8_t* round(std::size_t i) const {
        std::size_t slot = first + i;
        if (slot >= capacity) slot -= capacity;
        return base + slot * n_checks;
    }
};

class SpaceTimeDecoder {
public:
    /// check_types: one per check; 0 and 1 name the two lattices, any other value leaves the
    /// check out of matching. p_data: one per qubit, p_meas: one per check. n_qubits absent:
    /// largest listed index + 1. Validation, in this order, with ValueError:
    /// "check_to_qubits must be non-empty"; "check_types length {} must match check_to_qubits
    /// length {}"; "n_rounds must be > 0"; "p_meas length {} must match check_to_qubits length
    /// {}"; "p_data length {} must match n_qubits {}"; per lattice (type 0 first) every p_data
    /// value in [0, 1) ("p_data[{}] = {} must be in [0.0, 1.0)"), then its checks' p_meas
    /// ("p_meas[{}] = {} must be in [0.0, 1.0)", position among the checks of that type); "no
    /// non-empty check lattice could be built"; then the fallback Union-Find decoder's own
    /// errors. The fallback covers every check and expands qubits measured by more than two
    /// checks into verified pairwise edges (codes with both check types have them).
    SpaceTimeDecoder(Checks checks, std::span<const int64_t> check_types, std::size_t n_rounds,
                     std::span<const double> p_data, std::span<const double> p_meas,
                     std::optional<std::size_t> n_qubits);
    ~SpaceTimeDecoder();
    SpaceTimeDecoder(const SpaceTimeDecoder&) = delete;
    SpaceTimeDecoder& operator=(const SpaceTimeDecoder&) = delete;

    std::size_t n_qubits() const { return n_qubits_; }
    std::size_t n_checks() const { return n_checks_; }
    std::size_t n_rounds() const { return n_rounds_; }
    /// Rounds in the ring, at most n_rounds.
    std::size_t buffered() const { return count_; }

    /// Appends a copy of one raw round, dropping the oldest when the ring is full. ValueError
    /// "round_syndrome length {} must match n_checks {}" (nothing changes). Exclusive access.
    void update(std::span<const uint8_t> round);
    /// Discards every buffered round. Exclusive access.
    void reset();
    /// The buffered rounds, oldest first.
    RoundsView history() const;

    /// Decodes the buffered rounds into `correction` (n_qubits bytes, overwritten; all zeros
    /// with an empty ring). Updates the fallback count and flag. Safe beside other readers.
    void decode_history(std::span<uint8_t> correction, DecodeContext context = DecodeContext::current()) const;

    /// Decodes `rounds` (1 <= count <= n_rounds) as a fresh decoder fed them by update would
    /// decode its history, into `correction` (n_qubits bytes). Returns whether the fallback
    /// answered; touches neither the ring nor the fallback count and flag.
    bool decode_rounds(const RoundsView& rounds, std::span<uint8_t> correction,
                       DecodeContext context = DecodeContext::current()) const;

    /// Shot i is t_rounds rounds of n_checks bytes at shots + i * t_rounds * n_checks
    /// (1 <= t_rounds <= n_rounds); its correction goes to corrections + i * n_qubits. Rows are
    /// split over the shared pool (leaves of at least min_task shots; 0: a default). Adds the
    /// shots that used the fallback to the fallback count; the flag and the ring are untouched.
    void decode_batch(const uint8_t* shots, std::size_t n_shots, std::size_t t_rounds, uint8_t* corrections,
                      std::size_t min_task = 0) const;

    /// Decodes (history or batch shots) that used the fallback since construction.
    uint64_t fallback_count() const { return fallback_count_.load(std::memory_order_relaxed); }
    /// Whether the most recent decode_history used the fallback.
    bool used_fallback() const { return used_fallback_.load(std::memory_order_relaxed); }

    /// The Union-Find decoder over every check that answers unfaithful matchings.
    const UnionFindEngine& fallback() const { return *fallback_; }

    struct Lattice;
    struct Scratch;
    /// The lattices as built (type 0 first); for tests and inspection.
    std::span<const std::unique_ptr<Lattice>> lattices() const { return lattices_; }

private:
    bool decode_with(const RoundsView& rounds, std::span<uint8_t> correction, Scratch& s,
                     DecodeContext context) const;

    std::size_t n_qubits_ = 0;
    std::size_t n_checks_ = 0;
    std::size_t n_rounds_ = 0;
    /// Every check's qubits below n_qubits, flat (the faithfulness test).
    std::vector<uint32_t> check_offsets_, check_qubits_;
    /// 1 for checks in a lattice.
    std::vector<uint8_t> in_lattice_;
    std::vector<std::unique_ptr<Lattice>> lattices_;
    std::unique_ptr<UnionFindEngine> fallback_;

    /// Ring of raw rounds: slot (head_ + i) mod n_rounds holds round i, oldest first.
    std::vector<uint8_t> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;

    mutable std::atomic<uint64_t> fallback_count_{0};
    mutable std::atomic<bool> used_fallback_{false};
};

}  // namespace velnor
