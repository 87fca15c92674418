/*
 * Computes 22 indicators per trade or order: time gaps to its peers, averaged over growing shares
 * of them, and the position of its own price among theirs. The trade and order entry points share
 * group_indicators, which queues a full walk per member and runs the walks group by group. The v3
 * entry point keeps integer nanosecond times and gathers a capped set of peers itself. Both paths
 * end in fill_indicators, which expects gaps sorted nearest first and price counts without the
 * member itself. For orders, trade_rows then copies each order's indicators to its trades and
 * appends five order columns.
 */
#include "order_records/order_records_ultra_sorted.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/numeric.hpp"
#include "order_records/input_checks.hpp"
#include "order_records/peer_groups.hpp"

namespace korvanta::order_records {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr PeerTexts kIndicatorTexts{PeerChoice::All, PeerChoice::All};
constexpr size_t kWalkCap = 50;  // the v3 walk stops at this many peers

[[noreturn]] void throw_nan_price() { throw_value("'price' holds NaN, which cannot be ordered"); }

// The order of names must match the slots written elsewhere: 0 to 21 by fill_indicators and 22 to
// 26 by fill_order_row. gap_suffixes must hold at least ten entries.
std::vector<std::string> column_names(const char* const* gap_suffixes, const char* all_prices) {
    std::vector<std::string> names{"最近时间间隔"};
    for (size_t j = 0; j < 10; ++j) names.push_back(std::string("平均时间间隔_") + gap_suffixes[j]);
    names.push_back("平均时间间隔_全部");
    for (int p = 10; p <= 90; p += 10) names.push_back("价格分位数_" + std::to_string(p) + "%");
    names.push_back(all_prices);
    for (const char* n : {"订单编号", "买单标识", "订单总量", "订单时间", "订单价格"}) names.push_back(n);
    return names;
}

// The sorted prices of one list of a group, built when a member first uses it.
struct SortedPrices {
    // When has_nan is set the values are left unsorted, because NaN breaks the ordering std::sort
    // relies on. Callers must check the flag before searching them.
    bool built = false, has_nan = false;
    std::vector<double> values;

    // The first call fixes the contents and later calls ignore their argument, so each list needs
    // an object of its own. group_indicators therefore keeps three per group, indexed by the
    // chosen list.
    const SortedPrices& of(const TimeList& list) {
        if (built) return *this;
        built = true;
        values.assign(list.entry_prices().begin(), list.entry_prices().end());
        has_nan = std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); });
        if (!has_nan) std::sort(values.begin(), values.end());
        return *this;
    }
};

struct UnitColumns {
    std::span<const double> time, price;
    std::span<const Side> side;
};

// The kernel's call for one member once its walk has collected the gaps.
struct FillIndicators {
    size_t below, at_or_below;
    double* row;
    void operator()(std::span<const double> gaps) const {
        fill_indicators(row, gaps, below, at_or_below, kGapLevels);
    }
};
// float64 times may be infinite: the walk tests its cursors.
using GapWalk = CollectingWalk<true, true, FillIndicators>;

// Indicator rows (units x 22, NaN where not computed) of units cut into groups.
std::vector<double> group_indicators(const UnitColumns& units, std::span<const Run> groups, uint64_t min_count,
                                     PeerChoice choice) {
    // Sized once and never grown, since the queued walks hold raw pointers to their rows.
    std::vector<double> rows(units.time.size() * kIndicatorColumns, kNaN);
    LaneBuffers buffers;
    std::vector<GapWalk> walks;
    for (const Run& g : groups) {
        const size_t size = g.end - g.start;
        if (size < min_count) continue;
        const GroupLists lists = build_group_lists(units.time.subspan(g.start, size),
                                                   units.price.subspan(g.start, size),
                                                   units.side.subspan(g.start, size));
        SortedPrices sorted[3];
        walks.clear();
        for (size_t m = 0; m < size; ++m) {
            const size_t u = g.start + m;
            const ChosenList chosen = choose_list(choice, units.side[u]);
            const TimeList& list = lists.of(chosen.which);
            const size_t self = lists.place[chosen.which][m];
            const size_t n = list.size() - (self != kNone ? 1 : 0);
            // The test for n == 0 matters when min_count is 0: a member without peers has no gap
            // to report and keeps its NaN row.
            if (n < min_count || n == 0) continue;
            const double own = units.price[u];
            const SortedPrices& prices = sorted[chosen.which].of(list);
            // The own price needs its own test because the member may not be on the chosen list.
            // Members skipped above never get here, so a NaN price in a group that is too small
            // raises nothing.
            if (std::isnan(own) || prices.has_nan) throw_nan_price();
            const auto& v = prices.values;
            // The count of strictly lower prices cannot include the member, so only the second
            // count needs correcting. For own price 10 on the list 9, 10, 10, 11, below is 1 and
            // at_or_below is 3, reduced to 2.
            const size_t below = static_cast<size_t>(std::lower_bound(v.begin(), v.end(), own) - v.begin());
            size_t at_or_below = static_cast<size_t>(std::upper_bound(v.begin(), v.end(), own) - v.begin());
            if (self != kNone) --at_or_below;  // the member's own price is on its list
            // The walk covers all n peers, not just those of the deepest level, because one column
            // averages every gap.
            walks.push_back({GapWalk::Cursor(list, units.time[u], self), n,
                             {below, at_or_below, rows.data() + u * kIndicatorColumns}, &buffers});
        }
        run_in_lanes(walks);
    }
    return rows;
}

