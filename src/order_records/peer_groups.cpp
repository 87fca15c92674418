/*
 * Turns trades into orders, cuts orders into groups with equal or bucketed volume, and lays out a
 * group's members so that their nearest peers in time can be walked. Aggregation comes first: it
 * yields records plus, for each trade, the index of its record. Sorting then reads the records
 * into columns ordered by key and time, cuts the runs on those sorted keys, and keeps the way back
 * from record to sorted position. The time lists work on the columns of a single group. Indices,
 * not pointers, link the stages, so records must not be reordered once the per-trade indices are
 * filled.
 */
#include "order_records/peer_groups.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "core/numeric.hpp"
#include "error.hpp"
#include "order_records/input_checks.hpp"

namespace korvanta::order_records {

// The match is exact and case-sensitive, so an empty or misspelt text falls through to
// `texts.other` instead of failing.
PeerChoice read_use_flag(std::string_view use_flag, PeerTexts texts) {
    if (use_flag == "same") return PeerChoice::Same;
    if (use_flag == "diff") return PeerChoice::Diff;
    if (use_flag == "ignore") return texts.ignore;
    return texts.other;
}

// With p = 0.05, n = 30 gives ceil(1.5) = 2 peers, and n = 5 gives ceil(0.25) = 1. The outer min
// is applied last so that n = 0 yields 0 and not the floor of 1.
size_t peers_at_level(double p, size_t n) {
    const double k = std::ceil(p * static_cast<double>(n));
    return std::min(n, std::max<size_t>(1, saturating_cast<size_t>(k)));
}

// ---- orders ----------------------------------------------------------------

namespace {

inline double later(double stored, double t) { return std::fmax(stored, t); }  // a NaN yields the other
inline int64_t later(int64_t stored, int64_t t) { return std::max(stored, t); }

template <class Time>
void add_trade(OrderRecord<Time>& r, double v, double p, Time t) {
    // The average must be updated before the volume, because it weights the old average by the old
    // volume. An order of 100 at 10.0 that gains 300 at 12.0 becomes (1000 + 3600) / 400 = 11.5.
    r.vwap = (r.volume * r.vwap + v * p) / (r.volume + v);
    r.volume = r.volume + v;
    r.last_time = later(r.last_time, t);
}

}  // namespace

// Adds trade i to the order under `key`, opening the order when the key is new.
template <class Time, class Index, class Key>
size_t add_to_order(Orders<Time>& out, Index& index, const Key& key, OrderRecord<Time> opened) {
    // The value offered for a new key is the index the record is about to get, so the push must
    // follow before anything else is appended. `opened` is the trade written as a one-trade order.
    // For a known key only its volume, price and time are used, which is how the side first met
    // survives.
    auto [it, fresh] = index.try_emplace(key, out.records.size());
    if (fresh) out.records.push_back(opened);
    else add_trade(out.records[it->second], opened.volume, opened.vwap, opened.last_time);
    return it->second;
}

template <class Time>
Orders<Time> aggregate_both_sides(const TradeColumns& trades, std::span<const Time> times, size_t n) {
    require_length(trades.price, n, "price");
    require_length(times, n, "exchtime");
    require_length(trades.ask_order, n, "ask_order");
    require_length(trades.bid_order, n, "bid_order");
    Orders<Time> out;
    out.records.reserve(n / 10);
    // An entry stays kNone when the trade has order number 0 on that side, so readers must test
    // for it before indexing `records`.
    out.ask_record.assign(n, kNone);
    out.bid_record.assign(n, kNone);
    boost::unordered_flat_map<int64_t, size_t> index;
    index.reserve(n / 10);
    auto add = [&](int64_t number, Side side, size_t i) {
        return add_to_order(out, index, number,
                            OrderRecord<Time>{number, trades.volume[i], trades.price[i], side, 0, times[i]});
    };
    for (size_t i = 0; i < n; ++i) {
        // The ask goes first, which fixes both the record order and the side of a number met on
        // both sides of one trade: it becomes a sell order, and the trade's volume is added to it
        // twice.
        if (trades.ask_order[i] != 0) out.ask_record[i] = add(trades.ask_order[i], kSell, i);
        if (trades.bid_order[i] != 0) out.bid_record[i] = add(trades.bid_order[i], kBuy, i);
    }
    return out;
}

// The template bodies live in this source file, so other files can link only against the time
// types instantiated here; a further type needs its own line.
template Orders<double> aggregate_both_sides(const TradeColumns&, std::span<const double>, size_t);
template Orders<int64_t> aggregate_both_sides(const TradeColumns&, std::span<const int64_t>, size_t);

int64_t active_order_number(const TradeColumns& trades, size_t i) {
    return trades.flag[i] == kBuyFlag ? trades.bid_order[i] : trades.ask_order[i];
}

Orders<double> aggregate_active_side(const TradeColumns& trades, std::span<const double> times, size_t n) {
    require_length(trades.flag, n, "flag");
    require_length(trades.price, n, "price");
    require_length(times, n, "exchtime");
    require_length(trades.ask_order, n, "ask_order");
    require_length(trades.bid_order, n, "bid_order");
    Orders<double> out;
    out.records.reserve(n / 10);
    out.active_record.assign(n, kNone);
    // The flag is part of the key, so number 7 active once with flag 66 and once with flag 83
    // gives two records.
    boost::unordered_flat_map<std::pair<int64_t, int32_t>, size_t, boost::hash<std::pair<int64_t, int32_t>>> index;
    index.reserve(n / 10);
    for (size_t i = 0; i < n; ++i) {
        const int64_t number = active_order_number(trades, i);
        if (number == 0) continue;
        const int32_t flag = trades.flag[i];
        out.active_record[i] = add_to_order(
            out, index, std::pair{number, flag},
            OrderRecord<double>{number, trades.volume[i], trades.price[i], side_of_flag(flag), flag, times[i]});
    }
    return out;
}

// ---- grouping ----------------------------------------------------------------

std::vector<double> create_volume_buckets(std::span<const double> volumes, uint64_t num_buckets) {
    if (volumes.empty()) return {};
    if (volumes.size() >= 2) require_no_nan_value(volumes, "volume");
    std::vector<double> sorted(volumes.begin(), volumes.end());
    std::sort(sorted.begin(), sorted.end(), NanLast{});
    // std::unique only moves the distinct values to the front; the tail beyond `distinct` is
    // unspecified, which is why the maximum is read at distinct - 1.
    const size_t distinct = static_cast<size_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
    const double lo = sorted.front(), hi = sorted[distinct - 1];
    if (distinct <= num_buckets || lo == hi) return {volumes.begin(), volumes.end()};
    // num_buckets 0 gives an infinite width: every unit shares the bucket +inf.
    const double width = (hi - lo) / static_cast<double>(num_buckets);
    std::vector<double> out(volumes.size());
    for (size_t i = 0; i < volumes.size(); ++i) {
        uint64_t k = saturating_cast<uint64_t>(std::floor((volumes[i] - lo) / width));
        // The maximum falls exactly on the upper edge and would open an extra bucket. Volumes 100,
        // 200, 300, 500 in 2 buckets have width 200 and k = 0, 0, 1, 2; the clamp makes the last
        // 1, giving midpoints 200, 200, 400, 400. The test for num_buckets >= 1 keeps the
        // subtraction from wrapping.
        if (num_buckets >= 1 && k > num_buckets - 1) k = num_buckets - 1;
        out[i] = (static_cast<double>(k) + 0.5) * width + lo;
    }
    return out;
}

std::vector<Run> exact_runs(std::span<const double> values) {
    std::vector<Run> runs;
    size_t start = 0;
    for (size_t p = 1; p <= values.size(); ++p) {
        // The end test comes first so that values[p] is not read past the end; it also closes the
        // last run. Empty input gives no runs.
        if (p == values.size() || !(values[p] == values[p - 1])) {
            runs.push_back({start, p});
            start = p;
        }
    }
    return runs;
}

std::vector<Run> bucket_runs(std::span<const double> values) {
    constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
    std::vector<Run> runs;
    if (values.empty()) return runs;
    size_t start = 0;
    for (size_t p = 1; p < values.size(); ++p) {
        // The comparison is with the run's first value, not the neighbour, so small steps cannot
        // add up to a long drift. The tolerance is absolute. Keys that are all +inf differ by NaN
        // and so stay in one run.
        if (std::fabs(values[p] - values[start]) > kEpsilon) {  // a NaN difference opens nothing
            runs.push_back({start, p});
            start = p;
        }
    }
    runs.push_back({start, values.size()});
    return runs;
}

template <class Time>
std::vector<size_t> order_by_key_then_time(std::span<const double> keys, std::span<const Time> times) {
    const size_t n = keys.size();
    if (n >= 2) {
        // A NaN would break the strict ordering std::sort relies on, so it is rejected beforehand;
        // integer times cannot hold one.
        require_no_nan_value(keys, "volume");
        if constexpr (std::is_floating_point_v<Time>) require_no_nan_value(times, "exchtime");
    }
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (keys[a] != keys[b]) return keys[a] < keys[b];
        if (times[a] != times[b]) return times[a] < times[b];
        // std::sort is not stable, so the position tie-break is what makes the result the same on
        // every run.
        return a < b;
    });
    return order;
}

