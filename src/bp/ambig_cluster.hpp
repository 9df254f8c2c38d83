// Ambiguity-cluster decoding: min-sum belief propagation on the Tanner graph, its hard
// decision when that explains the syndrome, and otherwise a repair confined to the qubits BP
// was unsure about. Those qubits are grouped into clusters (connected through shared checks)
// and each cluster is settled on its own: small ones by the lowest-weight flip set that
// satisfies the checks they touch, large ones by an ordered GF(2) solve that eliminates the
// cluster's qubits first. Decoding stops as soon as the whole syndrome is reproduced; the
// result may still not reproduce it.
//
// Qubit indices at or beyond n_qubits are absent everywhere: they carry no BP edge, never
// count in a parity (the faithfulness tests treat them as never flipped) and are skipped by
// the GF(2) solve. Faithfulness compares whole syndrome bytes (a byte other than 0 or 1
// matches no parity), while BP and the GF(2) solve read only bit 0.
//
// The decoder is read-only after construction; any number of threads may decode at once.
// Per-decode buffers live in a leased AmbigScratch (and the GF(2) solve's in a leased
// Gf2Scratch), so a thread decoding in a loop allocates nothing after its first decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/code_model.hpp"
#include "core/decoder.hpp"

namespace velnor {

/// Work buffers of one decode (or of a run of rows); sized for the decoder in use, grown on
/// demand and never shrunk.
struct AmbigScratch {
    std::vector<double> c2q, q2c;          ///< messages per edge, check-major
    std::vector<double> posterior;         ///< per qubit
    std::vector<double> incoming;          ///< per listed qubit: sum of its check messages
    std::vector<uint8_t> parity;           ///< per check: parity of the current correction
    std::vector<uint8_t> ambiguous;        ///< per qubit
    std::vector<uint32_t> ambiguous_list;  ///< ascending
    std::vector<uint8_t> visited;          ///< per qubit: pushed by a cluster search
    std::vector<uint8_t> expanded;         ///< per check: its ambiguous qubits already pushed
    std::vector<uint32_t> stack;
    std::vector<uint32_t> members;                            ///< clusters, one run each
    std::vector<std::pair<uint32_t, uint32_t>> clusters;      ///< (start, length) in members
    std::vector<uint32_t> cluster_checks;                     ///< checks touched by one cluster
    std::vector<uint32_t> check_slot;                         ///< per check: index in cluster_checks
    std::vector<uint64_t> patterns;                           ///< flip search: check masks
    std::vector<uint8_t> is_member;                           ///< per qubit, during a GF(2) solve
    std::vector<uint32_t> order;                              ///< GF(2) elimination order
    std::vector<uint8_t> solved;                              ///< GF(2) solution
};

class AmbiguityClusterDecoder final : public Decoder {
public:
    static constexpr std::size_t kMaxIterations = 200;
    /// Clusters searched exhaustively flip at most their first this many members.
    static constexpr std::size_t kMaxSearchedMembers = 30;

    /// n_qubits absent: largest listed index + 1 (1 when nothing is listed). No layout is
    /// refused; a layout whose listings exceed 32-bit indices is a ValueError and one whose
    /// decode buffers this machine cannot hold a MemoryError. A NaN error_rate is
    /// taken as 0.1, any other is clamped to [1e-10, 0.9999999999]. A qubit is ambiguous
    /// when ambig_threshold > |posterior| (so a NaN threshold makes none ambiguous).
    AmbiguityClusterDecoder(Checks checks, std::optional<std::size_t> n_qubits, double error_rate,
                            double ambig_threshold, std::size_t max_cluster_size);

    std::size_t n_checks() const override { return model_.n_checks(); }
    std::size_t n_qubits() const override { return model_.n_qubits(); }
    /// Length rule: ZeroFill.
    LengthRule length_rule() const override { return LengthRule::ZeroFill; }

    /// The error rate BP runs with (after the replacement and clamping above).
    double error_rate() const { return error_rate_; }
    double ambig_threshold() const { return ambig_threshold_; }
    std::size_t max_cluster_size() const { return max_cluster_size_; }
    const Checks& checks() const { return model_.checks(); }

    void decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction,
                     DecodeContext context = DecodeContext::current()) const override;
    /// One scratch per leaf, rows in ascending order within it. The default keeps every row
    /// on the calling thread; any split gives the same corrections.
    void decode_rows(const uint8_t* syndromes, std::size_t stride, std::size_t n_rows, uint8_t* corrections,
                     std::size_t min_task = 0) const override;
    std::size_t default_min_task() const override { return kSerialRows; }

    /// Posterior LLRs (n_qubits doubles) after the BP of a decode; `syndrome` holds n_checks
    /// bytes. Qubits without a check keep the prior.
    void bp_posteriors(std::span<const uint8_t> syndrome, std::span<double> posteriors) const;

private:
    std::span<const uint32_t> edges_of(std::size_t q) const {
        if (q + 1 >= qubit_edge_offsets_.size()) return {};
        return {qubit_edges_.data() + qubit_edge_offsets_[q], qubit_edges_.data() + qubit_edge_offsets_[q + 1]};
    }
    void prepare(AmbigScratch& s) const;
    void run_bp(std::span<const uint8_t> syndrome, AmbigScratch& s) const;
    void decode_with(std::span<const uint8_t> syndrome, std::span<uint8_t> h, AmbigScratch& s) const;
    bool search_small(std::span<const uint8_t> syndrome, std::span<const uint32_t> members, AmbigScratch& s,
                      uint64_t& best) const;
    void solve_large(std::span<const uint8_t> syndrome, std::span<const uint32_t> members, std::span<uint8_t> h,
                     AmbigScratch& s, std::size_t& mismatches) const;
    void flip(std::size_t q, std::span<const uint8_t> syndrome, std::span<uint8_t> h, AmbigScratch& s,
              std::size_t& mismatches) const;

    CodeModel model_;
    // Edges are the listings of qubits below n_qubits, numbered check by check in list order.
    std::vector<uint32_t> check_edge_offsets_;  ///< per check + 1
    std::vector<uint32_t> edge_qubit_;          ///< per edge
    std::vector<uint32_t> edge_check_;          ///< per edge
    std::vector<uint32_t> qubit_edge_offsets_;  ///< per listed qubit + 1
    std::vector<uint32_t> qubit_edges_;         ///< edges of each qubit, ascending
    double error_rate_;
    double prior_;  ///< ln((1 - p) / p)
    double ambig_threshold_;
    std::size_t max_cluster_size_;
};

}  // namespace velnor
