/*
 * Turns one segment of a day block into per-stock values, bucket paths and a clustering row.
 * extract_segment_day goes stock by stock: gather_rows copies the segment rows of a group of
 * stocks into a local buffer, StockMinutes::read cleans one stock's minutes, and RangeSums adds
 * them up over the whole segment and then over each bucket. fill_stock and fill_bucket turn those
 * sums into ratios. Output cells start as NaN and guarded assignments leave them so when an input
 * is missing. write_summary has to come after fill_stock, whose stored values it reads.
 */
#include "themes/segment_features.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/numeric.hpp"
#include "error.hpp"
#include "themes/minute_block.hpp"

namespace korvanta::themes {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPairEps = 1e-12;

bool finite(double x) { return std::isfinite(x); }
double pos(double x) { return x > 0.0 ? x : 0.0; }
// Values of 300 and 100 give 200 / 400 = 0.5. The small constant makes two zeros give 0 instead of
// 0 / 0.
double pair_imbalance(double a, double b) { return (a - b) / (a + b + kPairEps); }

// Mean of the finite values added, in the order added; NaN without any.
struct FiniteMean {
    double sum = 0.0;
    size_t n = 0;
    void add(double x) {
        if (finite(x)) {
            sum += x;
            ++n;
        }
    }
    double mean() const { return n ? sum / static_cast<double>(n) : kNaN; }
};

// Population deviation of the finite values pick(t), t in [first, end):
// NaN without any (or with a non-finite mean), 0 for one value.
template <class Pick>
double finite_population_std(size_t first, size_t end, Pick pick) {
    // pick is called twice per index, once for the mean and once for the squares, so it must
    // return the same value both times. Values 0.01 and 0.03 have mean 0.02 and squares adding up
    // to 0.0002, which gives sqrt(0.0001) = 0.01.
    FiniteMean m;
    for (size_t t = first; t < end; ++t) m.add(pick(t));
    const double mu = m.mean();
    // Finite values can still add up to infinity, hence the test of the mean besides the count.
    if (m.n == 0 || !finite(mu)) return kNaN;
    if (m.n == 1) return 0.0;
    double ss = 0.0;
    for (size_t t = first; t < end; ++t) {
        const double x = pick(t);
        if (finite(x)) ss += (x - mu) * (x - mu);
    }
    return std::sqrt(ss / static_cast<double>(m.n));
}

// pos() alone would let +infinity through. With 0 in place of a missing value, the plain sums in
// RangeSums need no test of their own.
double pos_if_finite(double x) { return finite(x) ? pos(x) : 0.0; }

// The largest size_t compares as >= any range start, so RangeSums has to test for it before it
// compares an index with the start.
constexpr size_t kNone = static_cast<size_t>(-1);

// The per-minute values of one stock over the segment, read once; the
// segment and each of its buckets add them up over their minute ranges in
// minute order. Index i is minute seg_start + i. Buffers are reused from
// stock to stock.
struct StockMinutes {
    std::vector<double> open, close;                                    // fields 0, 1
    std::vector<double> amount, buy, sell, trades_a, trades_b, size_a, size_b;  // pos() of fields 4, 6, 7, 10-13; 0 when missing
    std::vector<double> log_return;  // ln(close / previous positive close); NaN without one
    std::vector<size_t> previous;    // index of that previous positive close; kNone without one
    std::vector<double> depth_1, depth_2, book_1, diff_20_21;  // pairs (14, 15), (16, 17), (28, 29); 20 - 21; NaN when missing
    // Whole-segment values.
    double high = kNaN, low = kNaN;  // largest finite field 2, smallest finite field 3
    std::vector<double> minute_amounts;          // pos(field 4) of the minutes where it is finite
    FiniteMean depth_3, triple_gap, book_mean;   // pair (18, 19); fields 25-27 minus 22-24; mean of three pairs

