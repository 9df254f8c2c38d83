// Belief propagation on the Tanner graph of any code (checks of any weight, qubits in any
// number of checks), in the log-likelihood-ratio domain, followed by ordered-statistics
// post-processing: the hard decision when it explains the syndrome cheaply, otherwise an
// exact GF(2) solve with the least reliable qubits eliminated first, optionally improved by
// a sweep over small flips of those qubits.
//
// The decoder is read-only after construction; any number of threads may decode at once.
// Per-decode buffers live in a leased BpScratch, so a thread decoding in a loop allocates
// nothing after its first decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/checks.hpp"
#include "core/decoder.hpp"

namespace velnor {

enum class BpMethod : uint8_t { MinSum = 0, Exact = 1, Relay = 2 };

namespace detail {
struct BpOsdTestAccess;
}

/// None or "exact" -> Exact, "min_sum" -> MinSum, "relay" -> Relay; anything else throws
/// ValueError `bp_method must be "exact" or "min_sum", got "<debug rendering>"`.
BpMethod bp_method_named(std::optional<std::string_view> name);

/// Non-finite -> 0.1, otherwise clamped to [1e-10, 0.9999999999].
double sanitise_error_rate(double p);

class BpOsdDecoder final : public Decoder {
public:
    /// BP up to this many iterations in decode_into / decode_rows / decode_timed_into (unless
    /// the per-column constructor was given another count).
    static constexpr std::size_t kMaxIterations = 50;

    /// Validates in this order, each a ValueError: no checks ("check_to_qubits must be
    /// non-empty"), an empty check ("All checks must be non-empty"), an index 4294967295
    /// ("qubit index u32::MAX is reserved"), an index >= the given n_qubits ("qubit index {}
    /// >= n_qubits {} (largest allowed index is {})"). n_qubits absent: largest index + 1.
    /// `error_rate` is sanitised, never rejected.
    BpOsdDecoder(Checks checks, std::optional<std::size_t> n_qubits, double error_rate,
                 BpMethod method = BpMethod::Exact, std::size_t osd_order = 0);
    /// One error probability per column (qubit), for models whose mechanisms differ in
    /// likelihood (detector error models). The checks are validated as above, then the rates:
    /// a length other than n_qubits, or a rate that is not finite or not inside (0, 1), is a
    /// ValueError; accepted rates are clamped as `error_rate` is. BP starts every column from
    /// its own ln((1 − p)/p) and also stops after an iteration whose hard decision (L < 0)
    /// explains the syndrome; OSD ranks candidate corrections by the sum of those weights over
    /// their columns instead of by their number of columns. error_rate() reports the mean of
    /// the clamped rates. Min-sum check messages are multiplied by `min_sum_scale` (inside
    /// (0, 1], else ValueError), which tempers min-sum's overconfidence on loopy graphs.
    /// Decodes run BP for at most `max_iterations` iterations (0 is a ValueError).
    BpOsdDecoder(Checks checks, std::optional<std::size_t> n_qubits, std::span<const double> error_rates,
                 BpMethod method = BpMethod::Exact, std::size_t osd_order = 0, double min_sum_scale = 1.0,
                 std::size_t max_iterations = kMaxIterations);
    ~BpOsdDecoder() override;
    BpOsdDecoder(const BpOsdDecoder&) = delete;
    BpOsdDecoder& operator=(const BpOsdDecoder&) = delete;

    std::size_t n_checks() const override;
    std::size_t n_qubits() const override;
    /// Length rule: ZeroFill.
    LengthRule length_rule() const override { return LengthRule::ZeroFill; }

    double error_rate() const;
    /// ln((1 − p)/p) of every column, as BP starts from them.
    std::span<const double> priors() const;
    /// Whether the rates came per column (OSD then weighs candidates by their priors).
    bool per_column() const;
    BpMethod method() const;
    std::size_t osd_order() const;
    const Checks& checks() const;

    /// BP (kMaxIterations, 1e-6 stop) then OSD.
    void decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction,
                     DecodeContext context = DecodeContext::current()) const override;
    /// As decode_into, but BP stops before any iteration that starts once `max_latency_ms`
    /// milliseconds have passed on a monotonic clock since the call began; OSD always runs.
    void decode_timed_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction,
                           double max_latency_ms) const;
    /// Posterior LLRs (n_qubits doubles) after at most `max_iterations` BP iterations; no OSD.
    /// `syndrome` must hold n_checks bytes and `posteriors` n_qubits doubles.
    void bp_posteriors(std::span<const uint8_t> syndrome, std::size_t max_iterations,
                       std::span<double> posteriors) const;

    /// Rows split over the shared pool; every leaf owns one scratch for its contiguous rows.
    /// Results equal decode_into row by row, whatever the split.
    void decode_rows(const uint8_t* syndromes, std::size_t stride, std::size_t n_rows, uint8_t* corrections,
                     std::size_t min_task = 0) const override;
    std::size_t default_min_task() const override;

private:
    friend struct detail::BpOsdTestAccess;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velnor
