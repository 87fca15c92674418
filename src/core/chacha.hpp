// A seeded ChaCha random generator with a fixed, reproducible stream.
//
// The state is the original ChaCha layout: four constant words, eight key
// words, a 64-bit block counter (words 12, 13) and a 64-bit stream number
// (words 14, 15). Output words are the words of successive blocks in order;
// a 64-bit output is two consecutive words, the first as the low half, also
// across a block boundary. The number of rounds is a template parameter
// (ChaCha12 for the analyses, ChaCha20 for checking against the published
// vectors).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace korvanta {

namespace chacha_detail {

inline constexpr std::array<uint32_t, 4> kConstants = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

constexpr void quarter_round(std::array<uint32_t, 16>& s, int a, int b, int c, int d) {
    s[a] += s[b]; s[d] ^= s[a]; s[d] = std::rotl(s[d], 16);
    s[c] += s[d]; s[b] ^= s[c]; s[b] = std::rotl(s[b], 12);
    s[a] += s[b]; s[d] ^= s[a]; s[d] = std::rotl(s[d], 8);
    s[c] += s[d]; s[b] ^= s[c]; s[b] = std::rotl(s[b], 7);
}

}  // namespace chacha_detail

// The block function: `rounds` rounds (even) over `input`, then the input
// added word by word.
template <int Rounds>
constexpr std::array<uint32_t, 16> chacha_block(const std::array<uint32_t, 16>& input) {
    static_assert(Rounds % 2 == 0, "ChaCha runs double rounds");
    std::array<uint32_t, 16> s = input;
    for (int i = 0; i < Rounds; i += 2) {
        chacha_detail::quarter_round(s, 0, 4, 8, 12);
        chacha_detail::quarter_round(s, 1, 5, 9, 13);
        chacha_detail::quarter_round(s, 2, 6, 10, 14);
        chacha_detail::quarter_round(s, 3, 7, 11, 15);
        chacha_detail::quarter_round(s, 0, 5, 10, 15);
        chacha_detail::quarter_round(s, 1, 6, 11, 12);
        chacha_detail::quarter_round(s, 2, 7, 8, 13);
        chacha_detail::quarter_round(s, 3, 4, 9, 14);
    }
    for (size_t i = 0; i < 16; ++i) s[i] += input[i];
    return s;
}

// Expands a 64-bit seed into a 32-byte key with PCG32 steps: the state starts
// at the seed, each step advances it first and then emits one word.
inline std::array<uint32_t, 8> pcg32_expand_seed(uint64_t seed) {
    constexpr uint64_t kMul = 6364136223846793005ull;
    constexpr uint64_t kInc = 11634580027462260723ull;
    std::array<uint32_t, 8> key{};
    uint64_t state = seed;
    for (auto& word : key) {
        state = state * kMul + kInc;
        const auto xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
        const auto rot = static_cast<int>(state >> 59);
        word = std::rotr(xorshifted, rot);
    }
    return key;
}

template <int Rounds>
class ChaChaRng {
public:
    explicit ChaChaRng(const std::array<uint32_t, 8>& key, uint64_t counter = 0, uint64_t stream = 0) {
        for (size_t i = 0; i < 4; ++i) input_[i] = chacha_detail::kConstants[i];
        for (size_t i = 0; i < 8; ++i) input_[4 + i] = key[i];
        input_[12] = static_cast<uint32_t>(counter);
        input_[13] = static_cast<uint32_t>(counter >> 32);
        input_[14] = static_cast<uint32_t>(stream);
        input_[15] = static_cast<uint32_t>(stream >> 32);
    }
    static ChaChaRng from_seed(uint64_t seed) { return ChaChaRng(pcg32_expand_seed(seed)); }

    uint32_t next_u32() {
        if (index_ == 16) refill();
        return block_[index_++];
    }
    uint64_t next_u64() {
        const uint64_t lo = next_u32();
        const uint64_t hi = next_u32();
        return lo | (hi << 32);
    }
    // Uniform in [0, range) by the widening multiply with its rejection zone
    // (range > 0).
    uint64_t below(uint64_t range) {
        const uint64_t zone = (range << std::countl_zero(range)) - 1;
        for (;;) {
            const unsigned __int128 product = static_cast<unsigned __int128>(next_u64()) * range;
            if (static_cast<uint64_t>(product) <= zone) return static_cast<uint64_t>(product >> 64);
        }
    }

private:
    void refill() {
        block_ = chacha_block<Rounds>(input_);
        if (++input_[12] == 0) ++input_[13];
        index_ = 0;
    }

    std::array<uint32_t, 16> input_{};
    std::array<uint32_t, 16> block_{};
    size_t index_ = 16;
};

using ChaCha12Rng = ChaChaRng<12>;

}  // namespace korvanta
