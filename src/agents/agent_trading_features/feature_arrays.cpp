// The event matrix, the time grid and the parameter-axis matrix.

#include <algorithm>
#include <cmath>
#include <limits>

#include "agents/agent_trading_features/agent_trading_features.hpp"
#include "agents/agent_trading_features/sums.hpp"
#include "core/memory.hpp"
#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::agents::features {

namespace {

// Absolute threshold, not relative to the data: smaller magnitudes count as zero before a division
// and when the sign of a step or a total flow is taken.
constexpr double kEps = 1e-12;
constexpr int64_t kSecondNs = 1'000'000'000;

// A side that is neither kBuy nor kSell gives 0, so such a trade adds nothing to signed volume,
// flow or impact, though it still counts as a trade.
double direction_sign(int32_t direction) {
    if (direction == kBuy) return 1.0;
    if (direction == kSell) return -1.0;
    return 0.0;
}

// The order must match cells 23 to 31 written by build_event_feature_array; these nine names
// follow the 23 base names to make kEventColumns.
std::vector<std::string> fast_event_feature_names() {
    return {"inter_trade_dt_ns",    "signed_volume",  "direction_flip", "run_length_same_direction",
            "volume_participation", "impact_inst_1s", "impact_inst_5s", "impact_reversion_5s",
            "burstiness_running"};
}

// Running mean and squared deviations of the spacings, from the second
// trade on; gives (sigma - mu) / (sigma + mu).
class Burstiness {
public:
    // Welford's update, which needs no stored spacings. The mean from before the step must be
    // kept, because the squared deviation multiplies the distance to the new mean by the distance
    // to the old one. Spacings 2 then 4 give mean 3 and squares (4 - 3) * (4 - 2) = 2.
    void add(double x) {
        ++count_;
        const double old_mean = mean_;
        mean_ += (x - mean_) / static_cast<double>(count_);
        squares_ += (x - mean_) * (x - old_mean);
    }
    // Ranges from -1 for perfectly even spacings towards 1 for very irregular ones. Spacings 2 and
    // 4 have sigma 1 and mean 3, so the value is (1 - 3) / (1 + 3) = -0.5. A single positive
    // spacing has sigma 0 and gives -1; no spacing, or spacings that are all zero, give 0.
    double value() const {
        const double sigma = count_ > 1 ? std::sqrt(squares_ / static_cast<double>(count_)) : 0.0;
        const double denominator = sigma + mean_;
        return std::abs(denominator) < kEps ? 0.0 : (sigma - mean_) / denominator;
    }

private:
    uint64_t count_ = 0;
    double mean_ = 0.0;
    double squares_ = 0.0;
};

// The cell order must match get_base_feature_names, since names and values are tied by position
// alone. `out` needs room for kBaseColumns doubles. Integers above 2^53 are rounded by the
// conversion, so a present-day nanosecond stamp keeps a resolution of 256 ns.
void put_base_row(const BaseFeatures& f, double* out) {
    const double values[kBaseColumns] = {static_cast<double>(f.timestamp),
                                         f.post_trade_price_trend,
                                         f.order_id_diff,
                                         static_cast<double>(f.pre_trade_count),
                                         static_cast<double>(f.post_trade_count),
                                         f.price_deviation,
                                         f.pre_trade_volatility,
                                         f.post_trade_volatility,
                                         f.sync_rate_same_direction,
                                         f.max_drawdown,
                                         static_cast<double>(f.max_drawdown_duration),
                                         f.profit_concentration,
                                         f.gain_loss_ratio,
                                         f.avg_holding_duration,
                                         f.exposure_utilization,
                                         f.trading_density,
                                         f.sharpe_ratio,
                                         f.sortino_ratio,
                                         f.calmar_ratio,
                                         f.cumulative_return,
                                         f.excess_return,
                                         f.current_position,
                                         f.cumulative_volume};
    std::copy(std::begin(values), std::end(values), out);
}

// Population deviation of the values (0 for a single one).
double dispersion(std::span<const double> xs) {
    // The size test also keeps an empty span away from mean_of, which would divide by zero.
    return xs.size() <= 1 ? 0.0 : population_deviation(xs, mean_of(xs));
}

// Least-squares slope of y on x.
double slope(std::span<const double> x, std::span<const double> y) {
    // One point has no slope. `y` is read up to the length of `x`, so it must be at least as long.
    if (x.size() < 2) return 0.0;
    const double mx = mean_of(x);
    const double my = mean_of(y);
    double cross = 0.0;
    double squares = 0.0;
    for (size_t j = 0; j < x.size(); ++j) {
        cross += (x[j] - mx) * (y[j] - my);
        squares += (x[j] - mx) * (x[j] - mx);
    }
    // When the x values all but coincide, as with equal parameters, the slope is 0 instead of a
    // division by nearly nothing. A NaN in x fails this comparison and makes the result NaN. For x
    // = 0, 1, 2 and y = 1, 3, 5, cross is 4 and squares is 2, so the slope is 2.
    return squares < kEps ? 0.0 : cross / squares;
}

// Mean second difference quotient over the interior points whose spacings
// are not degenerate.
double curvature(std::span<const double> x, std::span<const double> y) {
    if (x.size() < 3) return 0.0;
    double sum = 0.0;
    size_t terms = 0;
    for (size_t j = 1; j + 1 < x.size(); ++j) {
        const double d1 = x[j] - x[j - 1];
        const double d2 = x[j + 1] - x[j];
        // Half the distance between the outer points, which is the distance between the midpoints
        // of the two segments whose slopes are compared.
        const double mid = (x[j + 1] - x[j - 1]) * 0.5;
        // Written as a negated "at least" so that a NaN spacing is skipped too; testing for "less
        // than" would let it through into the sum.
        if (!(std::abs(d1) >= kEps && std::abs(d2) >= kEps && std::abs(mid) >= kEps)) continue;
        // For x = 0, 1, 2 and y = 0, 1, 4 the segment slopes are 1 and 3 and mid is 1, which gives
        // 2, the second derivative of x squared.
        sum += ((y[j + 1] - y[j]) / d2 - (y[j] - y[j - 1]) / d1) / mid;
        ++terms;
    }
    return terms == 0 ? 0.0 : sum / static_cast<double>(terms);
}

// `share` is the part of the non-flat steps that go in the commoner direction, so it lies between
// 0.5 and 1, or is 0 when no step moves.
struct Monotonicity {
    double share = 0.0;
    double turning_points = 0.0;
};

Monotonicity monotonicity(std::span<const double> y) {
    uint64_t ups = 0;
    uint64_t downs = 0;
    uint64_t turns = 0;
    int previous = 0;
    for (size_t j = 1; j < y.size(); ++j) {
        const double step = y[j] - y[j - 1];
        const int sign = step > kEps ? 1 : step < -kEps ? -1 : 0;
        // A flat step leaves `previous` alone, so up, flat, down is still one turn. For y = 0, 2,
        // 2, 1, 3 the steps are up, flat, down, up: two turns and a share of 2/3.
        if (sign == 0) continue;
        (sign > 0 ? ups : downs) += 1;
        if (previous != 0 && sign != previous) ++turns;
        previous = sign;
    }
    if (ups + downs == 0) return {};
    return {static_cast<double>(std::max(ups, downs)) / static_cast<double>(ups + downs),
            static_cast<double>(turns)};
}

// One agent's trades seen through a window that only moves forward.
struct AgentWindow {
    // A view of the caller's trades, which must outlive the window and be in time order.
    std::span<const AgentTrade> trades;
    // Entry j is the signed volume of the first j trades, so the flow of a window is one
    // subtraction however many trades it holds.
    std::vector<double> cumulative_flow;  // one longer than the trades
    // The window is the half-open index range from start to end.
    size_t start = 0;
    size_t end = 0;

