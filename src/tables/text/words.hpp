// Word-level comparison of short texts: word-count vectors over a common
// vocabulary, Jaccard similarity and the set edit distance of word sets.
// Texts arrive already normalised (lower-cased; see the entries), as UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::tables {

// Unicode White_Space.
bool is_white_space(char32_t c);

// Words of a text: maximal runs without white space.
std::vector<std::string_view> split_words(std::string_view text);

// Word-count vectors of lower-cased sentences (full stops are deleted before
// the split), one per sentence, over the sorted vocabulary of all of them.
std::vector<std::vector<uint64_t>> vectorize_sentences(const std::vector<std::string>& lowered);

// |A ∩ B| / |A ∪ B| of the word sets, 0.0 when both are empty.
double jaccard_similarity(std::string_view a, std::string_view b);

// |A \ B| + |B \ A| of the word sets.
uint64_t min_word_edit_distance(std::string_view a, std::string_view b);

}  // namespace korvanta::tables
