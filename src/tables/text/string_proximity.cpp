/*
 * Counts the steps that turn one text into another, giving NaN for pairs it cannot relate.
 * Character counts first decide whether two texts are comparable; the exact path then searches
 * breadth-first over swaps of leading bytes and exchanges of digits. A non-zero tolerance replaces
 * that search by a count of differing positions. The matrix functions apply either path to pairs
 * of words and fill a row-major square.
 */
#include "tables/text/string_proximity.hpp"

#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/utf8.hpp"

namespace korvanta::tables {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// States at this depth are still expanded, so the largest distance the search can return is 6.
constexpr int kMaxExpandedDepth = 5;
// Byte positions among the first four, smaller index first, so testing the second against the
// length covers both.
constexpr std::pair<size_t, size_t> kSwapPairs[] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};

// The characters of a (valid UTF-8) text, each as its bytes.
std::vector<std::string_view> characters(const std::string& text) {
    std::vector<std::string_view> out;
    const std::string_view s(text);
    for (size_t i = 0; i < s.size();) {
        size_t len = utf8::sequence_length(s, i);
        if (len == 0) len = 1;  // not reached for Python text; keeps the walk finite
        out.push_back(s.substr(i, len));
        i += len;
    }
    return out;
}

// The keys are views into the original text, which must outlive the map; the vector of views need
// not.
boost::unordered_flat_map<std::string_view, int64_t> character_counts(const std::vector<std::string_view>& chars) {
    boost::unordered_flat_map<std::string_view, int64_t> counts;
    for (std::string_view c : chars) ++counts[c];
    return counts;
}

// Half the summed count differences: characters of word1 to replace before
// the texts are anagrams.
uint64_t count_gap(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    auto counts = character_counts(a);
    // A character absent from the first text starts at 0 and goes negative, so surpluses on both
    // sides count. For "aab" and "abc" the leftovers are a: 1 and c: -1, giving 2 / 2 = 1.
    for (std::string_view c : b) --counts[c];
    uint64_t total = 0;
    for (const auto& entry : counts) total += static_cast<uint64_t>(std::llabs(entry.second));
    return total / 2;
}

// Replaces the contents of out with the states one step away from s; the same state may appear
// more than once, and the caller filters repeats.
void add_neighbours(const std::string& s, std::vector<std::string>& out) {
    out.clear();
    for (const auto& [i, j] : kSwapPairs) {
        if (j >= s.size() || s[i] == s[j]) continue;  // both positions inside the state
        std::string t = s;
        std::swap(t[i], t[j]);
        out.push_back(std::move(t));
    }
    bool has[10] = {};
    for (char c : s)
        if (c >= '0' && c <= '9') has[c - '0'] = true;
    for (char x = '0'; x <= '9'; ++x) {
        for (char y = static_cast<char>(x + 1); y <= '9'; ++y) {
            // Both digits must occur, otherwise the step would be a plain replacement instead of
            // an exchange.
            if (!has[x - '0'] || !has[y - '0']) continue;
            std::string t = s;
            // Both digits are mapped in a single pass, because two successive replacements would
            // merge them. Exchanging 1 and 2 turns "1213" into "2123".
            for (char& c : t) c = c == x ? y : c == y ? x : c;
            out.push_back(std::move(t));
        }
    }
}

}  // namespace

// Order is ignored: "abca" and "caab" match. Unequal byte lengths are rejected before any
// counting.
bool can_transform(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    return character_counts(characters(a)) == character_counts(characters(b));
}

double find_min_operations(const std::string& word1, const std::string& word2) {
    if (word1 == word2) return 0.0;
    if (!can_transform(word1, word2)) return kNaN;
    // The queue is first in, first out, so states leave it by increasing depth and the first match
    // with word2 has the fewest steps.
    std::deque<std::pair<std::string, int>> queue;
    boost::unordered_flat_set<std::string> visited;
    queue.emplace_back(word1, 0);
    visited.insert(word1);
    std::vector<std::string> neighbours;
    while (!queue.empty()) {
        // The state is moved into a local before pop_front destroys the queue element.
        auto [state, depth] = std::move(queue.front());
        queue.pop_front();
        if (state == word2) return static_cast<double>(depth);
        if (depth > kMaxExpandedDepth) continue;
        add_neighbours(state, neighbours);
        // A state is marked when queued, not when taken out, so it is queued once at its smallest
        // depth. The insert copies the string, which leaves it free to be moved into the queue.
        for (std::string& next : neighbours)
            if (visited.insert(next).second) queue.emplace_back(std::move(next), depth + 1);
    }
    return kNaN;
}

double string_proximity(const std::string& word1, const std::string& word2) {
    if (!can_transform(word1, word2)) return kNaN;
    if (word1 == word2) return 0.0;
    return find_min_operations(word1, word2);
}

double string_proximity_with_tolerance(const std::string& word1, const std::string& word2, uint64_t tolerance) {
    if (word1.size() != word2.size()) return kNaN;
    const auto a = characters(word1), b = characters(word2);
    if (count_gap(a, b) > tolerance) return kNaN;
    if (word1 == word2) return 0.0;
    // Zero tolerance means the exact search; the estimate below serves only larger values.
    if (tolerance == 0) return find_min_operations(word1, word2);
    // A position of word1 past the last character of word2 differs.
    uint64_t differing = 0;
    for (size_t p = 0; p < a.size(); ++p)
        if (p >= b.size() || a[p] != b[p]) ++differing;
    // Texts that differ in no more positions than tolerated count as identical, although their
    // bytes are not.
    if (differing <= tolerance) return 0.0;
    // Equal byte lengths can still hold different numbers of characters, as with one two-byte
    // character against two ASCII letters.
    if (a.size() != b.size()) return kNaN;
    // Half the differing positions, rounded up, as one swap can settle two: 3 gives 2, and 4 also
    // gives 2.
    return static_cast<double>((differing + 1) / 2);
}

std::vector<double> string_proximity_matrix(const std::vector<std::string>& words) {
    const size_t k = words.size();
    std::vector<double> out(k * k, 0.0);
    for (size_t i = 0; i < k; ++i)
        for (size_t j = 0; j < k; ++j)
            if (i != j) out[i * k + j] = string_proximity(words[i], words[j]);
    return out;
}

std::vector<double> string_proximity_matrix_with_tolerance(const std::vector<std::string>& words,
                                                           uint64_t tolerance) {
    const size_t k = words.size();
    // The diagonal keeps this 0.0, as the loops visit only j > i and mirror each result.
    std::vector<double> out(k * k, 0.0);
    // Keyed by the pair in byte order, so both orders share one entry.
    boost::unordered_flat_map<std::pair<std::string_view, std::string_view>, double,
                              boost::hash<std::pair<std::string_view, std::string_view>>>
        cache;
    for (size_t i = 0; i < k; ++i) {
        for (size_t j = i + 1; j < k; ++j) {
            std::string_view x = words[i], y = words[j];
            // Repeated words profit too: in {a, b, a} the pair (b, a) finds the entry stored for
            // (a, b). The views stay valid because words outlives the cache.
            const auto key = x < y ? std::make_pair(x, y) : std::make_pair(y, x);
            auto it = cache.find(key);
            if (it == cache.end())
                it = cache.emplace(key, string_proximity_with_tolerance(words[i], words[j], tolerance)).first;
            out[i * k + j] = out[j * k + i] = it->second;
        }
    }
    return out;
}

}  // namespace korvanta::tables
