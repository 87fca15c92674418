// The feature tape, agent trades, window statistics and the per-trade rows.

#include "agents/agent_trading_features/agent_trading_features.hpp"
#include "agents/agent_trading_features/sums.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <utility>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::agents::features {

namespace {

// Rebuilds, trade by trade, what an agent's activity looked like and writes one feature row per
// trade. Market arrays become a tape, and the agent's row indices become trades that take price
// and stamp from it. The main loop then combines statistics of the market windows around the
// trade, a first-in first-out profit walk and the timing of other agents. Most values are
// cumulative, so trades must come in time order and the steps inside the loop depend on their
// sequence. Window bounds are found by binary search, which needs a tape in stamp order.
constexpr double kQuantityEps = 1e-10;
// Guards divisions by a price; the quantity tolerance above also serves profits, deviations and
// notional.
constexpr double kPriceEps = 1e-12;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNanosPerMinute = 60'000'000'000.0;

std::string with_label(std::string_view label, std::string_view text) {
    std::string out(label);
    out += text;
    return out;
}

// Works on rows [first, end). Volatility is the deviation of log returns between neighbors and
// trend the relative change from first to last price: 10, 11, 12.1 gives a trend of 0.21 and a
// volatility of about 0, since both returns equal ln 1.1.
WindowStats stats_of_rows(Tape tape, size_t first, size_t end) {
    WindowStats s;
    if (end <= first) return s;
    s.count = end - first;
    // The count is already set, so a one-row window reports its row while volatility and trend
    // keep their defaults.
    if (s.count < 2) return s;
    double sum = 0.0;
    size_t m = 0;
    // Stops one row early because a return needs the next row. Pairs starting at a non-positive
    // price are skipped, as they have no usable ratio.
    for (size_t j = first; j + 1 < end; ++j)
        if (tape[j].price > 0) {
            sum += std::log(tape[j + 1].price / tape[j].price);
            ++m;
        }
    // A single return has no spread, so volatility needs two usable pairs, that is three rows.
    if (m >= 2) {
        const double mean = sum / static_cast<double>(m);
        double squares = 0.0;
        // The second pass must use the same price filter as the first, or the mean and m would
        // belong to other returns.
        for (size_t j = first; j + 1 < end; ++j)
            if (tape[j].price > 0) {
                const double d = std::log(tape[j + 1].price / tape[j].price) - mean;
                squares += d * d;
            }
        s.volatility = std::sqrt(squares / static_cast<double>(m));
    }
    const double p0 = tape[first].price;
    if (std::abs(p0) > kPriceEps) s.price_trend = (tape[end - 1].price - p0) / p0;
    return s;
}

// An open quantity of the agent, oldest first in its queue.
struct Entry {
    int64_t timestamp;
    double price;
    double quantity;
};

// Closes `q` against the open entries of the other side, oldest first, and
// returns the realized profit; leaves in `q` what is left to open a new
// entry (0 when the matching ended on an entry or on a spent quantity).
double close_entries(std::deque<Entry>& open, double& q, double price, bool closing_shorts) {
    // Example: shorts of 100 at 10 and 50 at 11, closed by a buy of 120 at 9. The first entry
    // gives 100 and leaves q at 20; the second gives 2 * 20 = 40 and keeps 30. The profit is 140
    // and q ends at 0.
    double realized = 0.0;
    while (!open.empty()) {
        Entry& front = open.front();
        const double gain = closing_shorts ? front.price - price : price - front.price;
        // An exact match goes on to the removal below, so no entry of zero quantity stays in the
        // queue.
        if (q < front.quantity) {
            realized += gain * q;
            front.quantity -= q;
            q = 0.0;
            return realized;
        }
        realized += gain * front.quantity;
        q -= front.quantity;
        open.pop_front();
        // A rounding remainder is set to zero so that the caller does not open a tiny entry on the
        // other side.
        if (q <= kQuantityEps) {
            q = 0.0;
            return realized;
        }
    }
    return realized;
}

// Stands in for a ratio whose downside deviation is missing or near zero: unbounded for a positive
// mean, otherwise 0.
double positive_or_zero_infinity(double mean) { return mean > 0 ? kInf : 0.0; }

struct Ratios {
    double sharpe = 0.0;
    double sortino = 0.0;
};

// Works on the changes in cumulative return between trades, with no scaling to a time period.
// Fewer than two changes leave both ratios at 0, so they first carry a value at the third trade.
Ratios return_ratios(std::span<const double> increments) {
    Ratios out;
    if (increments.size() < 2) return out;
    const double mean = mean_of(increments);
    const double sd = population_deviation(increments, mean);
    out.sharpe = sd < kQuantityEps ? 0.0 : mean / sd;
    std::vector<double> negatives;
    for (double x : increments)
        if (x < 0) negatives.push_back(x);
    // One loss has no deviation of its own, so the case is settled by the sign of the mean.
    if (negatives.size() < 2) {
        out.sortino = positive_or_zero_infinity(mean);
        return out;
    }
    const double sdn = population_deviation(negatives, mean_of(negatives));
    out.sortino = sdn < kQuantityEps ? positive_or_zero_infinity(mean) : mean / sdn;
    return out;
}

// Per other agent, its trades' (direction, stamp) pairs in order, so that
// "a trade of direction d between lo and hi" is two binary searches.
class SyncIndex {
public:
    explicit SyncIndex(const std::vector<std::vector<AgentTrade>>& others) {
        for (const auto& trades : others) {
            // Agents without trades are left out here and so do not weigh on the rate.
            if (trades.empty()) continue;
            std::vector<std::pair<int32_t, int64_t>> keys;
            keys.reserve(trades.size());
            for (const AgentTrade& t : trades) keys.emplace_back(t.side, t.timestamp_ns);
            // Pairs sort by direction and then by stamp, which puts the trades of one direction in
            // one block ordered by time. Both searches in rate rely on it.
            std::sort(keys.begin(), keys.end());
            agents_.push_back(std::move(keys));
        }
    }

