/*
 * Builds a table with one row per minute that has trades, describing those trades whose price also
 * occurred in the previous such minute. compute_non_breakthrough_stats checks the lengths, groups
 * trade indices by minute in an ordered map and has fill_row compare neighbouring groups. Cells
 * start as NaN and are overwritten only where a value can be computed, so the first minute, or one
 * without a repeated price, keeps just its time in the last column. Groups preserve input order
 * and their ends are taken by position, so trades must arrive sorted by time.
 */
#include "patterns/price_breakthrough_stats.hpp"

#include <cmath>
#include <limits>
#include <map>

#include <boost/unordered/unordered_flat_set.hpp>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::patterns {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kMinuteNs = 60'000'000'000;
constexpr int64_t kBuy = 66;

int64_t minute_key(int64_t t) { return t / kMinuteNs * kMinuteNs; }
// Both divisions are on integers, so fractions of a second are dropped before the cast: 12.9 s
// into the minute gives 12.
double second_of_minute(int64_t t) { return static_cast<double>(t % kMinuteNs / 1'000'000'000); }

// Pearson correlation of y with the positions 1..k; NaN for a zero spread.
double correlation_with_order(const std::vector<double>& y) {
    const double k = static_cast<double>(y.size());
    double my = 0.0;
    for (double v : y) my += v;
    my /= k;
    const double mx = (k + 1.0) / 2.0;
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (size_t i = 0; i < y.size(); ++i) {
        const double dx = static_cast<double>(i + 1) - mx, dy = y[i] - my;
        sxy += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    const double product = sxx * syy;
    // A single value, or values all equal to their mean, makes this product zero and would lead to
    // 0/0 below.
    if (product == 0.0) return kNaN;
    return sxy / std::sqrt(product);
}

double ratio_if_positive(double a, double b) { return b > 0.0 ? a / b : kNaN; }

struct Trades {
    std::span<const int64_t> times;
    std::span<const double> volumes, prices;
    std::span<const int64_t> flags;
};

// Columns 1 to 24 of minute `cur` against the previous minute `prev`.
void fill_row(const Trades& d, const std::vector<size_t>& prev, const std::vector<size_t>& cur, double* row) {
    // Membership is exact equality of doubles with no tolerance, so a price off by a rounding
    // error counts as a breakout.
    boost::unordered_flat_set<double> prices;
    for (size_t i : prev) prices.insert(d.prices[i]);
    std::vector<size_t> nb;
    for (size_t i : cur)
        if (prices.contains(d.prices[i])) nb.push_back(i);
    const size_t k = nb.size();
    // Leaves the NaN cells as they are and protects the divisions by k and the front and back
    // calls below.
    if (k == 0) return;
    const double kd = static_cast<double>(k);

    double v_cur = 0.0, v_prev = 0.0, v_nb = 0.0, v_buy = 0.0;
    size_t buys = 0;
    for (size_t i : cur) v_cur += d.volumes[i];
    for (size_t i : prev) v_prev += d.volumes[i];
    for (size_t i : nb) {
        v_nb += d.volumes[i];
        if (d.flags[i] == kBuy) {
            ++buys;
            v_buy += d.volumes[i];
        }
    }
    const double n_cur = static_cast<double>(cur.size()), n_prev = static_cast<double>(prev.size());
    const int64_t t_first = d.times[nb.front()], t_last = d.times[nb.back()];
    const double last_s = second_of_minute(t_last), first_s = second_of_minute(t_first);
    const double span_s = last_s - first_s;

    row[0] = v_nb;
    row[1] = ratio_if_positive(v_nb, v_cur);
    row[2] = ratio_if_positive(v_nb, v_prev);
    row[3] = kd;
    row[4] = kd / n_cur;
    row[5] = kd / n_prev;
    row[6] = last_s;
    row[7] = first_s;
    row[8] = span_s;
    if (k >= 2) {
        double v_seg = 0.0;
        size_t n_seg = 0;
        // Counts all trades of the minute between the first and last repeated price, breakouts
        // included. With trades at seconds 3, 5, 9 and 20 and repeats at 5 and 20, n_seg is 3.
        for (size_t i : cur) {
            if (d.times[i] < t_first || d.times[i] > t_last) continue;
            v_seg += d.volumes[i];
            ++n_seg;
        }
        row[9] = v_seg;
        row[10] = ratio_if_positive(v_seg, v_cur);
        row[11] = static_cast<double>(n_seg);
        row[12] = static_cast<double>(n_seg) / n_cur;
    } else {
        // A lone trade is its own segment. Copying its values instead of scanning by time keeps
        // out other trades with the same timestamp.
        row[9] = v_nb;
        row[10] = row[1];
        row[11] = 1.0;
        row[12] = row[4];
    }
    row[13] = static_cast<double>(buys);
    row[14] = static_cast<double>(buys) / kd;
    row[15] = v_buy;
    row[16] = ratio_if_positive(v_buy, v_nb);
    // Divides by the number of trades, not by the gaps between them: 3 trades over 6 s give 2, not
    // 3.
    row[17] = span_s / kd;

    std::vector<double> nb_volumes, nb_buys, seconds;
    for (size_t i : nb) {
        nb_volumes.push_back(d.volumes[i]);
        nb_buys.push_back(d.flags[i] == kBuy ? 1.0 : 0.0);
        seconds.push_back(second_of_minute(d.times[i]));
    }
    if (k >= 2) {
        row[18] = correlation_with_order(nb_volumes);
        row[19] = correlation_with_order(nb_buys);
    }
    double mean = 0.0;
    for (double s : seconds) mean += s;
    mean /= kd;
    row[20] = mean;
    if (k >= 2) {
        double ss = 0.0;
        for (double s : seconds) ss += (s - mean) * (s - mean);
        const double var = ss / (kd - 1.0);
        const double sd = std::sqrt(var);
        row[21] = sd;
        // Trades that all fall in one second have no spread, and z would divide by zero. The
        // deviation uses k - 1 but the averages below divide by k: seconds 0, 0, 3 have mean 1 and
        // variance 3, so the skewness is 6 / 5.196 / 3, about 0.385.
        if (var > 0.0) {
            double z3 = 0.0, z4 = 0.0;
            for (double s : seconds) {
                const double z = (s - mean) / sd;
                z3 += z * z * z;
                z4 += z * z * z * z;
            }
            if (k >= 3) row[22] = z3 / kd;
            if (k >= 4) row[23] = z4 / kd - 3.0;
        }
    }
}

}  // namespace

// Names are matched to the cells of a row by position alone, so a change of order here needs the
// same change in fill_row.
std::vector<std::string> non_breakthrough_feature_names() {
    return {"未突破成交量总和",       "未突破成交量占本分钟比例",
            "未突破成交量占上分钟比例", "未突破交易笔数",
            "未突破笔数占本分钟比例",   "未突破笔数占上分钟比例",
            "未突破最后一笔秒数",       "未突破第一笔秒数",
            "未突破时间跨度秒数",       "未突破时间段内总成交量",
            "未突破时间段成交量占本分钟比例", "未突破时间段内总交易笔数",
            "未突破时间段笔数占本分钟比例", "未突破主买笔数",
            "未突破主买笔数比例",       "未突破主买成交量",
            "未突破主买成交量比例",     "平均未突破时间跨度",
            "未突破成交量与序号相关性", "未突破标志与序号相关性",
            "未突破秒数均值",           "未突破秒数标准差",
            "未突破秒数偏度",           "未突破秒数峰度",
            "分钟时间标记"};
}

void require_breakthrough_lengths(size_t n, size_t volumes, size_t prices, size_t flags) {
    constexpr char kRule[] = "输入数组长度不一致或为空";
    // Four empty arrays agree in length, so emptiness needs a test of its own.
    if (n == 0) throw_value(kRule);
    require_equal_lengths({{"exchtime", n}, {"volume", volumes}, {"price", prices}, {"flag", flags}}, kRule);
}

MinuteTable compute_non_breakthrough_stats(std::span<const int64_t> times, std::span<const double> volumes,
                                           std::span<const double> prices, std::span<const int64_t> flags) {
    require_breakthrough_lengths(times.size(), volumes.size(), prices.size(), flags.size());
    std::map<int64_t, std::vector<size_t>> minutes;
    for (size_t i = 0; i < times.size(); ++i) minutes[minute_key(times[i])].push_back(i);

    const Trades d{times, volumes, prices, flags};
    MinuteTable out;
    out.rows = minutes.size();
    out.values.assign(out.rows * kBreakthroughColumns, kNaN);
    const std::vector<size_t>* prev = nullptr;
    size_t r = 0;
    // The map iterates in key order, which makes the rows chronological. Minutes without trades
    // have no entry, so prev may lie several minutes back; the pointer stays valid because the map
    // no longer changes.
    for (const auto& [key, cur] : minutes) {
        double* row = out.values.data() + r * kBreakthroughColumns;
        if (prev) fill_row(d, *prev, cur, row);
        // Exact despite the cast: the key is a multiple of 60 * 10^9 and hence of 2^11, which
        // leaves at most 52 significant bits.
        row[kBreakthroughColumns - 1] = static_cast<double>(minute_key(times[cur.front()]));
        prev = &cur;
        ++r;
    }
    return out;
}

}  // namespace korvanta::patterns
