// Same-volume peer groups of one stock-day: what every peer-statistics
// function of the folder shares.
//
// - units (trades or orders rebuilt from trades) with a grouping key, a time,
//   a price and a side;
// - order aggregation, from the active side keyed by (number, flag) or from
//   both order numbers keyed by number with the side first met;
// - the volume-bucket rule and the three ways of cutting groups (runs in
//   input order, exact runs after sorting, bucket runs after sorting);
// - time-ordered side lists per group and the outward walk that yields the
//   peers of a member nearest first without sorting them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

namespace korvanta::order_records {

inline constexpr int32_t kBuyFlag = 66;
inline constexpr int32_t kSellFlag = 83;
inline constexpr size_t kNone = static_cast<size_t>(-1);
inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Side of a unit: buy, sell, or neither (a trade flagged neither 66 nor 83).
enum Side : uint8_t { kBuy = 0, kSell = 1, kNeither = 2 };

inline Side side_of_flag(int32_t flag) {
    return flag == kBuyFlag ? kBuy : flag == kSellFlag ? kSell : kNeither;
}

// Which members of a group are the peers of a member, from the `use_flag`
// text as a variant reads it.
enum class PeerChoice { Same, Diff, All, Nothing };

// "same" and "diff" are read alike by every variant; what "ignore" and the
// other texts select differs.
struct PeerTexts {
    PeerChoice ignore;
    PeerChoice other;
};
PeerChoice read_use_flag(std::string_view use_flag, PeerTexts texts);

// Peers used at a level p out of n: min(n, max(1, ceil(p * n))) in double
// precision; every level table of the folder counts its peers this way.
size_t peers_at_level(double p, size_t n);

// ---- orders ----------------------------------------------------------------

template <class Time>
struct OrderRecord {
    int64_t number = 0;
    double volume = 0.0;
    double vwap = 0.0;
    Side side = kNeither;
    int32_t flag = 0;
    Time last_time{};
};

template <class Time>
struct Orders {
    std::vector<OrderRecord<Time>> records;  // in order of first appearance
    // Per trade, the record of its ask-side / bid-side / active order, or kNone.
    std::vector<size_t> ask_record, bid_record, active_record;
};

struct TradeColumns {
    std::span<const double> volume, price;
    std::span<const int32_t> flag;
    std::span<const int64_t> ask_order, bid_order;
};

// Orders from both order numbers of every trade (the ask side first), keyed
// by number alone; an order keeps the side on which its number was first met.
template <class Time>
Orders<Time> aggregate_both_sides(const TradeColumns& trades, std::span<const Time> times, size_t n);

// The order number of trade i's active side: bid when its flag is 66, else ask.
int64_t active_order_number(const TradeColumns& trades, size_t i);

// Orders from the active side of each trade (its bid order when the flag is
// 66, else its ask order), keyed by (number, flag); the side follows the flag.
Orders<double> aggregate_active_side(const TradeColumns& trades, std::span<const double> times, size_t n);

// ---- grouping ----------------------------------------------------------------

// Bucket value of each volume: the volumes themselves when they hold at most
// `num_buckets` distinct values (or one value), else the midpoint of their
// equal-width bucket. A NaN among two or more volumes cannot be ordered.
std::vector<double> create_volume_buckets(std::span<const double> volumes, uint64_t num_buckets);

struct Run {
    size_t start, end;
};
// Maximal runs of exactly equal neighbours (a NaN is a run of its own).
std::vector<Run> exact_runs(std::span<const double> values);
// Runs of ascending values within machine epsilon of each run's first value.
std::vector<Run> bucket_runs(std::span<const double> values);

// values[order[0]], values[order[1]], ...
template <class T>
std::vector<T> gather(std::span<const T> values, std::span<const size_t> order) {
    std::vector<T> out(order.size());
    for (size_t s = 0; s < order.size(); ++s) out[s] = values[order[s]];
    return out;
}

// Positions 0..n-1 ordered by (key, time) ascending, ties by position. NaN in
// either key fails the call when there are two or more units.
template <class Time>
std::vector<size_t> order_by_key_then_time(std::span<const double> keys, std::span<const Time> times);

// Orders sorted by (key, last time), the key being the total volume or, when
// bucketed, its bucket value; the columns follow in that order.
template <class Time>
struct SortedOrders {
    std::vector<size_t> order, position_of_record;
    std::vector<double> keys, vwaps;
    std::vector<Time> times;
    std::vector<Side> sides;
    std::vector<Run> groups;  // exact runs of the totals, or bucket runs
};
template <class Time>
SortedOrders<Time> sort_orders(const Orders<Time>& orders, bool bucketed, uint64_t num_buckets);

// ---- time-ordered lists and the outward walk ---------------------------------

// The members of one list of a group (its buy members, sell members, or all
// members), ordered by time. Entry e sits at index e + 1 of `times` and
// `prices`, between a -inf and a +inf sentinel, so that a walk outward
// needs no bounds tests.
struct TimeList {
    std::vector<double> times{-kInfinity}, prices{0.0};
    size_t size() const { return times.size() - 2; }
    std::span<const double> entry_prices() const { return std::span<const double>(prices).subspan(1, size()); }
};

struct GroupLists {
    TimeList lists[3];             // kBuy, kSell, all members
    std::vector<size_t> place[3];  // member index -> entry, or kNone
    const TimeList& of(size_t which) const { return lists[which]; }
};
inline constexpr size_t kAllList = 2;

// `times`, `prices` and `sides` hold the members of one group; a NaN time
// cannot be ordered.
GroupLists build_group_lists(std::span<const double> times, std::span<const double> prices,
                             std::span<const Side> sides);

// Which list a member's peers come from, and whether the member is on it.
struct ChosenList {
    size_t which = kAllList;
    bool valid = false;
};
ChosenList choose_list(PeerChoice choice, Side member_side);

// The entries of a time-ordered list other than the member's own entry
// `self` (kNone when it is not on the list), nearest to time t first. The
// two cursors move outward from t; the right one moves only when strictly
// nearer. `next` may be called as often as there are such entries.
//
// With finite times the sentinels are never nearer than a real entry;
// `Guarded` adds the cursor tests that keep infinite or NaN distances from
// walking past a sentinel.
template <bool Guarded>
class NearestCursor {
public:
    NearestCursor() = default;
    NearestCursor(const TimeList& list, double t, size_t self)
        : times_(list.times.data()), prices_(list.prices.data()), last_(list.size()), t_(t) {
        if (self != kNone) {
            left_ = self;
            right_ = self + 2;
        } else {
            right_ = static_cast<size_t>(std::lower_bound(times_ + 1, times_ + 1 + last_, t) - times_);
            left_ = right_ - 1;
        }
    }