    // The share of other agents with a trade in this direction inside [lo, hi], counting an agent
    // once however many trades match. If one agent only sold, one bought inside and one bought
    // outside, the rate for buys is 1 / 2.
    double rate(int32_t direction, int64_t lo, int64_t hi) const {
        uint64_t considered = 0;
        uint64_t synced = 0;
        for (const auto& keys : agents_) {
            const auto first =
                std::lower_bound(keys.begin(), keys.end(), std::pair{direction, std::numeric_limits<int64_t>::min()});
            // An agent that did not trade this direction all day is not counted in the divisor.
            if (first == keys.end() || first->first != direction) continue;
            ++considered;
            const auto at = std::lower_bound(first, keys.end(), std::pair{direction, lo});
            // The first pair at or after lo decides: if it is past hi or in another direction, no
            // later pair can lie inside.
            if (at != keys.end() && at->first == direction && at->second <= hi) ++synced;
        }
        return considered == 0 ? 0.0 : static_cast<double>(synced) / static_cast<double>(considered);
    }

private:
    std::vector<std::vector<std::pair<int32_t, int64_t>>> agents_;
};

// The day's volume-weighted price; the mean price when no volume traded.
double day_vwap(Tape tape) {
    double turnover = 0.0;
    double volume = 0.0;
    double prices = 0.0;
    for (const MarketTrade& t : tape) {
        turnover += t.turnover;
        volume += t.volume;
        prices += t.price;
    }
    // The fallback divides by the row count, so the tape must not be empty; compute_agent_features
    // returns before this for an empty one.
    if (volume < kQuantityEps) return prices / static_cast<double>(tape.size());
    return turnover / volume;
}

// The agent's running state over its trades, in order.
class PnLWalk {
public:
    // Applies one trade at price p and stamp now: matches it against the
    // open entries and opens what is left.
    void trade(int64_t now, double p, int32_t direction, double volume) {
        // Stays 0 for an unknown direction, so such a trade changes neither the queues nor the
        // profit.
        double r = 0.0;
        if (direction == kBuy || direction == kSell) {
            // A NaN or negative volume becomes zero and then opens and closes nothing.
            double q = std::isnan(volume) ? 0.0 : std::max(volume, 0.0);
            if (q > kQuantityEps) {
                const bool buy = direction == kBuy;
                std::deque<Entry>& opposite = buy ? short_entries_ : long_entries_;
                r = close_entries(opposite, q, p, buy);
                // A quantity is left over only when the opposite queue has been emptied, so longs
                // and shorts are not open together. A sell of 150 against 100 long closes the long
                // and opens a short of 50.
                if (q > kQuantityEps) (buy ? long_entries_ : short_entries_).push_back({now, p, q});
            }
        }
        realized_total_ += r;
        // The profit of one trade is recorded as a single gain or loss, however many entries it
        // closed. Break-even closes are kept out of the gain and loss counts.
        if (std::abs(r) > kQuantityEps) record_realized(r);
    }