    explicit AgentWindow(std::span<const AgentTrade> t) : trades(t), cumulative_flow(t.size() + 1, 0.0) {
        for (size_t j = 0; j < t.size(); ++j)
            cumulative_flow[j + 1] = cumulative_flow[j] + direction_sign(t[j].side) * t[j].volume;
    }

    // Both time bounds are inclusive. Neither index moves back, so successive calls must pass
    // bounds that do not decrease; in return a whole run of calls passes over the trades just once
    // per index.
    void advance(int64_t lo, int64_t hi) {
        while (start < trades.size() && trades[start].timestamp_ns < lo) ++start;
        // When the window jumps over a gap, start can overtake the old end. Without this line
        // count() would wrap around below zero and flow() would subtract in the wrong order.
        end = std::max(end, start);
        while (end < trades.size() && trades[end].timestamp_ns <= hi) ++end;
    }
    size_t count() const { return end - start; }
    double flow() const { return cumulative_flow[end] - cumulative_flow[start]; }
};

}  // namespace

// Must stay in step with put_base_row, which fills the cells by position.
std::vector<std::string> get_base_feature_names() {
    return {"timestamp",
            "post_trade_price_trend",
            "order_id_diff",
            "pre_trade_count",
            "post_trade_count",
            "price_deviation",
            "pre_trade_volatility",
            "post_trade_volatility",
            "sync_rate_same_direction",
            "max_drawdown",
            "max_drawdown_duration",
            "profit_concentration",
            "gain_loss_ratio",
            "avg_holding_duration",
            "exposure_utilization",
            "trading_density",
            "sharpe_ratio",
            "sortino_ratio",
            "calmar_ratio",
            "cumulative_return",
            "excess_return",
            "current_position",
            "cumulative_volume"};
}