    void read(const double* stock, size_t row_stride, size_t first, size_t end);
    size_t size() const { return open.size(); }
};

// `first` and `end` count minutes from the row that `stock` points at, and row_stride is the
// number of doubles from one minute to the next. Fields up to index 33 are read, so every row
// needs at least 34 values.
void StockMinutes::read(const double* stock, size_t row_stride, size_t first, size_t end) {
    // Clearing keeps the allocated capacity for the next stock. The scalar members below need the
    // same reset, or the previous stock's high, low and means would carry over.
    for (auto* v : {&open, &close, &amount, &buy, &sell, &trades_a, &trades_b, &size_a, &size_b, &log_return,
                    &depth_1, &depth_2, &book_1, &diff_20_21})
        v->clear();
    previous.clear();
    minute_amounts.clear();
    high = low = kNaN;
    depth_3 = triple_gap = book_mean = FiniteMean{};
    size_t last_close = kNone;
    for (size_t t = first; t < end; ++t) {
        const double* f = stock + t * row_stride;
        const size_t i = t - first;
        open.push_back(f[0]);
        close.push_back(f[1]);
        double ret = kNaN;
        size_t prev = kNone;
        // A close that is NaN, zero or negative is passed over and last_close stays put: closes
        // 10, NaN, 11 give ln(11 / 10) at index 2, with index 0 as its previous close.
        if (f[1] > 0.0) {
            if (last_close != kNone) {
                ret = std::log(f[1] / close[last_close]);
                prev = last_close;
            }
            // Moved only after the return is computed; moved earlier, each close would be divided
            // by itself.
            last_close = i;
        }
        log_return.push_back(ret);
        previous.push_back(prev);
        amount.push_back(pos_if_finite(f[4]));
        buy.push_back(pos_if_finite(f[6]));
        sell.push_back(pos_if_finite(f[7]));
        trades_a.push_back(pos_if_finite(f[10]));
        trades_b.push_back(pos_if_finite(f[11]));
        size_a.push_back(pos_if_finite(f[12]));
        size_b.push_back(pos_if_finite(f[13]));
        // The pairs use the raw fields, without pos(). NaN for an incomplete pair makes the later
        // means skip the minute, where a 0 would pull them towards balance.
        depth_1.push_back(finite(f[14]) && finite(f[15]) ? pair_imbalance(f[14], f[15]) : kNaN);
        depth_2.push_back(finite(f[16]) && finite(f[17]) ? pair_imbalance(f[16], f[17]) : kNaN);
        book_1.push_back(finite(f[28]) && finite(f[29]) ? pair_imbalance(f[28], f[29]) : kNaN);
        diff_20_21.push_back(finite(f[20]) && finite(f[21]) ? f[20] - f[21] : kNaN);
        // The negated comparison is also true while `high` is still NaN, so the first finite value
        // is taken; `f[2] > high` would never start. The line for `low` works the same way.
        if (finite(f[2]) && !(f[2] <= high)) high = f[2];
        if (finite(f[3]) && !(f[3] >= low)) low = f[3];
        // Kept apart from `amount`, where a missing minute is a 0 that would pull down the median
        // in amount_concentration.
        if (finite(f[4])) minute_amounts.push_back(pos(f[4]));
        if (finite(f[18]) && finite(f[19])) depth_3.add(pair_imbalance(f[18], f[19]));
        FiniteMean gap;
        // Averages 25 - 22, 26 - 23 and 27 - 24 within the minute first, then over minutes. A
        // minute with one usable difference therefore weighs as much as a minute with three.
        for (size_t j = 0; j < 3; ++j) gap.add(f[25 + j] - f[22 + j]);
        if (gap.n) triple_gap.add(gap.mean());
        FiniteMean book;
        for (size_t p = 28; p <= 32; p += 2)
            if (finite(f[p]) && finite(f[p + 1])) book.add(pair_imbalance(f[p], f[p + 1]));
        if (book.n) book_mean.add(book.mean());
    }
}

// What the segment and each bucket keep of a range [first, end) of minute
// indices: the returns count only when their previous close lies in the range.
struct RangeSums {
    double open = kNaN;   // first field 0 > 0
    double close = kNaN;  // last field 1 > 0
    double amount = 0, buy = 0, sell = 0, trades_a = 0, trades_b = 0, size_a = 0, size_b = 0;
    FiniteMean depth_1, depth_2, book_1, diff_20_21;
    double vol = kNaN;  // population deviation of the range's log returns

