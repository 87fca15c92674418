/*
 * Computes, for each trade or rebuilt order, means and deviations of the prices of its nearest
 * peers in time. The entry points turn nanoseconds into seconds, cut the units into groups and
 * hand them to group_statistics. There, measure queues one walk per member and finish_group runs
 * the queue, so a group's rows are filled only after finish_group. The walks write through raw
 * pointers into a table of fixed size that starts as NaN, so a member that is turned away simply
 * keeps its NaN row. Results in sorted order are mapped back to trades through index vectors.
 */
#include "order_records/order_price_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "order_records/input_checks.hpp"

namespace korvanta::order_records {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Labels pair with kPercentLevels by index, so a change to one list needs the same change to the
// other.
constexpr const char* kSuffixes[kPriceLevels] = {"1%", "2%", "3%", "4%", "5%", "10%", "20%", "30%", "40%", "50%"};

// Members of the units in group order.
struct UnitColumns {
    std::span<const double> time, price;
    std::span<const Side> side;
};

struct MemberRule {
    uint64_t min_count;
    PeerChoice choice;
    StatsMethod method;
};

using Levels = std::array<size_t, kPriceLevels>;

// Times from integer nanoseconds are finite: the walks need no cursor tests.
using PriceCursor = NearestCursor<false>;

// One member's running sums over its nearest peers: each kept level reads
// the sums when the walk has covered its k nearest.
struct RunningSumsWalk {
    using Cursor = PriceCursor;
    struct State {
        double sum = 0.0, squares = 0.0;
    };
    static void take(State& s, double price, double) {
        s.sum += price;
        s.squares += price * price;
    }

    Cursor cursor;
    State state;
    size_t steps;  // peers to cover
    Levels k;
    uint64_t min_count;
    double* means;
    double* stds;
    size_t covered = 0, level = 0;

    RunningSumsWalk(Cursor c, size_t n, const Levels& levels, uint64_t min, double* m, double* sd)
        : cursor(c), steps(n), k(levels), min_count(min), means(m), stds(sd) {
        emit();  // levels of k = 0 (no peers, min_count 0)
    }

    void start(size_t) {}
    bool done() const { return covered == steps; }
    // Steps until the next level reads the sums (or to the end).
    size_t steps_to_pause() const { return (level < kPriceLevels ? std::min(k[level], steps) : steps) - covered; }
    // The caller may advance by at most steps_to_pause(). A longer stride would add peers beyond
    // the next level's k to the sums before emit reads them.
    void advance(size_t n) {
        covered += n;
        emit();
    }

    // Several levels can share one k, hence a loop: with k = 1, 1, 2 the first peer fills two
    // levels. For prices 10 and 12 the sums are 22 and 244, giving mean 11, variance 122 - 121 = 1
    // and deviation 1. Levels under min_count are passed over and stay NaN.
    void emit() {
        for (; level < kPriceLevels && k[level] <= covered; ++level) {
            if (k[level] < min_count) continue;
            const double count = static_cast<double>(k[level]);
            const double mean = state.sum / count;
            const double variance = state.squares / count - mean * mean;
            means[level] = mean;
            stds[level] = std::sqrt(variance > 0.0 ? variance : 0.0);  // a NaN or tiny negative variance gives 0
        }
    }
};

// The two-pass statistics of one member once its walk has collected the
// prices of its nearest peers, nearest first.
struct TwoPassLevels {
    Levels k;
    uint64_t min_count;
    double* means;
    double* stds;

    // Needs at least one level with k >= min_count, otherwise the search for the first kept level
    // would run off the array. MemberStatistics::measure queues a walk only when that holds.
    void operator()(std::span<const double> prices) const {
        // The kept levels are the last ones (k never falls from one level to the next).
        size_t first = 0;
        while (k[first] < min_count) ++first;
        std::array<double, kPriceLevels> mean{}, squares{};
        double sum = 0.0;
        size_t summed = 0;
        for (size_t j = first; j < kPriceLevels; ++j) {
            for (; summed < k[j]; ++summed) sum += prices[summed];
            mean[j] = sum / static_cast<double>(k[j]);
        }
        // The second pass of all kept levels at once: price c enters the
        // squares of every level whose k exceeds c, each level still summing
        // in price order, so the levels' additions run side by side.
        size_t c = 0;
        // With prices 10, 12, 14, 16 and levels k = 2 and k = 4, the means are 11 and 13. The
        // first two prices enter both levels and the last two only the second, so the squares are
        // 2 and 20 and the deviations 1 and sqrt(5).
        for (size_t j = first; j < kPriceLevels; ++j) {
            for (; c < k[j]; ++c) {
                const double x = prices[c];
                for (size_t l = j; l < kPriceLevels; ++l) squares[l] += (x - mean[l]) * (x - mean[l]);
            }
        }
        for (size_t j = first; j < kPriceLevels; ++j) {
            means[j] = mean[j];
            stds[j] = std::sqrt(squares[j] / static_cast<double>(k[j]));
        }
    }
};
using TwoPassWalk = CollectingWalk<false, false, TwoPassLevels>;

// Statistics of one member over the list its rule chooses.
class MemberStatistics {
public:
    explicit MemberStatistics(const MemberRule& rule) : rule_(rule) {}

