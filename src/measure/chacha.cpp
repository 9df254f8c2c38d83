/*
 * Computes ChaCha keystream blocks from eight key words and four counter/nonce words, and turns
 * them into a reproducible random stream. chacha_block builds the 16-word state, runs paired
 * column and diagonal rounds through quarter_round and adds the input back. ChaCha12Rng keeps the
 * key, a 64-bit block counter and the current block, and builds a new block only once all 16 words
 * have been handed out.
 */
#include "measure/chacha.hpp"

#include <bit>

namespace velnor::measure {

namespace {

// Adds, XORs and rotates four state words in place, rotating by 16, 12, 8 and 7 bits; the caller
// picks the four indices so that one call covers a column or a diagonal.
inline void quarter_round(ChaChaWords& x, int a, int b, int c, int d) {
    x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

ChaChaWords chacha_block(const std::array<uint32_t, 8>& key, const std::array<uint32_t, 4>& counter_nonce,
                         unsigned rounds) {
    // "expand 32-byte k" as little-endian words.
    ChaChaWords in{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
    for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
    for (int i = 0; i < 4; ++i) in[12 + i] = counter_nonce[i];
    ChaChaWords x = in;
    // Each pass runs two rounds, so 12 rounds gives six passes; an odd count runs one round fewer.
    for (unsigned r = 0; r + 1 < rounds; r += 2) {
        quarter_round(x, 0, 4, 8, 12);
        quarter_round(x, 1, 5, 9, 13);
        quarter_round(x, 2, 6, 10, 14);
        quarter_round(x, 3, 7, 11, 15);
        quarter_round(x, 0, 5, 10, 15);
        quarter_round(x, 1, 6, 11, 12);
        quarter_round(x, 2, 7, 8, 13);
        quarter_round(x, 3, 4, 9, 14);
    }
    // The input state is added back word by word, wrapping mod 2^32.
    for (int i = 0; i < 16; ++i) x[i] += in[i];
    return x;
}

std::array<uint32_t, 8> chacha_key_words(const uint8_t* key32) {
    std::array<uint32_t, 8> k{};
    for (int i = 0; i < 8; ++i)
        k[i] = uint32_t{key32[4 * i]} | (uint32_t{key32[4 * i + 1]} << 8) | (uint32_t{key32[4 * i + 2]} << 16) |
               (uint32_t{key32[4 * i + 3]} << 24);
    return k;
}

ChaCha12Rng::ChaCha12Rng(const std::array<uint8_t, 32>& seed) : key_(chacha_key_words(seed.data())) {}

void ChaCha12Rng::refill() {
    // Word 12 takes the counter's low half and word 13 its high half, and the nonce words stay 0.
    // The counter is advanced only after the block is built, so the first block uses counter 0.
    block_ = chacha_block(key_, {static_cast<uint32_t>(counter_), static_cast<uint32_t>(counter_ >> 32), 0, 0}, 12);
    ++counter_;
    index_ = 0;
}

uint32_t ChaCha12Rng::next_u32() {
    // index_ starts at 16, so the first call builds block 0 before returning its word 0.
    if (index_ == 16) refill();
    return block_[index_++];
}

}  // namespace velnor::measure
