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

// Population deviation of the finite values: NaN without any (or with a
// non-finite mean), 0 for one value.
double finite_population_std(const std::vector<double>& xs) {
    FiniteMean m;
    for (double x : xs) m.add(x);
    const double mu = m.mean();
    if (m.n == 0 || !finite(mu)) return kNaN;
    if (m.n == 1) return 0.0;
    double ss = 0.0;
    for (double x : xs)
        if (finite(x)) ss += (x - mu) * (x - mu);
    return std::sqrt(ss / static_cast<double>(m.n));
}

// Sum of pos(x) over the finite values.
struct PositiveSum {
    double sum = 0.0;
    void add(double x) {
        if (finite(x)) sum += pos(x);
    }
};

// One scan of a run of minutes of one stock: what both the segment and each
// of its buckets keep.
struct MinuteScan {
    double open = kNaN;   // first field 0 > 0
    double close = kNaN;  // last field 1 > 0
    PositiveSum amount, buy, sell, trades_a, trades_b, size_a, size_b;  // fields 4, 6, 7, 10, 11, 12, 13
    std::vector<double> log_returns;
    FiniteMean depth_1, depth_2, book_1, diff_20_21;  // pairs (14, 15), (16, 17), (28, 29); 20 - 21

    // Only the whole segment keeps these.
    double high = kNaN;  // largest finite field 2
    double low = kNaN;   // smallest finite field 3
    std::vector<double> minute_amounts;
    FiniteMean depth_3, triple_gap, book_mean;  // pair (18, 19); fields 25-27 minus 22-24; mean of three pairs

    void scan(const double* day, size_t row_stride, size_t first, size_t end, bool whole_segment);
};

void MinuteScan::scan(const double* day, size_t row_stride, size_t first, size_t end, bool whole_segment) {
    double prev = kNaN;
    for (size_t t = first; t < end; ++t) {
        const double* f = day + t * row_stride;
        if (!(open > 0.0) && f[0] > 0.0) open = f[0];
        if (f[1] > 0.0) {
            close = f[1];
            if (prev > 0.0) log_returns.push_back(std::log(f[1] / prev));
            prev = f[1];
        }
        amount.add(f[4]);
        buy.add(f[6]);
        sell.add(f[7]);
        trades_a.add(f[10]);
        trades_b.add(f[11]);
        size_a.add(f[12]);
        size_b.add(f[13]);
        if (finite(f[14]) && finite(f[15])) depth_1.add(pair_imbalance(f[14], f[15]));
        if (finite(f[16]) && finite(f[17])) depth_2.add(pair_imbalance(f[16], f[17]));
        if (finite(f[28]) && finite(f[29])) book_1.add(pair_imbalance(f[28], f[29]));
        if (finite(f[20]) && finite(f[21])) diff_20_21.add(f[20] - f[21]);
        if (!whole_segment) continue;
        if (finite(f[2]) && !(f[2] <= high)) high = f[2];
        if (finite(f[3]) && !(f[3] >= low)) low = f[3];
        if (finite(f[4])) minute_amounts.push_back(pos(f[4]));
        if (finite(f[18]) && finite(f[19])) depth_3.add(pair_imbalance(f[18], f[19]));
        FiniteMean gap;
        for (size_t j = 0; j < 3; ++j) gap.add(f[25 + j] - f[22 + j]);
        if (gap.n) triple_gap.add(gap.mean());
        FiniteMean book;
        for (size_t p = 28; p <= 32; p += 2)
            if (finite(f[p]) && finite(f[p + 1])) book.add(pair_imbalance(f[p], f[p + 1]));
        if (book.n) book_mean.add(book.mean());
    }
}

// Amount share of the minutes above the pivot (upper median) minute amount.
double amount_concentration(const std::vector<double>& amounts, double total) {
    std::vector<double> sorted = amounts;
    sort_nan_last(sorted);
    const double pivot = sorted[sorted.size() / 2];
    double above = -0.0;
    for (double a : amounts)
        if (a > pivot) above += a;
    return above / total;
}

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

