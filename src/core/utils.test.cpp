/*
 * Unit tests that pin down the layout utilities' exact numbers: the alignment and prologue that
 * buffer_geometry reports for chosen addresses, overflow at the edge of padded_checks, alignment
 * and zeroing of syndrome buffers and their release, the shape and commutation of the bivariate
 * bicycle layout and its refusals, ceil(sqrt(n)) from the distance estimate near perfect squares,
 * and cutting and padding of detection rounds. Each test stands alone; the only shared helper is
 * `at`.
 */
#include "core/utils.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.hpp"

namespace velnor {
namespace {

// Turns a plain integer into a pointer so geometry can be checked on addresses no allocation would
// give; the tests pass these pointers only to buffer_geometry.
const void* at(std::uintptr_t address) { return reinterpret_cast<const void*>(address); }

TEST(BufferGeometry, AlignmentIsLowestSetBitCappedAt64) {
    struct Case {
        std::uintptr_t address;
        std::size_t alignment, prologue;
    };
    // Worked case: 0x1020 divides by 32 but not 64, so alignment 32 and 64 - 32 = 32 bytes to
    // 0x1040; 0x103e has lowest set bit 2 and is 2 bytes short of 0x1040. Null reports 64 with no
    // prologue.
    for (const Case& c : {Case{0x1000, 64, 0}, Case{0x1040, 64, 0}, Case{0x1020, 32, 32}, Case{0x1008, 8, 56},
                          Case{0x1001, 1, 63}, Case{0x103e, 2, 2}, Case{0x0, 64, 0}}) {
        const BufferGeometry g = buffer_geometry(at(c.address), 7, true);
        EXPECT_TRUE(g.contiguous);
        EXPECT_EQ(g.len, 7u);
        EXPECT_EQ(g.alignment, c.alignment) << std::hex << c.address;
        EXPECT_EQ(g.simd_aligned, c.prologue == 0) << std::hex << c.address;
        EXPECT_EQ(g.prologue_bytes, c.prologue) << std::hex << c.address;
    }
    // Not contiguous: the length is kept, but alignment, simd_aligned and prologue all report
    // their zero values whatever the address.
    const BufferGeometry g = buffer_geometry(at(0x1008), 9, false);
    EXPECT_FALSE(g.contiguous);
    EXPECT_EQ(g.len, 9u);
    EXPECT_EQ(g.alignment, 0u);
    EXPECT_FALSE(g.simd_aligned);
    EXPECT_EQ(g.prologue_bytes, 0u);
}

TEST(PaddedChecks, RoundsUpToMultipleOf64AndRefusesOverflow) {
    EXPECT_EQ(padded_checks(0), 0u);
    EXPECT_EQ(padded_checks(1), 64u);
    EXPECT_EQ(padded_checks(64), 64u);
    EXPECT_EQ(padded_checks(65), 128u);
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    EXPECT_EQ(padded_checks(kMax - 63), kMax - 63);  // already a multiple of 64
    EXPECT_THROW(padded_checks(kMax - 62), ValueError);
    // kMax / 2 pads to half the address space, and three such rows exceed size_t, so the product
    // check, not padded_checks, must throw.
    EXPECT_THROW(aligned_syndrome_buffer(3, kMax / 2), ValueError);
}

TEST(AlignedSyndromeBuffer, FirstByteOn64ByteBoundaryAndZeroed) {
    std::vector<ByteMatrix> keep;  // live buffers, so every allocation lands somewhere new
    // Zero shots or zero checks give an empty buffer, whose data pointer must still pass the
    // 64-byte test below.
    for (std::size_t shots : {0u, 1u, 3u, 17u, 5000u}) {
        for (std::size_t n_checks : {0u, 1u, 5u, 63u, 64u, 65u, 129u, 1000u}) {
            ByteMatrix b = aligned_syndrome_buffer(shots, n_checks);
            EXPECT_EQ(b.rows, shots);
            EXPECT_EQ(b.cols, padded_checks(n_checks));
            EXPECT_EQ(b.bytes.size(), shots * b.cols);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.bytes.data()) % kSimdAlign, 0u) << shots << " " << n_checks;
            for (uint8_t x : b.bytes.span()) ASSERT_EQ(x, 0);
            if (b.bytes.size()) b.bytes.data()[b.bytes.size() - 1] = 1;  // inside the block (ASan)
            keep.push_back(std::move(b));
        }
    }
    // Released, the block and the data pointer differ by less than the alignment.
    ZeroedBytes z(100, kSimdAlign);
    // The data pointer is read before release so the two can be compared; the test then frees the
    // returned block, not the data pointer, with std::free.
    uint8_t* data = z.data();
    const ZeroedBytes::Released r = z.release();
    EXPECT_EQ(r.data, data);
    EXPECT_LE(static_cast<uint8_t*>(r.block), data);
    EXPECT_LT(data - static_cast<uint8_t*>(r.block), static_cast<std::ptrdiff_t>(kSimdAlign));
    std::free(r.block);
}