    // The price of the next nearest entry; its distance into `distance`.
    double next(double& distance) {
        const double dl = t_ - times_[left_], dr = times_[right_] - t_;
        // Index arithmetic instead of branches: which side comes next
        // follows no pattern a branch predictor could learn.
        size_t take_right;
        if constexpr (Guarded) take_right = (right_ <= last_) & ((left_ == 0) | (dr < dl));
        else take_right = dr < dl;
        const size_t at = left_ + take_right * (right_ - left_);
        right_ += take_right;
        left_ -= 1 - take_right;
        distance = take_right ? dr : dl;
        return prices_[at];
    }

private:
    const double* times_ = nullptr;
    const double* prices_ = nullptr;
    size_t last_ = 0;  // padded index of the last entry
    double t_ = 0.0;
    size_t left_ = 0, right_ = 0;  // padded indices of the next candidates
};

// Calls visit(price, distance) for the `count` entries nearest to t, nearest
// first (see NearestCursor).
template <bool Guarded, class Visit>
void walk_nearest(const TimeList& list, double t, size_t self, size_t count, Visit&& visit) {
    NearestCursor<Guarded> cursor(list, t, self);
    double distance;
    for (size_t c = 0; c < count; ++c) {
        const double price = cursor.next(distance);
        visit(price, distance);
    }
}

// ---- walks in lanes ------------------------------------------------------------
//
// One walk waits on the loads and the comparison of its previous step; walks
// of several members advanced in lockstep keep the processor busy. A walk
// type W provides:
//   W::Cursor cursor;  W::State state;  static void take(State&, double price, double distance);
//   bool done() const;  size_t steps_to_pause() const;  void advance(size_t n);  // after n steps
//   void start(size_t lane);  // when a lane takes it up
// Each walk's own state is advanced in its own order, so the results do not
// depend on which walks share the lanes.

template <class W, size_t L>
void advance_lanes(std::array<W*, L>& lanes, size_t n) {
    std::array<typename W::Cursor, L> cursors;
    std::array<typename W::State, L> states;
    for (size_t l = 0; l < L; ++l) {
        cursors[l] = lanes[l]->cursor;
        states[l] = lanes[l]->state;
    }
    double distance;
    for (size_t c = 0; c < n; ++c) {
#pragma GCC unroll 4
        for (size_t l = 0; l < L; ++l) {
            const double price = cursors[l].next(distance);
            W::take(states[l], price, distance);
        }
    }
    for (size_t l = 0; l < L; ++l) {
        lanes[l]->cursor = cursors[l];
        lanes[l]->state = states[l];
        lanes[l]->advance(n);
    }
}

// Runs the walks four at a time, each lane taking up the next walk when its
// own is done; the last few walks run alone.
template <class W>
void run_in_lanes(std::vector<W>& walks) {
    constexpr size_t kLanes = 4;
    std::array<W*, kLanes> lanes{};
    size_t next = 0;
    auto take_up = [&](size_t lane) {
        while (next < walks.size() && walks[next].done()) ++next;
        lanes[lane] = next < walks.size() ? &walks[next++] : nullptr;
        if (lanes[lane]) lanes[lane]->start(lane);
    };
    for (size_t lane = 0; lane < kLanes; ++lane) take_up(lane);
    while (std::all_of(lanes.begin(), lanes.end(), [](const W* w) { return w != nullptr; })) {
        size_t n = lanes[0]->steps_to_pause();
        for (const W* w : lanes) n = std::min(n, w->steps_to_pause());
        advance_lanes(lanes, n);
        for (size_t lane = 0; lane < kLanes; ++lane)
            if (lanes[lane]->done()) take_up(lane);
    }
    for (W* w : lanes) {
        while (w && !w->done()) {
            std::array<W*, 1> alone{w};
            advance_lanes(alone, w->steps_to_pause());
        }
    }
}

// A walk that collects the prices (or the distances) of a member's `steps`
// nearest peers into the buffer of its lane and hands them to `finish` when
// it is done.
using LaneBuffers = std::array<std::vector<double>, 4>;

template <bool Guarded, bool Distances, class Finish>
struct CollectingWalk {
    using Cursor = NearestCursor<Guarded>;
    struct State {
        double* next = nullptr;
    };
    static void take(State& s, double price, double distance) { *s.next++ = Distances ? distance : price; }

    Cursor cursor;
    size_t steps;
    Finish finish;
    LaneBuffers* buffers;
    State state{};
    double* values = nullptr;
    size_t covered = 0;

    void start(size_t lane) {
        std::vector<double>& buffer = (*buffers)[lane];
        if (buffer.size() < steps) buffer.resize(steps);
        values = buffer.data();
        state.next = values;
    }
    bool done() const { return covered == steps; }
    size_t steps_to_pause() const { return steps - covered; }
    void advance(size_t n) {
        covered += n;
        if (done()) finish(std::span<const double>(values, steps));
    }
};

}  // namespace korvanta::order_records