std::vector<std::string> get_event_feature_names() {
    std::vector<std::string> names = get_base_feature_names();
    // The temporary vector lives until the loop ends, so its strings can be moved out.
    for (std::string& name : fast_event_feature_names()) names.push_back(std::move(name));
    return names;
}

// The order is that of cells 0 to 10 in build_time_grid_feature_array.
std::vector<std::string> get_time_grid_feature_names() {
    return {"grid_timestamp",      "trade_count",         "trade_density",    "signed_volume_sum",
            "buy_ratio",           "flip_rate",           "impact_inst_1s_mean", "impact_inst_5s_mean",
            "position_last",       "cum_return_delta",    "cum_volume_delta"};
}

// The order is that of cells 0 to 12 in build_param_axis_feature_array.
std::vector<std::string> get_param_axis_feature_names() {
    return {"timestamp",
            "crowding_index_same_direction",
            "active_agent_ratio",
            "param_dispersion_trade_count",
            "param_dispersion_signed_flow",
            "minority_score",
            "lead_lag_score",
            "param_slope_signed_flow",
            "param_curvature_signed_flow",
            "param_monotonicity_signed_flow",
            "param_turning_points_signed_flow",
            "response_nonlinearity",
            "target_flow_rank"};
}

// A buy at 100 whose first tape row at or past the horizon trades at 101 gets 0.01, and a sell
// there gets -0.01. A trade keeps 0 when the tape ends before the horizon or its own price is
// practically zero.
std::vector<double> compute_forward_signed_impact(Trades agent_trades, Tape tape, int64_t horizon_ns) {
    std::vector<double> impact(agent_trades.size(), 0.0);
    // The trades come in tape order, so the first row at the horizon only moves forward.
    size_t k = 0;
    for (size_t j = 0; j < agent_trades.size(); ++j) {
        const AgentTrade& t = agent_trades[j];
        const int64_t target = saturating_add(t.timestamp_ns, horizon_ns);
        // The search starts after the trade's own row, so even a zero horizon compares with a
        // later row. Clamping the index to the tape size before adding 1 keeps a huge index from
        // wrapping to 0.
        k = std::max(k, static_cast<size_t>(std::min<uint64_t>(t.market_index, tape.size())) + 1);
        while (k < tape.size() && tape[k].timestamp_ns < target) ++k;
        if (k >= tape.size() || std::abs(t.price) < kEps) continue;
        impact[j] = (tape[k].price - t.price) / t.price * direction_sign(t.side);
    }
    return impact;
}

