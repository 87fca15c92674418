#include "order_records/order_contamination.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/numeric.hpp"
#include "core/pool.hpp"

namespace korvanta::order_records {

namespace {

constexpr size_t kNpos = static_cast<size_t>(-1);
constexpr char kPoolError[] = "创建线程池失败: ";
// Trades below which one more thread of the parallel form costs more than it gains.
constexpr size_t kTradesPerThread = 16384;

using Totals = boost::unordered_flat_map<int64_t, int64_t>;

// Two's-complement addition: totals beyond the signed range wrap instead of
// being undefined, and partial totals merge in any order to the same value.
int64_t wrapping_add(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

Totals totals_of(std::span<const int64_t> order, std::span<const int64_t> volume, size_t begin, size_t end) {
    Totals totals;
    totals.reserve((end - begin) / 4);
    for (size_t i = begin; i < end; ++i) {
        int64_t& total = totals[order[i]];
        total = wrapping_add(total, volume[i]);
    }
    return totals;
}

int64_t threshold_of(const Totals& totals, double top_percentile) {
    std::vector<int64_t> values;
    values.reserve(totals.size());
    for (const auto& [number, total] : totals) values.push_back(total);
    return large_order_threshold(std::move(values), top_percentile);
}

// Large trades in trade order, with their times, and a mark per trade.
struct LargeTrades {
    std::vector<int64_t> times;
    std::vector<size_t> index;
    std::vector<uint8_t> mark;
};

LargeTrades large_trades(std::span<const int64_t> exchtime, std::span<const int64_t> order, const Totals& totals,
                         int64_t threshold) {
    LargeTrades large;
    large.mark.assign(order.size(), 0);
    large.times.reserve(order.size() / 10);
    large.index.reserve(order.size() / 10);
    for (size_t i = 0; i < order.size(); ++i) {
        if (totals.at(order[i]) < threshold) continue;
        large.mark[i] = 1;
        large.times.push_back(exchtime[i]);
        large.index.push_back(i);
    }
    return large;
}

// The number a trade takes from the large trade `chosen` of `large` (whose
// numbers are `numbers`), or its own `keep` when none was chosen.
int64_t taken_number(const LargeTrades& large, std::span<const int64_t> numbers, size_t chosen, int64_t keep) {
    return chosen == kNpos ? keep : numbers[large.index[chosen]];
}

int64_t contaminated(const LargeTrades& large, std::span<const int64_t> numbers, int64_t t, int64_t w, int64_t keep) {
    return taken_number(large, numbers, nearest_large_trade(large.times, t, w), keep);
}

// The parallel form's search: the large-trade list is walked from its start,
// entries below t - w are passed over, the walk ends at the first entry above
// t + w, and the nearest entry reached wins (the first of equals). Over
// ascending times (time-ordered trades) that is the binary search of
// `nearest_large_trade`. Otherwise the running maximum of the times, which
// ascends, finds both ends of the walk by binary search: the first entry at or
// above t - w (all before it are passed over) and the first above t + w.
class WalkedLargeTrades {
public:
    explicit WalkedLargeTrades(std::span<const int64_t> times) : times_(times) {
        if (std::is_sorted(times.begin(), times.end())) return;
        running_max_.assign(times.begin(), times.end());
        for (size_t j = 1; j < running_max_.size(); ++j) running_max_[j] = std::max(running_max_[j - 1], times[j]);
    }

    size_t nearest(int64_t t, int64_t w) const {
        if (running_max_.empty()) return nearest_large_trade(times_, t, w);
        if (w < 0) return kNpos;
        const int64_t lo = saturating_sub(t, w), hi = saturating_add(t, w);
        const auto first = std::lower_bound(running_max_.begin(), running_max_.end(), lo);
        const auto end = std::upper_bound(first, running_max_.end(), hi);
        size_t best = kNpos;
        uint64_t best_distance = std::numeric_limits<uint64_t>::max();
        for (size_t j = static_cast<size_t>(first - running_max_.begin()),
                    stop = static_cast<size_t>(end - running_max_.begin());
             j < stop; ++j) {
            if (times_[j] < lo) continue;  // before `end`, no time exceeds hi
            const uint64_t distance = times_[j] < t ? static_cast<uint64_t>(t) - static_cast<uint64_t>(times_[j])
                                                    : static_cast<uint64_t>(times_[j]) - static_cast<uint64_t>(t);
            if (distance < best_distance) best = j, best_distance = distance;
        }
        return best;
    }

private:
    std::span<const int64_t> times_;
    std::vector<int64_t> running_max_;  // empty when the times ascend
};

}  // namespace

int64_t window_half_width(double time_window_seconds) {
    return saturating_cast<int64_t>(time_window_seconds * 1e9);
}

size_t large_order_count(size_t m, double top_percentile) {
    double p = top_percentile / 100.0;
    if (!(p < 1.0)) p = 1.0;
    if (!(p > 0.01)) p = 0.01;
    const size_t k = saturating_cast<size_t>(std::ceil(static_cast<double>(m) * p));
    return std::min(std::max<size_t>(k, 1), m);
}

int64_t large_order_threshold(std::vector<int64_t> totals, double top_percentile) {
    if (totals.empty()) return 0;
    const size_t k = large_order_count(totals.size(), top_percentile);
    auto kth = totals.begin() + static_cast<std::ptrdiff_t>(k - 1);
    std::nth_element(totals.begin(), kth, totals.end(), std::greater<>{});
    return *kth;
}

size_t nearest_large_trade(std::span<const int64_t> large_times, int64_t t, int64_t w) {
    if (w < 0 || large_times.empty()) return kNpos;
    const int64_t lo = saturating_sub(t, w), hi = saturating_add(t, w);
    const auto begin = large_times.begin(), end = large_times.end();
    const auto after = std::lower_bound(begin, end, t);  // first at or after t
    const bool has_after = after != end && *after <= hi;
    const bool has_before = after != begin && *(after - 1) >= lo;
    if (!has_before) return has_after ? static_cast<size_t>(after - begin) : kNpos;
    // The first large trade of the latest time before t wins ties.
    const auto before = std::lower_bound(begin, after, *(after - 1));
    if (has_after) {
        const uint64_t d_before = static_cast<uint64_t>(t) - static_cast<uint64_t>(*before);
        const uint64_t d_after = static_cast<uint64_t>(*after) - static_cast<uint64_t>(t);
        if (d_after < d_before) return static_cast<size_t>(after - begin);
    }
    return static_cast<size_t>(before - begin);
}

std::vector<int64_t> order_contamination(const ContaminationInput& in) {
    std::vector<int64_t> out(in.order.begin(), in.order.end());
    if (out.empty()) return out;
    const Totals totals = totals_of(in.order, in.volume, 0, in.order.size());
    const LargeTrades large = large_trades(in.exchtime, in.order, totals, threshold_of(totals, in.top_percentile));
    for (size_t i = 0; i < out.size(); ++i)
        if (!large.mark[i]) out[i] = contaminated(large, in.order, in.exchtime[i], in.half_width, in.order[i]);
    return out;
}

std::vector<int64_t> order_contamination_parallel(const ContaminationInput& in, size_t most_threads) {
    const size_t n = in.order.size();
    pool::DedicatedPool workers(pool::threads_for_work(most_threads, n, kTradesPerThread), kPoolError);
    const size_t threads = workers.threads();
    std::vector<int64_t> out(in.order.begin(), in.order.end());
    workers.run([&] {
        // Partial totals per stretch of trades, merged by addition.
        std::vector<Totals> parts(threads);
        pool::parallel_for(threads, 1, [&](size_t first, size_t last) {
            for (size_t p = first; p < last; ++p)
                parts[p] = totals_of(in.order, in.volume, n * p / threads, n * (p + 1) / threads);
        });
        Totals totals = std::move(parts[0]);
        for (size_t p = 1; p < threads; ++p)
            for (const auto& [number, total] : parts[p]) {
                int64_t& merged = totals[number];
                merged = wrapping_add(merged, total);
            }
        if (n == 0) return;
        const LargeTrades large =
            large_trades(in.exchtime, in.order, totals, threshold_of(totals, in.top_percentile));
        const WalkedLargeTrades walked(large.times);
        pool::parallel_for(n, 1024, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i)
                if (!large.mark[i])
                    out[i] = taken_number(large, in.order, walked.nearest(in.exchtime[i], in.half_width), in.order[i]);
        });
    });
    return out;
}

