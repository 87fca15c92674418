/*
 * Describes each order by the orders with nearby numbers: their volumes, counts, time distances
 * and correlations, split into same and opposite side. order_neighborhood_analysis checks the
 * input, starts the time budget and chooses between the calling thread and a pool. analyse then
 * merges trades into orders sorted by number, finds each order's neighbour range in a first pass
 * and fills its table row in a second. The sorting must come first, because the ranges are found
 * by binary search and stored as positions in the sorted list. Both passes share one budget, and
 * when it runs out the call returns nullopt instead of a partial table.
 */
#include "order_records/order_neighborhood.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/numeric.hpp"
#include "core/pool.hpp"
#include "error.hpp"

namespace korvanta::order_records {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kCheckpointStride = 100;  // the budget is checked before every 100th order

// The time budget of one call; without a limit no checkpoint is evaluated.
class Budget {
public:
    // The clock starts here, so time spent building a pool and merging trades counts against the
    // limit.
    explicit Budget(std::optional<uint64_t> timeout_ms) : start_(Clock::now()) {
        if (timeout_ms) {
            // Splitting off whole seconds keeps the nanosecond product below 1e9: 2500 ms becomes
            // 2 s plus 500,000,000 ns.
            limit_ = std::chrono::seconds(*timeout_ms / 1000) +
                     std::chrono::nanoseconds((*timeout_ms % 1000) * 1'000'000);
            limited_ = true;
        }
    }
    // The comparison is strict, so a limit of 0 counts as spent once the clock has moved past the
    // start.
    bool spent() const { return limited_ && Clock::now() - start_ > limit_; }

private:
    Clock::time_point start_;
    Clock::duration limit_{};
    bool limited_ = false;
};

// The neighbours of an order: the orders of the candidate range of its
// window other than itself, split by side when they are read. Walking the
// range instead of keeping index lists bounds the memory by the number of
// orders, also when a window holds every order.
struct Neighbors {
    // Half-open positions in the sorted orders; the default is an empty range. The order itself
    // usually lies inside and is skipped on reading.
    size_t begin = 0, end = 0;
};

// Needs `orders` ascending by order_id. With numbers 10, 12, 15, 20 and the window 11..15, the
// result is [1, 3), which holds 12 and 15.
Neighbors neighbors_of(const std::vector<AggregatedOrder>& orders, const NumberWindow& window) {
    // An unknown neighbourhood type gives an invalid window and a negative range puts low above
    // high; both mean no neighbours.
    if (!window.valid || window.low > window.high) return {};
    auto below = [](const AggregatedOrder& o, int64_t id) { return o.order_id < id; };
    auto above = [](int64_t id, const AggregatedOrder& o) { return id < o.order_id; };
    const auto lower = std::lower_bound(orders.begin(), orders.end(), window.low, below);
    const auto upper = std::upper_bound(lower, orders.end(), window.high, above);
    return {static_cast<size_t>(lower - orders.begin()), static_cast<size_t>(upper - orders.begin())};
}

// Calls f(j) for the neighbours of order i on one side, in ascending order.
template <class F>
void for_each_neighbor(const std::vector<AggregatedOrder>& orders, const Neighbors& range, size_t i, bool same_side,
                       F f) {
    const AggregatedOrder& own = orders[i];
    for (size_t j = range.begin; j < range.end; ++j)
        if (orders[j].order_id != own.order_id && (orders[j].side == own.side) == same_side) f(j);
}

// Two-pass correlation of the pairs each(f) hands to f(x, y); 0 for fewer
// than two pairs or a flat variable.
template <class Each>
double correlation(Each each) {
    // `each` is called twice and must hand over the same pairs both times, because the means of
    // the first pass centre the values of the second.
    size_t n = 0;
    double sx = 0.0, sy = 0.0;
    each([&](double x, double y) {
        ++n;
        sx += x;
        sy += y;
    });
    if (n < 2) return 0.0;
    const double mx = sx / static_cast<double>(n), my = sy / static_cast<double>(n);
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    each([&](double x, double y) {
        const double dx = x - mx, dy = y - my;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    });
    const double rx = std::sqrt(sxx), ry = std::sqrt(syy);
    // This also prevents a division by zero. The limit is absolute, so the scale of the inputs
    // decides what counts as flat.
    if (rx < 1e-15 || ry < 1e-15) return 0.0;
    return sxy / (rx * ry);
}

// Results for one side of one order; time_distance is a sum in nanoseconds, converted to seconds
// only in features_of.
struct SideSums {
    size_t count = 0;
    double volume = 0.0, time_distance = 0.0, distance_corr = 0.0, time_corr = 0.0;
};

// |T_j - T| in nanoseconds without overflow: the magnitude fits in 64 unsigned bits.
double time_distance(int64_t a, int64_t b) {
    // Subtracting as unsigned, larger minus smaller, is exact even between the two ends of the
    // int64 range, where a signed difference would overflow.
    return static_cast<double>(a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                                      : static_cast<uint64_t>(b) - static_cast<uint64_t>(a));
}

// Walks the range once for the sums and up to twice for each correlation, so the cost per order
// grows with the length of its window. Nothing is stored per neighbour.
SideSums side_sums(const std::vector<AggregatedOrder>& orders, const Neighbors& range, size_t i, bool same_side) {
    const int64_t own_time = orders[i].last_time;
    auto volume = [&](size_t j) { return static_cast<double>(orders[j].total_volume); };
    SideSums s;
    for_each_neighbor(orders, range, i, same_side, [&](size_t j) {
        ++s.count;
        s.volume += volume(j);
        s.time_distance += time_distance(orders[j].last_time, own_time);
    });
    s.distance_corr = correlation([&](auto f) {
        for_each_neighbor(orders, range, i, same_side,
                          [&](size_t j) { f(time_distance(orders[j].last_time, own_time), volume(j)); });
    });
    // Uses the neighbour's own time stamp, not its distance, so it shows whether volume rises or
    // falls over time. Dividing by 1e9 leaves a correlation as it is but affects the test for a
    // flat variable.
    s.time_corr = correlation([&](auto f) {
        for_each_neighbor(orders, range, i, same_side,
                          [&](size_t j) { f(static_cast<double>(orders[j].last_time) / 1e9, volume(j)); });
    });
    return s;
}

// Fills the kNeighborhoodColumns doubles at `row`. The positions must stay in step with
// neighborhood_column_names, which labels them in the same order.
void features_of(const std::vector<AggregatedOrder>& orders, const Neighbors& range, size_t i, double* row) {
    const AggregatedOrder& own = orders[i];
    std::fill_n(row, kNeighborhoodColumns, 0.0);
    row[0] = static_cast<double>(own.order_id);
    row[1] = static_cast<double>(own.side);
    const SideSums same = side_sums(orders, range, i, true);
    const SideSums opposite = side_sums(orders, range, i, false);
    // An order without neighbours keeps its number and side, with zeros in the other columns.
    if (same.count == 0 && opposite.count == 0) return;
    auto mean = [](double sum, size_t n) { return n ? sum / static_cast<double>(n) : 0.0; };
    // Without a positive own volume the six volume ratios stay 0, while counts, times and
    // correlations are still filled in.
    if (own.total_volume > 0.0f) {
        const double r = 1.0 / static_cast<double>(own.total_volume);
        row[2] = r * same.volume;
        row[3] = r * opposite.volume;
        // Own volume 200 and same-side neighbours of 100 and 300 give r = 0.005, a volume ratio of
        // 400 * r = 2 and a mean ratio of 200 * r = 1.
        row[4] = same.count ? (same.volume / static_cast<double>(same.count)) * r : 0.0;
        row[5] = opposite.count ? (opposite.volume / static_cast<double>(opposite.count)) * r : 0.0;
        row[6] = r * (same.volume + opposite.volume);
        const size_t all = same.count + opposite.count;
        row[7] = all ? ((same.volume + opposite.volume) / static_cast<double>(all)) * r : 0.0;
    }
    row[8] = static_cast<double>(same.count);
    row[9] = static_cast<double>(opposite.count);
    row[10] = same.time_distance * 1e-9;
    row[11] = opposite.time_distance * 1e-9;
    row[12] = mean(same.time_distance, same.count) * 1e-9;
    row[13] = mean(opposite.time_distance, opposite.count) * 1e-9;
    row[14] = same.distance_corr;
    row[15] = opposite.distance_corr;
    row[16] = same.time_corr;
    row[17] = opposite.time_corr;
}

// Runs body(i) for every order, on the pool when there is one; false when the
// budget ran out at a checkpoint.
template <class Body>
bool for_each_order(size_t m, bool on_pool, const Budget& budget, Body body) {
    // The first stretch to find the budget spent sets this flag and the others stop at their next
    // order. Relaxed reads suffice, since the flag passes no data and a late view only costs some
    // extra orders.
    std::atomic<bool> expired{false};
    auto stretch = [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            if (expired.load(std::memory_order_relaxed)) return;
            // `i` is the index over all orders, not within the stretch, so a stretch without a
            // multiple of 100 learns of the timeout only through the flag.
            if (i % kCheckpointStride == 0 && budget.spent()) {
                expired.store(true);
                return;
            }
            body(i);
        }
    };
    if (on_pool) pool::parallel_for(m, 64, stretch);
    else stretch(0, m);
    return !expired.load();
}