    // Queues a walk for one member, or leaves its row NaN when no list applies or too few peers
    // exist. The member itself is never counted as a peer: self is its place on the list, or kNone
    // when it is not on it.
    void measure(const GroupLists& lists, size_t member, double t, Side side, double* means, double* stds) {
        const ChosenList chosen = choose_list(rule_.choice, side);
        if (!chosen.valid) return;
        const TimeList& list = lists.of(chosen.which);
        const size_t self = lists.place[chosen.which][member];
        // This test differs from the peer count below only when the member is not on the list.
        // With min_count 5 and a list of 5 opposite units, two-pass goes on while running sums
        // stops here.
        if (rule_.method == StatsMethod::RunningSums && list.size() <= rule_.min_count) return;
        const size_t n = list.size() - (self != kNone ? 1 : 0);
        if (n < rule_.min_count) return;

        Levels k{};
        size_t deepest = 0;
        bool any = false;
        for (size_t j = 0; j < kPriceLevels; ++j) {
            k[j] = peers_at_level(kPercentLevels[j], n);
            if (k[j] >= rule_.min_count) {
                any = true;
                deepest = std::max(deepest, k[j]);
            }
        }
        if (!any) return;
        // The rule is fixed for the object's lifetime, so only one of the two queues is ever
        // filled. Two-pass walks also keep a pointer to buffers_, so this object must not move
        // while they are queued.
        if (rule_.method == StatsMethod::TwoPass)
            two_pass_.push_back({PriceCursor(list, t, self), deepest, {k, rule_.min_count, means, stds}, &buffers_});
        else running_.emplace_back(PriceCursor(list, t, self), deepest, k, rule_.min_count, means, stds);
    }

    // Runs the walks that `measure` queued for the group; their rows are
    // written when they are done.
    void finish_group() {
        run_in_lanes(running_);
        running_.clear();
        run_in_lanes(two_pass_);
        two_pass_.clear();
    }

private:
    // Held by reference: the rule must outlive this object.
    const MemberRule& rule_;
    std::vector<RunningSumsWalk> running_;
    std::vector<TwoPassWalk> two_pass_;
    LaneBuffers buffers_;
};

// Rows in unit order, NaN where a member has too few peers.
PriceStatsTable group_statistics(const UnitColumns& units, std::span<const Run> groups, const MemberRule& rule) {
    PriceStatsTable table(units.time.size());
    MemberStatistics stats(rule);
    for (const Run& g : groups) {
        const size_t size = g.end - g.start;
        // Peers come from the group itself, so a group smaller than min_count can be dropped
        // before its lists are built.
        if (size < rule.min_count || rule.choice == PeerChoice::Nothing) continue;
        const GroupLists lists = build_group_lists(units.time.subspan(g.start, size),
                                                   units.price.subspan(g.start, size),
                                                   units.side.subspan(g.start, size));
        for (size_t m = 0; m < size; ++m) {
            const size_t u = g.start + m;
            stats.measure(lists, m, units.time[u], units.side[u], table.mean_row(u), table.std_row(u));
        }
        // Runs before the next group, while the lists that the queued cursors were made from are
        // still in scope.
        stats.finish_group();
    }
    return table;
}

// The two scales can differ in the last bit because 1e-9 has no exact double. The conversion to
// double also rounds large counts: near 1.7e18 ns neighbouring doubles lie 256 ns apart, so closer
// times can become equal.
std::vector<double> trade_seconds(std::span<const int64_t> exchtime, size_t n, TimeScale scale) {
    std::vector<double> t(n);
    for (size_t i = 0; i < n; ++i) {
        const double ns = static_cast<double>(exchtime[i]);
        t[i] = scale == TimeScale::DivideBy1e9 ? ns / 1e9 : ns * 1e-9;
    }
    return t;
}

void copy_row(PriceStatsTable& to, size_t to_row, const PriceStatsTable& from, size_t from_row) {
    std::copy_n(from.means.data() + from_row * kPriceLevels, kPriceLevels, to.mean_row(to_row));
    std::copy_n(from.stds.data() + from_row * kPriceLevels, kPriceLevels, to.std_row(to_row));
}

}  // namespace

// NaN is the mark for "not computed", which lets the code above skip members, levels and whole
// groups without writing anything.
PriceStatsTable::PriceStatsTable(size_t n) : rows(n), means(n * kPriceLevels, kNaN), stds(n * kPriceLevels, kNaN) {}

std::vector<std::string> price_statistics_column_names() {
    std::vector<std::string> names;
    for (const char* s : kSuffixes) names.push_back(std::string("价格均值_") + s);
    for (const char* s : kSuffixes) names.push_back(std::string("价格标准差_") + s);
    return names;
}