    double realized_total() const { return realized_total_; }

    // Values the open entries as if they were closed at p, so realized plus unrealized profit
    // gives the equity after a trade.
    double unrealized(double p) const {
        double longs = 0.0;
        for (const Entry& e : long_entries_) longs += (p - e.price) * e.quantity;
        double shorts = 0.0;
        for (const Entry& e : short_entries_) shorts += (e.price - p) * e.quantity;
        return longs + shorts;
    }

    double position() const {
        double longs = 0.0;
        for (const Entry& e : long_entries_) longs += e.quantity;
        double shorts = 0.0;
        for (const Entry& e : short_entries_) shorts += e.quantity;
        return longs - shorts;
    }

    // Average age of the open entries weighted by quantity, in nanoseconds: 100 held for 10 s and
    // 300 held for 2 s give 1600 / 400 = 4 s. Closed quantity no longer counts.
    double avg_holding_duration(int64_t now) const {
        double weighted = 0.0;
        double quantity = 0.0;
        for (const auto* queue : {&long_entries_, &short_entries_})
            for (const Entry& e : *queue) {
                const int64_t held = std::max<int64_t>(saturating_sub(now, e.timestamp), 0);
                weighted += static_cast<double>(held) * e.quantity;
                quantity += e.quantity;
            }
        return quantity < kQuantityEps ? 0.0 : weighted / quantity;
    }

    // Share of the positive realized profit held by its largest tenth.
    double profit_concentration() const {
        // Passing this check means at least one gain exists, so n is at least 1 and the clamp
        // bounds below are valid.
        if (!any_realized_ || gain_sum_ < kQuantityEps) return 0.0;
        const size_t n = gains_descending_.size();
        // Rounds up, so one gain is the minimum: 15 gains use the top 2 and 5 gains the top 1.
        // With gains 50, 20, 10, 10, 10 the share is 50 / 100 = 0.5.
        const auto k = std::clamp<size_t>(static_cast<size_t>(std::ceil(0.1 * static_cast<double>(n))), 1, n);
        double top = 0.0;
        for (size_t j = 0; j < k; ++j) top += gains_descending_[j];
        return top / gain_sum_;
    }

    // Average gain over average loss: gains of 30 and 10 with one loss of 5 give 20 / 5 = 4. Until
    // both kinds exist it reports the neutral 1.
    double gain_loss_ratio() const {
        if (gains_descending_.empty() || loss_count_ == 0) return 1.0;
        const double a = gain_sum_ / static_cast<double>(gains_descending_.size());
        const double b = std::abs(loss_sum_) / static_cast<double>(loss_count_);
        if (b < kQuantityEps) return a > 0 ? kInf : 1.0;
        return a / b;
    }

private:
    void record_realized(double r) {
        any_realized_ = true;
        if (r > 0) {
            // Running sums add in the order the profits were made.
            gain_sum_ += r;
            // Inserting in place keeps the largest gains at the front, where profit_concentration
            // sums them, without a sort at each trade.
            auto at = std::upper_bound(gains_descending_.begin(), gains_descending_.end(), r, NanLastDescending{});
            gains_descending_.insert(at, r);
        } else {
            loss_sum_ += r;
            ++loss_count_;
        }
    }

    std::deque<Entry> long_entries_;
    std::deque<Entry> short_entries_;
    double realized_total_ = 0.0;
    bool any_realized_ = false;
    std::vector<double> gains_descending_;
    double gain_sum_ = 0.0;
    double loss_sum_ = 0.0;
    size_t loss_count_ = 0;
};

}  // namespace

std::vector<MarketTrade> build_market_trades(const MarketArrays& a) {
    const std::vector<int64_t> ns = normalize_timestamps_to_ns(a.timestamps);
    // The row count comes from the stamps, so the other arrays are checked against it before they
    // are indexed.
    const size_t n = ns.size();
    invariant_at_least(n, a.prices, a.volumes, a.turnovers, a.flags, a.bid_order_ids, a.ask_order_ids);
    std::vector<MarketTrade> tape(n);
    for (size_t j = 0; j < n; ++j)
        tape[j] = {ns[j], a.prices[j], a.volumes[j], a.turnovers[j], a.bid_order_ids[j], a.ask_order_ids[j],
                   a.flags[j]};
    return tape;
}