EventFeatures build_event_feature_array(std::span<const BaseFeatures> rows, Trades agent_trades, Tape tape) {
    // There must be at least as many trades as rows, because first(n) below is undefined
    // otherwise. Trades beyond the rows are ignored.
    invariant_at_least(rows.size(), agent_trades);
    const size_t n = rows.size();
    EventFeatures out;
    out.matrix.names = get_event_feature_names();
    out.matrix.rows = n;
    out.matrix.values.assign(n * kEventColumns, 0.0);
    out.impact_1s = compute_forward_signed_impact(agent_trades.first(n), tape, kSecondNs);
    out.impact_5s = compute_forward_signed_impact(agent_trades.first(n), tape, 5 * kSecondNs);
    out.signed_volumes.resize(n);
    out.direction_flips.resize(n);

    Burstiness burstiness;
    double run_length = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const AgentTrade& t = agent_trades[i];
        double* row = out.matrix.values.data() + i * kEventColumns;
        put_base_row(rows[i], row);
        const bool same_as_before = i > 0 && t.side == agent_trades[i - 1].side;
        const int64_t gap = i == 0 ? 0 : saturating_sub(t.timestamp_ns, agent_trades[i - 1].timestamp_ns);
        // A stamp earlier than its predecessor counts as spacing 0, so the running mean cannot
        // turn negative.
        const double spacing = static_cast<double>(std::max<int64_t>(gap, 0));
        // The first trade has no predecessor; adding its placeholder 0 would pull the mean spacing
        // down.
        if (i > 0) burstiness.add(spacing);
        // The current trade is included: sides buy, buy, sell give run lengths 1, 2, 1 and flips
        // 0, 0, 1.
        run_length = same_as_before ? run_length + 1.0 : 1.0;
        const double market_volume = t.market_index < tape.size() ? tape[t.market_index].volume : 0.0;
        const double i1 = out.impact_1s[i];
        const double i5 = out.impact_5s[i];

        // Signed volume and flips are kept as separate series besides their matrix cells, so the
        // time grid can sum them without knowing the column layout.
        out.signed_volumes[i] = direction_sign(t.side) * t.volume;
        out.direction_flips[i] = i > 0 && !same_as_before ? 1.0 : 0.0;
        // Cells from here on follow the 23 base cells, in the order of fast_event_feature_names.
        row[23] = spacing;
        row[24] = out.signed_volumes[i];
        row[25] = out.direction_flips[i];
        row[26] = run_length;
        row[27] = std::abs(market_volume) < kEps ? 0.0 : t.volume / market_volume;
        row[28] = i1;
        row[29] = i5;
        // The part of the one-second move that is gone after five seconds: 0.010 then 0.004 gives
        // 0.6, while a move that goes on to 0.015 gives -0.5.
        row[30] = std::abs(i1) < kEps ? 0.0 : (i1 - i5) / i1;
        row[31] = burstiness.value();
    }
    return out;
}