template std::vector<size_t> order_by_key_then_time(std::span<const double>, std::span<const double>);
template std::vector<size_t> order_by_key_then_time(std::span<const double>, std::span<const int64_t>);

template <class Time>
SortedOrders<Time> sort_orders(const Orders<Time>& orders, bool bucketed, uint64_t num_buckets) {
    const size_t m = orders.records.size();
    std::vector<double> totals(m), vwaps(m);
    std::vector<Time> times(m);
    std::vector<Side> sides(m);
    for (size_t r = 0; r < m; ++r) {
        totals[r] = orders.records[r].volume;
        vwaps[r] = orders.records[r].vwap;
        times[r] = orders.records[r].last_time;
        sides[r] = orders.records[r].side;
    }
    const std::vector<double> keys = bucketed ? create_volume_buckets(totals, num_buckets) : totals;
    SortedOrders<Time> s;
    s.order = order_by_key_then_time<Time>(keys, times);
    // The element type is spelled out because it cannot be deduced from a vector passed as a span.
    s.keys = gather<double>(keys, s.order);
    s.vwaps = gather<double>(vwaps, s.order);
    s.times = gather<Time>(times, s.order);
    s.sides = gather<Side>(sides, s.order);
    s.groups = bucketed ? bucket_runs(s.keys) : exact_runs(s.keys);
    s.position_of_record.resize(m);
    // This inverts the permutation: order {2, 0, 1} gives position_of_record {1, 2, 0}, so a
    // trade's record index leads straight to its sorted row.
    for (size_t p = 0; p < m; ++p) s.position_of_record[s.order[p]] = p;
    return s;
}

