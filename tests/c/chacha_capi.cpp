// Test-only shared library: the ChaCha block function behind a C ABI, so that a Python test can
// hold it to another implementation's keystream through ctypes. Not part of the module.
#include <array>
#include <cstddef>
#include <cstdint>

#include "measure/chacha.hpp"

/// Writes `len` keystream bytes for a 32-byte key, a 12-byte nonce and a 32-bit block counter
/// (in the word before the nonce, incremented per block), at `rounds` rounds.
extern "C" __attribute__((visibility("default"))) void velnor_test_chacha_keystream(const uint8_t* key32,
                                                                                   uint32_t counter,
                                                                                   const uint8_t* nonce12,
                                                                                   unsigned rounds, uint8_t* out,
                                                                                   size_t len) {
    using namespace velnor::measure;
    const auto key = chacha_key_words(key32);
    auto word = [](const uint8_t* p) {
        return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
    };
    const uint32_t n0 = word(nonce12), n1 = word(nonce12 + 4), n2 = word(nonce12 + 8);
    for (size_t done = 0; done < len; ++counter) {
        const ChaChaWords block = chacha_block(key, {counter, n0, n1, n2}, rounds);
        for (size_t i = 0; i < 64 && done < len; ++i, ++done) out[done] = static_cast<uint8_t>(block[i / 4] >> (8 * (i % 4)));
    }
}

/// `n` draws of the ChaCha12 generator seeded with `seed32`, 64 bits each.
extern "C" __attribute__((visibility("default"))) void velnor_test_chacha12_rng_u64(const uint8_t* seed32, uint64_t* out,
                                                                                   size_t n) {
    std::array<uint8_t, 32> seed{};
    for (int i = 0; i < 32; ++i) seed[i] = seed32[i];
    velnor::measure::ChaCha12Rng rng(seed);
    for (size_t i = 0; i < n; ++i) out[i] = rng.next_u64();
}