FeatureMatrix build_time_grid_feature_array(Trades agent_trades, std::span<const BaseFeatures> rows,
                                            const EventFeatures& events, int64_t grid_ns) {
    FeatureMatrix out;
    out.names = get_time_grid_feature_names();
    // No trades means no time span, so the result has names and zero rows; this comes before the
    // check of grid_ns, which is then not examined.
    if (agent_trades.empty()) return out;
    if (grid_ns <= 0) throw_value("grid_ms 必须为正数");
    const size_t n = agent_trades.size();
    // The loop below reads these arrays at each trade's index, so they must be at least as long as
    // the trades.
    invariant_at_least(n, rows, events.signed_volumes, events.direction_flips, events.impact_1s, events.impact_5s);

    // The grid spans the bins of the earliest and the latest trade (the first
    // and the last on a tape in time order), in 128 bits: the span of two
    // 64-bit stamps does not fit in 64.
    const auto [earliest, latest] = std::minmax_element(
        agent_trades.begin(), agent_trades.end(),
        [](const AgentTrade& a, const AgentTrade& b) { return a.timestamp_ns < b.timestamp_ns; });
    const __int128 g = grid_ns;
    const __int128 first = earliest->timestamp_ns;
    // Rounds down to a multiple of the grid, also for negative stamps, where % yields a negative
    // remainder. With a grid of 1000, 2500 starts at 2000 and -1500 starts at -2000.
    const __int128 origin = first - ((first % g) + g) % g;
    // The bin of the latest trade is included: origin 2000, latest 4200 and grid 1000 give 2200 /
    // 1000 + 1 = 3 bins.
    const __int128 bins = (static_cast<__int128>(latest->timestamp_ns) - origin) / g + 1;
    // Compared in 128 bits, before the count is narrowed to size_t and before anything is
    // allocated.
    if (bins > static_cast<__int128>(kMaxGridBins))
        throw_value("grid_ms 过小：时间栅格数量超过上限 " + std::to_string(kMaxGridBins) + "，请增大 grid_ms");
    // Below the bin limit a grid can still be larger than the machine.
    if (!fits_in_physical_memory(static_cast<size_t>(bins), kGridColumns * sizeof(double)))
        throw_value("grid_ms 过小：时间栅格（" + std::to_string(static_cast<uint64_t>(bins)) +
                    " 行）超过物理内存，请增大 grid_ms");

    // The sums gather in the rows themselves (the grid may be large): the
    // count, buys, signed volume, flips and impacts, and the levels of the
    // bin's last trade in the position, return and volume cells.
    const auto bin_count = static_cast<size_t>(bins);
    out.rows = bin_count;
    out.values.assign(bin_count * kGridColumns, 0.0);
    for (size_t i = 0; i < n; ++i) {
        // Lies within the grid even for trades out of time order, because origin and bins come
        // from the true minimum and maximum.
        const auto b = static_cast<size_t>((static_cast<__int128>(agent_trades[i].timestamp_ns) - origin) / g);
        double* row = out.values.data() + b * kGridColumns;
        row[1] += 1.0;
        if (agent_trades[i].side == kBuy) row[4] += 1.0;
        row[3] += events.signed_volumes[i];
        row[5] += events.direction_flips[i];
        row[6] += events.impact_1s[i];
        row[7] += events.impact_5s[i];
        // Levels are overwritten, not summed, so the last trade in list order sets the bin's
        // value.
        row[8] = rows[i].current_position;
        row[9] = rows[i].cumulative_return;
        row[10] = rows[i].cumulative_volume;
    }

    double position = 0.0;
    double cumulative_return = 0.0;
    double cumulative_volume = 0.0;
    // Runs in time order because each bin needs the levels left by the one before it. It also
    // turns the sums gathered above into means, in place.
    for (size_t b = 0; b < bin_count; ++b) {
        double* row = out.values.data() + b * kGridColumns;
        const double count = row[1];
        row[0] = static_cast<double>(origin + static_cast<__int128>(b) * g);
        // Trades per second: 3 trades in a bin of 500 ms give 6.
        row[2] = count * 1e9 / static_cast<double>(grid_ns);
        if (count > 0) {
            row[4] /= count;
            row[6] /= count;
            row[7] /= count;
            position = row[8];
        }
        // A bin with fewer than two trades gets 0, which also keeps count - 1 from being a zero
        // divisor.
        row[5] = count >= 2 ? row[5] / (count - 1.0) : 0.0;
        // An empty bin repeats the levels of the bin before it.
        const double return_level = count > 0 ? row[9] : cumulative_return;
        const double volume_level = count > 0 ? row[10] : cumulative_volume;
        // Position stays a level, while return and volume become changes since the previous bin,
        // the first bin counting from 0. Cumulative volumes of 10, no trade, 25 give 10, 0, 15.
        row[8] = position;
        row[9] = return_level - cumulative_return;
        row[10] = volume_level - cumulative_volume;
        cumulative_return = return_level;
        cumulative_volume = volume_level;
    }
    return out;
}