// Volume and direction come from the caller, while stamp and price are read from the market row,
// so a trade cannot disagree with the tape. The label opens the error texts to tell which input
// failed.
std::vector<AgentTrade> build_agent_trades(std::span<const uint64_t> market_indices,
                                           std::span<const int32_t> directions, std::span<const double> volumes,
                                           Tape tape, std::string_view label) {
    if (market_indices.empty()) throw_value(with_label(label, "交易数据为空"));
    const size_t n = market_indices.size();
    if (directions.size() != n || volumes.size() != n)
        throw_value(with_label(label, "的 market_indices/directions/volumes 长度必须一致"));
    std::vector<AgentTrade> trades;
    trades.reserve(n);
    for (size_t j = 0; j < n; ++j) {
        const uint64_t m = market_indices[j];
        if (m >= tape.size())
            throw_value(with_label(label, "交易索引 " + std::to_string(m) + " 超出市场数据范围"));
        // Ascending order lets the feature loop walk forward through the day. Equal indices are
        // allowed, so several trades may share one row.
        if (j > 0 && m < market_indices[j - 1]) throw_value(with_label(label, "的 market_indices 必须按升序排列"));
        const MarketTrade& row = tape[m];
        trades.push_back({row.timestamp_ns, m, volumes[j], row.price, directions[j]});
    }
    return trades;
}

// Row i belongs to neither side. With stamps 0, 5, 10, 10, 20, row 2 and a window of 5, the
// backward range holds row 1 and the forward range row 3, the later row with the same stamp.
WindowStats compute_window_stats_by_index(Tape tape, size_t i, int64_t window_ns, bool backward) {
    if (i >= tape.size()) return {};
    const int64_t now = tape[i].timestamp_ns;
    if (backward) {
        const int64_t start = saturating_sub(now, window_ns);
        // The search covers just the rows before i, so its end is also the end of the range.
        const auto first = std::partition_point(tape.begin(), tape.begin() + static_cast<ptrdiff_t>(i),
                                                [start](const MarketTrade& t) { return t.timestamp_ns < start; });
        return stats_of_rows(tape, static_cast<size_t>(first - tape.begin()), i);
    }
    if (i + 1 >= tape.size()) return {};
    const int64_t stop = saturating_add(now, window_ns);
    const auto end = std::partition_point(tape.begin() + static_cast<ptrdiff_t>(i + 1), tape.end(),
                                          [stop](const MarketTrade& t) { return t.timestamp_ns <= stop; });
    return stats_of_rows(tape, i + 1, static_cast<size_t>(end - tape.begin()));
}

