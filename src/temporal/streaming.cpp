#include "temporal/streaming.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/scratch.hpp"
#include "common/sizes.hpp"
#include "temporal/bitpack.hpp"
#include "temporal/space_time_decoder.hpp"

namespace velnor {

namespace {

/// Per-thread buffers of a legacy history decode: the OR of the held rounds, packed and as
/// a syndrome.
struct OrScratch {
    std::vector<uint64_t> words;
    std::vector<uint8_t> syndrome;
};

}  // namespace

StreamingDecoder::StreamingDecoder(const Checks& checks, std::optional<std::size_t> n_qubits,
                                   std::size_t history_size) {
    if (history_size == 0) throw ValueError("history_size must be > 0");
    set_legacy(checks, n_qubits);
    history_size_ = history_size;
    words_ = bitpack::words_for(n_checks_);
    const std::size_t n_words = sizes::mul(history_size_, words_);
    sizes::require_memory(sizes::mul(n_words, sizeof(uint64_t)), "StreamingDecoder history ring");
    ring_.assign(n_words, 0);
}

StreamingDecoder::StreamingDecoder(Checks checks, std::optional<std::size_t> n_qubits, std::size_t history_size,
                                   const SpaceTimeArgs& args) {
    if (history_size == 0) throw ValueError("history_size must be > 0");
    set_space_time(std::move(checks), n_qubits, history_size, args);
    history_size_ = history_size;
    words_ = bitpack::words_for(n_checks_);
}

StreamingDecoder::~StreamingDecoder() = default;

void StreamingDecoder::ingest(std::span<const uint8_t> round) {
    check_length(round.size());
    if (st_) {
        st_->update(round);
        return;
    }
    bitpack::pack(round, std::span<uint64_t>(slot_words(next_), words_));
    next_ = next_ + 1 == history_size_ ? 0 : next_ + 1;
    filled_ = std::min(filled_ + 1, history_size_);
}

void StreamingDecoder::decode_history(std::span<uint8_t> correction) const {
    if (st_) {
        decode_space_time(correction);
        return;
    }
    Lease<OrScratch> lease;
    OrScratch& s = *lease;
    s.words.resize(words_);
    s.syndrome.resize(n_checks_);
    // Slots 0 .. filled-1 are exactly the held rounds, whichever of them is the oldest.
    bitpack::or_slots(ring_.data(), filled_, s.words);
    bitpack::unpack(s.words, s.syndrome);
    uf_->decode_into(s.syndrome, correction, DecodeContext{});
}

void StreamingDecoder::decode_rounds(const uint8_t* rounds, std::size_t n_rows, std::span<uint8_t> correction) {
    flush();
    // Rows older than the last history_size would be overwritten before the decode; skipping
    // them leaves the same rounds in the same slots (row t lands in slot t mod history_size).
    const std::size_t kept = std::min(n_rows, history_size_);
    const std::size_t first = n_rows - kept;
    if (st_) {
        for (std::size_t t = first; t < n_rows; ++t) st_->update({rounds + t * n_checks_, n_checks_});
    } else {
        for (std::size_t t = first; t < n_rows; ++t)
            bitpack::pack({rounds + t * n_checks_, n_checks_},
                          std::span<uint64_t>(slot_words(t % history_size_), words_));
        next_ = n_rows % history_size_;
        filled_ = kept;
    }
    decode_history(correction);
}

void StreamingDecoder::flush() {
    if (st_) {
        st_->reset();
        return;
    }
    // Slots beyond the held rounds are zero already: only the held ones need clearing.
    const std::size_t used = filled_ == history_size_ ? ring_.size() : filled_ * words_;
    std::fill(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(used), 0);
    next_ = 0;
    filled_ = 0;
}

std::size_t StreamingDecoder::slot_of(std::size_t i) const {
    if (filled_ < history_size_) return i;
    const std::size_t slot = next_ + i;
    return slot >= history_size_ ? slot - history_size_ : slot;
}

void StreamingDecoder::detector_events(std::size_t i, std::span<uint8_t> out) const {
    // Rounds hold bit 0 of each byte only, so the XOR of packed rounds is exactly the event
    // rule applied to the bytes.
    const uint64_t* cur = slot_words(slot_of(i));
    std::vector<uint64_t> events(cur, cur + words_);
    if (i > 0) bitpack::xor_rows(events, std::span<const uint64_t>(slot_words(slot_of(i - 1)), words_), events);
    bitpack::unpack(events, out.first(n_checks_));
}

}  // namespace velnor
