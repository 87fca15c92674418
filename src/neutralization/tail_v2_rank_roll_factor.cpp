/*
 * Ranks every row of a matrix and rolls mean, maximum, minimum and standard deviation of the ranks
 * down each column for several windows. The two block functions reject zero windows, build the
 * complete rank matrix, then pass it to roll_columns, which runs a ColumnRoller over tiles of
 * columns. A Destination callback sets the layout: rank_roll_matrices fills one matrix per
 * statistic, rank_roll_block_f32_with_parallel one interleaved block. Ranking tasks write separate
 * rows and rolling tasks separate columns, so neither needs a lock. rolling_stats_for_column uses
 * the same roller on a raw column, without ranking.
 */
#include "neutralization/tail_v2_rank_roll_factor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "core/numeric.hpp"
#include "core/pool.hpp"
#include "error.hpp"
#include "neutralization/ranks.hpp"

namespace korvanta::rank_roll {
namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Columns are rolled in tiles: a tile is gathered into column-major scratch
// once, so the strided walk down a column stays in cache.
constexpr size_t kTileColumns = 16;

// One column's rolling pass: running count, sum and sum of squares, and two
// monotonic queues of (row, value) for the maximum and the minimum.
class ColumnRoller {
public:
    // x: T values with unit step; out[s] receives statistic s (mean, max,
    // min, std) of row t at out[s][t].
    void roll(const float* x, size_t T, size_t window, size_t min_count, std::array<float*, 4> out) {
        // A row pushes at most one entry, so a tail cannot pass T. Entries of an earlier call may
        // remain, but are not read because heads and tails restart at 0.
        max_q_.resize(T);
        min_q_.resize(T);
        size_t max_head = 0, max_tail = 0, min_head = 0, min_tail = 0;
        size_t n = 0;
        // Average ranks are multiples of 0.5 and their squares of 0.25, so adding and later
        // subtracting them is exact while Q stays below 2^51, and no drift builds up.
        double S = 0.0, Q = 0.0;
        for (size_t t = 0; t < T; ++t) {
            const float v = x[t];
            if (!std::isnan(v)) {
                while (max_tail > max_head && max_q_[max_tail - 1].second <= v) --max_tail;
                while (min_tail > min_head && min_q_[min_tail - 1].second >= v) --min_tail;
                // The loops above dropped older entries the new value beats or equals, since they
                // leave the window sooner and can no longer win. After 3, 1, 2 the maximum queue
                // holds 3 and 2.
                max_q_[max_tail++] = {t, v};
                min_q_[min_tail++] = {t, v};
                ++n;
                S += static_cast<double>(v);
                Q += static_cast<double>(v) * static_cast<double>(v);
            }
            // Row t - window has just left. With window 3, row 0 goes at t = 3 and the sums cover
            // rows 1 to 3.
            if (t >= window) {
                const float old = x[t - window];
                if (!std::isnan(old)) {
                    --n;
                    S -= static_cast<double>(old);
                    Q -= static_cast<double>(old) * static_cast<double>(old);
                }
            }
            // First row still in the window, held at 0 because the unsigned subtraction would
            // wrap. Window 3 at t = 4 gives row 2.
            const size_t first_row = t + 1 >= window ? t + 1 - window : 0;
            while (max_head < max_tail && max_q_[max_head].first < first_row) ++max_head;
            while (min_head < min_tail && min_q_[min_head].first < first_row) ++min_head;
            float mean = kNaNf, mx = kNaNf, mn = kNaNf, sd = kNaNf;
            if (n >= min_count) {
                const double count = static_cast<double>(n);
                mean = static_cast<float>(S / count);
                if (max_head < max_tail) mx = max_q_[max_head].second;
                if (min_head < min_tail) mn = min_q_[min_head].second;
                // Sample deviation: 1, 2, 3 gives (14 - 36 / 3) / 2 = 1. The clamp stops a tiny
                // negative rounding error from turning into NaN, and a single value stays NaN
                // because the divisor would be 0.
                if (n >= 2) sd = static_cast<float>(std::sqrt(std::max(0.0, (Q - S * S / count) / (count - 1.0))));
            }
            out[0][t] = mean;
            out[1][t] = mx;
            out[2][t] = mn;
            out[3][t] = sd;
        }
    }

private:
    std::vector<std::pair<size_t, float>> max_q_, min_q_;
};

struct WindowSpec {
    size_t window, min_count;
};

// Keeps the order of `windows`, so index k means the same window here and in the destination
// callbacks.
std::vector<WindowSpec> specs_of(std::span<const uint64_t> windows) {
    std::vector<WindowSpec> specs;
    for (uint64_t w : windows) specs.push_back({static_cast<size_t>(w), min_count_of(w)});
    return specs;
}

// Where statistic s of window k goes: element (t, j) at
// base[t * row_step + j * col_step].
struct Destination {
    float* base;
    size_t row_step, col_step;
};

// Rolls every column of `ranks` for each window into destination(k, s).
// Tiles of columns run on the process-wide pool when `parallel` is set;
// each tile is computed the same way either way.
template <class Destinations>
void roll_columns(const BlockView& ranks, std::span<const WindowSpec> windows, bool parallel,
                  Destinations&& destination) {
    const size_t T = ranks.rows, S = ranks.cols;
    // Rounds up: 33 columns make 3 tiles, the last with one column.
    const size_t tiles = (S + kTileColumns - 1) / kTileColumns;
    auto run_tiles = [&](size_t begin, size_t end) {
        // Roller and buffers belong to the task and are reused for all its tiles.
        ColumnRoller roller;
        // in: column-major (c, t); out: statistic s of column c at (4c + s, t).
        std::vector<float> in(T * kTileColumns), out(4 * T * kTileColumns);
        for (size_t tile = begin; tile < end; ++tile) {
            const size_t j0 = tile * kTileColumns, width = std::min(kTileColumns, S - j0);
            // The gathered tile serves every window, so the row-major source is walked only once.
            for (size_t t = 0; t < T; ++t) {
                const float* row = ranks.row(t) + j0;
                for (size_t c = 0; c < width; ++c) in[c * T + t] = row[c];
            }
            for (size_t k = 0; k < windows.size(); ++k) {
                const auto [w, m] = windows[k];
                for (size_t c = 0; c < width; ++c) {
                    // Column c owns four consecutive runs of T values, one per statistic.
                    float* o = out.data() + 4 * c * T;
                    roller.roll(in.data() + c * T, T, w, m, {o, o + T, o + 2 * T, o + 3 * T});
                }
                for (size_t s = 0; s < 4; ++s) {
                    const Destination d = destination(k, s);
                    for (size_t t = 0; t < T; ++t) {
                        float* dst = d.base + t * d.row_step + j0 * d.col_step;
                        // Scatters back row by row; the steps in `d` let the same loop fill
                        // separate matrices or an interleaved block.
                        for (size_t c = 0; c < width; ++c) dst[c * d.col_step] = out[(4 * c + s) * T + t];
                    }
                }
            }
        }
    };
    if (parallel) pool::parallel_for_global(tiles, 1, run_tiles);
    else run_tiles(0, tiles);
}

// Under window 0 the roller would subtract each row right after adding it. This form throws, for
// callers that return no error field.
void require_positive_windows(std::span<const uint64_t> windows) {
    for (uint64_t w : windows)
        if (w == 0) throw_value(kZeroWindowError);
}

std::vector<float> rank_matrix(const BlockView& block, bool parallel) {
    std::vector<float> ranks(checked_mul(block.rows, block.cols, "data 形状无效"), kNaNf);
    auto rank_rows = [&](size_t begin, size_t end) {
        for (size_t t = begin; t < end; ++t) {
            const std::vector<float> r = rank_average_row({block.row(t), block.cols});
            std::copy(r.begin(), r.end(), ranks.begin() + static_cast<ptrdiff_t>(t * block.cols));
        }
    };
    if (parallel) pool::parallel_for_global(block.rows, 1, rank_rows);
    else rank_rows(0, block.rows);
    return ranks;
}

}  // namespace

