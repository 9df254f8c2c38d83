// Bit rows against a byte-at-a-time reference written here: every length around the word
// and eight-byte boundaries, arbitrary byte values (only bit 0 may count), padding bits that
// must stay zero, and destination words beyond the row that must stay untouched.
#include "temporal/bitpack.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_support.hpp"

namespace velnor {
namespace {

using test::Bytes;
using test::Rng;

constexpr std::size_t kLengths[] = {0, 1, 7, 8, 9, 63, 64, 65, 127, 128, 129, 200, 257, 511, 1000};

std::vector<uint64_t> reference_pack(const Bytes& bytes) {
    std::vector<uint64_t> w((bytes.size() + 63) / 64, 0);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] & 1u) w[i / 64] |= uint64_t{1} << (i % 64);
    return w;
}

Bytes random_bytes(Rng& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng.below(256));
    return b;
}

TEST(Bitpack, WordsFor) {
    for (std::size_t n : kLengths) EXPECT_EQ(bitpack::words_for(n), (n + 63) / 64) << n;
}

TEST(Bitpack, PackMatchesReferenceAndUnpackInvertsIt) {
    Rng rng(11);
    for (std::size_t n : kLengths) {
        for (int rep = 0; rep < 5; ++rep) {
            const Bytes bytes = random_bytes(rng, n);
            const auto expected = reference_pack(bytes);
            // One sentinel word past the row: pack must write exactly words_for(n) words.
            std::vector<uint64_t> words(expected.size() + 1, 0xDEADBEEFDEADBEEFull);
            bitpack::pack(bytes, std::span<uint64_t>(words.data(), expected.size()));
            for (std::size_t k = 0; k < expected.size(); ++k) ASSERT_EQ(words[k], expected[k]) << n << " word " << k;
            EXPECT_EQ(words.back(), 0xDEADBEEFDEADBEEFull) << n;

            // Unpacking yields bit 0 of every byte, and nothing past the requested length.
            Bytes out(n + 3, 0xAA);
            bitpack::unpack(words, std::span<uint8_t>(out.data(), n));
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], bytes[i] & 1u) << n << " byte " << i;
            for (std::size_t i = n; i < n + 3; ++i) EXPECT_EQ(out[i], 0xAA) << n;
        }
    }
}

TEST(Bitpack, OrAndXorOfSlotsMatchBytewiseReference) {
    Rng rng(12);
    for (std::size_t n : kLengths) {
        const std::size_t w = bitpack::words_for(n);
        for (std::size_t slots : {0u, 1u, 2u, 5u, 13u}) {
            std::vector<Bytes> rows;
            std::vector<uint64_t> ring(slots * w);
            for (std::size_t s = 0; s < slots; ++s) {
                rows.push_back(random_bytes(rng, n));
                bitpack::pack(rows.back(), std::span<uint64_t>(ring.data() + s * w, w));
            }
            Bytes any(n, 0);
            for (const auto& r : rows)
                for (std::size_t i = 0; i < n; ++i) any[i] |= r[i] & 1u;

            std::vector<uint64_t> dst(w, ~uint64_t{0});  // or_slots overwrites, never accumulates
            bitpack::or_slots(ring.data(), slots, dst);
            EXPECT_EQ(dst, reference_pack(any)) << n << " x " << slots;

            std::vector<uint64_t> acc(w, 0);
            for (std::size_t s = 0; s < slots; ++s)
                bitpack::or_into(acc, std::span<const uint64_t>(ring.data() + s * w, w));
            EXPECT_EQ(acc, reference_pack(any)) << n << " x " << slots;

            if (slots >= 2) {
                Bytes diff(n);
                for (std::size_t i = 0; i < n; ++i) diff[i] = (rows[0][i] ^ rows[1][i]) & 1u;
                std::vector<uint64_t> x(w);
                bitpack::xor_rows(std::span<const uint64_t>(ring.data(), w),
                                  std::span<const uint64_t>(ring.data() + w, w), x);
                EXPECT_EQ(x, reference_pack(diff)) << n;
            }
        }
    }
}

}  // namespace
}  // namespace velnor
