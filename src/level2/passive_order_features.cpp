/*
 * Turns a day's trades and market snapshot times into one row of statistics per pair of
 * consecutive snapshot times. Two cursors pick the trades between the pair, a reused Window splits
 * their passive orders into the combined, bid and ask series, and append_window_row reduces those
 * series to seven statistics apiece. Row layout and column names are built separately, so the
 * prefix tables, the suffix table and the append order have to change together. Both time arrays
 * must be ascending, since the cursors never move back.
 */
#include "level2/passive_order_features.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/numeric.hpp"

namespace korvanta::passive_order_features {

namespace {

// A trade with either of these two flags enters a window's series; add_trade drops a trade with
// another flag, though it still counts as a neighbour in the ratio features.
constexpr int32_t kBuyerInitiated = 66;
constexpr int32_t kSellerInitiated = 83;
// A neighbourhood reaches this many trades back and this many minus one ahead.
constexpr size_t kNeighbourhoodReach = 50;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The order is that of the slots out[0] to out[6] in compute_statistics; moving a name here
// without moving its slot mislabels columns.
constexpr std::array<std::string_view, 7> kStatisticSuffixes = {
    "mean", "std", "skew", "kurtosis", "autocorr", "trend", "lz_complexity"};
constexpr size_t kStatisticCount = kStatisticSuffixes.size();
using Statistics = std::array<double, kStatisticCount>;

// Three blocks of three, in the order append_window_row emits them: order numbers as traded,
// volume sums per order, then deduplicated order numbers. Within a block the order is that of
// Series: all, bid, ask.
constexpr std::array<std::string_view, 9> kBasePrefixes = {
    "passive_all_order",       "passive_bid_order",       "passive_ask_order",
    "order_volume",            "bid_order_volume",        "ask_order_volume",
    "passive_all_order_dedup", "passive_bid_order_dedup", "passive_ask_order_dedup"};
constexpr std::array<std::string_view, 3> kDirectionPrefixes = {
    "direction_ratio_all", "direction_ratio_bid", "direction_ratio_ask"};
constexpr std::array<std::string_view, 3> kFlagPrefixes = {"flag_ratio_all", "flag_ratio_bid",
                                                           "flag_ratio_ask"};

// The three series of one window: all passive orders, bid side, ask side.
enum Series : size_t { kAll = 0, kBid = 1, kAsk = 2 };
constexpr size_t kSeriesCount = 3;

enum class Side : uint8_t { Bid, Ask };
// The index addresses the day's flags rather than the window, which lets a neighbourhood reach
// past the window's edges.
struct LastTrade {
    size_t index;  // in the whole day's trades
    Side side;
};
using LastTradeRecord = boost::unordered_flat_map<int64_t, LastTrade>;

// Lempel-Ziv phrase count of the above/below-median text, per symbol.
double lz_complexity(std::span<const double> x) {
    const size_t n = x.size();
    std::vector<double> sorted(x.begin(), x.end());
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n / 2), sorted.end(),
                     NanLast{});
    // For an even count this is the upper of the two middle values: 1, 2, 1, 2 gives 2. Values
    // equal to it become '1', so a constant series turns into a text of ones.
    const double median = sorted[n / 2];
    std::string text(n, '0');
    for (size_t i = 0; i < n; ++i)
        if (x[i] >= median) text[i] = '1';
    const std::string_view s(text);

    // The first symbol is always a phrase, and a further phrase is counted as soon as a symbol is
    // left to start it, even if the text ends before that phrase is new. For 0101 the phrases are
    // 0, 1 and the unfinished 01, so the result is 3 / 4 = 0.75.
    size_t components = 1;
    size_t p = 1;
    if (p + 1 <= n) ++components;
    while (p + 1 <= n) {
        size_t length = 1;
        // Grow the candidate while it occurs in the text before its last symbol.
        while (p + length <= n && s.substr(0, p + length - 1).find(s.substr(p, length)) != std::string_view::npos)
            ++length;
        p += length;
        if (p + 1 <= n) ++components;
    }
    return static_cast<double>(components) / static_cast<double>(n);
}

