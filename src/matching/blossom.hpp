// Minimum-weight perfect matching decoder. On graphs with a boundary and non-negative weights
// the defects' regions grow over the check graph until they meet (flood_match.hpp), which is
// exact and follows the distances between defects. Elsewhere every defect searches the
// weighted check graph: with a boundary out to its boundary distance, where the meetings of
// these balls give every pair lighter than both boundary paths; without one, each search stops
// after the k nearest fellow defects. Those candidate pairs (and the boundary) enter the
// matching, which is exact for up to 40 defects and served by the large-set solver beyond. The
// correction is rebuilt from the stored paths, verified against the syndrome, and repaired by
// Union-Find or GF(2) when it is not faithful.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/parallel.hpp"
#include "core/check_graph.hpp"
#include "core/decoder.hpp"
#include "matching/blossom_graph.hpp"

namespace velnor {

class BlossomDecoder final : public Decoder {
public:
    /// Never fails on content: weights are neither validated nor required to be complete
    /// (missing entries default to 1.0).
    static std::unique_ptr<BlossomDecoder> build(const Checks& checks, std::optional<std::size_t> n_qubits,
                                                 std::optional<std::span<const double>> edge_weights);
    ~BlossomDecoder() override;

    std::size_t n_qubits() const override { return n_qubits_; }
    std::size_t n_checks() const override { return n_checks_; }
    const BlossomGraph& graph() const { return graph_; }

    /// Length rule: PrefixCopy.
    LengthRule length_rule() const override { return LengthRule::PrefixCopy; }
    void decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction,
                     DecodeContext context = DecodeContext::current()) const override;
    /// A sparse row decodes in a fraction of a microsecond, less than scheduling a task for
    /// it would cost.
    std::size_t default_min_task() const override { return 8; }

    /// Throws ValueError unless `w` holds exactly n_qubits finite weights >= 0.
    void check_weights(std::span<const double> w) const;
    /// Throws ValueError unless every one of the `count` weights at `w` is finite and >= 0
    /// (the message names the flat index).
    static void check_flat_weights(const double* w, std::size_t count);

    /// Row i of `syndromes` (n_rows tight rows) decoded with the graph reweighted by row i of
    /// `weights` (n_rows rows of n_qubits weights, already checked), into tight rows of
    /// `corrections`; on the shared pool, each task reweighting one private copy of the
    /// graph for all its rows.
    void decode_rows_weighted(const uint8_t* syndromes, const double* weights, std::size_t n_rows,
                              uint8_t* corrections) const;
    static constexpr std::size_t kWeightedMinTask = 8;

    /// Checks the weights, then replaces the weight vector and reweights the graph in place.
    void set_weights(std::span<const double> w);

    /// Largest defect count that the exact matcher handles.
    static constexpr std::size_t kExactLimit = 40;

private:
    class Run;
    /// One decode on a caller-chosen graph (the decoder's own, or a copy reweighted for a
    /// batch row). `correction` holds n_qubits bytes and is overwritten; the neighbour
    /// searches split over a pool only outside a parallel leaf.
    void decode_with_graph(const BlossomGraph& g, std::span<const uint8_t> syndrome, std::span<uint8_t> correction,
                           DecodeContext context) const;
    BlossomDecoder() = default;
    void repair(std::span<const uint8_t> syndrome, std::span<uint8_t> c) const;

    std::vector<double> weights_;
    BlossomGraph graph_;
    std::optional<CheckGraph> fallback_;
    /// The code as given; its qubit -> checks rows say which checks a flip toggles (once
    /// per listing). Shared read-only with nothing else, held by pointer so the decoder
    /// stays cheap to move.
    std::unique_ptr<const CodeModel> model_;
    std::size_t n_qubits_ = 0;
    std::size_t n_checks_ = 0;
    std::size_t k_ = 12;
    double k_mult_ = 2.0;
    bool has_boundary_ = false;
    /// Match by growing regions wherever that applies (a boundary, non-negative weights,
    /// every defect able to reach the boundary).
    bool flood_ = true;
    bool intra_par_ = false;
    parallel::DedicatedArena intra_pool_;
};

}  // namespace velnor
