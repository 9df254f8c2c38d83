#include "temporal/sliding_window.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/scratch.hpp"
#include "temporal/bitpack.hpp"
#include "temporal/space_time_decoder.hpp"

namespace velnor {

namespace {

/// Per-thread buffers of a legacy window decode: the decayed sums and the flagged syndrome.
struct DecayScratch {
    std::vector<double> sums;
    std::vector<uint8_t> flagged;
};

}  // namespace

SlidingWindowDecoder::SlidingWindowDecoder(const Checks& checks, std::optional<std::size_t> n_qubits,
                                           std::size_t window_size, double decay_factor) {
    set_legacy(checks, n_qubits);
    if (window_size == 0) throw ValueError("window_size must be > 0");
    if (!(decay_factor >= 0.0 && decay_factor <= 1.0))
        throw ValueError(fmt::format("decay_factors[{}] must be in [0.0, 1.0]", 0));
    window_size_ = window_size;
    words_ = bitpack::words_for(n_checks_);
    decay_.assign(n_checks_, decay_factor);
}

SlidingWindowDecoder::SlidingWindowDecoder(Checks checks, std::optional<std::size_t> n_qubits, std::size_t window_size,
                                           const SpaceTimeArgs& args) {
    if (window_size == 0) throw ValueError("window_size must be > 0");
    set_space_time(std::move(checks), n_qubits, window_size, args);
    window_size_ = window_size;
    words_ = bitpack::words_for(n_checks_);
}

SlidingWindowDecoder::~SlidingWindowDecoder() = default;

const uint64_t* SlidingWindowDecoder::slot_words(std::size_t position) const {
    std::size_t slot = head_ + position;
    if (slot >= window_size_) slot -= window_size_;
    return ring_.data() + slot * words_;
}

void SlidingWindowDecoder::ingest(std::span<const uint8_t> round) {
    check_length(round.size());
    if (st_) {
        st_->update(round);
    } else {
        std::size_t slot;
        if (count_ == window_size_) {
            slot = head_;
            head_ = head_ + 1 == window_size_ ? 0 : head_ + 1;
        } else {
            // Filling up: head_ is 0 here (flush resets it), so the next slot is count_. The ring
            // grows only until it holds window_size rounds.
            slot = count_;
            if (ring_.size() < (slot + 1) * words_) ring_.resize((slot + 1) * words_);
            ++count_;
        }
        bitpack::pack(round, std::span<uint64_t>(ring_.data() + slot * words_, words_));
    }
    ++rounds_seen_;
}

namespace {

/// x^n by squaring and multiplying, as integer powers are usually computed; std::pow's
/// correctly rounded result can land on the other side of the 0.5 threshold.
double integer_power(double x, std::size_t n) {
    double r = 1.0;
    while (true) {
        if (n & 1) r *= x;
        n >>= 1;
        if (n == 0) return r;
        x *= x;
    }
}

}  // namespace

void SlidingWindowDecoder::decode_window(std::span<uint8_t> correction) const {
    if (st_) {
        decode_space_time(correction);
        return;
    }
    Lease<DecayScratch> lease;
    DecayScratch& s = *lease;
    s.sums.assign(n_checks_, 0.0);
    s.flagged.resize(n_checks_);
    // Oldest first, so that the sums are added in one fixed order.
    for (std::size_t n = 0; n < count_; ++n) {
        const std::size_t age = count_ - 1 - n;
        const uint64_t* w = slot_words(n);
        for (std::size_t k = 0; k < words_; ++k) {
            for (uint64_t bits = w[k]; bits != 0; bits &= bits - 1) {
                const std::size_t j = k * 64 + static_cast<std::size_t>(std::countr_zero(bits));
                s.sums[j] += integer_power(decay_[j], age);
            }
        }
    }
    for (std::size_t j = 0; j < n_checks_; ++j) s.flagged[j] = s.sums[j] >= 0.5 ? 1 : 0;
    uf_->decode_into(s.flagged, correction, DecodeContext{});
}

void SlidingWindowDecoder::flush() {
    if (st_) st_->reset();
    head_ = 0;
    count_ = 0;
    rounds_seen_ = 0;
}

void SlidingWindowDecoder::detector_events(std::size_t i, std::span<uint8_t> out) const {
    // Rounds hold bit 0 of each byte only, so the XOR of packed rounds is exactly the event
    // rule applied to the bytes.
    const uint64_t* cur = slot_words(i);
    std::vector<uint64_t> events(cur, cur + words_);
    if (i > 0) bitpack::xor_rows(events, std::span<const uint64_t>(slot_words(i - 1), words_), events);
    bitpack::unpack(events, out.first(n_checks_));
}

}  // namespace velnor
