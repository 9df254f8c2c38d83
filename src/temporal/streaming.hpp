// Online decoding over a fixed-size history of the most recent rounds, and offline decoding
// of a whole known stream with one decode. Two modes, fixed at construction:
// - space-time: rounds go into a SpaceTimeDecoder whose depth is the history length;
// - legacy OR: a check counts as flagged when it fired in any round of the history; the
//   flagged set is decoded by Union-Find. Measurement errors are not modelled, which is why
//   the host layer flags it as deprecated.
// The legacy history is one flat ring of packed rounds allocated at construction, so
// ingesting a round is a pack into an existing slot.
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

class StreamingDecoder : public RoundModes {
public:
    static constexpr const char* kDeprecation =
        "StreamingDecoder without check_types/p_data/p_meas uses deprecated OR accumulation; pass them together "
        "(or use SpaceTimeDecoder) for fault-tolerant temporal decoding";
    static constexpr std::size_t kDefaultHistory = 10;

    /// Whether the arguments present select space-time mode; a partial set is a ValueError.
    static bool space_time_requested(bool has_check_types, bool has_p_data, bool has_p_meas) {
        return velnor::space_time_requested(has_check_types, has_p_data, has_p_meas, "OR");
    }

    /// Legacy OR mode: "history_size must be > 0", then the Union-Find construction's errors
    /// (reject policy); a ring that cannot be allocated is a MemoryError.
    StreamingDecoder(const Checks& checks, std::optional<std::size_t> n_qubits, std::size_t history_size);
    /// Space-time mode: "history_size must be > 0", then the SpaceTimeDecoder's own errors.
    StreamingDecoder(Checks checks, std::optional<std::size_t> n_qubits, std::size_t history_size,
                     const SpaceTimeArgs& args);
    ~StreamingDecoder();

    std::size_t history_size() const { return history_size_; }

    /// Writes one round (n_checks bytes, checked first) into the next slot. Exclusive access.
    void ingest(std::span<const uint8_t> round);
    /// The correction of the current history into `correction` (n_qubits bytes,
    /// overwritten). Never fails; safe beside other readers.
    void decode_history(std::span<uint8_t> correction) const;
    /// flush, ingest every row of `rounds` (n_rows rows of n_checks bytes) in order, decode the
    /// history: the state afterwards and the correction are those of the same rows passed to
    /// ingest one by one. Only the last history_size rows are read. Exclusive access.
    void decode_rounds(const uint8_t* rounds, std::size_t n_rows, std::span<uint8_t> correction);
    /// Clears the history (and the inner decoder's rounds). Exclusive access.
    void flush();

    /// Legacy rounds held (0 in space-time mode).
    std::size_t filled() const { return filled_; }
    /// Detection events of held round i in chronological order (0 = oldest): its bits XOR
    /// those of the round before it, the oldest against zeros; n_checks bytes of 0/1.
    void detector_events(std::size_t i, std::span<uint8_t> out) const;

private:
    /// Slot of held round i in chronological order.
    std::size_t slot_of(std::size_t i) const;
    uint64_t* slot_words(std::size_t slot) { return ring_.data() + slot * words_; }
    const uint64_t* slot_words(std::size_t slot) const { return ring_.data() + slot * words_; }

    std::size_t history_size_ = 0;
    std::size_t words_ = 0;  ///< W: words per packed round

    /// Legacy ring: history_size slots of words_ words, zero-initialised; bits of a slot that
    /// does not hold a round stay zero.
    std::vector<uint64_t> ring_;
    std::size_t next_ = 0;    ///< slot the next round is written to
    std::size_t filled_ = 0;  ///< slots holding rounds, at most history_size
};

}  // namespace velnor