// Writes one trade row from order record r: its indicators and its columns.
template <class Time, class Seconds>
void fill_order_row(double* out, const OrderRecord<Time>& record, const double* indicators, double bid_mark,
                    Seconds seconds) {
    std::copy_n(indicators, kIndicatorColumns, out);
    out[22] = static_cast<double>(record.number);
    out[23] = bid_mark;
    out[24] = record.volume;
    out[25] = seconds(record.last_time);
    out[26] = record.vwap;
}

// Rows per trade: through the active order, or the bid order over the ask order.
template <class Time, class Seconds>
IndicatorTable trade_rows(const Orders<Time>& orders, std::span<const size_t> position_of_record,
                          const std::vector<double>& indicators, std::span<const int32_t> flag, size_t n,
                          Seconds seconds) {
    IndicatorTable t{n, kOrderColumns, std::vector<double>(n * kOrderColumns, kNaN)};
    auto fill = [&](size_t i, size_t record, double bid_mark) {
        // Indicators lie in sorted order while records keep their aggregation order, so the lookup
        // goes through position_of_record.
        const double* ind = indicators.data() + position_of_record[record] * kIndicatorColumns;
        fill_order_row(t.values.data() + i * kOrderColumns, orders.records[record], ind, bid_mark, seconds);
    };
    for (size_t i = 0; i < n; ++i) {
        // A filled active_record means orders were built from the active side only. Each trade
        // then has at most one record, and the flag decides the bid mark.
        if (!orders.active_record.empty()) {
            if (orders.active_record[i] != kNone) fill(i, orders.active_record[i], flag[i] == kBuyFlag ? 1.0 : 0.0);
            continue;
        }
        // The order of these two steps matters: each fill writes the whole row, so the bid order
        // replaces the ask order when a trade has both. Trades with neither stay NaN.
        if (orders.ask_record[i] != kNone) fill(i, orders.ask_record[i], 0.0);
        if (orders.bid_record[i] != kNone) fill(i, orders.bid_record[i], 1.0);
    }
    return t;
}

// Absolute difference that cannot overflow. The subtraction saturates, and the lowest int64 value,
// which has no positive counterpart, becomes the highest. For 3 and 10 the difference -7 gives 7.
int64_t distance_ns(int64_t a, int64_t b) {
    const int64_t d = saturating_sub(a, b);
    return d >= 0 ? d : (d == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -d);
}

// The v3 peers of member i: alternating steps backward from p - 1 and forward
// from p (p: the last member sharing i's time), until 50 pairs or both ends.
template <class OnList>
void walk_v3(size_t size, size_t i, size_t p, OnList on_list, std::vector<size_t>& peers) {
    // Steps go by position, not by time distance, so the caller must sort the result. With size 5
    // and p = 2 the visits are 1, 2, 0, 3, 4: once one end is reached the other side continues
    // alone.
    peers.clear();
    auto visit = [&](size_t j) {
        if (j != i && on_list(j)) peers.push_back(j);
    };
    size_t back = p;  // members [0, back) remain behind
    size_t forward = p;
    while (back > 0 || forward < size) {
        if (back > 0) visit(--back);
        if (forward < size) {
            // Tested between the two visits as well as after them, so the list never exceeds
            // kWalkCap.
            if (peers.size() >= kWalkCap) break;
            visit(forward++);
        }
        if (peers.size() >= kWalkCap) break;
    }
}

}  // namespace

