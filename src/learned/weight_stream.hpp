// The pseudo-random stream both networks draw their initial weights from: a Weyl sequence whose
// 128-bit product with a fixed mask is folded to 64 bits. Its draws depend only on the seed,
// so a network's initial weights are a fixed function of its sizes.
#pragma once

#include <cstdint>

namespace velnor {

class WeightStream {
public:
    explicit WeightStream(uint64_t seed) : s_(seed) {}

    /// The next 64-bit draw.
    uint64_t next_bits() {
        s_ += 0x2d358dccaa6c78a5ULL;
        const uint64_t t = s_ ^ 0x8bb84b93962eacc9ULL;
        const unsigned __int128 p = static_cast<unsigned __int128>(s_) * t;
        return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
    }

    /// Uniform in [0, 1): (r >> 1) · 2^-63 in double. r >> 1 may round up to 2^63 on
    /// conversion; such a draw would be exactly 1 and is discarded.
    double next_double() {
        for (;;) {
            const double u = static_cast<double>(next_bits() >> 1) * 0x1p-63;
            if (u < 1.0) return u;
        }
    }

    /// The same in single precision, where rounding up to 2^63 is far more frequent.
    float next_float() {
        for (;;) {
            const float u = static_cast<float>(next_bits() >> 1) * 0x1p-63f;
            if (u < 1.0f) return u;
        }
    }

private:
    uint64_t s_;
};

}  // namespace velnor