// mean, std, skew, kurtosis, autocorr, trend, lz_complexity (population forms).
Statistics compute_statistics(std::span<const double> x) {
    Statistics out;
    // Statistics that cannot be computed stay NaN, and an empty series yields seven of them, so
    // the row keeps its width.
    out.fill(kNaN);
    const size_t n = x.size();
    if (n == 0) return out;
    const double count = static_cast<double>(n);

    double sum = 0.0;
    for (double v : x) sum += v;
    const double mean = sum / count;

    double s2 = 0.0, s3 = 0.0, s4 = 0.0;
    for (double v : x) {
        const double d = v - mean;
        const double d2 = d * d;
        s2 += d2;
        s3 += d2 * d;
        s4 += d2 * d2;
    }
    const double variance = s2 / count;
    const double sd = std::sqrt(variance);
    out[0] = mean;
    out[1] = sd;
    // A constant series has no spread to divide by, so its skew and kurtosis stay NaN. The
    // kurtosis is the excess form, with 3 subtracted.
    if (variance > 0.0) {
        const double sd2 = sd * sd;
        out[2] = (s3 / count) / (sd2 * sd);
        out[3] = (s4 / count) / (sd2 * sd2) - 3.0;
    }

    if (n >= 2) {
        double tail_sum = 0.0;
        for (size_t i = 1; i < n; ++i) tail_sum += x[i];
        const double tail_mean = tail_sum / static_cast<double>(n - 1);
        // Lag-one autocorrelation: the head (all but the last value) is centred on the whole mean,
        // the tail (all but the first) on its own mean. With two values the tail is a single value
        // equal to its mean, so tail_squares is 0 and the result stays NaN.
        double lagged_products = 0.0, head_squares = 0.0, tail_squares = 0.0;
        for (size_t i = 0; i + 1 < n; ++i) {
            lagged_products += x[i] * x[i + 1];
            const double d = x[i] - mean;  // from the whole series' mean
            head_squares += d * d;
        }
        for (size_t i = 1; i < n; ++i) {
            const double d = x[i] - tail_mean;
            tail_squares += d * d;
        }
        if (head_squares > 0.0 && tail_squares > 0.0)
            out[4] = (lagged_products - mean * static_cast<double>(n - 1) * tail_mean) /
                     std::sqrt(head_squares * tail_squares);

        // The trend is the least-squares slope against positions 0 to n - 1. For 2, 4, 6 the
        // centre is 1 and the weighted sum 16, giving (16 - 1 * 3 * 4) / 2 = 2 per step. At least
        // two values are needed for position_squares to be above zero.
        const double centre = static_cast<double>(n - 1) / 2.0;
        double weighted = 0.0, position_squares = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double pos = static_cast<double>(i);
            weighted += pos * x[i];
            position_squares += (pos - centre) * (pos - centre);
        }
        out[5] = (weighted - centre * count * mean) / position_squares;
    } else {
        // A single value has a trend of 0 rather than NaN, unlike its autocorrelation.
        out[5] = 0.0;
    }
    out[6] = lz_complexity(x);
    return out;
}

std::vector<double> as_doubles(std::span<const int64_t> values) {
    return std::vector<double>(values.begin(), values.end());
}

// Distinct values, ordered by the position of their last occurrence.
std::vector<int64_t> deduplicate_keep_last(std::span<const int64_t> orders) {
    boost::unordered_flat_set<int64_t> seen;
    std::vector<int64_t> kept;
    // Walking backwards makes the first sighting of a number its last occurrence; the reversal
    // then restores trade order, so 5, 7, 5 becomes 7, 5. The order matters because
    // autocorrelation, trend and complexity depend on it.
    for (auto it = orders.rbegin(); it != orders.rend(); ++it)
        if (seen.insert(*it).second) kept.push_back(*it);
    std::reverse(kept.begin(), kept.end());
    return kept;
}

