#include "matching/radix_heap.hpp"

#include <algorithm>

namespace velnor {

void RadixHeap::clear() {
    for (auto& b : buckets_) b.clear();
    head0_ = 0;
    size_ = 0;
    last_ = 0;
    upper_[0] = 0;
    for (std::size_t i = 1; i < kBuckets; ++i) upper_[i] = (uint64_t{1} << i) - 1;
}

std::size_t RadixHeap::bucket_of(uint32_t cost) const {
    // Bounds are non-decreasing, and the top bucket reaches at least last + 2^32 - 1.
    const auto it = std::lower_bound(upper_.begin(), upper_.end(), uint64_t{cost});
    return static_cast<std::size_t>(it - upper_.begin());
}

void RadixHeap::push(const RadixEntry& e) {
    ++size_;
    if (e.cost <= last_) {
        auto& b0 = buckets_[0];
        if (e.cost == last_ || b0.size() == head0_ || b0.back().cost <= e.cost) {
            b0.push_back(e);
        } else {
            // Below the last extracted cost: keep bucket 0 sorted, after existing equals.
            const auto pos = std::upper_bound(b0.begin() + static_cast<std::ptrdiff_t>(head0_), b0.end(), e.cost,
                                              [](uint32_t c, const RadixEntry& x) { return c < x.cost; });
            b0.insert(pos, e);
        }
        return;
    }
    buckets_[bucket_of(e.cost)].push_back(e);
}

RadixEntry RadixHeap::pop() {
    auto& b0 = buckets_[0];
    if (head0_ == b0.size()) {
        b0.clear();
        head0_ = 0;
        std::size_t b = 1;
        while (buckets_[b].empty()) ++b;
        auto& src = buckets_[b];
        uint32_t m = src.front().cost;
        for (const auto& e : src) m = std::min(m, e.cost);
        // Re-split [m, upper_[b]] over buckets 0..b-1; bucket b's width never exceeds
        // 2^(b-1), so every entry moves strictly down, in its original order.
        last_ = m;
        upper_[0] = m;
        for (std::size_t i = 1; i < b; ++i) upper_[i] = std::min(uint64_t{m} + (uint64_t{1} << i) - 1, upper_[b]);
        for (const auto& e : src) buckets_[bucket_of(e.cost)].push_back(e);
        src.clear();
    }
    --size_;
    RadixEntry e = b0[head0_++];
    last_ = std::max(last_, e.cost);
    return e;
}

}  // namespace velnor
