// How many operations turn one text into an anagram of it: swaps of two of
// the first four bytes, and exchanges of two ASCII digits throughout the
// text. Breadth-first and bounded at six operations; NaN beyond, or when the
// texts are no anagrams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvanta::tables {

// Same byte length and the same characters with the same counts.
bool can_transform(const std::string& a, const std::string& b);

// Least number of operations from word1 to word2 (0 when equal), NaN when
// unreachable within six or when the texts are no anagrams.
double find_min_operations(const std::string& word1, const std::string& word2);

// The pair value of check_string_proximity: NaN for non-anagrams, 0 for
// equal texts, else the bounded search.
double string_proximity(const std::string& word1, const std::string& word2);

// Pair value with up to `tolerance` differing characters (tolerance 0: the
// bounded search).
double string_proximity_with_tolerance(const std::string& word1, const std::string& word2, uint64_t tolerance);

// k x k matrices in row-major order: every off-diagonal cell on its own, or
// (with tolerance) the upper triangle mirrored, repeated pairs cached.
std::vector<double> string_proximity_matrix(const std::vector<std::string>& words);
std::vector<double> string_proximity_matrix_with_tolerance(const std::vector<std::string>& words,
                                                           uint64_t tolerance);

}  // namespace korvanta::tables