TEST(BivariateBicycle, GrossCodeChecksCommuteAndHaveWeightSix) {
    // A = x^3 + y + y^2 and B = y^3 + x + x^2 with l = 12, m = 6: n = 2 * 12 * 6 = 144, and 12 * 6
    // = 72 checks of each kind, each holding three qubits from A's block and three from B's.
    const std::vector<Monomial> a{{3, 0}, {0, 1}, {0, 2}}, b{{0, 3}, {1, 0}, {2, 0}};
    const CssLayout css = bivariate_bicycle(12, 6, a, b);
    ASSERT_EQ(css.n_qubits, 144u);
    ASSERT_EQ(css.x_checks.size(), 72u);
    ASSERT_EQ(css.z_checks.size(), 72u);
    std::vector<int> x_degree(144, 0), z_degree(144, 0);
    for (const auto& c : css.x_checks) {
        EXPECT_EQ(c.size(), 6u);
        for (uint32_t q : c) ++x_degree.at(q);
    }
    for (const auto& c : css.z_checks) {
        EXPECT_EQ(c.size(), 6u);
        for (uint32_t q : c) ++z_degree.at(q);
    }
    for (std::size_t q = 0; q < 144; ++q) EXPECT_TRUE(x_degree[q] == 3 && z_degree[q] == 3) << q;
    // Every X check overlaps every Z check on an even number of qubits.
    for (const auto& x : css.x_checks)
        for (const auto& z : css.z_checks) {
            std::size_t overlap = 0;
            // std::count counts repeats, so parity is taken over the true overlap; an even overlap
            // for every pair is the commutation of each X check with each Z check.
            for (uint32_t q : x) overlap += static_cast<std::size_t>(std::count(z.begin(), z.end(), q));
            ASSERT_EQ(overlap % 2, 0u);
        }
}

TEST(BivariateBicycle, RefusesDegenerateInput) {
    // With l = m = 6, (7, -4) reduces to (1, 2), the same monomial as its partner, so b cancels to
    // zero and must be refused.
    const std::vector<Monomial> one{{0, 0}}, cancelling{{1, 2}, {7, -4}};
    EXPECT_THROW(bivariate_bicycle(0, 3, one, one), ValueError);
    EXPECT_THROW(bivariate_bicycle(3, 0, one, one), ValueError);
    EXPECT_THROW(bivariate_bicycle(6, 6, {}, one), ValueError);
    EXPECT_THROW(bivariate_bicycle(6, 6, one, cancelling), ValueError);
    // 2 * 65536 * 32768 = 2^32 qubits, one more than 32-bit indices can hold.
    EXPECT_THROW(bivariate_bicycle(65536, 32768, one, one), ValueError);
    // Exponents at the int64 extremes must be reduced mod 7 and mod 5 without overflow, still
    // giving 7 * 5 = 35 X checks.
    const std::vector<Monomial> extreme{{INT64_MIN, INT64_MAX}};
    const CssLayout css = bivariate_bicycle(7, 5, extreme, one);  // reduced without overflow
    EXPECT_EQ(css.x_checks.size(), 35u);
}

TEST(EstimateDistance, SquareRootIsExactForLargeCounts) {
    const Checks one{{0, 1, 2}};
    // For each k, n = k^2 - 1 and k^2 both give ceil(sqrt(n)) = k, and k^2 + 1 gives k + 1.
    for (uint64_t k : {uint64_t{3}, uint64_t{94906265}, uint64_t{2147483647}, uint64_t{4294967295}}) {
        EXPECT_EQ(estimate_distance(one, k * k - 1), k);
        EXPECT_EQ(estimate_distance(one, k * k), k);
        EXPECT_EQ(estimate_distance(one, k * k + 1), k + 1);
    }
    EXPECT_EQ(estimate_distance(one, std::numeric_limits<std::size_t>::max()), uint64_t{1} << 32);
}

TEST(DetectorDifferences, ShortAndLongRounds) {
    // Round 1's fourth byte is cut to the first round's length 3, round 2 is zero-padded to 3, and
    // round 3's byte value 3 contributes only its bit 0.
    const std::vector<std::vector<uint8_t>> history{{1, 0, 1}, {1, 1, 1, 1}, {0, 1}, {3, 1, 0}};
    const auto events = detector_differences(history);
    const std::vector<std::vector<uint8_t>> expected{{1, 0, 1}, {0, 1, 0}, {1, 0, 0}, {1, 0, 0}};
    EXPECT_EQ(events, expected);
    EXPECT_TRUE(detector_differences({}).empty());
}

}  // namespace
}  // namespace velnor