std::pair<std::vector<int64_t>, std::vector<int64_t>> order_contamination_bilateral(
    std::span<const int64_t> exchtime, std::span<const int64_t> bid_order, std::span<const int64_t> ask_order,
    std::span<const int64_t> volume, double top_percentile, int64_t half_width) {
    std::vector<int64_t> bid_out(bid_order.begin(), bid_order.end());
    std::vector<int64_t> ask_out(ask_order.begin(), ask_order.end());
    if (bid_out.empty()) return {bid_out, ask_out};
    const Totals bid_totals = totals_of(bid_order, volume, 0, bid_order.size());
    const Totals ask_totals = totals_of(ask_order, volume, 0, ask_order.size());
    const LargeTrades large_bid =
        large_trades(exchtime, bid_order, bid_totals, threshold_of(bid_totals, top_percentile));
    const LargeTrades large_ask =
        large_trades(exchtime, ask_order, ask_totals, threshold_of(ask_totals, top_percentile));
    for (size_t i = 0; i < ask_out.size(); ++i)
        if (!large_ask.mark[i]) ask_out[i] = contaminated(large_bid, bid_order, exchtime[i], half_width, ask_order[i]);
    for (size_t i = 0; i < bid_out.size(); ++i)
        if (!large_bid.mark[i]) bid_out[i] = contaminated(large_ask, ask_order, exchtime[i], half_width, bid_order[i]);
    return {std::move(bid_out), std::move(ask_out)};
}

}  // namespace korvanta::order_records
