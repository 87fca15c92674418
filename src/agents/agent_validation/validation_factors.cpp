/*
 * Turns a trade tape, level-1 book rows and each agent's trades into one flat vector of doubles.
 * Inputs are meant to be checked first; the computation then derives signs, book series and
 * forward tables once and hands them to a series of passes through a shared context. The passes
 * read only the inputs and those derived tables, and each writes its own slice of a zero-filled
 * buffer, so a skipped agent or pair simply keeps zeros. Agent blocks come first, then pair
 * blocks, and the extra factors are appended after the last pass. The offsets inside a block are
 * written out by hand in the passes and must agree with the block size.
 */
#include "agents/agent_validation/validation_factors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "agents/agent_validation/factors_extra.hpp"
#include "core/numeric.hpp"
#include "error.hpp"
#include "core/halving_search.hpp"

namespace korvanta::agents::validation {

namespace {

// One second in nanoseconds, the unit in which stamps are compared; it sets the half-width of the
// confirmation window.
constexpr int64_t kSecond = 1'000'000'000;
// Shortest tape that is computed at all. The extra factors also expect at least this many trades,
// so lowering it here would break their precondition.
constexpr size_t kMinTrades = 10;
// Upper bound on the rows visited for a tape-wide or book-wide baseline, which keeps that cost
// fixed on long inputs.
constexpr size_t kBaselineSamples = 1000;

[[noreturn]] void refuse(std::string message) { throw Error(ErrorKind::Value, std::move(message)); }

// The early return for n below 2 also avoids the unsigned wrap of n - 1 at n = 0. Three agents
// give 3 * 2 / 2 = 3 pairs.
size_t pair_count(size_t n) noexcept { return n < 2 ? 0 : n * (n - 1) / 2; }

// Doubles per agent: 13 per forward horizon, 9 for market confirmation, 11 for the order book, 4
// per post-trade horizon and 11 statistics; the fixed parts add up to 31. With 4 forward and 2
// post-trade horizons this is 52 + 8 + 31 = 91. A change to what a pass writes has to be matched
// here and in the offsets of the passes behind it.
size_t block_size(size_t n_fwd, size_t n_pt) noexcept { return 13 * n_fwd + 4 * n_pt + 31; }

// Value at x when positive, else 0 (NaN included).
double positive_part(double x) noexcept { return x > 0.0 ? x : 0.0; }

// Mean of values[k] over the trades whose sign is above (buys) or below
// (sells) zero; 0.0 when there is none.
double side_mean(std::span<const double> values, std::span<const double> signs, bool buys) {
    const size_t n = std::min(values.size(), signs.size());
    double sum = 0.0;
    size_t count = 0;
    for (size_t k = 0; k < n; ++k) {
        // A sign of 0.0 belongs to neither side, so trades with an unknown direction drop out of
        // both means.
        const bool take = buys ? signs[k] > 0.0 : signs[k] < 0.0;
        if (take && std::isfinite(values[k])) {
            sum += values[k];
            ++count;
        }
    }
    return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

// Everything the passes share; built once per call.
struct Prepared {
    // One sign per agent trade: +1 for flag 66, -1 for flag 83, 0 for any other value. Multiplying
    // by it turns a price move into a gain or loss for the agent.
    std::vector<std::vector<double>> dir_sign;
    // Ask minus bid per book row; its length also serves as the number of book rows in all passes.
    std::vector<double> spread1;
    std::vector<double> imbalance1;
    std::vector<double> depth1;
    // Book row for each tape position, not for each agent trade, so it is looked up with the tape
    // index.
    std::vector<size_t> snapshot_of_trade;
    // Indexed first by horizon, then by tape position: the price at the horizon and the position
    // it was taken from.
    ForwardTables forward;
};

// Derives everything that depends on the tape or book alone, so that the passes, which loop over
// agents and horizons, do not repeat that work.
Prepared prepare(const ValidationInputs& in) {
    Prepared p;
    p.dir_sign.reserve(in.per_agent_directions.size());
    for (const auto& directions : in.per_agent_directions) {
        std::vector<double> signs(directions.size());
        for (size_t k = 0; k < directions.size(); ++k)
            signs[k] = directions[k] == 66 ? 1.0 : (directions[k] == 83 ? -1.0 : 0.0);
        p.dir_sign.push_back(std::move(signs));
    }
    // Taking the shorter length keeps the loop in range even if the two sides differ; with checked
    // inputs they are equal, and the spread and imbalance series then have the same length.
    const size_t n_prc = std::min(in.ob_bid_prc1.size(), in.ob_ask_prc1.size());
    p.spread1.resize(n_prc);
    for (size_t i = 0; i < n_prc; ++i) p.spread1[i] = in.ob_ask_prc1[i] - in.ob_bid_prc1[i];
    const size_t n_vol = std::min(in.ob_bid_vol1.size(), in.ob_ask_vol1.size());
    p.imbalance1.resize(n_vol);
    p.depth1.resize(n_vol);
    for (size_t i = 0; i < n_vol; ++i) {
        const double depth = in.ob_bid_vol1[i] + in.ob_ask_vol1[i];
        // Runs from -1 to 1 for non-negative volumes: 300 bid against 100 ask gives 200 / 400 =
        // 0.5. An empty or NaN depth gives 0.0 rather than a division by zero.
        p.imbalance1[i] = depth > 0.0 ? (in.ob_bid_vol1[i] - in.ob_ask_vol1[i]) / depth : 0.0;
        p.depth1[i] = depth;
    }
    const size_t n = in.market_timestamps.size();
    p.snapshot_of_trade.assign(n, 0);
    // With a single book row there is nothing to search and row 0 stands for each trade. With no
    // rows the zeros are only placeholders, so the passes must test the row count before they use
    // them.
    if (in.ob_timestamps.size() >= 2) {
        for (size_t i = 0; i < n; ++i)
            p.snapshot_of_trade[i] = halving::halving_base(in.ob_timestamps, in.market_timestamps[i]);
    }
    p.forward = build_forward_tables(in.market_timestamps, in.market_prices, in.fwd_horizons_sec);
    return p;
}

// The call's fixed geometry and its result buffer.
struct Context {
    // The context holds references only, so the inputs, the prepared data and the result buffer
    // have to outlive it.
    const ValidationInputs& in;
    const Prepared& prep;
    size_t n_market;
    size_t n_ob;
    size_t n_agents;
    size_t n_fwd;
    size_t n_pt;
    size_t block;
    // Filled with 0.0 at the full main size before the first pass; passes rely on this when they
    // skip an agent and must not resize it while they hold pointers into it.
    std::vector<double>& out;

    std::span<const int64_t> indices(size_t a) const { return in.per_agent_market_indices[a]; }
    size_t trades(size_t a) const { return in.per_agent_market_indices[a].size(); }
    double* agent_block(size_t a) const { return out.data() + a * block; }
    // Tape position of the agent's k-th trade. The cast to unsigned relies on negative positions
    // having been refused by the input check.
    size_t index(size_t a, size_t k) const { return static_cast<size_t>(indices(a)[k]); }
};

// ---- forward validation ----------------------------------------------------

struct ForwardLists {
    // The four lists stay parallel: a trade that is kept adds one entry to each of them, and a
    // skipped trade adds none.
    std::vector<double> returns;
    std::vector<double> volumes;
    std::vector<double> favourable;
    std::vector<double> adverse;
};

// Third standardised moment over the finite values, with both the variance and the final mean
// divided by n. For 0, 0, 3 the mean is 1, the deviation sqrt(2), and the result (-1 - 1 + 8) /
// 2.828 / 3 = 0.707. Fewer than three finite values, or values that hardly vary, give 0.0.
double finite_skewness(std::span<const double> values) {
    double sum = 0.0;
    size_t n = 0;
    for (double v : values)
        if (std::isfinite(v)) sum += v, ++n;
    if (n < 3) return 0.0;
    const double count = static_cast<double>(n);
    const double mean = sum / count;
    double squares = 0.0;
    for (double v : values)
        if (std::isfinite(v)) squares += (v - mean) * (v - mean);
    const double s = std::sqrt(squares / count);
    if (s < 1e-15) return 0.0;
    double cubes = 0.0;
    for (double v : values) {
        if (!std::isfinite(v)) continue;
        const double z = (v - mean) / s;
        cubes += z * z * z;
    }
    return cubes / count;
}

// Correlates each value with its successor around one common mean. The two sums of squares leave
// out the last and the first value respectively, so each covers the same pairs as the numerator.
// For 1, 2, 3, 4 this is 1.25 / sqrt(2.75 * 2.75) = 0.4545. Constant input gives 0.0.
double lag1_autocorrelation(std::span<const double> x) {
    if (x.size() < 4) return 0.0;
    const double mu = mean_finite(x);
    double num = 0.0, d1 = 0.0, d2 = 0.0;
    for (size_t i = 0; i + 1 < x.size(); ++i) {
        num += (x[i] - mu) * (x[i + 1] - mu);
        d1 += (x[i] - mu) * (x[i] - mu);
    }
    for (size_t i = 1; i < x.size(); ++i) d2 += (x[i] - mu) * (x[i] - mu);
    const double den = std::sqrt(d1 * d2);
    return den > 1e-15 ? num / den : 0.0;
}

// Fills the 13 slots of one agent and horizon. The caller guarantees at least two returns, so the
// division by the list size is defined.
void write_forward_values(const ForwardLists& f, double* dst) {
    const auto& r = f.returns;
    dst[0] = mean_finite(r);
    dst[1] = safe_std(r);
    dst[2] = finite_skewness(r);
    std::vector<double> gains, losses;
    double gain_sum = 0.0, loss_sum = 0.0;
    for (double v : r) {
        if (v > 0.0) {
            gains.push_back(v);
            gain_sum += v;
        } else if (v <= 0.0) {
            // A zero return counts as a loss. For 0.02, 0, -0.01 the gain share is 1/3, the mean
            // loss 0.005 and the loss sum 0.01, so dst[6] compares 0.02 with 0.005 while dst[7]
            // compares it with 0.01.
            losses.push_back(v);
            loss_sum += std::fabs(v);
        }
    }
    dst[3] = static_cast<double>(gains.size()) / static_cast<double>(r.size());
    dst[4] = mean_finite(gains);
    dst[5] = std::fabs(mean_finite(losses));
    dst[6] = guarded_ratio(dst[4], dst[5]);
    // Compares the average gain with the average loss; the next slot compares their sums, so it
    // also reflects how many there are of each. That slot stays 0.0 when there are no losses.
    if (!losses.empty()) dst[7] = guarded_ratio(gain_sum, loss_sum);
    dst[8] = mean_finite(f.favourable);
    dst[9] = mean_finite(f.adverse);
    dst[10] = guarded_ratio(dst[8], dst[9]);
    double volume = 0.0, weighted = 0.0;
    for (double v : f.volumes) volume += v;
    // Volume-weighted mean return. The slot keeps its 0.0 when the total volume is practically
    // zero.
    if (volume > 1e-15) {
        for (size_t k = 0; k < std::min(r.size(), f.volumes.size()); ++k) weighted += r[k] * f.volumes[k];
        dst[11] = weighted / volume;
    }
    dst[12] = lag1_autocorrelation(r);
}

// For each agent and horizon, gathers signed returns and the price excursion on the way to the
// horizon, then condenses them into 13 values. The cost grows with the number of tape trades
// inside each horizon, because the excursion is found by a plain scan.
void forward_pass(const Context& c) {
    const auto prices = c.in.market_prices;
    for (size_t a = 0; a < c.n_agents; ++a) {
        const size_t m = c.trades(a);
        if (m < 2 || c.n_fwd == 0) continue;
        const auto& sign = c.prep.dir_sign[a];
        const auto& volumes = c.in.per_agent_volumes[a];
        for (size_t h = 0; h < c.n_fwd; ++h) {
            const auto& fwd_price = c.prep.forward.prices[h];
            const auto& fwd_index = c.prep.forward.positions[h];
            ForwardLists f;
            for (size_t k = 0; k < m; ++k) {
                const size_t j = c.index(a, k);
                const double ep = prices[j];
                const double fp = fwd_price[j];
                // Trades without a usable entry or horizon price are left out altogether and do
                // not count as zero returns. The test is written as !(ep > 0.0) so that zero and
                // negative entry prices are rejected before the division.
                if (!std::isfinite(fp) || !std::isfinite(ep) || !(ep > 0.0)) continue;
                // Moving from 100 to 101 gives 0.01 for a buy and -0.01 for a sell; an unknown
                // direction gives 0.
                f.returns.push_back((fp - ep) / ep * sign[k]);
                f.volumes.push_back(volumes[k]);
                const uint64_t e = fwd_index[j];
                // Without a later trade there is no path to scan, but the trade's return was
                // already added, so zeros are pushed to keep the lists parallel.
                if (e == kNoTrade || e <= j) {
                    f.favourable.push_back(0.0);
                    f.adverse.push_back(0.0);
                    continue;
                }
                double hi = -std::numeric_limits<double>::infinity();
                double lo = std::numeric_limits<double>::infinity();
                // The scan includes the entry trade itself, whose price is known to be finite, so
                // hi ends at or above ep, lo at or below it, and the infinite start values never
                // survive.
                for (size_t r = j; r <= e; ++r) {
                    if (std::isnan(prices[r])) continue;
                    hi = std::max(hi, prices[r]);
                    lo = std::min(lo, prices[r]);
                }
                const double up = positive_part((hi - ep) / ep);
                const double down = positive_part((ep - lo) / ep);
                // For a buy the rise is favourable and the fall adverse; otherwise they swap. With
                // entry 100, high 103 and low 99, a buy gets 0.03 and 0.01, a sell 0.01 and 0.03.
                // A sign of 0 is treated like a sell here.
                f.favourable.push_back(sign[k] > 0.0 ? up : down);
                f.adverse.push_back(sign[k] > 0.0 ? down : up);
            }
            // A single usable trade is not enough for the statistics, so the 13 slots of this
            // horizon stay 0.0.
            if (f.returns.size() < 2) continue;
            write_forward_values(f, c.agent_block(a) + 13 * h);
        }
    }
}

// ---- market confirmation and order book -------------------------------------

struct Neighbourhood {
    // Zero marks an empty window; the other fields then hold their defaults and callers skip them.
    size_t trades = 0;
    double buy_ratio = 0.0;
    double avg_volume = 0.0;
    double buy_volume_share = 0.0;
};

// The tape trades within one second on either side of stamp t.
Neighbourhood neighbourhood(const ValidationInputs& in, int64_t t) {
    const auto ts = in.market_timestamps;
    const size_t lo = lower_position(ts, saturating_sub(t, kSecond));
    const size_t hi = upper_position(ts, saturating_add(t, kSecond));
    Neighbourhood nb;
    if (hi <= lo) return nb;
    nb.trades = hi - lo;
    size_t buys = 0;
    double volume = 0.0, buy_volume = 0.0, sell_volume = 0.0;
    for (size_t i = lo; i < hi; ++i) {
        volume += in.market_volumes[i];
        // Trades flagged neither 66 nor 83 still count in the trade number and the average volume,
        // but not in either side's volume.
        if (in.market_flags[i] == 66) {
            ++buys;
            buy_volume += in.market_volumes[i];
        } else if (in.market_flags[i] == 83) {
            sell_volume += in.market_volumes[i];
        }
    }
    const double n = static_cast<double>(nb.trades);
    nb.buy_ratio = static_cast<double>(buys) / n;
    nb.avg_volume = volume / n;
    const double active = buy_volume + sell_volume;
    // The share is taken over flagged volume only, unlike buy_ratio, which divides by all trades
    // in the window. With no flagged volume it takes the neutral 0.5.
    nb.buy_volume_share = active > 0.0 ? buy_volume / active : 0.5;
    return nb;
}

// At least 1, so that short inputs are visited in full and the sampling loop always advances.
size_t sample_step(size_t n) noexcept { return std::max<size_t>(n / kBaselineSamples, 1); }

// Visits evenly spaced rows from the start, at most kBaselineSamples of them. For n = 2500 the
// step is 2 and the cap ends the walk at row 1998.
template <class F>
void for_each_sample(size_t n, F&& visit) {
    const size_t step = sample_step(n);
    size_t taken = 0;
    for (size_t i = 0; i < n && taken < kBaselineSamples; i += step, ++taken) visit(i);
}

// Compares the tape around each agent trade with the agent's own direction, and its average volume
// with a baseline sampled over the whole tape. Both use the same two-sided window, so trades after
// the agent's own are included.
void market_confirmation_pass(const Context& c) {
    std::vector<double> samples;
    for_each_sample(c.n_market, [&](size_t i) {
        const Neighbourhood nb = neighbourhood(c.in, c.in.market_timestamps[i]);
        if (nb.trades > 0) samples.push_back(nb.avg_volume);
    });
    const double base_avg_volume = mean_finite(samples);

    for (size_t a = 0; a < c.n_agents; ++a) {
        const size_t m = c.trades(a);
        if (m < 2) continue;
        const auto& sign = c.prep.dir_sign[a];
        std::vector<double> ratio(m, 0.0), avg_volume(m, 0.0), share(m, 0.0), alignment(m, 0.0);
        for (size_t k = 0; k < m; ++k) {
            const Neighbourhood nb = neighbourhood(c.in, c.in.market_timestamps[c.index(a, k)]);
            if (nb.trades == 0) continue;
            ratio[k] = nb.buy_ratio;
            avg_volume[k] = nb.avg_volume;
            share[k] = nb.buy_volume_share;
            // Maps the buy ratio from 0..1 to -1..1 and orients it by the agent's side: a ratio of
            // 0.75 gives 0.5 for a buy and -0.5 for a sell.
            alignment[k] = (nb.buy_ratio - 0.5) * 2.0 * sign[k];
        }
        double* dst = c.agent_block(a) + 13 * c.n_fwd;
        dst[0] = mean_finite(alignment);
        dst[1] = safe_std(alignment);
        dst[2] = mean_finite(ratio);
        dst[3] = mean_finite(avg_volume) - base_avg_volume;
        dst[4] = mean_finite(share);
        dst[5] = side_mean(ratio, sign, true);
        dst[6] = side_mean(ratio, sign, false);
        dst[7] = side_mean(avg_volume, sign, true);
        dst[8] = side_mean(avg_volume, sign, false);
    }
}

// Describes the book row assigned to each agent trade, in absolute terms, against the sampled
// baseline and split by side.
void order_book_pass(const Context& c) {
    std::vector<double> spreads, depths;
    for_each_sample(c.n_ob, [&](size_t i) {
        spreads.push_back(c.prep.spread1[i]);
        depths.push_back(c.prep.depth1[i]);
    });
    const double base_spread = mean_finite(spreads);
    const double base_depth = mean_finite(depths);
    // Has to come before the agent loop, because with no book rows the prepared row numbers point
    // into empty series.
    if (c.n_ob == 0) return;

    for (size_t a = 0; a < c.n_agents; ++a) {
        const size_t m = c.trades(a);
        if (m < 2) continue;
        const auto& sign = c.prep.dir_sign[a];
        std::vector<double> spread(m), imbalance(m), depth(m);
        for (size_t k = 0; k < m; ++k) {
            const size_t s = c.prep.snapshot_of_trade[c.index(a, k)];
            spread[k] = c.prep.spread1[s];
            imbalance[k] = c.prep.imbalance1[s];
            depth[k] = c.prep.depth1[s];
        }
        std::vector<double> signed_imbalance(std::min(sign.size(), m));
        // Positive when the trade goes with the heavier side of the book, such as a buy while the
        // bid volume is larger.
        for (size_t k = 0; k < signed_imbalance.size(); ++k) signed_imbalance[k] = imbalance[k] * sign[k];
        // Starts behind the 13 forward values per horizon and the 9 confirmation values.
        double* dst = c.agent_block(a) + 13 * c.n_fwd + 9;
        dst[0] = mean_finite(spread);
        dst[1] = dst[0] - base_spread;
        dst[2] = mean_finite(imbalance);
        dst[3] = mean_finite(depth);
        dst[4] = dst[3] - base_depth;
        dst[5] = side_mean(imbalance, sign, true);
        dst[6] = side_mean(imbalance, sign, false);
        dst[7] = side_mean(spread, sign, true);
        dst[8] = side_mean(spread, sign, false);
        dst[9] = mean_finite(signed_imbalance);
        dst[10] = safe_std(signed_imbalance);
    }
}

// ---- post-trade evolution ----------------------------------------------------

// Plain sum of values[first .. end - 1]; a reversed range is empty.
double range_sum(std::span<const double> values, size_t first, size_t end) {
    double sum = 0.0;
    for (size_t i = first; i < end; ++i) sum += values[i];
    return sum;
}

// Measures what changes between each trade and a horizon after it: signed return, spread,
// imbalance and traded volume. Unlike the forward pass, a trade whose horizon cannot be reached
// stays in the lists with 0.0 and so pulls the means towards zero.
void post_trade_pass(const Context& c) {
    if (c.n_pt == 0) return;
    const auto ts = c.in.market_timestamps;
    const auto prices = c.in.market_prices;
    for (size_t a = 0; a < c.n_agents; ++a) {
        const size_t m = c.trades(a);
        if (m < 2) continue;
        const auto& sign = c.prep.dir_sign[a];
        for (size_t p = 0; p < c.n_pt; ++p) {
            const int64_t h = seconds_to_ns(c.in.pt_horizons_sec[p]);
            std::vector<double> returns(m, 0.0), spread_change(m, 0.0), imbalance_change(m, 0.0), ratio(m, 0.0);
            for (size_t k = 0; k < m; ++k) {
                const size_t j = c.index(a, k);
                const int64_t t = ts[j];
                const int64_t ahead = saturating_add(t, h);
                // The search starts at the trade itself, so q is an offset from j: with j = 5 and
                // q = 3 the later price is at position 8. An offset of 0 would compare the trade
                // with itself and is left at 0.0.
                const size_t q = lower_position(ts.subspan(j), ahead);
                if (q > 0 && j + q < c.n_market) returns[k] = (prices[j + q] - prices[j]) / prices[j] * sign[k];
                if (c.n_ob >= 1) {
                    const size_t s0 = c.prep.snapshot_of_trade[j];
                    const size_t r = lower_position(c.in.ob_timestamps, ahead);
                    // The later row must exist and lie strictly behind the trade's own row;
                    // otherwise both changes stay 0.0.
                    if (r < c.n_ob && s0 < r) {
                        spread_change[k] = c.prep.spread1[r] - c.prep.spread1[s0];
                        imbalance_change[k] = c.prep.imbalance1[r] - c.prep.imbalance1[s0];
                    }
                }
                const size_t lo = lower_position(ts, saturating_sub(t, h));
                const size_t hi = upper_position(ts, ahead);
                // The volume before ends at j and the volume after starts at j + 1, so the agent's
                // own trade is in neither sum. Trades that share its stamp are split by their tape
                // position.
                const double before = range_sum(c.in.market_volumes, lo, j);
                const double after = range_sum(c.in.market_volumes, j + 1, hi);
                // With no volume before the trade the ratio is undefined and stays 0.0, which
                // avoids dividing by zero.
                if (std::isfinite(before) && std::fabs(before) >= 1e-15) ratio[k] = after / before;
            }
            double* dst = c.agent_block(a) + 13 * c.n_fwd + 20 + 4 * p;
            dst[0] = mean_finite(returns);
            dst[1] = mean_finite(spread_change);
            dst[2] = mean_finite(imbalance_change);
            // The limit is applied to the mean, not to the single ratios, so one very large ratio
            // can still dominate it.
            dst[3] = clamp100(mean_finite(ratio));
        }
    }
}

// ---- cross-agent interaction and agent statistics ---------------------------

// Mean of the defined returns of the flagged trades when at least two are
// defined; 0.0 otherwise.
double flagged_return_mean(std::span<const double> returns, const std::vector<bool>& defined,
                           const std::vector<bool>& flagged) {
    std::vector<double> picked;
    for (size_t k = 0; k < flagged.size(); ++k)
        if (flagged[k] && defined[k]) picked.push_back(returns[k]);
    return picked.size() >= 2 ? mean_finite(picked) : 0.0;
}

// For each pair a < b, matches each trade of a with the nearest trade of b in time and compares
// directions. The result is not symmetric, because only a's trades are counted and only a's
// returns are used.
void cross_agent_pass(const Context& c) {
    const auto ts = c.in.market_timestamps;
    const auto prices = c.in.market_prices;
    size_t q = 0;
    for (size_t a = 0; a < c.n_agents; ++a) {
        // The pair number q advances in the loop header, so a skipped pair still keeps its slot.
        // Three agents give (0,1) = 0, (0,2) = 1 and (1,2) = 2.
        for (size_t b = a + 1; b < c.n_agents; ++b, ++q) {
            const size_t ma = c.trades(a), mb = c.trades(b);
            if (ma < 2 || mb < 2) continue;
            const auto& sign_a = c.prep.dir_sign[a];
            const auto& sign_b = c.prep.dir_sign[b];
            std::vector<int64_t> times_b(mb);
            for (size_t k = 0; k < mb; ++k) times_b[k] = ts[c.index(b, k)];
            std::vector<double> matched(ma, 0.0);
            for (size_t k = 0; k < ma; ++k) {
                const int64_t t = ts[c.index(a, k)];
                // Only the neighbours p - 1 and p are compared, which finds the nearest trade only
                // when b's trades are in time order.
                const size_t p = lower_position(times_b, t);
                // A trade of a needs a neighbour on both sides; at the edges of b's trades it
                // stays unmatched with 0.0, which below is neither agreement nor opposition.
                if (p == 0 || p >= mb) continue;
                // The strict comparison gives ties to the later trade: with b at 10 and 20, stamp
                // 14 matches 10, while 15 matches 20.
                const size_t nearest = abs_difference(times_b[p - 1], t) < abs_difference(times_b[p], t) ? p - 1 : p;
                if (nearest < sign_b.size()) matched[k] = sign_b[nearest];
            }
            const size_t len = std::min(ma, sign_a.size());
            std::vector<bool> agrees(len), opposes(len);
            size_t agreeing = 0;
            bool any_agree = false, any_oppose = false;
            for (size_t k = 0; k < len; ++k) {
                agrees[k] = std::fabs(sign_a[k] - matched[k]) < 1e-12 && matched[k] != 0.0;
                // Both directions must be known and differ, so a trade with an unknown direction
                // on either side is in neither group.
                opposes[k] = sign_a[k] != 0.0 && !agrees[k] && matched[k] != 0.0;
                agreeing += agrees[k];
                any_agree = any_agree || agrees[k];
                any_oppose = any_oppose || opposes[k];
            }
            // Pair blocks of four values follow the blocks of all agents.
            double* dst = c.out.data() + c.n_agents * c.block + 4 * q;
            // The share is over all of a's compared trades, unmatched ones included, so it can be
            // low without any opposition.
            if (len > 0) dst[0] = static_cast<double>(agreeing) / static_cast<double>(len);
            // The returns come from the fourth forward horizon; without one
            // they stay 0.0.
            if (c.n_fwd < 4) continue;
            const auto& fwd = c.prep.forward.prices[3];
            std::vector<double> returns(len, 0.0);
            std::vector<bool> defined(len, false);
            for (size_t k = 0; k < len; ++k) {
                const size_t j = c.index(a, k);
                // Keeps a missing horizon price apart from a true zero return; the group means
                // skip undefined entries.
                defined[k] = std::isfinite(fwd[j]);
                if (defined[k]) returns[k] = (fwd[j] - prices[j]) / prices[j] * sign_a[k];
            }
            if (any_agree) dst[1] = flagged_return_mean(returns, defined, agrees);
            if (any_oppose) dst[2] = flagged_return_mean(returns, defined, opposes);
            dst[3] = clamp100(dst[1] - dst[2]);
        }
    }
}

// Counts, volumes and timing of each agent. It has no minimum of two trades like the other passes,
// so an agent with one trade still gets its values here.
void agent_statistics_pass(const Context& c) {
    const auto ts = c.in.market_timestamps;
    for (size_t a = 0; a < c.n_agents; ++a) {
        const auto& directions = c.in.per_agent_directions[a];
        const auto& volumes = c.in.per_agent_volumes[a];
        const size_t m = c.trades(a);
        // The last 11 slots of the block: with 4 forward and 2 post-trade horizons they start at
        // 52 + 20 + 8 = 80 and end at 90, in a block of 91.
        double* dst = c.agent_block(a) + 13 * c.n_fwd + 20 + 4 * c.n_pt;
        size_t buys = 0, sells = 0;
        for (int32_t d : directions) {
            buys += d == 66;
            sells += d == 83;
        }
        double buy_volume = 0.0, sell_volume = 0.0;
        for (size_t k = 0; k < std::min(directions.size(), volumes.size()); ++k) {
            if (directions[k] == 66) buy_volume += volumes[k];
            else if (directions[k] == 83) sell_volume += volumes[k];
        }
        dst[0] = static_cast<double>(m);
        dst[1] = static_cast<double>(buys);
        dst[2] = static_cast<double>(sells);
        if (m > 0) dst[3] = static_cast<double>(buys) / static_cast<double>(m);
        dst[4] = buy_volume;
        dst[5] = sell_volume;
        dst[6] = buy_volume - sell_volume;
        if (m > 0) {
            std::vector<double> times(m);
            // Seconds since the first trade of the tape; taking the difference before converting
            // to double keeps the precision that large nanosecond stamps would lose.
            for (size_t k = 0; k < m; ++k) times[k] = difference_as_double(ts[c.index(a, k)], ts[0]) / 1e9;
            dst[7] = mean_finite(times);
            dst[8] = safe_std(times);
        }
        dst[9] = mean_finite(volumes);
        dst[10] = safe_std(volumes);
    }
}

// Hands over views of the inputs and the prepared series, plus a pointer to the forward tables, so
// both arguments must stay alive until the call returns.
std::vector<double> extra_factors(const ValidationInputs& in, const Prepared& prep) {
    ExtraInputs extra;
    extra.market_timestamps = in.market_timestamps;
    extra.market_prices = in.market_prices;
    extra.market_volumes = in.market_volumes;
    extra.market_flags = in.market_flags;
    extra.snapshot_count = prep.spread1.size();
    extra.l1_imbalance = prep.imbalance1;
    extra.trade_snapshot_row = prep.snapshot_of_trade;
    extra.ob_bid_vol1 = in.ob_bid_vol1;
    extra.ob_ask_vol1 = in.ob_ask_vol1;
    extra.ob_bid_prc1 = in.ob_bid_prc1;
    extra.ob_ask_prc1 = in.ob_ask_prc1;
    extra.bid_order_ids = in.bid_order_ids;
    extra.ask_order_ids = in.ask_order_ids;
    extra.per_agent_market_indices = in.per_agent_market_indices;
    extra.direction_signs = prep.dir_sign;
    extra.forward = &prep.forward;
    extra.fwd_horizons_sec = in.fwd_horizons_sec;
    return compute_extra_factors(extra);
}

}  // namespace

// Checks the conditions under which the passes index without tests of their own. The computation
// does not call it, so a caller has to run it first.
void check_validation_inputs(const ValidationInputs& in) {
    const size_t n = in.market_timestamps.size();
    require_equal_lengths({named("market_timestamps", in.market_timestamps), named("market_prices", in.market_prices),
                           named("market_volumes", in.market_volumes), named("market_flags", in.market_flags),
                           named("bid_order_ids", in.bid_order_ids), named("ask_order_ids", in.ask_order_ids)});
    require_equal_lengths({named("ob_timestamps", in.ob_timestamps), named("ob_bid_prc1", in.ob_bid_prc1),
                           named("ob_ask_prc1", in.ob_ask_prc1), named("ob_bid_vol1", in.ob_bid_vol1),
                           named("ob_ask_vol1", in.ob_ask_vol1)});
    // The outer lists are compared before the loop, which uses one agent number to index all
    // three.
    const size_t agents = in.per_agent_market_indices.size();
    require_equal_lengths({{"per_agent_market_indices", agents}, {"per_agent_directions", in.per_agent_directions.size()},
                           {"per_agent_volumes", in.per_agent_volumes.size()}});
    for (size_t a = 0; a < agents; ++a) {
        const auto& idx = in.per_agent_market_indices[a];
        const std::string agent = "[" + std::to_string(a) + "]";
        for (size_t k = 0; k < idx.size(); ++k) {
            // The negative test comes first, since a negative value cast to unsigned would turn
            // into a huge position.
            if (idx[k] < 0 || static_cast<uint64_t>(idx[k]) >= n)
                refuse("per_agent_market_indices" + agent + ": position " + std::to_string(idx[k]) + " at entry " +
                       std::to_string(k) + " is outside the " + std::to_string(n) + " trades");
        }
        const std::string indices = "per_agent_market_indices" + agent, directions = "per_agent_directions" + agent,
                          volumes = "per_agent_volumes" + agent;
        require_as_long_as(NamedLength{indices, idx.size()},
                           NamedLength{directions, in.per_agent_directions[a].size()},
                           NamedLength{volumes, in.per_agent_volumes[a].size()});
    }
}

// Number of doubles in the result. Three agents with 4 forward and 2 post-trade horizons need 3 *
// 91 + 4 * 3 = 285, and the extra factors add 3 * 238 + 3 * 7 = 735, for 1020 in total.
size_t validation_result_size(size_t n_agents, size_t n_fwd, size_t n_pt, bool with_extra) noexcept {
    const size_t pairs = pair_count(n_agents);
    size_t size = n_agents * block_size(n_fwd, n_pt) + 4 * pairs;
    if (with_extra) size += kExtraPerAgent * n_agents + kExtraPerPair * pairs;
    return size;
}

// Runs all passes on one buffer and appends the extra factors. A tape of fewer than ten trades
// returns early with only the main part, all zeros, which is the size reported without extras.
std::vector<double> compute_validation_factors(const ValidationInputs& in) {
    const size_t n_agents = in.per_agent_market_indices.size();
    const size_t n_fwd = in.fwd_horizons_sec.size();
    const size_t n_pt = in.pt_horizons_sec.size();
    std::vector<double> out(validation_result_size(n_agents, n_fwd, n_pt, false), 0.0);
    if (in.market_timestamps.size() < kMinTrades) return out;

    const Prepared prep = prepare(in);
    const Context c{.in = in,
                    .prep = prep,
                    .n_market = in.market_timestamps.size(),
                    .n_ob = prep.spread1.size(),
                    .n_agents = n_agents,
                    .n_fwd = n_fwd,
                    .n_pt = n_pt,
                    .block = block_size(n_fwd, n_pt),
                    .out = out};
    forward_pass(c);
    market_confirmation_pass(c);
    order_book_pass(c);
    post_trade_pass(c);
    cross_agent_pass(c);
    agent_statistics_pass(c);
    const std::vector<double> extra = extra_factors(in, prep);
    // Appending may move the buffer, so it has to wait until no pass will write through the
    // context any more.
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

}  // namespace korvanta::agents::validation