PriceStatsTable trade_price_statistics(const TradeArrays& trades, uint64_t min_count, std::string_view use_flag,
                                       uint64_t num_buckets, const TradeStatsVariant& variant) {
    const size_t n = trades.volume.size();
    if (n == 0) throw_value(kEmptyInput);
    require_length(trades.exchtime, n, "exchtime");
    require_length(trades.price, n, "price");
    require_length(trades.flag, n, "flag");
    const MemberRule rule{min_count, read_use_flag(use_flag, variant.texts), variant.method};
    const std::vector<double> times = trade_seconds(trades.exchtime, n, variant.scale);
    std::vector<Side> sides(n);
    for (size_t i = 0; i < n; ++i) sides[i] = side_of_flag(trades.flag[i]);
    const auto price = trades.price.first(n);

    // Without buckets the units stay in input order, so the table needs no mapping back.
    if (!variant.bucketed) {
        const std::vector<Run> runs = exact_runs(trades.volume);
        return group_statistics({times, price, sides}, runs, rule);
    }
    const std::vector<double> buckets = create_volume_buckets(trades.volume, num_buckets);
    const std::vector<size_t> order = order_by_key_then_time<double>(buckets, times);
    const std::vector<double> sorted_buckets = gather<double>(buckets, order);
    const std::vector<double> sorted_times = gather<double>(times, order);
    const std::vector<double> sorted_prices = gather<double>(price, order);
    const std::vector<Side> sorted_sides = gather<Side>(sides, order);
    const PriceStatsTable sorted = group_statistics({sorted_times, sorted_prices, sorted_sides},
                                                    bucket_runs(sorted_buckets), rule);
    PriceStatsTable out(n);
    // Undoes the sort: order[s] is the input index of sorted row s. With order = 2, 0, 1 the first
    // sorted row goes to output row 2.
    for (size_t s = 0; s < n; ++s) copy_row(out, order[s], sorted, s);
    return out;
}

OrderPriceStatistics order_price_statistics(const TradeArrays& trades, uint64_t min_count,
                                            std::string_view use_flag, uint64_t num_buckets,
                                            const OrderStatsVariant& variant) {
    const size_t n = trades.volume.size();
    if (n == 0) throw_value(kEmptyInput);
    require_length(trades.exchtime, n, "exchtime");
    const std::vector<double> times = trade_seconds(trades.exchtime, n, TimeScale::DivideBy1e9);
    const Orders<double> orders = aggregate_both_sides<double>(
        {trades.volume, trades.price, trades.flag, trades.ask_order, trades.bid_order}, times, n);

    const SortedOrders<double> sorted = sort_orders(orders, variant.bucketed, num_buckets);

    OrderPriceStatistics out;
    out.sides = sorted.sides;
    const MemberRule rule{min_count, read_use_flag(use_flag, variant.texts), variant.method};
    out.table = group_statistics({sorted.times, sorted.vwaps, out.sides}, sorted.groups, rule);
    // Turns each trade's record index into its row in the sorted table: a trade whose record sits
    // at sorted position 2 gets row 2. kNone must be kept apart, as it is no valid index.
    auto rows = [&](const std::vector<size_t>& records) {
        std::vector<size_t> r(records.size(), kNone);
        for (size_t i = 0; i < records.size(); ++i)
            if (records[i] != kNone) r[i] = sorted.position_of_record[records[i]];
        return r;
    };
    out.ask_row = rows(orders.ask_record);
    out.bid_row = rows(orders.bid_record);
    return out;
}

// Counts the buys first to size both tables, then deals the rows out without changing their
// relative order. Sides buy, sell, buy give buy rows 0 and 2 and sell row 1. A side other than
// kBuy counts as a sell.
SideTables split_by_side(const OrderPriceStatistics& stats) {
    size_t buys = 0;
    for (Side s : stats.sides) buys += s == kBuy;
    SideTables out{PriceStatsTable(buys), PriceStatsTable(stats.sides.size() - buys)};
    size_t b = 0, s = 0;
    for (size_t r = 0; r < stats.sides.size(); ++r) {
        if (stats.sides[r] == kBuy) copy_row(out.buy, b++, stats.table, r);
        else copy_row(out.sell, s++, stats.table, r);
    }
    return out;
}

PriceStatsTable rows_per_trade(const OrderPriceStatistics& stats, size_t trades) {
    PriceStatsTable out(trades);
    for (size_t i = 0; i < trades; ++i) {
        // Both row vectors are indexed directly, so trades must not exceed their length. When a
        // trade has both orders, the ask order's statistics do not appear in its row.
        const size_t row = stats.bid_row[i] != kNone ? stats.bid_row[i] : stats.ask_row[i];
        if (row != kNone) copy_row(out, i, stats.table, row);
    }
    return out;
}

}  // namespace korvanta::order_records