    // An empty range is allowed: the sums stay 0 and open, close, vol and the means are NaN.
    RangeSums(const StockMinutes& m, size_t first, size_t end) {
        for (size_t i = first; i < end; ++i) {
            // The test on `open` holds until a positive value is stored, so the first one stays,
            // while `close` is overwritten by each later positive one.
            if (!(open > 0.0) && m.open[i] > 0.0) open = m.open[i];
            if (m.close[i] > 0.0) close = m.close[i];
            amount += m.amount[i];
            buy += m.buy[i];
            sell += m.sell[i];
            trades_a += m.trades_a[i];
            trades_b += m.trades_b[i];
            size_a += m.size_a[i];
            size_b += m.size_b[i];
            depth_1.add(m.depth_1[i]);
            depth_2.add(m.depth_2[i]);
            book_1.add(m.book_1[i]);
            diff_20_21.add(m.diff_20_21[i]);
        }
        // For a bucket starting at index 5, the return at index 5 is measured from a close at
        // index 4 or earlier and is left out, so no move from outside the bucket enters its
        // deviation. Over the whole segment `first` is 0 and every return counts.
        vol = finite_population_std(first, end, [&](size_t i) {
            return m.previous[i] != kNone && m.previous[i] >= first ? m.log_return[i] : kNaN;
        });
    }
};

// Amount share of the minutes above the pivot (upper median) minute amount.
double amount_concentration(const std::vector<double>& amounts, double total) {
    // Needs at least one amount and a positive total. fill_stock calls it only when A > 0, which
    // takes at least one finite positive amount. The copy is sorted so that the caller's vector
    // stays in minute order.
    std::vector<double> sorted = amounts;
    sort_nan_last(sorted);
    // Amounts 10, 20, 30, 40 have their pivot at index 2, which is 30. Only 40 lies above it, so
    // the result is 40 / 100 = 0.4.
    const double pivot = sorted[sorted.size() / 2];
    // Adding to -0.0 leaves the first amount unchanged. With equal amounts nothing lies above the
    // pivot and the result is -0.0, which compares equal to 0.
    double above = -0.0;
    for (double a : amounts)
        if (a > pivot) above += a;
    return above / total;
}

// The order of the values is the column order of the summary row. Any width other than 3 or 7
// writes 17 values, so `row` must have room for them; extract_segment_day checks the width
// beforehand.
void write_summary(const SegmentDayFeatures& f, size_t s, size_t summary_dim, double* row) {
    switch (summary_dim) {
        case 3: {
            const double v[] = {f.ret[s], f.log_amt[s], f.net_flow[s]};
            std::copy(std::begin(v), std::end(v), row);
            break;
        }
        case 7: {
            const double v[] = {f.ret[s],   f.intraday_vol[s],   f.log_amt[s],          f.buy_ratio[s],
                                f.range[s], f.close_location[s], f.depth_imbalance_1[s]};
            std::copy(std::begin(v), std::end(v), row);
            break;
        }
        default: {
            const double v[] = {f.ret[s],
                                f.intraday_vol[s],
                                f.log_amt[s],
                                f.buy_ratio[s],
                                f.net_flow[s],
                                f.log_avg_trade_amt[s],
                                f.range[s],
                                f.close_location[s],
                                f.imbalance_12_13[s],
                                f.depth_imbalance_1[s],
                                f.depth_imbalance_2[s],
                                f.depth_imbalance_3[s],
                                f.diff_20_21_mean[s],
                                f.triple_gap_mean[s],
                                f.book_imbalance_mean[s],
                                f.flow_efficiency[s],
                                f.amt_concentration[s]};
            std::copy(std::begin(v), std::end(v), row);
        }
    }
}

// `m` must cover the same whole segment as `minutes`, because high, low and some of the means come
// from `minutes` and are combined with sums from `m`.
void fill_stock(SegmentDayFeatures& f, size_t s, const StockMinutes& minutes, const RangeSums& m) {
    const double A = m.amount;
    if (m.open > 0.0 && m.close > 0.0) f.ret[s] = m.close / m.open - 1.0;
    f.intraday_vol[s] = m.vol;
    // The sum can overflow to infinity, in which case total_amt stays NaN.
    if (finite(A)) f.total_amt[s] = A;
    // Without any amount the logarithm and the ratios below have no meaning and stay NaN. With
    // amount 1000, buy 600 and sell 400, buy_ratio is 0.6 and net_flow 0.2.
    if (A > 0.0) {
        f.log_amt[s] = std::log(A);
        f.buy_ratio[s] = m.buy / A;
        f.net_flow[s] = (m.buy - m.sell) / A;
        const double trades = m.trades_a + m.trades_b;
        if (trades > 0.0) f.log_avg_trade_amt[s] = std::log(A / trades);
        f.amt_concentration[s] = amount_concentration(minutes.minute_amounts, A);
    }
    if (m.open > 0.0 && finite(minutes.high) && finite(minutes.low))
        f.range[s] = (minutes.high - minutes.low) / m.open;
    // Low 10, high 12 and close 11.5 give 0.75. If high, low and close are all equal, the constant
    // makes the result 0 instead of 0 / 0.
    if (finite(m.close) && finite(minutes.high) && finite(minutes.low))
        f.close_location[s] = (m.close - minutes.low) / (minutes.high - minutes.low + kPairEps);
    // Missing sizes were read as 0, so a stock without any gets 0 here, while the depth means
    // below become NaN.
    f.imbalance_12_13[s] = (m.size_a - m.size_b) / (m.size_b + m.size_a + kPairEps);
    f.depth_imbalance_1[s] = m.depth_1.mean();
    f.depth_imbalance_2[s] = m.depth_2.mean();
    f.depth_imbalance_3[s] = minutes.depth_3.mean();
    f.book_imbalance_1[s] = m.book_1.mean();
    f.diff_20_21_mean[s] = m.diff_20_21.mean();
    f.triple_gap_mean[s] = minutes.triple_gap.mean();
    f.book_imbalance_mean[s] = minutes.book_mean.mean();
    // The added 1e-6 keeps the quotient finite at zero flow: a return of 0.01 gives 10000 there
    // and about 0.05 at a net flow of 0.2. A NaN return passes through.
    if (finite(f.net_flow[s])) f.flow_efficiency[s] = f.ret[s] / (std::fabs(f.net_flow[s]) + 1e-6);
    FiniteMean pressure;
    // Averages whichever of the four are finite, so one missing depth pair does not void the
    // value. They must already be stored above.
    for (double x : {f.depth_imbalance_1[s], f.depth_imbalance_2[s], f.depth_imbalance_3[s],
                     f.book_imbalance_mean[s]})
        pressure.add(x);
    f.book_pressure[s] = pressure.mean();
}

// `cell` is the row-major index stock * n_buckets + bucket. segment_open and A belong to the whole
// segment, so cumulative returns and amount shares have one base in all buckets of a stock.
void fill_bucket(SegmentDayFeatures& f, size_t cell, const RangeSums& b, double segment_open, double A) {
    const double bamt = b.amount;
    if (b.open > 0.0 && b.close > 0.0) f.ret_path[cell] = b.close / b.open - 1.0;
    // With a segment open of 10, bucket closes of 10.2 and 10.5 give 0.02 and 0.05, whatever the
    // buckets' own opens are.
    if (segment_open > 0.0 && b.close > 0.0) f.cum_ret_path[cell] = b.close / segment_open - 1.0;
    f.vol_path[cell] = b.vol;
    // A bucket without trading gets a share of 0 here, while its flow and buy ratio stay NaN.
    if (A > 0.0) f.amt_path[cell] = bamt / A;
    if (bamt > 0.0) {
        f.flow_path[cell] = (b.buy - b.sell) / bamt;
        f.buy_ratio_path[cell] = b.buy / bamt;
        const double trades = b.trades_a + b.trades_b;
        if (trades > 0.0) f.log_avg_trade_amt_path[cell] = std::log(bamt / trades);
    }
    f.imbalance_12_13_path[cell] = (b.size_a - b.size_b) / (b.size_b + b.size_a + kPairEps);
    f.depth_path[cell] = b.depth_1.mean();
    f.depth_path_2[cell] = b.depth_2.mean();
    f.book_imbalance_path[cell] = b.book_1.mean();
    f.diff_20_21_path[cell] = b.diff_20_21.mean();
}

// First minute of bucket b: seg_start + floor(b * L / n_buckets), without
// overflow of the product.
size_t bucket_edge(size_t seg_start, size_t length, size_t b, size_t n_buckets) {
    // A length of 10 in 3 buckets has offsets 0, 3, 6 and 10, so the sizes are 3, 3 and 4. With
    // more buckets than minutes some neighbouring edges coincide and those buckets are empty.
    const auto offset = static_cast<unsigned __int128>(b) * length / n_buckets;
    return seg_start + static_cast<size_t>(offset);
}

// Stocks gathered at a time: their rows of one minute lie side by side.
constexpr size_t kGatherStocks = 16;

// The first 34 fields of the minutes [seg_start, seg_stop) of the stocks
// first .. first + kGatherStocks - 1 (fewer at the end), as
// [stock][minute][field] in `out`.
void gather_rows(std::span<const double> day, size_t n_stocks, size_t n_fields, size_t first, size_t seg_start,
                 size_t seg_stop, std::vector<double>& out) {
    const size_t count = std::min(kGatherStocks, n_stocks - first), n_seg = seg_stop - seg_start;
    // Every element of the resized buffer is overwritten below, so nothing of the previous group
    // remains. `first` must be below n_stocks, or the subtraction in `count` would wrap.
    out.resize(count * n_seg * kSegmentDayFields);
    for (size_t t = seg_start; t < seg_stop; ++t) {
        const double* row = day.data() + (t * n_stocks + first) * n_fields;
        for (size_t j = 0; j < count; ++j)
            std::copy_n(row + j * n_fields, kSegmentDayFields,
                        out.data() + (j * n_seg + (t - seg_start)) * kSegmentDayFields);
    }
}

// Gives every vector its final size, because the fill functions write by index. A new field must
// join one of these lists before anything is stored in it.
SegmentDayFeatures empty_features(size_t n_stocks, size_t n_buckets, size_t summary_dim) {
    SegmentDayFeatures f;
    for (auto* v : {&f.ret, &f.intraday_vol, &f.total_amt, &f.log_amt, &f.buy_ratio, &f.net_flow,
                    &f.log_avg_trade_amt, &f.range, &f.close_location, &f.imbalance_12_13, &f.depth_imbalance_1,
                    &f.depth_imbalance_2, &f.depth_imbalance_3, &f.diff_20_21_mean, &f.triple_gap_mean,
                    &f.book_imbalance_1, &f.book_imbalance_mean, &f.flow_efficiency, &f.amt_concentration,
                    &f.book_pressure})
        v->assign(n_stocks, kNaN);
    f.summary.assign(checked_mul(n_stocks, summary_dim), kNaN);
    const size_t cells = checked_mul(n_stocks, n_buckets);
    for (auto* v : {&f.ret_path, &f.cum_ret_path, &f.vol_path, &f.amt_path, &f.flow_path, &f.buy_ratio_path,
                    &f.log_avg_trade_amt_path, &f.imbalance_12_13_path, &f.depth_path, &f.depth_path_2,
                    &f.book_imbalance_path, &f.diff_20_21_path})
        v->assign(cells, kNaN);
    f.n_buckets = n_buckets;
    f.n_stocks = n_stocks;
    f.summary_dim = summary_dim;
    return f;
}

}  // namespace

