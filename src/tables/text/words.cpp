/*
 * Splits UTF-8 text into words at Unicode white space and compares texts by those words, either as
 * count vectors or as word sets. Text is decoded one code point at a time, and the resulting words
 * are views into the text passed in, so that text must outlive them. Both set measures start from
 * the distinct words of the two texts and the number of words they share.
 */
#include "tables/text/words.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "core/utf8.hpp"

namespace korvanta::tables {

namespace {

// The code point at s[i] (valid UTF-8), and its byte length in `len`.
char32_t decode(std::string_view s, size_t i, size_t& len) {
    len = utf8::sequence_length(s, i);
    // A sequence length of 0 stands for bytes that cannot be decoded: the caller gets U+FFFD and a
    // length of 1, so its scan still advances.
    if (len == 0) {
        len = 1;
        return 0xFFFD;
    }
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (len == 1) return b0;
    // The mask drops the length bits of the lead byte. For E3 80 80 len is 3 and the mask 0x0F, so
    // c goes 0x3, 0xC0, 0x3000, the ideographic space.
    char32_t c = b0 & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return c;
}

std::set<std::string_view> word_set(std::string_view text) {
    const auto words = split_words(text);
    return {words.begin(), words.end()};
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    size_t start = std::string_view::npos;
    for (size_t i = 0; i < text.size();) {
        size_t len = 0;
        const bool space = is_white_space(decode(text, i, len));
        if (space && start != std::string_view::npos) {
            words.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

std::vector<std::vector<uint64_t>> vectorize_sentences(const std::vector<std::string>& lowered) {
    std::vector<std::string> stripped;
    stripped.reserve(lowered.size());
    for (const std::string& s : lowered) {
        std::string t;
        std::copy_if(s.begin(), s.end(), std::back_inserter(t), [](char c) { return c != '.'; });
        stripped.push_back(std::move(t));
    }
    // The vocabulary in sorted order: the same positions for every vector.
    std::vector<std::map<std::string_view, uint64_t>> counts(stripped.size());
    std::map<std::string_view, size_t> vocabulary;
    // The words are views into `stripped`, which must be complete by now: growing it could move
    // the strings. "b a b." and "a c" give the vocabulary a, b, c and the vectors {1, 2, 0} and
    // {1, 0, 1}.
    for (size_t s = 0; s < stripped.size(); ++s)
        for (std::string_view w : split_words(stripped[s])) {
            ++counts[s][w];
            vocabulary.emplace(w, 0);
        }
    size_t position = 0;
    for (auto& entry : vocabulary) entry.second = position++;
    std::vector<std::vector<uint64_t>> out(stripped.size(), std::vector<uint64_t>(vocabulary.size(), 0));
    for (size_t s = 0; s < stripped.size(); ++s)
        for (const auto& [word, n] : counts[s]) out[s][vocabulary[word]] = n;
    return out;
}

double jaccard_similarity(std::string_view a, std::string_view b) {
    const auto sa = word_set(a), sb = word_set(b);
    size_t common = 0;
    for (std::string_view w : sa) common += sb.count(w);
    const size_t all = sa.size() + sb.size() - common;
    // For "a b c" and "b c d", common is 2 and all is 3 + 3 - 2 = 4, which gives 0.5.
    return all == 0 ? 0.0 : static_cast<double>(common) / static_cast<double>(all);
}

uint64_t min_word_edit_distance(std::string_view a, std::string_view b) {
    const auto sa = word_set(a), sb = word_set(b);
    size_t common = 0;
    for (std::string_view w : sa) common += sb.count(w);
    return (sa.size() - common) + (sb.size() - common);
}

}  // namespace korvanta::tables
