// Matching decoder on small integer edge costs. Per-qubit weights (construction weights or
// per-call overrides, typically learned) become costs by a fixed-point scale, every pair of
// defects is joined by an integer shortest path, and the candidate graph is matched exactly.
// Whatever this does not settle faithfully (no candidate pair, or a correction that does not
// reproduce the syndrome) goes to an embedded BlossomDecoder, and the hand-over is counted.
// The radix-heap neighbour search is a public diagnostic that shares the same costs.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/check_graph.hpp"
#include "core/decoder.hpp"
#include "matching/blossom.hpp"
#include "matching/radix_heap.hpp"

namespace velnor {

/// Costs are capped here so that path sums stay far from the 32-bit ceiling and the radix
/// heap's buckets stay few.
inline constexpr uint32_t kSparseMaxCost = 100000;
/// Key standing for the boundary in candidate events; larger than every check index.
inline constexpr uint64_t kSparseBoundaryKey = UINT64_MAX;

/// Cost of an edge whose qubit has override `o` under `scale`: 1 without an override (o < 0
/// or NaN), kSparseMaxCost for o = 0, else scale / o truncated into 1..kSparseMaxCost.
uint32_t sparse_edge_cost(double o, double scale);

/// a + b, saturating at UINT32_MAX so unreachable stays unreachable.
constexpr uint32_t saturating_add(uint32_t a, uint32_t b) {
    return a > UINT32_MAX - b ? UINT32_MAX : a + b;
}

/// One result of k_nearest_via_radix.
struct RadixNeighbour {
    uint64_t source = 0;
    uint64_t target = 0;
    uint32_t distance = 0;
    uint64_t observables = 0;  ///< OR of 1 << (q mod 64) over the path's qubits
};

class SparseBlossomDecoder final : public Decoder {
public:
    /// Never fails on content; non-positive or non-finite construction weights leave that
    /// qubit at the base cost.
    SparseBlossomDecoder(const Checks& checks, std::optional<std::size_t> n_qubits,
                         std::optional<std::span<const double>> edge_weights);
    ~SparseBlossomDecoder() override;
    SparseBlossomDecoder(const SparseBlossomDecoder&) = delete;
    SparseBlossomDecoder& operator=(const SparseBlossomDecoder&) = delete;

    std::size_t n_qubits() const override { return n_qubits_; }
    std::size_t n_checks() const override { return n_checks_; }
    double scale() const { return scale_; }
    const BlossomDecoder& embedded() const { return *embedded_; }

    /// Decodes a syndrome of n_checks bytes into `correction` (n_qubits bytes, overwritten;
    /// all zeros when either length is wrong). Only reads the decoder, so any number of
    /// threads may call it at once. The context is handed on to the embedded fallback.
    void decode_to(std::span<const uint8_t> syndrome, std::span<uint8_t> correction,
                   DecodeContext context = DecodeContext::current()) const;

    /// Length rule: PrefixCopy.
    LengthRule length_rule() const override { return LengthRule::PrefixCopy; }
    void decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction,
                     DecodeContext context = DecodeContext::current()) const override;

    /// Sets override[q] = w for every pair (the last pair of a qubit wins), decodes, then
    /// resets every override, construction-time ones included, to none. Needs exclusive use.
    void decode_with_weights(std::span<const uint8_t> syndrome, std::span<const std::pair<std::size_t, double>> weights,
                             std::span<uint8_t> correction);
    /// Resets every override to none (exclusive use).
    void clear_overrides();

    /// Replaces the fixed-point scale when `scale` is positive and finite; otherwise no-op.
    void set_weight_scale(double scale);

    /// For each source in order, its (at most k) nearest other listed defects with distances
    /// and path masks, all sorted stably by distance. Every index must be < n_checks.
    std::vector<RadixNeighbour> k_nearest_via_radix(std::span<const uint32_t> defects, std::size_t k) const;

    /// Number of decodes started, and how many of them ended with the embedded decoder.
    uint64_t decode_count() const { return decodes_.load(std::memory_order_relaxed); }
    uint64_t fallback_count() const { return fallbacks_.load(std::memory_order_relaxed); }

private:
    void refresh_costs();
    void fall_back(std::span<const uint8_t> syndrome, std::span<uint8_t> correction, DecodeContext context) const;

    // Adjacency over checks in CSR form, one entry per (qubit, ordered check pair).
    std::vector<uint32_t> offsets_;    ///< n_checks + 1
    std::vector<uint32_t> neighbour_;  ///< per entry
    std::vector<uint32_t> qubit_;      ///< per entry
    std::vector<uint64_t> mask_;       ///< per entry: 1 << (qubit mod 64)
    std::vector<uint32_t> cost_;       ///< per entry, derived from overrides and scale
    std::vector<uint8_t> boundary_;    ///< per check: some qubit touches only this check

    std::unique_ptr<BlossomDecoder> embedded_;
    /// The code as given: its qubit rows build the adjacency, and it checks faithfulness.
    std::unique_ptr<const CodeModel> model_;
    std::vector<double> overrides_;  ///< -1.0 = none
    std::size_t n_qubits_ = 0;
    std::size_t n_checks_ = 0;
    double scale_ = 1000.0;

    mutable std::atomic<uint64_t> decodes_{0};
    mutable std::atomic<uint64_t> fallbacks_{0};
};

}  // namespace velnor
