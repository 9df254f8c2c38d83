// The block function against published keystreams at 20 and 12 rounds, and the generator's
// word order (counter from 0, 64-bit draws low word first, across block boundaries).
#include "measure/chacha.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace velnor::measure {
namespace {

std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (char ch : text) {
        int v;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        else continue;  // spaces and separators
        if (hi < 0) hi = v;
        else out.push_back(static_cast<uint8_t>(hi << 4 | v)), hi = -1;
    }
    return out;
}

uint32_t le_word(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

std::vector<uint8_t> block_bytes(const std::array<uint32_t, 8>& key, const std::array<uint32_t, 4>& tail,
                                 unsigned rounds) {
    const ChaChaWords w = chacha_block(key, tail, rounds);
    std::vector<uint8_t> out(64);
    for (int i = 0; i < 64; ++i) out[i] = static_cast<uint8_t>(w[i / 4] >> (8 * (i % 4)));
    return out;
}

/// Keystream of `n` bytes with the 32-bit counter in word 12 and a 96-bit nonce after it.
std::vector<uint8_t> keystream96(const std::vector<uint8_t>& key, uint32_t counter, const std::vector<uint8_t>& nonce,
                                 unsigned rounds, std::size_t n) {
    std::vector<uint8_t> out;
    const auto k = chacha_key_words(key.data());
    while (out.size() < n) {
        const auto b = block_bytes(k, {counter++, le_word(&nonce[0]), le_word(&nonce[4]), le_word(&nonce[8])}, rounds);
        out.insert(out.end(), b.begin(), b.end());
    }
    out.resize(n);
    return out;
}

const char* kKey0to31 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(ChaCha, Rfc8439BlockFunctionVector) {
    // RFC 8439 section 2.3.2: counter 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00.
    const auto ks = keystream96(hex(kKey0to31), 1, hex("000000090000004a00000000"), 20, 64);
    EXPECT_EQ(ks, hex("10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
                      "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"));
}

TEST(ChaCha, Rfc8439EncryptionVector) {
    // RFC 8439 section 2.4.2: counter 1, nonce 00:00:00:00:00:00:00:4a:00:00:00:00; the
    // ciphertext is the plaintext XOR the keystream, two blocks and a partial third.
    const std::string plain =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
        "would be it.";
    const auto expected = hex(
        "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
        "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
        "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
        "5af90bbf74a35be6b40b8eedf2785e42874d");
    ASSERT_EQ(plain.size(), expected.size());
    const auto ks = keystream96(hex(kKey0to31), 1, hex("000000000000004a00000000"), 20, plain.size());
    std::vector<uint8_t> cipher(plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) cipher[i] = static_cast<uint8_t>(plain[i]) ^ ks[i];
    EXPECT_EQ(cipher, expected);
}

TEST(ChaCha, Rfc8439AppendixZeroKeyVector) {
    // RFC 8439 appendix A.1, test vector #1: all-zero key and nonce, counter 0.
    const auto ks = keystream96(std::vector<uint8_t>(32, 0), 0, std::vector<uint8_t>(12, 0), 20, 64);
    EXPECT_EQ(ks, hex("76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
                      "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"));
}

struct Vector12 {
    const char* name;
    const char* key;
    const char* iv;  // 64-bit nonce in the last two words, block counter 0 before it
    const char* block0;
};

// 12-round keystream blocks from draft-strombergson-chacha-test-vectors-00 ("Test Vectors
// for the Stream Cipher ChaCha", J. Strombergson, 2013; 256-bit keys, 64-bit IVs), as
// carried in GNU Nettle's testsuite/chacha-test.c.
const Vector12 kStrombergson12[] = {
    {"TC1 zero key and IV", "0000000000000000000000000000000000000000000000000000000000000000", "0000000000000000",
     "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
     "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be"},
    {"TC2 one key bit", "0100000000000000000000000000000000000000000000000000000000000000", "0000000000000000",
     "12056e595d56b0f6eef090f0cd25a20949248c2790525d0f930218ff0b4ddd10"
     "a6002239d9a454e29e107a7d06fefdfef0210feba044f9f29b1772c960dc29c0"},
    {"TC3 one IV bit", "0000000000000000000000000000000000000000000000000000000000000000", "0100000000000000",
     "64b8bdf87b828c4b6dbaf7ef698de03df8b33f635714418f9836ade59be12969"
     "46c953a0f38ecffc9ecb98e81d5d99a5edfc8f9a0a45b9e41ef3b31f028f1d0f"},
    {"TC4 all bits", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "ffffffffffffffff",
     "04bf88dae8e47a228fa47b7e6379434ba664a7d28f4dab84e5f8b464add20c3a"
     "caa69c5ab221a23a57eb5f345c96f4d1322d0a2ff7a9cd43401cd536639a615a"},
    {"TC7 sequences", "00112233445566778899aabbccddeeffffeeddccbbaa99887766554433221100", "0f1e2d3c4b5a6978",
     "7ed12a3a63912ae941ba6d4c0d5e862e568b0e5589346935505f064b8c2698db"
     "f7d850667d8e67be639f3b4f6a16f92e65ea80f6c7429445da1fc2c1b9365040"},
    {"TC8 hashed strings", "c46ec1b18ce8a878725a37e780dfb7351f68ed2e194c79fbc6aebee1a667975d", "1ada31d5cf688221",
     "1482072784bc6d06b4e73bdc118bc0103c7976786ca918e06986aa251f7e9cc1"
     "b2749a0a16ee83b4242d2e99b08d7c20092b80bc466c87283b61b1b39d0ffbab"},
};

TEST(ChaCha, PublishedTwelveRoundBlocks) {
    for (const Vector12& v : kStrombergson12) {
        SCOPED_TRACE(v.name);
        const auto key = hex(v.key);
        const auto iv = hex(v.iv);
        EXPECT_EQ(block_bytes(chacha_key_words(key.data()), {0, 0, le_word(&iv[0]), le_word(&iv[4])}, 12),
                  hex(v.block0));
    }
}

// The second 12-round block of TC1 (block counter 1) in the same draft.
const char* kTc1Block1 =
    "0bd58841203e74fe86fc71338ce0173dc628ebb719bdcbcc151585214cc089b4"
    "42258dcda14cf111c602b8971b8cc843e91e46ca905151c02744a6b017e69316";

std::vector<uint32_t> tc1_words() {
    std::vector<uint8_t> bytes = hex(kStrombergson12[0].block0);
    const auto b1 = hex(kTc1Block1);
    bytes.insert(bytes.end(), b1.begin(), b1.end());
    std::vector<uint32_t> words;
    for (std::size_t i = 0; i < bytes.size(); i += 4) words.push_back(le_word(&bytes[i]));
    return words;
}

TEST(ChaCha12Rng, DrawsArePublishedWordsInOrderLowWordFirst) {
    const auto words = tc1_words();
    ChaCha12Rng rng(std::array<uint8_t, 32>{});
    for (std::size_t i = 0; i < 32; i += 2)
        ASSERT_EQ(rng.next_u64(), uint64_t{words[i]} | (uint64_t{words[i + 1]} << 32)) << "draw " << i / 2;
}

TEST(ChaCha12Rng, DrawStraddlingTwoBlocksTakesLastWordThenFirstOfNext) {
    const auto words = tc1_words();
    ChaCha12Rng rng(std::array<uint8_t, 32>{});
    EXPECT_EQ(rng.next_u32(), words[0]);
    for (std::size_t i = 1; i + 1 < 32; i += 2)
        ASSERT_EQ(rng.next_u64(), uint64_t{words[i]} | (uint64_t{words[i + 1]} << 32)) << "word " << i;
    EXPECT_EQ(rng.next_u32(), words[31]);
}

TEST(ChaCha12Rng, SeedBytesAreTheKeyLittleEndian) {
    // TC2 (a single key bit, zero IV): the generator seeded with its key yields its block.
    const auto key = hex(kStrombergson12[1].key);
    const auto block = hex(kStrombergson12[1].block0);
    std::array<uint8_t, 32> seed{};
    std::memcpy(seed.data(), key.data(), 32);
    ChaCha12Rng rng(seed);
    for (std::size_t i = 0; i < 64; i += 4) ASSERT_EQ(rng.next_u32(), le_word(&block[i])) << "word " << i / 4;
}

}  // namespace
}  // namespace velnor::measure