std::optional<NeighborhoodTable> analyse(std::span<const int64_t> ask_order, std::span<const int64_t> bid_order,
                                         std::span<const double> volume, std::span<const int64_t> exchtime,
                                         const NeighborhoodOptions& options, const Budget& budget, bool on_pool) {
    const std::vector<AggregatedOrder> orders = aggregate_neighborhood_orders(ask_order, bid_order, volume, exchtime);
    const size_t m = orders.size();
    // Merging the trades has no checkpoint of its own, so its time is judged here. With no orders
    // at all, the empty table is returned even if the budget is spent.
    if (m > 0 && budget.spent()) return std::nullopt;
    // Sized in advance so that each body call writes only its own element, and in the second pass
    // only its own table row; the threads then need no lock.
    std::vector<Neighbors> neighbors(m);
    if (!for_each_order(m, on_pool, budget, [&](size_t i) {
            neighbors[i] = neighbors_of(orders, neighborhood_window(orders[i].order_id, options));
        }))
        return std::nullopt;
    if (m > 0 && budget.spent()) return std::nullopt;
    NeighborhoodTable table{m, std::vector<double>(m * kNeighborhoodColumns, 0.0)};
    if (!for_each_order(m, on_pool, budget,
                        [&](size_t i) { features_of(orders, neighbors[i], i, table.values.data() + i * kNeighborhoodColumns); }))
        return std::nullopt;
    return table;
}

