// The motif columns of the pattern features: rank motifs of the trailing
// window and direction motifs of the price changes, compared by edit
// distance and Jaccard distance.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <emmintrin.h>

#include "patterns/microstructure_pattern_detail.hpp"
#include "patterns/pattern_distances.hpp"

namespace korvanta::patterns {

using namespace detail;

namespace {

// Rank motifs position by position: the ranks of the current window in
// window order, kept up to date as the window slides (order by value, NaN
// after every number, ties by position); the stream keeps only those.
class RankMotifStream {
public:
    RankMotifStream(std::span<const double> values, size_t window, bool whole_prefix_without_window)
        : values_(values),
          w_(window == 0 ? (whole_prefix_without_window ? values.size() : 0) : window) {
        buffer_.resize(2 * (std::min(values.size(), w_) + 1));
    }
    // The motif of the next position (positions 0, 1, ...). Ranks are held
    // in 64 bits, the width of the values they are compared with, so that
    // the update loop vectorises.
    std::span<const int64_t> next() {
        const size_t t = t_++;
        if (w_ == 0) return {};
        // The element leaving the window lowers the ranks above its own.
        int64_t removed = std::numeric_limits<int64_t>::max();
        if (t - start_ + 1 > w_) {
            removed = buffer_[head_++];
            --size_;
            ++start_;
        }
        const double x = values_[t];
        const double* window = values_.data() + start_;
        int64_t after = 0;  // earlier elements ordered after x: larger values, or NaN
        if (std::isnan(x)) {  // a NaN orders after every number and after earlier NaNs
            for (size_t k = 0; k < size_; ++k) buffer_[head_ + k] -= buffer_[head_ + k] > removed;
        } else {
            int64_t* ranks = buffer_.data() + head_;
            size_t k = 0;
            if (w_ < static_cast<size_t>(std::numeric_limits<int32_t>::max()) &&
                (removed <= std::numeric_limits<int32_t>::max() || removed == std::numeric_limits<int64_t>::max())) {
                // Two elements at a time. Ranks are below 2^31, so the low
                // halves of the 64-bit lanes compare them.
                const __m128d xv = _mm_set1_pd(x);
                const int32_t cut = static_cast<int32_t>(std::min<int64_t>(removed, std::numeric_limits<int32_t>::max()));
                const __m128i rv = _mm_set1_epi32(cut);
                __m128i count = _mm_setzero_si128();
                for (; k + 2 <= size_; k += 2) {
                    const __m128i later = _mm_castpd_si128(_mm_cmpnle_pd(_mm_loadu_pd(window + k), xv));
                    __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ranks + k));
                    const __m128i above = _mm_shuffle_epi32(_mm_cmpgt_epi32(r, rv), _MM_SHUFFLE(2, 2, 0, 0));
                    r = _mm_add_epi64(_mm_sub_epi64(r, later), above);  // masks are -1: +later, -above
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(ranks + k), r);
                    count = _mm_sub_epi64(count, later);
                }
                alignas(16) int64_t lanes[2];
                _mm_store_si128(reinterpret_cast<__m128i*>(lanes), count);
                after = lanes[0] + lanes[1];
            }
            for (; k < size_; ++k) {
                const int64_t later = !(window[k] <= x);
                ranks[k] += later - (ranks[k] > removed);
                after += later;
            }
        }
        // The window slides along a buffer twice its length, moved back to
        // the start when it reaches the end.
        if (head_ + size_ == buffer_.size()) {
            std::copy(buffer_.begin() + static_cast<ptrdiff_t>(head_),
                      buffer_.begin() + static_cast<ptrdiff_t>(head_ + size_), buffer_.begin());
            head_ = 0;
        }
        buffer_[head_ + size_] = static_cast<int64_t>(size_) - after + 1;
        ++size_;
        return {buffer_.data() + head_, size_};
    }
    size_t position() const { return t_ - 1; }  // of the motif returned last

private:
    std::span<const double> values_;
    size_t w_;
    size_t t_ = 0, start_ = 0;
    std::vector<int64_t> buffer_;  // the ranks are buffer_[head_, head_ + size_)
    size_t head_ = 0, size_ = 0;
};

// Direction motifs position by position: signs (+1, -1, 0 within 1e-10) of
// the trailing window of price changes.
class DirectionMotifStream {
public:
    DirectionMotifStream(std::span<const double> changes, size_t window) : changes_(changes), w_(window) {}
    std::span<const int32_t> next() {
        const size_t t = t_++;
        const size_t len = std::min(w_, t + 1);
        signs_.clear();
        for (double x : changes_.subspan(t + 1 - len, len)) signs_.push_back(x > 1e-10 ? 1 : (x < -1e-10 ? -1 : 0));
        return signs_;
    }
    size_t position() const { return t_ - 1; }

private:
    std::span<const double> changes_;
    size_t w_;
    size_t t_ = 0;
    std::vector<int32_t> signs_;
};