FeatureMatrix build_param_axis_feature_array(Trades target_trades, size_t target_index,
                                             const std::vector<std::vector<AgentTrade>>& all_trades,
                                             int64_t param_window_ns,
                                             const std::optional<std::vector<double>>& params) {
    FeatureMatrix out;
    out.names = get_param_axis_feature_names();
    const size_t agents = all_trades.size();
    if (target_trades.empty() || agents == 0) return out;
    if (params && params->size() != agents) throw_value("all_agent_params 长度必须与Agent数量一致");

    std::vector<double> x(agents);
    // Without parameters the agents are placed at 0, 1, 2 and so on, in the order given.
    for (size_t k = 0; k < agents; ++k) x[k] = params ? (*params)[k] : static_cast<double>(k);
    // Ascending and stable; a NaN parameter goes behind every number.
    const std::vector<size_t> order = argsort_stable_nan_last(std::span<const double>(x));
    std::vector<double> sorted_x(agents);
    for (size_t j = 0; j < agents; ++j) sorted_x[j] = x[order[j]];

    std::vector<AgentWindow> windows;
    windows.reserve(agents);
    // Windows stay in agent order and are shared by all target trades, so the target trades must
    // come in time order for the windows to advance correctly.
    for (const auto& trades : all_trades) windows.emplace_back(trades);

    // At least 1 ns on either side, even for a window of 0 or 1; a window of 5 gives 2.
    const int64_t half = std::max<int64_t>(param_window_ns / 2, 1);
    const auto k_agents = static_cast<double>(agents);
    std::vector<double> counts(agents);
    std::vector<double> flows(agents);
    std::vector<double> sorted_flows(agents);
    out.rows = target_trades.size();
    out.values.assign(out.rows * kParamAxisColumns, 0.0);

    for (size_t r = 0; r < target_trades.size(); ++r) {
        const int64_t now = target_trades[r].timestamp_ns;
        const double side = direction_sign(target_trades[r].side);
        const int64_t lo = saturating_sub(now, half);
        const int64_t hi = saturating_add(now, half);
        uint64_t active = 0;
        uint64_t active_others = 0;
        uint64_t lagging = 0;
        uint64_t same_sign = 0;
        double total_flow = 0.0;
        for (size_t k = 0; k < agents; ++k) {
            AgentWindow& w = windows[k];
            w.advance(lo, hi);
            counts[k] = static_cast<double>(w.count());
            flows[k] = w.flow();
            if (w.count() > 0) {
                ++active;
                if (k != target_index) {
                    ++active_others;
                    // Compares the agent's first trade in the window with the target's. With the
                    // target at 100 and others first trading at 80 and 120, one of two lags and
                    // the score is 0.5; a trade at the same stamp counts as lagging.
                    if (w.trades[w.start].timestamp_ns >= now) ++lagging;
                }
            }
            // The target agent is included here and in the total flow, unlike in the lead-lag
            // counts. An agent with zero net flow does not match either side.
            if (flows[k] * side > 0) ++same_sign;
            total_flow += flows[k];
        }
        // Flows take the same permutation as the parameters, so point j pairs one agent's
        // parameter with its own flow; curvature and monotonicity need neighbours along the axis.
        for (size_t j = 0; j < agents; ++j) sorted_flows[j] = flows[order[j]];

        const int crowd = total_flow > kEps ? 1 : total_flow < -kEps ? -1 : 0;
        // A target_index beyond the agents is tolerated: its flow reads as 0 and no agent is left
        // out of the lead-lag counts.
        const double target_flow = target_index < agents ? flows[target_index] : 0.0;
        uint64_t at_or_below = 0;
        for (double f : flows)
            if (f <= target_flow) ++at_or_below;
        const double slope_value = slope(sorted_x, sorted_flows);
        const double curvature_value = curvature(sorted_x, sorted_flows);
        const Monotonicity mono = monotonicity(sorted_flows);

        double* row = out.values.data() + r * kParamAxisColumns;
        row[0] = static_cast<double>(now);
        row[1] = static_cast<double>(same_sign) / k_agents;
        row[2] = static_cast<double>(active) / k_agents;
        row[3] = dispersion(counts);
        row[4] = dispersion(flows);
        // The comparison is exact because both values are whole: 1, -1 or 0. A crowd with no clear
        // direction gives 0.
        row[5] = crowd != 0 && static_cast<double>(crowd) != side ? 1.0 : 0.0;
        row[6] = active_others == 0 ? 0.0 : static_cast<double>(lagging) / static_cast<double>(active_others);
        row[7] = slope_value;
        row[8] = curvature_value;
        row[9] = mono.share;
        row[10] = mono.turning_points;
        // The added kEps avoids dividing by zero, but a flat slope makes the ratio huge: curvature
        // 2 over slope 0 gives about 2e12.
        row[11] = std::abs(curvature_value) / (std::abs(slope_value) + kEps);
        // The target counts itself and ties count as below: flows -5, 0 and 10 with the target at
        // 0 give 2/3, and the largest flow gives 1.
        row[12] = static_cast<double>(at_or_below) / k_agents;
    }
    return out;
}

}  // namespace korvanta::agents::features