std::vector<std::string> order_column_names() {
    static constexpr const char* kSuffixes[] = {"1%", "2%", "3%", "4%", "5%", "10%", "20%", "30%", "40%", "50%"};
    return column_names(kSuffixes, "价格分位数_全部");
}

// These labels belong to the rows order_indicators_v3 fills with kGapLevelsV3, so both must list
// the same levels in the same order.
std::vector<std::string> order_column_names_v3() {
    static constexpr const char* kSuffixes[] = {"1%", "2%", "5%", "10%", "15%", "20%", "25%", "30%", "40%", "50%"};
    return column_names(kSuffixes, "价格分位数_100%");
}

// Leaves the row untouched when there are no gaps. A single running sum serves all averages, which
// requires gap_levels to ascend. For gaps 1, 2, 3, 6 a level with k = 2 gets 1.5 and the average
// of all is 3.
void fill_indicators(double* row, std::span<const double> gaps, size_t below, size_t at_or_below,
                     const LevelTable& gap_levels) {
    const size_t n = gaps.size();
    if (n == 0) return;
    row[0] = gaps[0];
    double sum = 0.0;
    size_t summed = 0;
    for (size_t j = 0; j < gap_levels.size(); ++j) {
        const size_t k = peers_at_level(gap_levels[j], n);
        for (; summed < k; ++summed) sum += gaps[summed];
        row[1 + j] = sum / static_cast<double>(k);
    }
    for (; summed < n; ++summed) sum += gaps[summed];
    row[11] = sum / static_cast<double>(n);
    for (size_t j = 0; j < kPricePositionLevels.size(); ++j) {
        const size_t y = peers_at_level(kPricePositionLevels[j], n);
        // Clipping to y ranks the price among the y lowest peer prices only. With below = 3 and
        // at_or_below = 5, y = 10 gives q = 4 and 0.4, y = 4 gives q = 3 and 0.75, and y = 2 gives
        // q = 2 and 1.
        const size_t lower = std::min(below, y), upper = std::min(at_or_below, y);
        const size_t q = upper > lower ? upper - 1 : lower;  // the last equal price, else the count below
        row[12 + j] = static_cast<double>(q) / static_cast<double>(y);
    }
}

IndicatorTable trade_indicators(const IndicatorArrays& trades, uint64_t min_count, std::string_view use_flag) {
    const size_t n = trades.volume.size();
    if (n == 0) throw_value(kEmptyInput);
    require_length(trades.exchtime, n, "exchtime");
    require_length(trades.price, n, "price");
    require_length(trades.flag, n, "flag");
    std::vector<double> times(n);
    std::vector<Side> sides(n);
    for (size_t i = 0; i < n; ++i) {
        times[i] = trades.exchtime[i] / 1e9;
        sides[i] = side_of_flag(trades.flag[i]);
    }
    // Runs are cut in input order, so the indicator rows already line up with the trades.
    const std::vector<Run> runs = exact_runs(trades.volume);
    return {n, kIndicatorColumns,
            group_indicators({times, trades.price.first(n), sides}, runs, min_count,
                             read_use_flag(use_flag, kIndicatorTexts))};
}

IndicatorTable order_indicators(const IndicatorArrays& trades, uint64_t min_count, std::string_view use_flag,
                                IndicatorOrders kind, bool bucketed, uint64_t num_buckets) {
    const size_t n = trades.volume.size();
    if (n == 0) throw_value(kEmptyInput);
    require_length(trades.exchtime, n, "exchtime");
    std::vector<double> times(n);
    for (size_t i = 0; i < n; ++i) times[i] = trades.exchtime[i] / 1e9;
    const TradeColumns columns{trades.volume, trades.price, trades.flag, trades.ask_order, trades.bid_order};
    const Orders<double> orders = kind == IndicatorOrders::ActiveSide
                                      ? aggregate_active_side(columns, times, n)
                                      : aggregate_both_sides<double>(columns, times, n);
    const SortedOrders<double> s = sort_orders(orders, bucketed, num_buckets);
    const std::vector<double> indicators =
        group_indicators({s.times, s.vwaps, s.sides}, s.groups,
                         min_count, read_use_flag(use_flag, kIndicatorTexts));
    // Order times are already in seconds here, so they pass through unchanged.
    return trade_rows(orders, s.position_of_record, indicators, trades.flag, n, [](double t) { return t; });
}