template <class Stream>
Motifs collect(Stream stream, size_t n) {
    Motifs out;
    out.offsets.reserve(n + 1);
    for (size_t t = 0; t < n; ++t) {
        for (auto x : stream.next()) out.values.push_back(static_cast<int32_t>(x));
        out.offsets.push_back(out.values.size());
    }
    return out;
}

// Motif columns of n positions from a motif stream. Each motif is kept in
// the narrowest integer type that holds its values (`Stored`), for the later
// positions that compare against it (floor(t / 2) and t - w).
// `rankings`: every motif is a ranking 1..len, so two motifs share exactly
// their shorter length of distinct values.
template <class Stored, class Stream>
void add_motif_features(Stream stream, size_t n, size_t longest, bool normalised_equal_length, bool rankings,
                        size_t w, size_t m, FeatureMatrix& columns) {
    const size_t first = columns.size();
    columns.extend(kMotifMethods.size() * kSplits.size());
    const size_t moving = 0, adjacent = 1, cumulative = 2;
    auto edit_col = [&](size_t si) { return columns[first + si]; };
    auto jaccard_col = [&](size_t si) { return columns[first + kSplits.size() + si]; };
    std::vector<Stored> stored;
    stored.reserve(n * longest);
    std::vector<size_t> offsets{0};
    offsets.reserve(n + 1);
    auto motif = [&](size_t t) {
        return std::span<const Stored>(stored.data() + offsets[t], offsets[t + 1] - offsets[t]);
    };
    auto fill = [&](size_t si, size_t t, std::span<const Stored> a, std::span<const Stored> b) {
        edit_col(si)[t] = normalised_equal_length ? rank_edit_of(a, b) : levenshtein_of(a, b);
        jaccard_col(si)[t] = rankings ? ranking_jaccard_distance(a.size(), b.size()) : jaccard_of(a, b);
    };
    const size_t start_adjacent = split_start(Split::adjacent, w, m);
    for (size_t t = 0; t < n; ++t) {
        const auto b = stream.next();
        const size_t at = stored.size();
        stored.resize(at + b.size());
        std::transform(b.begin(), b.end(), stored.begin() + static_cast<ptrdiff_t>(at),
                       [](auto x) { return static_cast<Stored>(x); });
        offsets.push_back(stored.size());
        const bool in_moving = t >= w, in_cumulative = t >= m;
        if (in_moving || in_cumulative) {
            // The moving and the cumulative split compare the same two motifs.
            fill(in_moving ? moving : cumulative, t, motif(t / 2), motif(t));
            if (in_moving && in_cumulative) {
                edit_col(cumulative)[t] = edit_col(moving)[t];
                jaccard_col(cumulative)[t] = jaccard_col(moving)[t];
            }
        }
        if (t >= start_adjacent) fill(adjacent, t, motif(t - w), motif(t));
    }
}

}  // namespace

// Rank motif columns, stored in the narrowest type for ranks up to `longest`.
void detail::add_rank_features(std::span<const double> values, size_t w, size_t m, bool optimized,
                               FeatureMatrix& columns) {
    const size_t n = values.size();
    const RankMotifStream stream(values, w, optimized);  // the optimized motifs cover the prefix when w = 0
    const size_t longest = w == 0 ? (optimized ? n : 0) : std::min(w, n);
    if (longest <= std::numeric_limits<uint8_t>::max())
        add_motif_features<uint8_t>(stream, n, longest, optimized, true, w, m, columns);
    else if (longest <= std::numeric_limits<uint16_t>::max())
        add_motif_features<uint16_t>(stream, n, longest, optimized, true, w, m, columns);
    else
        add_motif_features<int32_t>(stream, n, longest, optimized, true, w, m, columns);
}

void detail::add_direction_features(std::span<const double> changes, size_t w, size_t m, FeatureMatrix& columns) {
    add_motif_features<int8_t>(DirectionMotifStream(changes, w), changes.size(), std::min(w, changes.size()), false,
                               false, w, m, columns);
}

Motifs trailing_rank_motifs(std::span<const double> values, size_t window, bool whole_prefix_without_window) {
    return collect(RankMotifStream(values, window, whole_prefix_without_window), values.size());
}

}  // namespace korvanta::patterns