template SortedOrders<double> sort_orders(const Orders<double>&, bool, uint64_t);
template SortedOrders<int64_t> sort_orders(const Orders<int64_t>&, bool, uint64_t);

// ---- time-ordered lists and the outward walk ---------------------------------

GroupLists build_group_lists(std::span<const double> times, std::span<const double> prices,
                             std::span<const Side> sides) {
    const size_t g = times.size();
    require_no_nan_value(times, "exchtime");
    std::vector<size_t> by_time(g);
    std::iota(by_time.begin(), by_time.end(), size_t{0});
    // Members already in time order skip the sort. Otherwise the stable sort keeps equal times in
    // member order, matching what the skipped case gives.
    if (!std::is_sorted(times.begin(), times.end()))
        std::stable_sort(by_time.begin(), by_time.end(), [&](size_t a, size_t b) { return times[a] < times[b]; });
    GroupLists out;
    for (size_t which = 0; which < 3; ++which) out.place[which].assign(g, kNone);
    auto append = [&](size_t which, size_t member) {
        TimeList& list = out.lists[which];
        // Only the -inf sentinel is in place so far, so size - 1 counts the entries already
        // appended: 0 for the first. The place must be taken before the push.
        out.place[which][member] = list.times.size() - 1;
        list.times.push_back(times[member]);
        list.prices.push_back(prices[member]);
    };
    for (size_t member : by_time) {
        // Side values double as list indices, and kNeither equals kAllList. Without this test a
        // member of neither side would enter the full list twice.
        if (sides[member] != kNeither) append(sides[member], member);
        append(kAllList, member);
    }
    // The closing sentinel must wait until all entries are in, since TimeList::size() subtracts
    // both. A list without entries ends up with just the two sentinels and size 0.
    for (TimeList& list : out.lists) {
        list.times.push_back(kInfinity);
        list.prices.push_back(0.0);
    }
    return out;
}

// A member of neither side is treated like a sell member here, though it is on neither side list;
// its place there is kNone, and the cursor then finds its start by time.
ChosenList choose_list(PeerChoice choice, Side member_side) {
    switch (choice) {
        case PeerChoice::Same: return {member_side == kBuy ? size_t{kBuy} : size_t{kSell}, true};
        case PeerChoice::Diff: return {member_side == kBuy ? size_t{kSell} : size_t{kBuy}, true};
        case PeerChoice::All: return {kAllList, true};
        case PeerChoice::Nothing: break;
    }
    // The default result still names the full list, so callers must check `valid` before using
    // `which`.
    return {};
}

}  // namespace korvanta::order_records
