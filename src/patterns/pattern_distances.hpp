// Distances between two parts of a sequence, generic over what the parts
// hold: float series (mean difference, variance ratio, DTW, lock-step),
// probability histograms (Wasserstein, Jensen-Shannon, Kolmogorov-Smirnov)
// and integer motifs (Levenshtein, rank edit, Jaccard). The motif distances
// are templates over the element types, so that motifs stored in narrow
// integer types compare without widening copies.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <span>
#include <vector>

namespace korvanta::patterns {

// ---- float series -------------------------------------------------------------

double mean_difference(std::span<const double> a, std::span<const double> b);
double variance_ratio(std::span<const double> a, std::span<const double> b);
double dtw_distance(std::span<const double> a, std::span<const double> b);
double lockstep_distance(std::span<const double> a, std::span<const double> b);

// ---- histograms ---------------------------------------------------------------

double wasserstein_distance(std::span<const double> p, std::span<const double> q);
double js_divergence(std::span<const double> p, std::span<const double> q);
double ks_statistic(std::span<const double> p, std::span<const double> q);

// The three histogram distances in one pass; each keeps its own order of
// operations, so the values equal those of the single-method functions.
struct HistogramDistances {
    double wasserstein, js, ks;
};
HistogramDistances histogram_distances(std::span<const double> p, std::span<const double> q);

// ---- integer motifs -----------------------------------------------------------

double levenshtein_distance(std::span<const int32_t> a, std::span<const int32_t> b);
// Equal lengths L >= 1: sum |a - b| / L^2; otherwise the Levenshtein distance.
double rank_edit_distance(std::span<const int32_t> a, std::span<const int32_t> b);
double jaccard_distance(std::span<const int32_t> a, std::span<const int32_t> b);
// The same for two rankings 1..len_a and 1..len_b.
double ranking_jaccard_distance(size_t len_a, size_t len_b);

// The motif distances over any integer element types.
// Levenshtein distance with a pattern of at most 64 symbols held as bit
// vectors (the bit-parallel recurrence of Myers in Hyyrö's form for the
// whole-sequence distance); symbols index a table by their offset from the
// smallest, so their range must be small. Returns -1 when it does not apply.
template <class P, class T>
int64_t bit_parallel_levenshtein(std::span<const P> pattern, std::span<const T> text) {
    const size_t m = pattern.size();
    if (m == 0 || m > 64) return -1;
    int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
    for (auto x : pattern) lo = std::min<int64_t>(lo, x), hi = std::max<int64_t>(hi, x);
    constexpr int64_t kSymbols = 256;
    if (hi - lo >= kSymbols) return -1;
    std::array<uint64_t, kSymbols> peq{};
    for (size_t i = 0; i < m; ++i) peq[static_cast<size_t>(pattern[i] - lo)] |= uint64_t{1} << i;
    const uint64_t top = uint64_t{1} << (m - 1);
    uint64_t pv = m == 64 ? ~uint64_t{0} : (uint64_t{1} << m) - 1, mv = 0;
    int64_t score = static_cast<int64_t>(m);
    for (auto c : text) {
        const int64_t off = static_cast<int64_t>(c) - lo;
        const uint64_t eq = off >= 0 && off < kSymbols ? peq[static_cast<size_t>(off)] : 0;
        const uint64_t xv = eq | mv;
        const uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
        uint64_t ph = mv | ~(xh | pv);
        uint64_t mh = pv & xh;
        if (ph & top) ++score;
        else if (mh & top) --score;
        ph = (ph << 1) | 1;  // the first row grows by one per text symbol
        mh <<= 1;
        pv = mh | ~(xv | ph);
        mv = ph & xv;
    }
    return score;
}

template <class A, class B>
double levenshtein_of(std::span<const A> a, std::span<const B> b) {
    if (a.empty()) return static_cast<double>(b.size());
    if (b.empty()) return static_cast<double>(a.size());
    const int64_t fast = a.size() <= b.size() ? bit_parallel_levenshtein(a, b) : bit_parallel_levenshtein(b, a);
    if (fast >= 0) return static_cast<double>(fast);
    std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t substitute = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitute});
        }
        std::swap(prev, cur);
    }
    return static_cast<double>(prev[b.size()]);
}

template <class A, class B>
double rank_edit_of(std::span<const A> a, std::span<const B> b) {
    if (a.size() != b.size() || a.empty()) return levenshtein_of(a, b);
    // Integer sum: exact, so equal to the float sum of the same terms.
    int64_t sum = 0;
    if constexpr (sizeof(A) == 1 && sizeof(B) == 1) {
        // Bytes: a sum of absolute differences the compiler vectorises; it
        // stays below 2^31 for motifs of up to 2^23 elements.
        constexpr size_t kChunk = size_t{1} << 23;
        for (size_t from = 0; from < a.size(); from += kChunk) {
            int part = 0;
            for (size_t k = from; k < std::min(a.size(), from + kChunk); ++k) part += std::abs(int(a[k]) - int(b[k]));
            sum += part;
        }
    } else {
        for (size_t k = 0; k < a.size(); ++k) {
            const int64_t d = static_cast<int64_t>(a[k]) - static_cast<int64_t>(b[k]);
            sum += d < 0 ? -d : d;
        }
    }
    const double len = static_cast<double>(a.size());
    return static_cast<double>(sum) / (len * len);
}

template <class A, class B>
double jaccard_of(std::span<const A> a, std::span<const B> b) {
    if (a.empty() && b.empty()) return 1.0;
    int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
    for (auto x : a) lo = std::min<int64_t>(lo, x), hi = std::max<int64_t>(hi, x);
    for (auto x : b) lo = std::min<int64_t>(lo, x), hi = std::max<int64_t>(hi, x);
    size_t common = 0, either = 0;
    constexpr int64_t kWords = 64;
    if (hi - lo < kWords * 64) {
        // Small value range (ranks, directions): one bit per value.
        std::array<uint64_t, kWords> in_a, in_b;
        const size_t words = static_cast<size_t>((hi - lo) / 64 + 1);
        std::fill_n(in_a.begin(), words, 0);
        std::fill_n(in_b.begin(), words, 0);
        for (int64_t x : a) in_a[static_cast<size_t>(x - lo) / 64] |= uint64_t{1} << ((x - lo) % 64);
        for (int64_t x : b) in_b[static_cast<size_t>(x - lo) / 64] |= uint64_t{1} << ((x - lo) % 64);
        for (size_t k = 0; k < words; ++k) {
            common += static_cast<size_t>(__builtin_popcountll(in_a[k] & in_b[k]));
            either += static_cast<size_t>(__builtin_popcountll(in_a[k] | in_b[k]));
        }
    } else {
        std::vector<int64_t> sa(a.begin(), a.end()), sb(b.begin(), b.end());
        std::sort(sa.begin(), sa.end());
        std::sort(sb.begin(), sb.end());
        sa.erase(std::unique(sa.begin(), sa.end()), sa.end());
        sb.erase(std::unique(sb.begin(), sb.end()), sb.end());
        std::vector<int64_t> both;
        std::set_intersection(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(both));
        common = both.size();
        either = sa.size() + sb.size() - common;
    }
    return 1.0 - static_cast<double>(common) / static_cast<double>(either);
}

}  // namespace korvanta::patterns