// The values describe the state right after the trade, except that post_trade fields read later
// market rows and vwap covers the whole day, so those are not known at the time of the trade.
std::vector<BaseFeatures> compute_agent_features(Tape tape, Trades agent_trades, int64_t window_ns,
                                                 const std::vector<std::vector<AgentTrade>>* other_agents) {
    std::vector<BaseFeatures> rows;
    if (agent_trades.empty() || tape.empty()) return rows;
    rows.reserve(agent_trades.size());
    const double vwap = day_vwap(tape);
    // A null pointer gives a sync rate of 1 below, while an empty list gives 0, as then no agent
    // is considered.
    const auto sync = other_agents ? std::make_unique<const SyncIndex>(*other_agents) : nullptr;
    // The sync search reaches half a window to either side of the trade, so it spans one window in
    // total.
    const int64_t half_window = window_ns / 2;

    PnLWalk pnl;
    const int64_t first_time = agent_trades[0].timestamp_ns;
    const double first_price = agent_trades[0].price;
    int64_t previous_time = first_time;
    double previous_position = 0.0;
    double previous_return = 0.0;
    int64_t exposure = 0;
    double notional = 0.0;
    double cumulative_volume = 0.0;
    double peak_equity = 0.0;
    int64_t peak_time = 0;
    double max_drawdown = 0.0;
    int64_t max_drawdown_duration = 0;
    std::vector<double> return_increments;

    for (size_t i = 0; i < agent_trades.size(); ++i) {
        const AgentTrade& t = agent_trades[i];
        const int64_t now = t.timestamp_ns;
        const double p = t.price;
        // Keeps the index inside the tape for trades that were not made by build_agent_trades.
        const size_t m = static_cast<size_t>(std::min<uint64_t>(t.market_index, tape.size() - 1));
        const MarketTrade& row = tape[m];
        const WindowStats before = compute_window_stats_by_index(tape, m, window_ns, true);
        const WindowStats after = compute_window_stats_by_index(tape, m, window_ns, false);

        // Must run before the trade is applied: the gap since the last trade counts as exposure
        // only if a position was held during it.
        if (i > 0 && std::abs(previous_position) > kQuantityEps) {
            const int64_t gap = saturating_sub(now, previous_time);
            if (gap > 0) exposure = saturating_add(exposure, gap);
        }

        // Position, equity and the profit ratios below are read after this call and so include the
        // current trade.
        pnl.trade(now, p, t.side, t.volume);
        const double equity = pnl.realized_total() + pnl.unrealized(p);
        const double position = pnl.position();

        // The first trade sets the peak even when equity is negative. Reaching the old peak again
        // moves its time forward, so a later drawdown is timed from the latest high.
        if (i == 0 || equity >= peak_equity) {
            peak_equity = equity;
            peak_time = now;
        } else if (const double dd = peak_equity - equity; dd > max_drawdown) {
            // Depth and duration change together, and only for a deeper fall. Equity of 100, 80,
            // 90, 70 ends with a drawdown of 30, timed from the first trade to the fourth.
            max_drawdown = dd;
            max_drawdown_duration = saturating_sub(now, peak_time);
        }

        BaseFeatures f{};
        f.timestamp = now;
        f.post_trade_price_trend = after.price_trend;
        f.order_id_diff = static_cast<double>(abs_difference(row.bid_order_id, row.ask_order_id));
        f.pre_trade_count = before.count;
        f.post_trade_count = after.count;
        f.price_deviation = std::abs(vwap) <= kPriceEps ? 0.0 : (p - vwap) / vwap;
        f.pre_trade_volatility = before.volatility;
        f.post_trade_volatility = after.volatility;
        f.sync_rate_same_direction =
            sync ? sync->rate(t.side, saturating_sub(now, half_window), saturating_add(now, half_window)) : 1.0;
        f.max_drawdown = max_drawdown;
        f.max_drawdown_duration = max_drawdown_duration;
        f.profit_concentration = pnl.profit_concentration();
        f.gain_loss_ratio = pnl.gain_loss_ratio();
        f.avg_holding_duration = pnl.avg_holding_duration(now);

        // Time since the first trade is the divisor for both values: 30 s with a position out of
        // 60 s gives 0.5, and the fourth trade after 2 minutes gives a density of 2 per minute.
        const int64_t elapsed = saturating_sub(now, first_time);
        if (elapsed > 0) {
            f.exposure_utilization = static_cast<double>(exposure) / static_cast<double>(elapsed);
            f.trading_density = static_cast<double>(i + 1) / (static_cast<double>(elapsed) / kNanosPerMinute);
        } else {
            // No time has passed yet, so holding a position counts as full use and the density is
            // 0.
            f.exposure_utilization = std::abs(position) > kQuantityEps ? 1.0 : 0.0;
            f.trading_density = 0.0;
        }

        // Buys and sells both add to the base of the return. Buying 100 at 10 and selling at 11
        // earns 100 on a notional of 2100, a return of about 0.048.
        notional += std::abs(p * t.volume);
        const double cumulative_return = notional > kQuantityEps ? equity / notional : 0.0;
        if (i > 0) return_increments.push_back(cumulative_return - previous_return);
        // Recomputed over the full list at each trade, so the work grows with the square of the
        // trade count.
        const Ratios ratios = return_ratios(return_increments);
        f.sharpe_ratio = ratios.sharpe;
        f.sortino_ratio = ratios.sortino;
        f.calmar_ratio = max_drawdown > kQuantityEps ? equity / max_drawdown : 0.0;
        f.cumulative_return = cumulative_return;
        // Subtracts the price change since the first trade, which is what simply holding from
        // there would have returned.
        f.excess_return =
            std::abs(first_price) <= kPriceEps ? 0.0 : cumulative_return - (p - first_price) / first_price;
        f.current_position = position;
        cumulative_volume += t.volume;
        f.cumulative_volume = cumulative_volume;
        rows.push_back(f);

        // Updated last because the next pass needs the state as it stood between the two trades.
        previous_time = now;
        previous_position = position;
        previous_return = cumulative_return;
    }
    return rows;
}

}  // namespace korvanta::agents::features
