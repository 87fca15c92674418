#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "core/chacha.hpp"

using namespace korvanta;

namespace {

// Little-endian serialisation of a block, as the published vectors print it.
std::string hex_of(const std::array<uint32_t, 16>& block) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint32_t w : block)
        for (int b = 0; b < 4; ++b) {
            const auto byte = static_cast<unsigned>((w >> (8 * b)) & 0xffu);
            out += digits[byte >> 4];
            out += digits[byte & 0xfu];
        }
    return out;
}

std::array<uint32_t, 16> first_block_of(auto rng) {
    std::array<uint32_t, 16> out{};
    for (auto& w : out) w = rng.next_u32();
    return out;
}

}  // namespace

TEST(ChaCha, TwentyRoundsZeroKeyAndNonce) {
    EXPECT_EQ(hex_of(first_block_of(ChaChaRng<20>(std::array<uint32_t, 8>{}))),
              "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
              "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
}

TEST(ChaCha, TwelveRoundsZeroKeyAndNonce) {
    EXPECT_EQ(hex_of(first_block_of(ChaCha12Rng(std::array<uint32_t, 8>{}))),
              "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
              "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be");
}

TEST(ChaCha, BlockFunctionWithCounterOne) {
    // Key bytes 00..1f, block counter 1, nonce 00000009 0000004a 00000000:
    // in the 64-bit counter layout the first nonce word is the counter's
    // high word.
    std::array<uint32_t, 16> input{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
    for (uint32_t i = 0; i < 8; ++i) {
        const uint32_t b = 4 * i;
        input[4 + i] = b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24;
    }
    input[12] = 1;
    input[13] = 0x09000000u;
    input[14] = 0x4a000000u;
    input[15] = 0;
    EXPECT_EQ(hex_of(chacha_block<20>(input)),
              "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
              "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
}

TEST(ChaCha, SixtyFourBitOutputsTakeTheLowWordFirstAcrossBlocks) {
    ChaCha12Rng words = ChaCha12Rng::from_seed(42);
    std::array<uint32_t, 34> w{};
    for (auto& x : w) x = words.next_u32();
    ChaCha12Rng pairs = ChaCha12Rng::from_seed(42);
    EXPECT_EQ(pairs.next_u32(), w[0]);  // leaves the next 64-bit output straddling words 1, 2
    for (size_t i = 1; i + 1 < w.size(); i += 2)
        EXPECT_EQ(pairs.next_u64(), uint64_t(w[i]) | uint64_t(w[i + 1]) << 32) << i;
}

TEST(ChaCha, DrawBelowStaysInRangeAndRejectsOutsideTheZone) {
    ChaCha12Rng rng = ChaCha12Rng::from_seed(42);
    for (uint64_t range : {1ull, 2ull, 3ull, 120ull, 5040ull, (1ull << 63) + 1})
        for (int i = 0; i < 200; ++i) EXPECT_LT(rng.below(range), range);
    // A range just above 2^63 rejects about half the draws: the accepted
    // value is the high word of the first output whose low product word
    // lies in the zone.
    ChaCha12Rng a = ChaCha12Rng::from_seed(7), b = ChaCha12Rng::from_seed(7);
    const uint64_t range = (1ull << 63) + 1;
    const uint64_t zone = (range << 0) - 1;
    uint64_t expected = 0;
    for (;;) {
        const unsigned __int128 p = static_cast<unsigned __int128>(b.next_u64()) * range;
        if (static_cast<uint64_t>(p) <= zone) {
            expected = static_cast<uint64_t>(p >> 64);
            break;
        }
    }
    EXPECT_EQ(a.below(range), expected);
}