// Has to agree with the cases of write_summary, whose default writes 17 values.
bool is_summary_dim(size_t summary_dim) { return summary_dim == 3 || summary_dim == 7 || summary_dim == 17; }

SegmentDayFeatures extract_segment_day(std::span<const double> day, size_t n_minutes, size_t n_stocks,
                                       size_t n_fields, size_t seg_start, size_t seg_end, size_t n_buckets,
                                       size_t summary_dim) {
    const MinuteShape shape{1, n_minutes, n_stocks, n_fields};
    // The size test keeps the pointer arithmetic of gather_rows inside the block, and seg_start <=
    // seg_end keeps `length` from wrapping.
    if (day.size() != shape.day_size() || n_fields < kSegmentDayFields || n_buckets == 0 ||
        !is_summary_dim(summary_dim) || seg_start > seg_end)
        throw_internal("extract_segment_day: inconsistent day block or segment (" + std::to_string(day.size()) +
                       " values, " + std::to_string(n_fields) + " fields, segment " + std::to_string(seg_start) +
                       ".." + std::to_string(seg_end) + ", " + std::to_string(n_buckets) + " buckets)");
    SegmentDayFeatures f = empty_features(n_stocks, n_buckets, summary_dim);
    // Cut at the end of the day but never below seg_start: for 240 minutes and a segment 250..260
    // it is 250, so n_seg is 0 and does not wrap.
    const size_t seg_stop = std::max(seg_start, std::min(n_minutes, seg_end));
    // Taken from the uncut segment, so a short day does not shift the buckets. With 240 minutes,
    // segment 230..250 and 4 buckets, the edges stay 230, 235, 240, 245, 250 and the last two
    // buckets are empty.
    const size_t length = seg_end - seg_start;
    StockMinutes minutes;
    std::vector<double> local;
    const size_t n_seg = seg_stop - seg_start;
    for (size_t s = 0; s < n_stocks; ++s) {
        // The day block holds one stock's minutes far apart: gather a few
        // stocks' segment rows at a time, reading the block row by row.
        const size_t j = s % kGatherStocks;
        // Refilled at stocks 0, 16, 32 and so on. In between, slot j of the buffer belongs to
        // stock s, which relies on the loop visiting the stocks in order.
        if (j == 0) gather_rows(day, n_stocks, n_fields, s, seg_start, seg_stop, local);
        minutes.read(local.data() + j * n_seg * kSegmentDayFields, kSegmentDayFields, 0, n_seg);
        const size_t n = minutes.size();
        // Built before the buckets, which need its open and amount as their base.
        const RangeSums whole(minutes, 0, n);
        fill_stock(f, s, minutes, whole);
        for (size_t b = 0; b < n_buckets; ++b) {
            // Bucket minutes as indices into the segment (empty past the day).
            const size_t first = std::min(bucket_edge(seg_start, length, b, n_buckets), seg_stop) - seg_start;
            const size_t end = std::min(bucket_edge(seg_start, length, b + 1, n_buckets), seg_stop) - seg_start;
            fill_bucket(f, s * n_buckets + b, RangeSums(minutes, first, std::max(first, end)), whole.open, whole.amount);
        }
        write_summary(f, s, summary_dim, f.summary.data() + s * summary_dim);
    }
    return f;
}

}  // namespace korvanta::themes