// For each listed order, the share of the trades around its last trade in
// the window (up to 50 before and 49 after, itself left out) for which
// `counts(neighbour's flag, own flag, own side)` holds; orders without neighbours
// contribute nothing.
template <class Counts>
std::vector<double> neighbourhood_ratios(std::span<const int64_t> orders, const LastTradeRecord& last_trades,
                                         std::span<const int32_t> flags, Counts counts) {
    std::vector<double> ratios;
    ratios.reserve(orders.size());
    for (int64_t order : orders) {
        // Every number in a window's series was also recorded by add_trade, so the lookup succeeds
        // as long as the series and the map come from the same window. An order traded several
        // times contributes the same ratio once per trade.
        const LastTrade& last = last_trades.at(order);
        const size_t x = last.index;
        // The test keeps the unsigned subtraction from wrapping near the start of the day. For x =
        // 3 in a long day the range is 0 to 52, which leaves 52 neighbours once the trade itself
        // is skipped.
        const size_t lo = x >= kNeighbourhoodReach ? x - kNeighbourhoodReach : 0;
        const size_t hi = std::min(x + kNeighbourhoodReach, flags.size());
        size_t members = 0, hits = 0;
        for (size_t j = lo; j < hi; ++j) {
            if (j == x) continue;
            ++members;
            if (counts(flags[j], flags[x], last.side)) ++hits;
        }
        if (members > 0) ratios.push_back(static_cast<double>(hits) / static_cast<double>(members));
    }
    return ratios;
}

std::vector<double> compute_direction_ratios(std::span<const int64_t> orders, const LastTradeRecord& last_trades,
                                             std::span<const int32_t> flags) {
    // For a bid order a hit is a seller-initiated neighbour; for an ask order it is any other
    // flag, including values that add_trade ignores.
    return neighbourhood_ratios(orders, last_trades, flags,
                                [](int32_t neighbour, int32_t, Side side) {
                                    return side == Side::Bid ? neighbour == kSellerInitiated
                                                             : neighbour != kSellerInitiated;
                                });
}

std::vector<double> compute_flag_ratios(std::span<const int64_t> orders, const LastTradeRecord& last_trades,
                                        std::span<const int32_t> flags) {
    // An order last seen on the bid side has the seller flag as its own, so its ratio equals the
    // direction ratio. On the ask side the two differ where a neighbour has neither of the known
    // flags.
    return neighbourhood_ratios(orders, last_trades, flags,
                                [](int32_t neighbour, int32_t own, Side) { return neighbour == own; });
}

// Volume sums per order number, ordered by order number.
std::vector<double> volume_sums_by_order(std::vector<std::pair<int64_t, int64_t>>& order_volumes) {
    // Sorting brings equal order numbers together so that one pass can sum them: (7, 100), (5,
    // 200), (7, 50) gives 200, 150. The caller's vector is reordered in place.
    std::sort(order_volumes.begin(), order_volumes.end());
    std::vector<double> sums;
    for (size_t i = 0; i < order_volumes.size();) {
        const int64_t order = order_volumes[i].first;
        uint64_t total = 0;  // wraps like a two's-complement sum instead of overflowing
        for (; i < order_volumes.size() && order_volumes[i].first == order; ++i)
            total += static_cast<uint64_t>(order_volumes[i].second);
        sums.push_back(static_cast<double>(static_cast<int64_t>(total)));
    }
    return sums;
}

// The passive orders of one window, filled trade by trade.
struct Window {
    // One entry per trade in trade order, repeats included; deduplication happens later on a copy.
    std::array<std::vector<int64_t>, kSeriesCount> orders;
    std::array<std::vector<std::pair<int64_t, int64_t>>, kSeriesCount> order_volumes;
    // Shared by the three series and keyed by order number alone, so a number seen on both sides
    // keeps the side of its later trade.
    LastTradeRecord last_trades;

    void clear() {
        for (auto& o : orders) o.clear();
        for (auto& v : order_volumes) v.clear();
        last_trades.clear();
    }

    // Files one trade under the resting side: a seller-initiated trade hits a bid order, a
    // buyer-initiated one an ask order. Calls must come in ascending j, because the last write for
    // an order is taken as its last trade.
    void add_trade(const PassiveOrderInput& in, size_t j) {
        // The trade arrays are read as far as the windows reach into trade_times.
        const NamedLength times = named("trade_times", in.trade_times);
        const int32_t flag = at_as_long_as(in.trade_flags, j, "trade_flags", times);
        const int64_t volume = at_as_long_as(in.trade_volumes, j, "trade_volumes", times);
        Series side_series;
        Side side;
        int64_t order;
        if (flag == kSellerInitiated) {
            order = at_as_long_as(in.trade_bid_orders, j, "trade_bid_orders", times);
            side_series = kBid;
            side = Side::Bid;
        } else if (flag == kBuyerInitiated) {
            order = at_as_long_as(in.trade_ask_orders, j, "trade_ask_orders", times);
            side_series = kAsk;
            side = Side::Ask;
        } else {
            return;
        }
        for (Series s : {kAll, side_series}) {
            orders[s].push_back(order);
            order_volumes[s].emplace_back(order, volume);
        }
        last_trades.insert_or_assign(order, LastTrade{j, side});
    }
};