// Trades below which one more thread costs more than it gains: each order
// meets every order of its number window.
constexpr size_t kTradesPerThread = 64;

// Only an Error from the first attempt is caught; if the fallback pool cannot be built either,
// that error reaches the caller.
std::unique_ptr<pool::DedicatedPool> build_pool(size_t threads) {
    try {
        return std::make_unique<pool::DedicatedPool>(threads, "");
    } catch (const Error&) {
        // Without a message, a pool of the default size takes over.
        return std::make_unique<pool::DedicatedPool>(0, "创建线程池失败: ");
    }
}

}  // namespace

// Entry c labels row[c] of features_of, so a column that is moved or added has to change in both
// places.
std::vector<std::string> neighborhood_column_names() {
    return {"订单编号",     "订单类型",     "同向成交量比",   "异向成交量比",   "同向均量比",     "异向均量比",
            "总成交量比",   "总均量比",     "同向邻居数",     "异向邻居数",     "同向时差总和",   "异向时差总和",
            "同向时差均值", "异向时差均值", "同向时差量相关", "异向时差量相关", "同向时间量相关", "异向时间量相关"};
}

// Folds trades into one entry per order number: volumes add up and the latest time stays. All
// arrays are indexed by the positions of `ask_order`, so they must be at least as long.
std::vector<AggregatedOrder> aggregate_neighborhood_orders(std::span<const int64_t> ask_order,
                                                           std::span<const int64_t> bid_order,
                                                           std::span<const double> volume,
                                                           std::span<const int64_t> exchtime) {
    boost::unordered_flat_map<int64_t, AggregatedOrder> map;
    map.reserve(ask_order.size() / 10);
    auto add = [&](int64_t number, uint8_t side, size_t i) {
        // Volumes are narrowed before they are added, so the total is rounded to float at each
        // step and can depend on the order of the trades.
        const float v = static_cast<float>(volume[i]);
        // The side is fixed by the first appearance. A number found among both asks and bids stays
        // one order with that side, and within one trade the ask (1) is entered before the bid
        // (0).
        auto [it, fresh] = map.try_emplace(number, AggregatedOrder{number, v, exchtime[i], side});
        if (!fresh) {
            it->second.total_volume += v;
            it->second.last_time = std::max(it->second.last_time, exchtime[i]);
        }
    };
    for (size_t i = 0; i < ask_order.size(); ++i) {
        // The number 0 means no order on that side; a trade with 0 on both sides adds nothing.
        if (ask_order[i] != 0) add(ask_order[i], 1, i);
        if (bid_order[i] != 0) add(bid_order[i], 0, i);
    }
    // The numbers are sorted, not the orders: the sort's heap step takes an
    // element by value, which for the 32-byte aligned order draws a note of
    // g++ on that ABI. Each number is one key, so the order is the same.
    std::vector<int64_t> numbers;
    numbers.reserve(map.size());
    for (const auto& [number, order] : map) numbers.push_back(number);
    std::sort(numbers.begin(), numbers.end());
    std::vector<AggregatedOrder> orders;
    orders.reserve(numbers.size());
    for (const int64_t number : numbers) orders.push_back(map.find(number)->second);
    return orders;
}

