// Monotone priority queue on 32-bit integer costs for the integer shortest-path searches of
// sparse blossom decoding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velnor {

struct RadixEntry {
    uint32_t cost = 0;
    uint64_t node = 0;
    uint64_t source = 0;
    uint64_t mask = 0;
};

/// Monotone radix heap: bucket 0 holds costs up to the last extracted one, bucket i >= 1 a
/// range of width at most 2^(i-1) above it (cost c lands in 1 + floor(log2(c - last)) when
/// the ranges are fresh). Extraction empties the lowest non-empty bucket by re-splitting its
/// range below it, so the lowest bucket always holds the global minimum and each entry moves
/// at most 33 times. Entries of equal cost come out in push order. Pushes must not go below
/// the last extracted cost by more than bucket 0 tolerates (they are kept sorted there).
class RadixHeap {
public:
    static constexpr std::size_t kBuckets = 33;  // c - last < 2^32

    RadixHeap() { clear(); }
    /// Empties the heap and resets `last` to 0; keeps the memory.
    void clear();
    void push(const RadixEntry& e);
    /// Smallest cost, first pushed among equals. Precondition: !empty().
    RadixEntry pop();
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    uint32_t last() const { return last_; }

private:
    std::size_t bucket_of(uint32_t cost) const;

    std::array<std::vector<RadixEntry>, kBuckets> buckets_;
    std::array<uint64_t, kBuckets> upper_{};  ///< inclusive upper cost bound of each bucket
    std::size_t head0_ = 0;                   ///< bucket 0 is consumed from the front
    std::size_t size_ = 0;
    uint32_t last_ = 0;
};

}  // namespace velnor
