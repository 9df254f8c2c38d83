// Syndrome rounds as bit rows: the temporal decoders keep their histories packed, 64 checks
// to a 64-bit word, so that a history of many rounds fits in cache and combining rounds
// (OR, XOR) runs a word at a time. Bit i mod 64 of word i div 64 is bit 0 of byte i; the
// bits of the last word beyond the row's length are kept zero by every function here, so
// whole words can be combined and compared without masking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velnor::bitpack {

/// Words of a row of n bits.
constexpr std::size_t words_for(std::size_t n_bits) { return n_bits / 64 + (n_bits % 64 != 0); }

/// Writes bit 0 of every byte into `words` (words_for(bytes.size()) words, all overwritten;
/// padding bits zero). Higher bits of the bytes are ignored.
void pack(std::span<const uint8_t> bytes, std::span<uint64_t> words);

/// Writes bit i of `words` as byte i (0 or 1) for every i < bytes.size(); `words` holds at
/// least words_for(bytes.size()) words.
void unpack(std::span<const uint64_t> words, std::span<uint8_t> bytes);

/// dst[k] |= src[k] for k < dst.size(); src is at least as long.
void or_into(std::span<uint64_t> dst, std::span<const uint64_t> src);

/// dst = OR of `n_slots` rows of dst.size() words, row s at base + s * dst.size(); all
/// zeros when n_slots is 0.
void or_slots(const uint64_t* base, std::size_t n_slots, std::span<uint64_t> dst);

/// dst[k] = a[k] ^ b[k] for k < dst.size().
void xor_rows(std::span<const uint64_t> a, std::span<const uint64_t> b, std::span<uint64_t> dst);

}  // namespace velnor::bitpack