// A fixed range of 50 turns order 1000 into 950..1050. At the ends of the int64 range the bounds
// stop instead of wrapping, which would turn the window around.
NumberWindow neighborhood_window(int64_t k, const NeighborhoodOptions& options) {
    int64_t r;
    if (options.neighborhood_type == "fixed") {
        r = options.fixed_range;
    } else if (options.neighborhood_type == "percentage") {
        // At 10 percent, order 1000 gets r = 100; order 5 gets 0.5, cut to 0 and raised to 1, so
        // its window is 4..6. The absolute value keeps the range positive for negative numbers.
        const double x = std::fabs(static_cast<double>(k) * options.percentage_range / 100.0);
        r = std::max<int64_t>(saturating_cast<int64_t>(x), 1);
    } else {
        return {false, 0, 0};
    }
    return {true, saturating_sub(k, r), saturating_add(k, r)};
}

std::optional<NeighborhoodTable> order_neighborhood_analysis(std::span<const int64_t> ask_order,
                                                             std::span<const int64_t> bid_order,
                                                             std::span<const double> volume,
                                                             std::span<const int64_t> exchtime,
                                                             const NeighborhoodOptions& options) {
    // This has to come before any work, because the merging reads all four arrays with one index.
    if (bid_order.size() != ask_order.size() || volume.size() != ask_order.size() ||
        exchtime.size() != ask_order.size())
        throw_value("输入数组长度不一致");
    // No trades give an empty table, not nullopt, which stands for an exhausted budget.
    if (ask_order.empty()) return NeighborhoodTable{};
    const Budget budget(options.timeout_ms);
    const size_t threads = pool::threads_for_work(options.num_threads, ask_order.size(), kTradesPerThread);
    // Small inputs or a request for fewer than two threads run on the calling thread and avoid the
    // cost of building a pool.
    if (options.num_threads < 2 || threads < 2)
        return analyse(ask_order, bid_order, volume, exchtime, options, budget, false);
    std::unique_ptr<pool::DedicatedPool> workers = build_pool(threads);
    return workers->run([&] { return analyse(ask_order, bid_order, volume, exchtime, options, budget, true); });
}

}  // namespace korvanta::order_records
