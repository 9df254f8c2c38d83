// The ChaCha block function with a chosen round count, and the ChaCha12 stream used as the
// logical-error-rate benchmark's sampler: its draws must be reproducible from a fixed seed on
// every machine, which a standard library engine does not promise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velnor::measure {

using ChaChaWords = std::array<uint32_t, 16>;

/// One 64-byte keystream block as 16 words: the state built from the constants, the eight key
/// words and the four words that follow them (block counter and nonce, laid out by the
/// caller), run through `rounds` rounds (even; column and diagonal rounds alternate), then
/// added to the input state. Byte j of the keystream is byte j % 4 (little-endian) of word j / 4.
ChaChaWords chacha_block(const std::array<uint32_t, 8>& key, const std::array<uint32_t, 4>& counter_nonce,
                         unsigned rounds);

/// Key words from 32 bytes read as little-endian words.
std::array<uint32_t, 8> chacha_key_words(const uint8_t* key32);

/// ChaCha12 as a random-number generator: the 32-byte seed is the key, the 64-bit block
/// counter (low word first, in the words after the key) starts at 0, the nonce words are 0.
/// Output words are consumed in stream order; a 64-bit draw is two consecutive words, the
/// first as the low half, whether or not they lie in the same block.
class ChaCha12Rng {
public:
    explicit ChaCha12Rng(const std::array<uint8_t, 32>& seed);

    uint32_t next_u32();
    uint64_t next_u64() {
        const uint64_t lo = next_u32();
        return lo | (static_cast<uint64_t>(next_u32()) << 32);
    }

private:
    void refill();

    std::array<uint32_t, 8> key_;
    uint64_t counter_ = 0;
    ChaChaWords block_{};
    std::size_t index_ = 16;
};

}  // namespace velnor::measure
