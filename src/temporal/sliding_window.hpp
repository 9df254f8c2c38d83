// Round-by-round decoding over a window of the most recent rounds. Each ingested round
// re-decodes the whole window. Two modes, fixed at construction:
// - space-time: the rounds go into a SpaceTimeDecoder whose depth is the window length, and a
//   window decode is its decode of the buffered rounds (fault-tolerant);
// - legacy decay: rounds are kept bit-packed; a check's detections are summed with weights
//   decay^age and the checks whose sum reaches 0.5 are decoded once by Union-Find. It
//   ignores measurement errors, which is why the host layer flags it as deprecated.
// A one-shot decode of a given syndrome uses Union-Find in both modes and leaves the window
// alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/checks.hpp"
#include "temporal/round_modes.hpp"

namespace velnor {

class SlidingWindowDecoder : public RoundModes {
public:
    static constexpr const char* kDeprecation =
        "SlidingWindowDecoder without check_types/p_data/p_meas uses deprecated decay accumulation; pass them "
        "together (or use SpaceTimeDecoder) for fault-tolerant temporal decoding";

    /// Whether the present space-time arguments select space-time mode (all three) or legacy
    /// mode (none); a partial set is a ValueError.
    static bool space_time_requested(bool has_check_types, bool has_p_data, bool has_p_meas) {
        return velnor::space_time_requested(has_check_types, has_p_data, has_p_meas, "decay");
    }

    /// Legacy decay mode. Fails, in this order, with the Union-Find construction's error
    /// (reject policy), "window_size must be > 0", "decay_factors[0] must be in [0.0, 1.0]"
    /// (NaN included).
    SlidingWindowDecoder(const Checks& checks, std::optional<std::size_t> n_qubits, std::size_t window_size,
                         double decay_factor);
    /// Space-time mode: "window_size must be > 0", then the SpaceTimeDecoder's own errors.
    SlidingWindowDecoder(Checks checks, std::optional<std::size_t> n_qubits, std::size_t window_size,
                         const SpaceTimeArgs& args);
    ~SlidingWindowDecoder();

    std::size_t window_size() const { return window_size_; }
    /// Rounds ingested since construction or the last flush.
    uint64_t rounds_seen() const { return rounds_seen_; }

    /// Appends one round (n_checks bytes, checked first; nothing changes on failure), sliding
    /// the window when it is full. Exclusive access.
    void ingest(std::span<const uint8_t> round);
    /// The correction of the current window into `correction` (n_qubits bytes, overwritten).
    /// Never fails; safe beside other readers.
    void decode_window(std::span<uint8_t> correction) const;
    /// Empties the window (and the inner decoder's rounds). Exclusive access.
    void flush();

    /// Legacy rounds in the window (0 in space-time mode).
    std::size_t window_rounds() const { return count_; }
    /// Detection events of window round i (0 = oldest): its bits XOR those of round i - 1, the
    /// oldest against zeros; n_checks bytes of 0/1.
    void detector_events(std::size_t i, std::span<uint8_t> out) const;

private:
    const uint64_t* slot_words(std::size_t position) const;

    std::size_t window_size_ = 0;
    std::size_t words_ = 0;  ///< words per packed round
    uint64_t rounds_seen_ = 0;

    /// Legacy window: ring of up to window_size packed rounds, words_ each, grown as rounds
    /// arrive; window position n (0 = oldest) is slot (head_ + n) mod window_size.
    std::vector<uint64_t> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    /// One factor per check (all equal today); weight of a detection of age a is decay^a.
    std::vector<double> decay_;
};

}  // namespace velnor
