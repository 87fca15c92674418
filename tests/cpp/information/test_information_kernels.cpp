/*
 * Checks the LZ phrase parser against a brute-force search on seeded random sequences, and the
 * digamma approximation against values worked out by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "information/lz_complexity.hpp"
#include "information/mutual_information.hpp"

using namespace korvanta;

namespace {

// Phrase lengths by the prefix-history rule, by brute-force search.
std::vector<size_t> prefix_history_lengths(const std::vector<uint8_t>& s) {
    std::vector<size_t> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t len = 0;
        auto occurs = [&](size_t l) {
            // A match must end at or before i, so it can't overlap the phrase being built.
            for (size_t p = 0; p + l <= i; ++p)
                if (std::equal(s.begin() + p, s.begin() + p + l, s.begin() + i)) return true;
            return false;
        };
        while (i + len < s.size() && occurs(len + 1)) ++len;
        // A tail that is wholly a repeat is counted without a new symbol: 0,0,0,0 gives lengths 1,
        // 2, 1.
        if (i + len == s.size()) {
            out.push_back(len);
            break;
        }
        out.push_back(len + 1);
        i += len + 1;
    }
    return out;
}

}  // namespace

TEST(LzParse, SuffixAutomatonFindsTheLongestEarlierPrefix) {
    std::mt19937 gen(5);
    // One symbol gives pure repetition; 256 uses the full byte range.
    for (int alphabet : {1, 2, 3, 7, 256})
        for (size_t n : {65u, 100u, 400u}) {
            std::vector<uint8_t> s(n);
            for (auto& c : s) c = static_cast<uint8_t>(gen() % alphabet);
            EXPECT_EQ(lz_complexity::parse(s).lengths, prefix_history_lengths(s)) << alphabet << " " << n;
        }
}

TEST(Digamma, ShiftedApproximation) {
    const double psi8 = std::log(7.5) - 1.0 / 16 + 1.0 / 768;
    EXPECT_DOUBLE_EQ(mutual_information::digamma_approx(8), psi8);
    // Below 8 the recurrence psi(x) = psi(x + 1) - 1/x applies; zero returns 0, not a pole.
    EXPECT_DOUBLE_EQ(mutual_information::digamma_approx(7), psi8 - 1.0 / 7);
    EXPECT_EQ(mutual_information::digamma_approx(0), 0.0);
}