IndicatorTable order_indicators_v3(const IndicatorArrays& trades, uint64_t min_count, std::string_view use_flag) {
    const size_t n = trades.volume.size();
    if (n == 0) throw_value(kEmptyInput);
    require_length(trades.exchtime, n, "exchtime");
    std::vector<int64_t> times(n);
    // Times outside the int64 range are clamped, as a plain cast of such a double would be
    // undefined.
    for (size_t i = 0; i < n; ++i) times[i] = saturating_cast<int64_t>(trades.exchtime[i]);
    const Orders<int64_t> orders = aggregate_both_sides<int64_t>(
        {trades.volume, trades.price, trades.flag, trades.ask_order, trades.bid_order}, times, n);
    const SortedOrders<int64_t> s = sort_orders(orders, false, 0);
    const PeerChoice choice = read_use_flag(use_flag, kIndicatorTexts);

    std::vector<double> indicators(s.order.size() * kIndicatorColumns, kNaN);
    std::vector<size_t> peers;
    std::vector<std::pair<int64_t, double>> pairs;
    std::vector<double> gaps;
    for (const Run& g : s.groups) {
        const size_t size = g.end - g.start;
        // Here min_count is held against the group size, not against each member's peer count as
        // in group_indicators.
        if (size < std::max<uint64_t>(min_count, 1)) continue;
        const auto side = std::span<const Side>(s.sides).subspan(g.start, size);
        const auto time = std::span<const int64_t>(s.times).subspan(g.start, size);
        const size_t buys = static_cast<size_t>(std::count(side.begin(), side.end(), kBuy));
        for (size_t i = 0; i < size; ++i) {
            const Side own_side = side[i];
            auto on_list = [&](size_t j) {
                if (choice == PeerChoice::Same) return side[j] == own_side;
                if (choice == PeerChoice::Diff) return side[j] != own_side;
                return true;
            };
            // The buy list applies to a buy order under Same and to a sell order under Diff, which
            // is when the two comparisons agree. Otherwise it is the sell list.
            const size_t list_size = choice == PeerChoice::All ? size
                                     : (choice == PeerChoice::Same) == (own_side == kBuy) ? buys
                                                                                          : size - buys;
            // A list of one is skipped whether or not its entry is the member itself, so a single
            // opposite order is not enough under Diff.
            if (list_size < 2) continue;
            // Relies on times ascending within the group. For times 5, 7, 7, 9 and i = 1 the bound
            // is 3 and p is 2. The member's own time is present, so the bound is at least 1 and
            // the subtraction cannot wrap.
            const size_t p = static_cast<size_t>(std::upper_bound(time.begin(), time.end(), time[i]) - time.begin()) - 1;
            walk_v3(size, i, p, on_list, peers);

            const double own = s.vwaps[g.start + i];
            pairs.clear();
            for (size_t j : peers) pairs.emplace_back(distance_ns(time[i], time[j]), s.vwaps[g.start + j]);
            // Pairs at equal distance may come out in either order without changing the result:
            // their gaps are equal and the price counts do not depend on order.
            std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            gaps.clear();
            size_t below = 0, at_or_below = 0;
            // NaN compares false with every price, so without this test and the one in the loop
            // the counts would silently come out too low.
            if (std::isnan(own)) throw_nan_price();
            for (const auto& [distance, vwap] : pairs) {
                if (std::isnan(vwap)) throw_nan_price();
                gaps.push_back(static_cast<double>(distance) / 1e9);
                below += vwap < own;
                at_or_below += vwap <= own;
            }
            // The walk has already left out member i, so at_or_below needs no correction here.
            fill_indicators(indicators.data() + (g.start + i) * kIndicatorColumns, gaps, below, at_or_below,
                            kGapLevelsV3);
        }
    }
    return trade_rows(orders, s.position_of_record, indicators, trades.flag, n,
                      [](int64_t t) { return static_cast<double>(t) / 1e9; });
}

}  // namespace korvanta::order_records