void append(std::vector<double>& out, const Statistics& stats) {
    out.insert(out.end(), stats.begin(), stats.end());
}

// Appends exactly as many values as get_column_names lists for the same options: 63 for the base
// blocks and 21 more for each ratio option, so 105 with both. Volumes come in order-number order,
// the other series in trade order.
void append_window_row(std::vector<double>& out, Window& w, std::span<const int32_t> flags,
                       const PassiveOrderOptions& options) {
    for (const auto& orders : w.orders) append(out, compute_statistics(as_doubles(orders)));
    for (auto& volumes : w.order_volumes) append(out, compute_statistics(volume_sums_by_order(volumes)));
    for (const auto& orders : w.orders) append(out, compute_statistics(as_doubles(deduplicate_keep_last(orders))));
    if (options.compute_direction_ratio)
        for (const auto& orders : w.orders)
            append(out, compute_statistics(compute_direction_ratios(orders, w.last_trades, flags)));
    if (options.compute_flag_ratio)
        for (const auto& orders : w.orders)
            append(out, compute_statistics(compute_flag_ratios(orders, w.last_trades, flags)));
}

}  // namespace

std::vector<std::string> get_column_names(const PassiveOrderOptions& options) {
    std::vector<std::string_view> prefixes(kBasePrefixes.begin(), kBasePrefixes.end());
    // The direction block precedes the flag block, as in append_window_row.
    if (options.compute_direction_ratio)
        prefixes.insert(prefixes.end(), kDirectionPrefixes.begin(), kDirectionPrefixes.end());
    if (options.compute_flag_ratio) prefixes.insert(prefixes.end(), kFlagPrefixes.begin(), kFlagPrefixes.end());
    std::vector<std::string> names;
    names.reserve(prefixes.size() * kStatisticCount);
    for (std::string_view prefix : prefixes)
        for (std::string_view suffix : kStatisticSuffixes) {
            std::string name(prefix);
            name += '_';
            name += suffix;
            names.push_back(std::move(name));
        }
    return names;
}

FeatureTable calculate_passive_order_features(const PassiveOrderInput& in, const PassiveOrderOptions& options) {
    FeatureTable table;
    table.names = get_column_names(options);
    const size_t columns = table.names.size();
    const auto& market = in.market_times;
    // A window needs two snapshot times; with fewer, the table carries its column names but no
    // values.
    if (market.size() < 2) return table;

    table.rows = market.size() - 1;
    table.values.reserve(checked_mul(table.rows, columns, "feature table too large", ErrorKind::Memory));
    const auto& times = in.trade_times;
    const size_t n = times.size();
    Window window;
    size_t s = 0, e = 0;
    for (size_t i = 1; i < market.size(); ++i) {
        // Trades after the earlier snapshot time, up to and including the later one.
        while (s < n && times[s] <= market[i - 1]) ++s;
        // Trades up to the first snapshot time move s while e is still 0, so e has to catch up
        // before it looks for the end. With snapshots at 10 and 20 and trades at 10, 15, 20 and
        // 21, s becomes 1 and e becomes 3, selecting 15 and 20.
        e = std::max(e, s);
        while (e < n && times[e] <= market[i]) ++e;
        // A window without trades, as between two equal snapshot times, still gets a full row of
        // NaN, which keeps row i - 1 tied to the interval ending at market[i].
        if (s >= e) {
            table.values.insert(table.values.end(), columns, kNaN);
            continue;
        }
        // The window is reused between rows, so leftovers from the previous interval must go
        // before trades are added.
        window.clear();
        for (size_t j = s; j < e; ++j) window.add_trade(in, j);
        append_window_row(table.values, window, in.trade_flags, options);
    }
    return table;
}

}  // namespace korvanta::passive_order_features