std::vector<float> rank_average_row(std::span<const float> row) {
    // Each valid value as one integer: its bits turned into an order-keeping
    // key, above its position. Sorting integers is cheaper than sorting
    // pairs, and equal values stay adjacent (-0.0 sorts right below +0.0,
    // with nothing between them).
    std::vector<uint64_t> keyed;
    keyed.reserve(row.size());
    for (size_t i = 0; i < row.size(); ++i) {
        if (std::isnan(row[i])) continue;
        uint32_t bits;
        std::memcpy(&bits, &row[i], sizeof bits);
        // Positive values get the top bit and so sort above all negatives; negatives are inverted
        // so that a larger magnitude sorts lower. -2, -1, 1 become 0x3FFFFFFF, 0x407FFFFF,
        // 0xBF800000.
        bits = (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
        // The position fills the low 32 bits, so a row must have fewer than 2^32 elements for the
        // key to stay intact.
        keyed.push_back(static_cast<uint64_t>(bits) << 32 | i);
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<float> out(row.size(), kNaNf);
    auto position = [](uint64_t k) { return static_cast<uint32_t>(k); };
    // Values are read back from `row`, not from the key, because -0.0 and +0.0 differ as keys but
    // are equal as floats. A row 5, 2, 5 gets ranks 2.5, 1, 2.5.
    neutralization::for_each_average_rank_run(
        keyed.begin(), keyed.end(), [&](uint64_t k) { return row[position(k)]; }, [](uint64_t) { return true; },
        [&](auto first, auto last, double rank) {
            for (auto it = first; it != last; ++it) out[position(*it)] = static_cast<float>(rank);
        });
    return out;
}

// Copies the column out first, as the roller needs unit steps. Here `window` and `min_count` are
// used just as given.
std::array<std::vector<float>, 4> rolling_stats_for_column(const BlockView& matrix, size_t column, size_t window,
                                                           size_t min_count) {
    const size_t T = matrix.rows;
    std::vector<float> x(T);
    for (size_t t = 0; t < T; ++t) x[t] = matrix.row(t)[column];
    std::array<std::vector<float>, 4> out;
    for (auto& v : out) v.assign(T, kNaNf);
    ColumnRoller roller;
    roller.roll(x.data(), T, window, min_count, {out[0].data(), out[1].data(), out[2].data(), out[3].data()});
    return out;
}

// Matrix 0 holds the ranks and statistic s of window k is matrix 1 + 4k + s, so the minimum (s =
// 2) of the second window is matrix 7.
std::vector<std::vector<float>> rank_roll_matrices(const BlockView& block, std::span<const uint64_t> windows) {
    require_positive_windows(windows);
    std::vector<std::vector<float>> mats;
    mats.reserve(1 + 4 * windows.size());
    mats.push_back(rank_matrix(block, true));
    const size_t cells = mats[0].size();
    // All matrices exist before rolling starts, because the callback hands their data pointers to
    // concurrent tasks.
    for (size_t i = 0; i < 4 * windows.size(); ++i) mats.emplace_back(cells, kNaNf);
    const BlockView ranks = BlockView::row_major(mats[0].data(), block.rows, block.cols);
    roll_columns(ranks, specs_of(windows), true,
                 [&](size_t k, size_t s) { return Destination{mats[1 + 4 * k + s].data(), block.cols, 1}; });
    return mats;
}

// Reports a zero window through `result.error` instead of throwing, with the block left unfilled.
RankRollResult rank_roll_block_f32_with_parallel(const BlockView& block, std::span<const uint64_t> windows,
                                                 bool parallel) {
    RankRollResult result;
    for (uint64_t w : windows)
        if (w == 0) {
            result.error = kZeroWindowError;
            return result;
        }
    const std::vector<float> ranks = rank_matrix(block, parallel);
    RankRollBlock& out = result.block;
    out.rows = block.rows;
    out.cols = block.cols;
    out.depth = 1 + 4 * windows.size();
    out.values.assign(checked_mul(ranks.size(), out.depth, "data 形状无效"), kNaNf);
    // Slot 0 of every cell is the rank; the statistics follow from slot 1.
    for (size_t c = 0; c < ranks.size(); ++c) out.values[c * out.depth] = ranks[c];
    const BlockView rank_view = BlockView::row_major(ranks.data(), block.rows, block.cols);
    roll_columns(rank_view, specs_of(windows), parallel, [&](size_t k, size_t s) {
        // Two windows give depth 9, so with 3 columns the next column is 9 floats away and the
        // next row 27.
        return Destination{out.values.data() + 1 + 4 * k + s, block.cols * out.depth, out.depth};
    });
    return result;
}

}  // namespace korvanta::rank_roll