void fill_stock(SegmentDayFeatures& f, size_t s, const MinuteScan& m) {
    const double A = m.amount.sum;
    if (m.open > 0.0 && m.close > 0.0) f.ret[s] = m.close / m.open - 1.0;
    f.intraday_vol[s] = finite_population_std(m.log_returns);
    if (finite(A)) f.total_amt[s] = A;
    if (A > 0.0) {
        f.log_amt[s] = std::log(A);
        f.buy_ratio[s] = m.buy.sum / A;
        f.net_flow[s] = (m.buy.sum - m.sell.sum) / A;
        const double trades = m.trades_a.sum + m.trades_b.sum;
        if (trades > 0.0) f.log_avg_trade_amt[s] = std::log(A / trades);
        f.amt_concentration[s] = amount_concentration(m.minute_amounts, A);
    }
    if (m.open > 0.0 && finite(m.high) && finite(m.low)) f.range[s] = (m.high - m.low) / m.open;
    if (finite(m.close) && finite(m.high) && finite(m.low))
        f.close_location[s] = (m.close - m.low) / (m.high - m.low + kPairEps);
    f.imbalance_12_13[s] = (m.size_a.sum - m.size_b.sum) / (m.size_b.sum + m.size_a.sum + kPairEps);
    f.depth_imbalance_1[s] = m.depth_1.mean();
    f.depth_imbalance_2[s] = m.depth_2.mean();
    f.depth_imbalance_3[s] = m.depth_3.mean();
    f.book_imbalance_1[s] = m.book_1.mean();
    f.diff_20_21_mean[s] = m.diff_20_21.mean();
    f.triple_gap_mean[s] = m.triple_gap.mean();
    f.book_imbalance_mean[s] = m.book_mean.mean();
    if (finite(f.net_flow[s])) f.flow_efficiency[s] = f.ret[s] / (std::fabs(f.net_flow[s]) + 1e-6);
    FiniteMean pressure;
    for (double x : {f.depth_imbalance_1[s], f.depth_imbalance_2[s], f.depth_imbalance_3[s],
                     f.book_imbalance_mean[s]})
        pressure.add(x);
    f.book_pressure[s] = pressure.mean();
}

void fill_bucket(SegmentDayFeatures& f, size_t cell, const MinuteScan& b, double segment_open, double A) {
    const double bamt = b.amount.sum;
    if (b.open > 0.0 && b.close > 0.0) f.ret_path[cell] = b.close / b.open - 1.0;
    if (segment_open > 0.0 && b.close > 0.0) f.cum_ret_path[cell] = b.close / segment_open - 1.0;
    f.vol_path[cell] = finite_population_std(b.log_returns);
    if (A > 0.0) f.amt_path[cell] = bamt / A;
    if (bamt > 0.0) {
        f.flow_path[cell] = (b.buy.sum - b.sell.sum) / bamt;
        f.buy_ratio_path[cell] = b.buy.sum / bamt;
        const double trades = b.trades_a.sum + b.trades_b.sum;
        if (trades > 0.0) f.log_avg_trade_amt_path[cell] = std::log(bamt / trades);
    }
    f.imbalance_12_13_path[cell] = (b.size_a.sum - b.size_b.sum) / (b.size_b.sum + b.size_a.sum + kPairEps);
    f.depth_path[cell] = b.depth_1.mean();
    f.depth_path_2[cell] = b.depth_2.mean();
    f.book_imbalance_path[cell] = b.book_1.mean();
    f.diff_20_21_path[cell] = b.diff_20_21.mean();
}

// First minute of bucket b: seg_start + floor(b * L / n_buckets), without
// overflow of the product.
size_t bucket_edge(size_t seg_start, size_t length, size_t b, size_t n_buckets) {
    const auto offset = static_cast<unsigned __int128>(b) * length / n_buckets;
    return seg_start + static_cast<size_t>(offset);
}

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

bool is_summary_dim(size_t summary_dim) { return summary_dim == 3 || summary_dim == 7 || summary_dim == 17; }

SegmentDayFeatures extract_segment_day(std::span<const double> day, size_t n_minutes, size_t n_stocks,
                                       size_t n_fields, size_t seg_start, size_t seg_end, size_t n_buckets,
                                       size_t summary_dim) {
    const MinuteShape shape{1, n_minutes, n_stocks, n_fields};
    if (day.size() != shape.day_size() || n_fields < kSegmentDayFields || n_buckets == 0 ||
        !is_summary_dim(summary_dim) || seg_start > seg_end)
        throw_internal("extract_segment_day: inconsistent day block or segment (" + std::to_string(day.size()) +
                       " values, " + std::to_string(n_fields) + " fields, segment " + std::to_string(seg_start) +
                       ".." + std::to_string(seg_end) + ", " + std::to_string(n_buckets) + " buckets)");
    SegmentDayFeatures f = empty_features(n_stocks, n_buckets, summary_dim);
    const size_t row_stride = n_stocks * n_fields;
    const size_t seg_stop = std::min(n_minutes, seg_end);
    const size_t length = seg_end - seg_start;
    for (size_t s = 0; s < n_stocks; ++s) {
        const double* stock = day.data() + s * n_fields;
        MinuteScan whole;
        whole.scan(stock, row_stride, seg_start, seg_stop, true);
        fill_stock(f, s, whole);
        for (size_t b = 0; b < n_buckets; ++b) {
            const size_t first = bucket_edge(seg_start, length, b, n_buckets);
            const size_t end = std::min(n_minutes, bucket_edge(seg_start, length, b + 1, n_buckets));
            MinuteScan bucket;
            bucket.scan(stock, row_stride, first, end, false);
            fill_bucket(f, s * n_buckets + b, bucket, whole.open, whole.amount.sum);
        }
        write_summary(f, s, summary_dim, f.summary.data() + s * summary_dim);
    }
    return f;
}

}  // namespace korvanta::themes
