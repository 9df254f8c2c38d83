#include "temporal/bitpack.hpp"

#include <algorithm>
#include <cstring>

namespace velnor::bitpack {

namespace {

constexpr uint64_t kLowBits = 0x0101010101010101ull;

// Eight bytes' bit 0 (at bits 0, 8, ..., 56 once masked) gathered into one byte: the
// multiplier shifts byte k's bit to bit 56 + k, and no two partial products collide below
// bit 64, so the top byte is exactly the eight bits in order. Loads are little-endian (the
// library targets x86-64).
inline uint8_t gather8(const uint8_t* p) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    return static_cast<uint8_t>(((x & kLowBits) * 0x0102040810204080ull) >> 56);
}

// The inverse: byte k of the result is bit k of b. Broadcasting b and keeping bit k in byte
// k leaves each byte 0 or a single bit; adding 0x7F moves any set bit to bit 7 without a
// carry into the next byte.
inline uint64_t spread8(uint64_t b) {
    const uint64_t x = (b * kLowBits) & 0x8040201008040201ull;
    return ((x + 0x7F7F7F7F7F7F7F7Full) >> 7) & kLowBits;
}

}  // namespace

void pack(std::span<const uint8_t> bytes, std::span<uint64_t> words) {
    const std::size_t n = bytes.size();
    const uint8_t* p = bytes.data();
    const std::size_t full = n / 64;
    for (std::size_t w = 0; w < full; ++w, p += 64) {
        uint64_t word = 0;
        for (unsigned k = 0; k < 8; ++k) word |= uint64_t{gather8(p + 8 * k)} << (8 * k);
        words[w] = word;
    }
    const std::size_t rest = n % 64;
    if (rest == 0) return;
    uint64_t word = 0;
    for (std::size_t i = 0; i < rest; ++i) word |= uint64_t{p[i] & 1u} << i;
    words[full] = word;
}

void unpack(std::span<const uint64_t> words, std::span<uint8_t> bytes) {
    const std::size_t n = bytes.size();
    uint8_t* p = bytes.data();
    const std::size_t full = n / 8;
    for (std::size_t g = 0; g < full; ++g) {
        const uint64_t b = (words[g / 8] >> (8 * (g % 8))) & 0xFFu;
        const uint64_t spread = spread8(b);
        std::memcpy(p + 8 * g, &spread, 8);
    }
    for (std::size_t i = 8 * full; i < n; ++i) p[i] = static_cast<uint8_t>((words[i / 64] >> (i % 64)) & 1u);
}

void or_into(std::span<uint64_t> dst, std::span<const uint64_t> src) {
    const std::size_t n = dst.size();
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        dst[k] |= src[k];
        dst[k + 1] |= src[k + 1];
        dst[k + 2] |= src[k + 2];
        dst[k + 3] |= src[k + 3];
    }
    for (; k < n; ++k) dst[k] |= src[k];
}

void or_slots(const uint64_t* base, std::size_t n_slots, std::span<uint64_t> dst) {
    // Four words of the result stay in registers while every slot is read, so each result
    // word is stored once however many slots there are.
    if (n_slots == 0) {  // `base` may then be null, and no offset may be applied to it
        std::fill(dst.begin(), dst.end(), uint64_t{0});
        return;
    }
    const std::size_t w = dst.size();
    std::size_t k = 0;
    for (; k + 4 <= w; k += 4) {
        uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
        for (std::size_t slot = 0; slot < n_slots; ++slot) {
            const uint64_t* s = base + slot * w + k;
            a0 |= s[0];
            a1 |= s[1];
            a2 |= s[2];
            a3 |= s[3];
        }
        dst[k] = a0;
        dst[k + 1] = a1;
        dst[k + 2] = a2;
        dst[k + 3] = a3;
    }
    for (; k < w; ++k) {
        uint64_t a = 0;
        for (std::size_t slot = 0; slot < n_slots; ++slot) a |= base[slot * w + k];
        dst[k] = a;
    }
}

void xor_rows(std::span<const uint64_t> a, std::span<const uint64_t> b, std::span<uint64_t> dst) {
    for (std::size_t k = 0; k < dst.size(); ++k) dst[k] = a[k] ^ b[k];
}

}  // namespace velnor::bitpack
