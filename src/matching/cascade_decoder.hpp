// A cheap Union-Find decode in front of an accurate one. Union-Find's correction is kept
// when it reproduces the syndrome and is light for the number of defects; every other
// syndrome goes to the escalation decoder (Blossom, or BP-OSD with the exact sum-product
// rule and OSD order 0). The decoder counts accepted and escalated syndromes and the time
// each stage took.
//
// Read-only after construction apart from the counters, which are atomic: any number of
// threads may decode at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/checks.hpp"
#include "core/check_graph.hpp"
#include "core/decoder.hpp"

namespace velnor {

class BlossomDecoder;
class BpOsdDecoder;

class HybridCascadeDecoder final : public Decoder {
public:
    enum class Escalation : uint8_t { Blossom, BpOsd };

    /// None or "blossom" -> Blossom, "bposd" -> BpOsd (exact spelling); anything else throws
    /// ValueError "Unknown escalation decoder '{}': expected 'blossom' or 'bposd'".
    static Escalation escalation_named(std::optional<std::string_view> name);

    /// Error rate of the BP-OSD escalation when none is given.
    static constexpr double kDefaultErrorRate = 0.01;

    /// The prefilter is a Union-Find graph of the checks (reject policy, the given qubit
    /// count, `edge_weights` as growth weights); a code it cannot take (hyperedges, empty
    /// checks, bad weights) simply has none. Blossom escalation uses `edge_weights`;
    /// BP-OSD escalation uses `error_rate` and throws its construction errors.
    HybridCascadeDecoder(const Checks& checks, std::optional<std::size_t> n_qubits,
                         std::optional<std::span<const double>> edge_weights,
                         std::optional<std::size_t> max_accept_weight, Escalation escalation,
                         std::optional<double> error_rate);
    ~HybridCascadeDecoder() override;
    HybridCascadeDecoder(const HybridCascadeDecoder&) = delete;
    HybridCascadeDecoder& operator=(const HybridCascadeDecoder&) = delete;

    std::size_t n_checks() const override { return n_checks_; }
    std::size_t n_qubits() const override { return n_qubits_; }
    /// Length rule: ZeroFill (and no counter moves).
    LengthRule length_rule() const override { return LengthRule::ZeroFill; }

    bool has_prefilter() const { return prefilter_.has_value(); }
    Escalation escalation() const { return escalation_kind_; }
    std::optional<std::size_t> max_accept_weight() const { return max_accept_weight_; }
    /// Heaviest Union-Find correction accepted for a syndrome of `defects` defects.
    std::size_t accept_threshold(std::size_t defects) const;

    /// One syndrome: all zeros for an all-zero syndrome (no counter moves), else the
    /// prefilter's correction when it is accepted, else the escalation decoder's.
    void decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction,
                     DecodeContext context = DecodeContext::current()) const override;
    /// As decode_into; a BP-OSD escalation stops its BP iterations once `max_latency_ms`
    /// have passed (Blossom and the prefilter take no deadline).
    void decode_timed_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction, double max_latency_ms,
                           DecodeContext context = DecodeContext::current()) const;

    /// A batch: every row through the prefilter on the shared pool (leaves of at least
    /// `min_task` rows), then the declined rows through the escalation decoder, in parallel
    /// when there are more than three. Row results equal decode_into's.
    void decode_rows(const uint8_t* syndromes, std::size_t stride, std::size_t n_rows, uint8_t* corrections,
                     std::size_t min_task = 0) const override;
    /// decode_rows with the deadline of decode_timed_into on every BP-OSD escalation.
    void decode_rows_timed(const uint8_t* syndromes, std::size_t stride, std::size_t n_rows, uint8_t* corrections,
                           double max_latency_ms, std::size_t min_task = 0) const;
    std::size_t default_min_task() const override { return kPrefilterMinTask; }

    struct Stats {
        uint64_t prefilter_hits = 0;
        uint64_t escalations = 0;
        uint64_t prefilter_ns = 0;
        uint64_t escalation_ns = 0;
    };
    Stats stats() const;

    /// Escalations of a batch run in parallel only above this many rows.
    static constexpr std::size_t kSerialEscalations = 3;
    /// Prefilter rows per leaf: a Union-Find decode of a sparse row is cheaper than a task.
    static constexpr std::size_t kPrefilterMinTask = 16;

private:
    struct PrefilterScratch;
    bool prefilter_accept(std::span<const uint8_t> s, std::span<uint8_t> c, PrefilterScratch& scratch) const;
    void escalate(std::span<const uint8_t> s, std::span<uint8_t> c, DecodeContext context,
                  const double* max_latency_ms) const;
    void decode_one(std::span<const uint8_t> s, std::span<uint8_t> c, DecodeContext context,
                    const double* max_latency_ms) const;
    void run_rows(const uint8_t* syndromes, std::size_t stride, std::size_t n_rows, uint8_t* corrections,
                  std::size_t min_task, const double* max_latency_ms) const;

    std::optional<CheckGraph> prefilter_;
    std::unique_ptr<BlossomDecoder> blossom_;  ///< exactly one of the two escalations is set
    std::unique_ptr<BpOsdDecoder> bposd_;
    Escalation escalation_kind_ = Escalation::Blossom;
    std::optional<std::size_t> max_accept_weight_;
    std::size_t n_checks_ = 0;
    std::size_t n_qubits_ = 0;

    mutable std::atomic<uint64_t> hits_{0};
    mutable std::atomic<uint64_t> escalations_{0};
    mutable std::atomic<uint64_t> prefilter_ns_{0};
    mutable std::atomic<uint64_t> escalation_ns_{0};
};

}  // namespace velnor
