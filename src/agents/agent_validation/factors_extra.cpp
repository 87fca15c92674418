/*
 * Fills one flat vector with factors for each agent, followed by factors for each unordered pair
 * of agents. Agents are views of positions on the shared market tape, and their trades are
 * measured against forward prices, surrounding trades, market state and the trades of other
 * agents. Each step writes to its own fixed offset in a zero-filled result, so a factor whose data
 * are too few or whose horizon is absent stays 0.0. The market state is computed once from sliding
 * windows and shared by all agents. The window searches and sweeps need ascending market stamps.
 */
#include "agents/agent_validation/factors_extra.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "core/line_sums.hpp"
#include "core/numeric.hpp"

namespace korvanta::agents::validation {

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kHalfSecond = 500'000'000;
constexpr std::array<double, 5> kWindowSlots{1, 3, 5, 10, 30};
constexpr std::array<double, 8> kExtendedSlots{1, 3, 5, 10, 30, 60, 120, 300};
// Offsets inside one agent's block, each being the previous offset plus that step's slots: 5
// horizons * 6 = 30, again 30, then 9 sequence slots, 160 state slots (16 per market feature), and
// 4 tail slots. Adding a slot to one step moves every later offset.
constexpr size_t kPathBlock = 30;
constexpr size_t kOutcomeBlock = 60;
constexpr size_t kStateBlock = 69;
constexpr size_t kTailBlock = 229;
constexpr size_t kAgreementBlock = 233;
constexpr size_t kMaxShape = 200;
constexpr int64_t kMaxBins = 14400;

// Mean of the finite entries; every entry counts as a trade of the agent.
double trade_mean(std::span<const double> v) noexcept { return mean_finite(v); }

// Favourable move of price p from p0 for sign d; a zero sign is a sell.
double favourable(double p, double p0, double d) noexcept { return d > 0.0 ? (p - p0) / p0 : (p0 - p) / p0; }

// An exact comparison with zero is enough because the denominators passed in are whole-number
// counts.
double quotient_or_zero(double num, double den) noexcept { return den == 0.0 ? 0.0 : num / den; }

// Non-owning view of one agent's trades. positions holds indices into the market tape, and signs
// runs parallel to it, so it must be at least as long.
struct Agent {
    std::span<const int64_t> positions;
    std::span<const double> signs;
    size_t size() const { return positions.size(); }
    size_t at(size_t k) const { return static_cast<size_t>(positions[k]); }
};

// Holds the inputs by reference and the result by value. The inputs must outlive the object, and
// run() moves the result out, so an object serves for one run.
class ExtraComputation {
public:
    // Every slot starts at 0.0, which is what skipped steps leave behind. Three agents get three
    // agent blocks and 3 * 2 / 2 = 3 pair blocks.
    explicit ExtraComputation(const ExtraInputs& in)
        : in_(in), n_(in.market_timestamps.size()), agents_(in.per_agent_market_indices.size()),
          out_(kExtraPerAgent * agents_ + kExtraPerPair * (agents_ < 2 ? 0 : agents_ * (agents_ - 1) / 2), 0.0) {}

    // The size limits here count an agent's trades; several steps check again after dropping
    // trades without a usable forward price. Forward tables are read only when horizons exist.
    std::vector<double> run() {
        const bool have_fwd = !in_.fwd_horizons_sec.empty();
        const std::optional<size_t> one_second = find_horizon(in_.fwd_horizons_sec, 1.0);
        for (size_t a = 0; a < agents_; ++a) {
            if (have_fwd && agent(a).size() >= 2) horizon_windows(a), excursion_paths(a);
            if (have_fwd && one_second && agent(a).size() >= 4) outcome_sequence(a, *one_second);
        }
        // Computed once, as it depends on the tape and not on the agent.
        const MarketState state = market_state(in_);
        for (size_t a = 0; a < agents_; ++a) {
            if (have_fwd && agent(a).size() >= 10) state_conditioned(a, state);
            if (have_fwd && one_second && agent(a).size() >= 4) return_tails(a, *one_second);
        }
        for (size_t a = 0; a < agents_; ++a)
            if (have_fwd && one_second && agent(a).size() >= 4) agreement(a, *one_second);
        // Runs even without horizons, since flow and synchrony need only stamps and signs; the
        // forward-return part is gated inside.
        pair_factors(one_second);
        return std::move(out_);
    }

private:
    // The declaration order matters: members are initialised in this order, and the size of out_
    // is worked out from agents_.
    const ExtraInputs& in_;
    size_t n_;
    size_t agents_;
    std::vector<double> out_;

    Agent agent(size_t a) const { return {in_.per_agent_market_indices[a], in_.direction_signs[a]}; }
    double* block(size_t a) { return out_.data() + kExtraPerAgent * a; }
    double price(size_t i) const { return in_.market_prices[i]; }
    int64_t stamp(size_t i) const { return in_.market_timestamps[i]; }
    size_t lower(int64_t x) const { return lower_position(in_.market_timestamps, x); }
    size_t upper(int64_t x) const { return upper_position(in_.market_timestamps, x); }

    // Signed forward return of trade i for sign d at forward row j, if any.
    std::optional<double> forward_return(size_t j, size_t i, double d) const {
        const double fp = in_.forward->prices[j][i];
        const double p0 = price(i);
        // Written as !(p0 > 0.0) so that a NaN entry price is rejected together with zero and
        // negative ones.
        if (!std::isfinite(fp) || !(p0 > 0.0)) return std::nullopt;
        // A move from 100 to 101 is 0.01 for sign +1 and -0.01 for sign -1; a zero sign gives a
        // zero return.
        return (fp - p0) / p0 * d;
    }

    // ---- horizon windows -------------------------------------------------
    void horizon_windows(size_t a) {
        // For each window length, six values per trade are collected as columns and then averaged.
        // The first three need only the tape around the trade; the last three walk the path to the
        // forward trade.
        const Agent ag = agent(a);
        const size_t m = ag.size();
        for (size_t s = 0; s < kWindowSlots.size(); ++s) {
            const auto j = find_horizon(in_.fwd_horizons_sec, kWindowSlots[s]);
            // The six slots belong to the position in kWindowSlots, not in the caller's horizon
            // list, so an absent horizon leaves its slots at zero without shifting others.
            if (!j) continue;
            const int64_t h_ns = seconds_to_ns(kWindowSlots[s]);
            const int64_t half_ns = saturating_cast<int64_t>(kWindowSlots[s] * 1e9 * 0.5);
            std::array<std::vector<double>, 6> v;
            // Trades skipped below keep 0.0 in their columns and still count in the mean.
            for (auto& column : v) column.assign(m, 0.0);
            for (size_t k = 0; k < m; ++k) {
                const size_t i = ag.at(k);
                const double p0 = price(i);
                const double d = ag.signs[k];
                if (p0 <= 0.0) continue;
                const int64_t t0 = stamp(i);
                const size_t lo = lower(saturating_sub(t0, half_ns));
                // Demands at least three ticks between the window start and the trade before a
                // deviation is taken.
                if (i > lo + 2 && price(lo) > 0.0) {
                    std::vector<double> ticks;
                    ticks.reserve(i - lo);
                    for (size_t r = lo + 1; r <= i; ++r)
                        ticks.push_back(price(r - 1) <= 0.0 ? 0.0 : (price(r) - price(r - 1)) / price(r - 1));
                    const double sd = safe_std(ticks);
                    // Net move over the window, measured in deviations of a random walk with as
                    // many ticks. A move of 0.02 over 4 ticks with sd 0.005 gives 0.02 / (2 *
                    // 0.005) = 2.
                    if (sd > 1e-15)
                        v[0][k] = ((p0 - price(lo)) / price(lo)) / (std::sqrt(static_cast<double>(i - lo)) * sd);
                }
                // hi is exclusive. The range reaches half a window back and a full window ahead,
                // so it includes trades after the agent's own.
                const size_t hi = upper(saturating_add(t0, h_ns));
                if (hi > lo) {
                    double smallest = std::numeric_limits<double>::infinity();
                    double largest = -std::numeric_limits<double>::infinity();
                    for (size_t r = lo; r < hi; ++r) {
                        if (std::isnan(price(r))) continue;
                        smallest = std::min(smallest, price(r));
                        largest = std::max(largest, price(r));
                    }
                    // Where the price sits in the range: 101 between 100 and 104 gives 0.25. A
                    // flat range, or one with NaN prices only, fails the test and leaves 0.0.
                    if (largest > smallest) v[1][k] = std::clamp((p0 - smallest) / (largest - smallest), 0.0, 1.0);
                }
                const size_t j2 = lower(saturating_add(t0, kHalfSecond));
                if (j2 < n_ && j2 > i && price(j2) > 0.0) v[2][k] = (price(j2) - p0) / p0 * d;

                const double fp = in_.forward->prices[*j][i];
                const uint64_t fi = in_.forward->positions[*j][i];
                // Columns 0 to 2 are already stored and survive this skip. Beyond this point fi >
                // i holds, so the unsigned fi - i cannot wrap.
                if (fi == kNoTrade || fi <= i || !std::isfinite(fp)) continue;
                const double ret = (fp - p0) / p0 * d;
                // Largest favourable and adverse moves, both kept as non-negative sizes. The walk
                // starts at the entry itself, where the move is 0.
                double mfe = 0.0, mae = 0.0;
                size_t first_favourable = kNoTrade;
                for (size_t r = i; r <= fi; ++r) {
                    const double move = favourable(price(r), p0, d);
                    if (move > mfe) mfe = move;
                    if (-move > mae) mae = -move;
                    if (first_favourable == kNoTrade && move > 0.0) first_favourable = r - i;
                }
                // For a buy with moves 0, 0.02, -0.01, 0.01 the return is 0.01, mfe 0.02 and mae
                // 0.01. Column 3 gets 0.5, column 4 gets 0.02 / 0.03 = 0.67, and column 5 gets 1 /
                // 4, as the first favourable trade is one step after entry.
                if (ret > 0.0) v[3][k] = mfe > 1e-15 ? ret / mfe : 1.0;
                v[4][k] = mfe + mae > 1e-15 ? mfe / (mfe + mae) : 0.5;
                if (first_favourable != kNoTrade)
                    v[5][k] = static_cast<double>(first_favourable) / static_cast<double>(fi - i + 1);
            }
            // Slot 6 * s + c: the 5 s window (s = 2) and column 1 go to slot 13.
            for (size_t c = 0; c < 6; ++c) block(a)[6 * s + c] = trade_mean(v[c]);
        }
    }

    // ---- excursion path shape --------------------------------------------
    static double hurst(std::span<const double> s) {
        // Rescaled-range estimate: for growing chunk sizes the mean of range over deviation is
        // taken, and the slope of its logarithm against the logarithm of the size is the result.
        // 0.5 is returned whenever the fit has too little data.
        const size_t m = s.size();
        if (m < 16) return 0.5;
        std::vector<size_t> sizes;
        for (size_t w = 4; w <= m / 2 && sizes.size() < 20; w = static_cast<size_t>(std::floor(1.5 * w)) + 1)
            sizes.push_back(w);
        // The sizes run 4, 7, 11, 17 and so on, up to half the series. The third one needs m / 2
        // >= 11, so series shorter than 22 points end here.
        if (sizes.size() < 3) return 0.5;
        std::vector<double> xs, ys;
        for (size_t w : sizes) {
            // Only whole chunks are used; up to w - 1 points at the end are left out for this
            // size.
            const size_t chunks = m / w;
            double ratio_sum = 0.0;
            for (size_t c = 0; c < chunks; ++c) {
                const auto chunk = s.subspan(c * w, w);
                double mu = 0.0;
                for (double v : chunk) mu += v;
                mu /= static_cast<double>(w);
                // y_max and y_min start at 0, so the range of the running sum includes its
                // starting point.
                double y = 0.0, y_max = 0.0, y_min = 0.0, squares = 0.0;
                for (double v : chunk) {
                    y += v - mu;
                    y_max = std::max(y_max, y);
                    y_min = std::min(y_min, y);
                    squares += (v - mu) * (v - mu);
                }
                const double sd = std::sqrt(squares / static_cast<double>(w));
                ratio_sum += (y_max - y_min) / std::max(sd, 1e-15);
            }
            const double rs = ratio_sum / static_cast<double>(chunks);
            // A flat series has zero range in every chunk, and its logarithm would be infinite.
            if (rs > 0.0) {
                xs.push_back(std::log(static_cast<double>(w)));
                ys.push_back(std::log(rs));
            }
        }
        if (xs.size() < 3) return 0.5;
        const LineSums line = line_sums(xs, ys);
        const double den = line.denominator();
        if (std::fabs(den) < 1e-15) return 0.5;
        return std::clamp(line.slope_numerator() / den, 0.0, 1.0);
    }

    // Compares the logarithm of the travelled distance with that of the farthest distance from the
    // start. For 0, 0.02, 0.01 the length is 0.03 and the reach 0.02, giving -3.51 / -3.91 = 0.90.
    // A flat series gives 1.0.
    static double length_ratio(std::span<const double> s) {
        double length = 0.0, reach = 0.0;
        for (size_t k = 1; k < s.size(); ++k) length += std::fabs(s[k] - s[k - 1]);
        for (double v : s) reach = std::max(reach, std::fabs(v - s[0]));
        if (reach < 1e-15 || length < 1e-15) return 1.0;
        return std::min(std::log(length) / std::log(reach), 2.0);
    }

    // Entropy of the rank orders of overlapping triples. A steadily rising path shows one order
    // only and gives 0; series below four points give 1.0.
    static double permutation_entropy(std::span<const double> s) {
        const size_t m = s.size();
        if (m < 4) return 1.0;
        std::array<double, 6> counts{};
        for (size_t t = 0; t + 2 < m; ++t) {
            std::array<int, 3> order{0, 1, 2};
            // The stable sort lets equal values keep their time order, so a flat triple counts as
            // a rising one.
            std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return NanLast{}(s[t + x], s[t + y]); });
            // The first index picks a pair of codes and the order of the other two picks within
            // it: {1, 2, 0} becomes 1 * 2 + 1 = 3.
            const int code = order[0] * 2 + (order[1] > order[2] ? 1 : 0);  // six distinct orders
            counts[static_cast<size_t>(code)] += 1.0;
        }
        const double windows = static_cast<double>(m - 2);
        double h = 0.0;
        for (double c : counts)
            if (c > 0.0) h -= (c / windows) * std::log(c / windows);
        // The divisor is ln 6, the entropy of six equally frequent orders, which scales the result
        // to the range 0 to 1.
        return h / 1.791759469228055;
    }

    static double det3(const std::array<std::array<double, 3>, 3>& a) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    }

    // Least-squares fit of a parabola to the standardised series; the result is the coefficient of
    // x squared. Standardising makes it independent of the size of the moves.
    static double curvature(std::span<const double> s) {
        const size_t m = s.size();
        const double count = static_cast<double>(m);
        double mu = 0.0;
        for (double v : s) mu += v;
        mu /= count;
        double squares = 0.0;
        for (double v : s) squares += (v - mu) * (v - mu);
        const double sigma = std::sqrt(squares / count);
        // This also catches a single point, for which centre would be 0 and the division by it
        // undefined.
        if (sigma < 1e-15) return 0.0;
        const double centre = (count - 1.0) / 2.0;
        double s1 = 0, s2 = 0, s3 = 0, s4 = 0, z0 = 0, z1 = 0, z2 = 0;
        for (size_t k = 0; k < m; ++k) {
            // Maps the index to -1 .. 1: five points give -1, -0.5, 0, 0.5, 1.
            const double x = (static_cast<double>(k) - centre) / centre;
            const double z = (s[k] - mu) / sigma;
            s1 += x;
            s2 += x * x;
            s3 += x * x * x;
            s4 += x * x * x * x;
            z0 += z;
            z1 += z * x;
            z2 += z * x * x;
        }
        const std::array<std::array<double, 3>, 3> normal{{{count, s1, s2}, {s1, s2, s3}, {s2, s3, s4}}};
        const double det = det3(normal);
        // Two points cannot fix a parabola: x = -1 and 1 give a determinant of 0, so the result is
        // 0.0.
        if (std::fabs(det) < 1e-15) return 0.0;
        auto replaced = normal;
        // Cramer's rule: putting the right-hand side in the third column solves for the third
        // unknown, the quadratic coefficient.
        replaced[0][2] = z0;
        replaced[1][2] = z1;
        replaced[2][2] = z2;
        return det3(replaced) / det;
    }

    // Thins long paths to at most kMaxShape samples at an even step, which bounds the cost of the
    // shape measures. 600 points use step 3 and indices 0 to 597; 500 points use step 2 and stop
    // at index 398, where the cap is reached.
    static std::vector<double> shape_series(const std::vector<double>& path) {
        const size_t n = path.size();
        if (n <= kMaxShape) return path;
        const size_t step = n / kMaxShape;
        const size_t count = std::min((n + step - 1) / step, kMaxShape);
        std::vector<double> s(count);
        for (size_t k = 0; k < count; ++k) s[k] = path[k * step];
        return s;
    }

    void excursion_paths(size_t a) {
        // The four shape measures read the thinned series, while the kept share of the peak and
        // the time below entry are taken from the full path.
        const Agent ag = agent(a);
        const size_t m = ag.size();
        for (size_t s = 0; s < kWindowSlots.size(); ++s) {
            const auto j = find_horizon(in_.fwd_horizons_sec, kWindowSlots[s]);
            if (!j) continue;
            std::array<std::vector<double>, 6> w;
            for (auto& column : w) column.assign(m, 0.0);
            for (size_t k = 0; k < m; ++k) {
                const size_t i = ag.at(k);
                const double p0 = price(i);
                const uint64_t fi = in_.forward->positions[*j][i];
                if (p0 <= 0.0 || fi == kNoTrade || fi <= i) continue;
                // Both ends are included, and since fi > i the path has at least two points. The
                // first is the entry, with a move of 0.
                std::vector<double> path(fi - i + 1);
                for (size_t r = 0; r < path.size(); ++r) path[r] = favourable(price(i + r), p0, ag.signs[k]);
                const std::vector<double> shape = shape_series(path);
                w[0][k] = hurst(shape);
                w[1][k] = length_ratio(shape);
                w[2][k] = permutation_entropy(shape);
                w[3][k] = curvature(shape);
                double peak = 0.0;
                size_t underwater = 0;
                for (double x : path) {
                    if (x > peak) peak = x;
                    // The small tolerance keeps rounding noise around the entry price from
                    // counting as a loss.
                    if (x < -1e-10) ++underwater;
                }
                const double last = path.back();
                // A path that peaks at 0.02 and ends at 0.01 keeps 0.5 of its peak. Paths ending
                // at or below entry stay at 0.0.
                if (last > 0.0 && peak > 1e-15) w[4][k] = last / peak;
                w[5][k] = static_cast<double>(underwater) / static_cast<double>(path.size());
            }
            for (size_t c = 0; c < 6; ++c) block(a)[kPathBlock + 6 * s + c] = trade_mean(w[c]);
        }
    }

    // ---- one-second outcomes -------------------------------------------------
    struct Outcomes {
        // returns and wins run in step with each other. Trades without a forward return are left
        // out, so an index here is not a trade number of the agent.
        std::vector<double> returns;
        std::vector<uint8_t> wins;
    };

    Outcomes outcomes(size_t a, size_t j) const {
        const Agent ag = agent(a);
        Outcomes o;
        for (size_t k = 0; k < ag.size(); ++k) {
            const auto r = forward_return(j, ag.at(k), ag.signs[k]);
            if (!r) continue;
            o.returns.push_back(*r);
            // A return of exactly zero counts as a loss.
            o.wins.push_back(*r > 0.0 ? 1 : 0);
        }
        return o;
    }

    void outcome_sequence(size_t a, size_t j) {
        const Outcomes o = outcomes(a, j);
        const size_t n = o.wins.size();
        // Checked again because outcomes may have dropped trades that the caller counted.
        if (n < 4) return;
        const auto& w = o.wins;
        const auto& r = o.returns;
        // Indexed by previous and current outcome, with n - 1 transitions in total. For 1 1 1 0 1
        // it holds two win-win, one win-loss and one loss-win step.
        std::array<std::array<double, 2>, 2> trans{};
        for (size_t t = 1; t < n; ++t) trans[w[t - 1]][w[t]] += 1.0;
        double two_wins = 0.0, three_wins = 0.0;
        for (size_t t = 2; t < n; ++t) {
            if (w[t - 2] == 1 && w[t - 1] == 1) {
                two_wins += 1.0;
                three_wins += w[t];
            }
        }
        double* dst = block(a) + kOutcomeBlock;
        // Win rate after a win, after a loss and after two wins. For 1 1 1 0 1 they are 2 / 3, 1 /
        // 1 and 1 / 2.
        dst[0] = quotient_or_zero(trans[1][1], trans[1][0] + trans[1][1]);
        dst[1] = quotient_or_zero(trans[0][1], trans[0][0] + trans[0][1]);
        dst[2] = quotient_or_zero(three_wins, two_wins);

        const double count = static_cast<double>(n);
        double wins = 0.0, runs = 1.0;
        for (size_t t = 0; t < n; ++t) wins += w[t];
        // Each change of outcome starts a new run, on top of the first one counted in the initial
        // value.
        for (size_t t = 1; t < n; ++t) runs += w[t] != w[t - 1];
        const double losses = count - wins;
        // Runs test: the distance of the run count from its chance expectation, in deviations.
        // Three wins and three losses in two runs give mu 4, var 1.2 and -1.83; a negative value
        // means streaks.
        if (wins >= 2.0 && losses >= 2.0) {
            const double mu = 2.0 * wins * losses / count + 1.0;
            double var = 2.0 * wins * losses * (2.0 * wins * losses - count) / (count * count * (count - 1.0));
            if (var < 1e-15) var = 1e-15;
            dst[3] = (runs - mu) / std::sqrt(var);
        }
        double h = 0.0;
        for (const auto& row : trans)
            for (double c : row) {
                const double p = c / (count - 1.0);
                if (p > 0.0) h -= p * std::log(p);
            }
        // The divisor is ln 4, the entropy of four equally frequent transitions, so the result
        // lies between 0 and 1.
        dst[4] = h / 1.3862943611198906;
        // Phrase count scaled by ln(n) / n, so that sequences of different length can be compared,
        // and capped at 1.
        dst[5] = std::min(static_cast<double>(lz_phrase_count(w)) * std::log(count) / count, 1.0);
        dst[6] = dst[1] - dst[0];

        double mu = 0.0;
        for (double v : r) mu += v;
        mu /= count;
        // Lag-one autocorrelation around the overall mean. The denominator leaves out the last
        // return, which has no successor.
        double num = 0.0, den = 0.0;
        for (size_t t = 1; t < n; ++t) num += (r[t - 1] - mu) * (r[t] - mu);
        for (size_t t = 0; t + 1 < n; ++t) den += (r[t] - mu) * (r[t] - mu);
        if (den > 1e-15) dst[7] = num / den;

        std::vector<double> after_win, after_loss;
        // Groups each return by the outcome of the trade before it; the first return belongs to
        // neither group.
        for (size_t t = 0; t + 1 < n; ++t) (w[t] == 1 ? after_win : after_loss).push_back(r[t + 1]);
        const double sd_w = safe_std(after_win);
        const double sd_l = safe_std(after_loss);
        // safe_std is 0.0 for fewer than two returns, so a sparse after-loss group gives the
        // neutral 1.0, while a sparse after-win group beside a varied after-loss one gives 0.
        dst[8] = sd_l > 1e-15 ? sd_w / sd_l : 1.0;
    }

    void return_tails(size_t a, size_t j) {
        Outcomes o = outcomes(a, j);
        auto& r = o.returns;
        const size_t n = r.size();
        if (n < 10) return;
        sort_nan_last(r);
        // With n >= 10 both tails hold at least one return. For n = 25, lo is 2 and hi is 22, so
        // the bottom averages two returns and the top three.
        const size_t lo = static_cast<size_t>(static_cast<double>(n) * 0.1);
        const size_t hi = static_cast<size_t>(static_cast<double>(n) * 0.9);
        const double top = mean_finite(std::span<const double>(r).subspan(hi));
        const double bottom = mean_finite(std::span<const double>(r).first(lo));
        double* dst = block(a) + kTailBlock;
        dst[0] = bottom > 1e-15 ? top / bottom : 0.0;
        dst[1] = bottom;
        // Relies on the sort above: the last element is the largest return and the first the
        // smallest.
        dst[2] = r.back();
        dst[3] = r.front();
    }

    // ---- state-conditioned outcomes ----------------------------------------
    void state_conditioned(size_t a, const MarketState& state) {
        // For each market feature, splits the agent's trades at the median of the feature and
        // compares the outcomes of the two halves at each horizon.
        const Agent ag = agent(a);
        for (size_t f = 0; f < kMarketFeatures; ++f) {
            std::vector<size_t> trades;
            std::vector<double> values;
            for (size_t k = 0; k < ag.size(); ++k) {
                const double v = state[f][ag.at(k)];
                if (!std::isfinite(v)) continue;
                // trades maps a position in values back to the trade number, which is needed
                // because trades with a non-finite feature are left out.
                trades.push_back(k);
                values.push_back(v);
            }
            const size_t c = trades.size();
            if (c < 10) continue;
            const std::vector<size_t> order = argsort_stable_nan_last<double>(values);
            // An odd count gives the middle trade to the high half: 11 trades split into 5 and 6.
            // The split is made once per feature and does not depend on the horizon.
            const size_t low_count = c / 2;
            for (size_t s = 0; s < kExtendedSlots.size(); ++s) {
                const auto j = find_horizon(in_.fwd_horizons_sec, kExtendedSlots[s]);
                if (!j) continue;
                struct Group {
                    std::vector<double> returns;
                    size_t wins = 0;
                } low, high;
                for (size_t pos = 0; pos < c; ++pos) {
                    const size_t k = trades[order[pos]];
                    const auto r = forward_return(*j, ag.at(k), ag.signs[k]);
                    // A missing return drops the trade from its half without moving the boundary
                    // between the halves.
                    if (!r) continue;
                    Group& g = pos < low_count ? low : high;
                    g.returns.push_back(*r);
                    g.wins += *r > 0.0;
                }
                // Sixteen slots per feature, two per horizon: f = 2 and s = 3 start at 69 + 32 + 6
                // = 107.
                double* dst = block(a) + kStateBlock + 16 * f + 2 * s;
                dst[0] = mean_finite(high.returns) - mean_finite(low.returns);
                // The mean difference above treats an empty half as 0.0, but a win rate would
                // divide by zero, so this slot is written only when both halves have returns.
                if (!low.returns.empty() && !high.returns.empty())
                    dst[1] = static_cast<double>(high.wins) / static_cast<double>(high.returns.size()) -
                             static_cast<double>(low.wins) / static_cast<double>(low.returns.size());
            }
        }
    }

    // ---- agreement ----------------------------------------------------------
    void agreement(size_t a, size_t j) {
        // Measures, for each trade, which share of the other agents active nearby traded in the
        // same direction, then compares win rates between high and low agreement.
        const Agent ag = agent(a);
        const size_t m = ag.size();
        std::vector<double> x(m, 0.0), y(m, 0.0);
        for (size_t k = 0; k < m; ++k) {
            const size_t i = ag.at(k);
            const double d = ag.signs[k];
            // Without a forward return y stays 0.0, and the trade later counts as not won.
            if (const auto r = forward_return(j, i, d)) y[k] = *r;
            const int64_t t0 = stamp(i);
            size_t near = 0, same = 0;
            for (size_t b = 0; b < agents_; ++b) {
                if (b == a) continue;
                const Agent other = agent(b);
                for (size_t kb = 0; kb < other.size(); ++kb) {
                    // The window is half a second on both sides, so trades shortly after this one
                    // count too.
                    if (abs_difference(stamp(other.at(kb)), t0) > static_cast<uint64_t>(kHalfSecond)) continue;
                    ++near;
                    // The product is positive only for equal directions; a zero sign agrees with
                    // nobody.
                    same += other.signs[kb] * d > 0.0;
                    // Each other agent counts once, through the first of its listed trades inside
                    // the window.
                    break;
                }
            }
            if (near > 0) x[k] = static_cast<double>(same) / static_cast<double>(near);
        }
        std::vector<double> finite;
        for (double v : x)
            if (std::isfinite(v)) finite.push_back(v);
        sort_nan_last(finite);
        // Takes the upper middle for an even count: 0, 0, 0.5, 1 gives 0.5. Only values strictly
        // above it are high, here one trade against three; if all values are equal, the high group
        // is empty.
        const double median = finite.empty() ? 0.0 : finite[finite.size() / 2];
        size_t high = 0, high_wins = 0, low = 0, low_wins = 0;
        for (size_t k = 0; k < m; ++k) {
            if (x[k] > median) {
                ++high;
                high_wins += y[k] > 0.0;
            } else if (x[k] <= median) {
                ++low;
                low_wins += y[k] > 0.0;
            }
        }
        double* dst = block(a) + kAgreementBlock;
        dst[0] = trade_mean(x);
        dst[1] = high == 0 ? 0.0 : static_cast<double>(high_wins) / static_cast<double>(high);
        dst[2] = low == 0 ? 0.0 : static_cast<double>(low_wins) / static_cast<double>(low);
        dst[3] = dst[1] - dst[2];
        dst[4] = 0.0;
    }

    // ---- agent pairs ----------------------------------------------------------
    std::vector<double> flow(const Agent& ag, int64_t last_bin) const {
        // Net direction per second, counted from the first trade of the tape. Both agents of a
        // pair use the same bins, so their series align index by index.
        std::vector<double> f(static_cast<size_t>(last_bin) + 1, 0.0);
        for (size_t k = 0; k < ag.size(); ++k) {
            // The clamp puts trades later than the last bin into that bin, which happens when the
            // tape is longer than kMaxBins seconds.
            const int64_t bin = std::clamp<int64_t>(saturating_sub(stamp(ag.at(k)), stamp(0)) / kSecond, 0, last_bin);
            f[static_cast<size_t>(bin)] += ag.signs[k];
        }
        // Only the net direction is kept: three buys and one sell in a second sum to 2 and become
        // 1.
        for (double& v : f) v = std::clamp(v, -1.0, 1.0);
        return f;
    }

    // event_sync_q searches these stamps by bisection, so the agent's positions must be ascending.
    std::vector<int64_t> stamps_of(const Agent& ag) const {
        std::vector<int64_t> t(ag.size());
        for (size_t k = 0; k < ag.size(); ++k) t[k] = stamp(ag.at(k));
        return t;
    }

    void pair_factors(std::optional<size_t> one_second) {
        const int64_t span = saturating_sub(stamp(n_ - 1), stamp(0));
        // Limits the series to 14400 one-second bins, four hours, however long the tape is.
        const int64_t last_bin = std::clamp<int64_t>(span / kSecond, 0, kMaxBins - 1);
        const bool follow = !in_.fwd_horizons_sec.empty() && one_second.has_value();
        size_t q = 0;
        for (size_t a = 0; a < agents_; ++a) {
            // q advances in the loop header so that a pair skipped by continue still uses up its
            // block. With three agents (0,1), (0,2), (1,2) have q = 0, 1, 2.
            for (size_t b = a + 1; b < agents_; ++b, ++q) {
                const Agent first = agent(a), second = agent(b);
                if (first.size() < 5 || second.size() < 5) continue;
                double* dst = out_.data() + kExtraPerAgent * agents_ + kExtraPerPair * q;
                const std::vector<double> fa = flow(first, last_bin), fb = flow(second, last_bin);
                // Both differences are first-to-second minus the reverse, so swapping the agents
                // flips the sign.
                dst[0] = transfer_entropy_dir(fa, fb) - transfer_entropy_dir(fb, fa);
                const std::vector<int64_t> ta = stamps_of(first), tb = stamps_of(second);
                dst[1] = event_sync_q(ta, tb) - event_sync_q(tb, ta);
                double best = 0.0;
                int best_lag = 0;
                const int64_t bins = last_bin + 1;
                // A positive lag pairs the first agent's flow with later flow of the second, so
                // there the first agent leads.
                for (int lag = -10; lag <= 10; ++lag) {
                    double sum = 0.0;
                    size_t count = 0;
                    // The bounds keep both t and t + lag inside the series: lag -3 starts at t =
                    // 3, and lag 3 ends three bins early.
                    for (int64_t t = std::max<int64_t>(0, -lag); t < bins && t + lag < bins; ++t) {
                        sum += fa[static_cast<size_t>(t)] * fb[static_cast<size_t>(t + lag)];
                        ++count;
                    }
                    const double corr = count == 0 ? 0.0 : sum / static_cast<double>(count);
                    // Starting from 0 with a strict comparison, only positive co-movement is
                    // recorded, and among equal values the lowest lag wins. If none is positive,
                    // both slots stay 0.
                    if (corr > best) {
                        best = corr;
                        best_lag = lag;
                    }
                }
                dst[2] = best;
                // Scales the lag to -1 .. 1, so three seconds become 0.3.
                dst[3] = best_lag / 10.0;
                if (follow) follow_factors(first, second, *one_second, fa, dst);
            }
        }
    }

    void follow_factors(const Agent& first, const Agent& second, size_t j, const std::vector<double>& fa,
                        double* dst) const {
        // Pairs each trade of the first agent with the second agent's first listed trade from the
        // same stamp to five seconds later, and compares their one-second outcomes.
        std::vector<double> products, concordant;
        for (size_t k = 0; k < first.size(); ++k) {
            const size_t i = first.at(k);
            const auto ra = forward_return(j, i, first.signs[k]);
            if (!ra) continue;
            // The sign of the outcome, not the trade direction; a zero return counts as -1.
            const double sa = *ra > 0.0 ? 1.0 : -1.0;
            const int64_t t0 = stamp(i);
            const size_t lo = lower(t0);
            const size_t hi = std::min(upper(saturating_add(t0, 5 * kSecond)), n_);
            size_t kb = 0;
            while (kb < second.size() && !(second.at(kb) >= lo && second.at(kb) < hi)) ++kb;
            if (kb == second.size()) continue;
            const auto rb = forward_return(j, second.at(kb), second.signs[kb]);
            if (!rb) continue;
            // Positive when both trades won or both lost. A first return of 0.01 and a second of
            // -0.02 give product -0.02 and concordance 0.
            products.push_back(sa * *rb);
            concordant.push_back((sa == 1.0 && *rb > 0.0) || (sa == -1.0 && *rb < 0.0) ? 1.0 : 0.0);
        }
        if (products.size() < 4) return;
        dst[4] = mean_finite(products);
        dst[5] = mean_finite(concordant);
        if (products.size() < 10) return;
        std::vector<double> follow_sign(products.size());
        for (size_t k = 0; k < products.size(); ++k)
            follow_sign[k] = std::isnan(products[k]) ? std::numeric_limits<double>::quiet_NaN()
                                                     : (std::signbit(products[k]) ? -1.0 : 1.0);
        dst[6] = transfer_entropy_dir(fa, follow_sign);
    }
};

}  // namespace

MarketState market_state(const ExtraInputs& in) {
    // One forward pass keeps running sums for windows of 300, 60 and 1 seconds. Each left edge
    // only moves forward, so the cost is linear in the number of trades.
    const auto ts = in.market_timestamps;
    const auto p = in.market_prices;
    const auto v = in.market_volumes;
    const size_t n = ts.size();
    MarketState m;
    for (auto& feature : m) feature.assign(n, 0.0);
    double smallest = std::numeric_limits<double>::infinity();
    double largest = -std::numeric_limits<double>::infinity();
    // The extremes come from the whole tape, so the range position of a trade also depends on
    // later prices.
    for (double price : p) {
        if (std::isnan(price)) continue;
        smallest = std::min(smallest, price);
        largest = std::max(largest, price);
    }
    const double range = largest - smallest;

    size_t w300 = 0, w60 = 0, w1 = 0;
    double sum_r = 0.0, sum_r2 = 0.0, sum_turnover = 0.0, sum_volume = 0.0;  // entries w300 + 1 .. i
    double volume_60 = 0.0;                                                  // trades w60 .. i
    double volume_1 = 0.0;                                                   // trades w1 .. i - 1
    size_t buys_1 = 0;                                                       // trades w1 .. i
    const auto tick = [&](size_t j) { return p[j - 1] <= 0.0 ? 0.0 : (p[j] - p[j - 1]) / p[j - 1]; };
    for (size_t i = 0; i < n; ++i) {
        const int64_t t = ts[i];
        // The first trade has no previous price and thus no tick. Adding v[i - 1] here, before the
        // one-second edge moves, keeps volume_1 free of the current trade and lets the loop below
        // subtract only volume already added.
        if (i >= 1) {
            const double r = tick(i);
            sum_r += r;
            sum_r2 += r * r;
            sum_turnover += p[i] * v[i];
            sum_volume += v[i];
            volume_1 += v[i - 1];
        }
        volume_60 += v[i];
        buys_1 += in.market_flags[i] == 66;
        const int64_t from300 = saturating_sub(t, 300 * kSecond);
        while (w300 < i && ts[w300] < from300) {
            // The edge moves before the subtraction because the sums hold ticks, not trades: when
            // trade 0 leaves, the tick to remove is tick(1), which joins trades 0 and 1.
            ++w300;
            const double r = tick(w300);
            sum_r -= r;
            sum_r2 -= r * r;
            sum_turnover -= p[w300] * v[w300];
            sum_volume -= v[w300];
        }
        const int64_t from60 = saturating_sub(t, 60 * kSecond);
        while (w60 < i && ts[w60] < from60) volume_60 -= v[w60++];
        const int64_t from1 = saturating_sub(t, kSecond);
        // Stopping at i keeps the current trade in the window, and the strict comparison keeps a
        // trade exactly one second old.
        while (w1 < i && ts[w1] < from1) {
            volume_1 -= v[w1];
            buys_1 -= in.market_flags[w1] == 66;
            ++w1;
        }

        const size_t n_r = i - w300;
        if (n_r >= 5) {
            const double count = static_cast<double>(n_r);
            // Variance as mean square minus squared mean. Rounding in the running sums can push it
            // slightly below zero, hence the floor before the root.
            m[0][i] = std::sqrt(std::max(0.0, (sum_r2 - sum_r * sum_r / count) / count));
            // Absolute net move over the window in random-walk deviations: 0.006 over 9 ticks with
            // deviation 0.001 gives 0.006 / (3 * 0.001) = 2.
            if (p[w300] > 0.0) {
                const double den = std::sqrt(count) * std::max(m[0][i], 1e-15);
                if (den > 1e-15) m[1][i] = std::fabs((p[i] - p[w300]) / p[w300]) / den;
            }
        }
        // The average price covers the same entries as the ticks, so the trade at the left edge
        // itself is not part of it.
        if (sum_volume > 0.0) {
            const double vwap = sum_turnover / sum_volume;
            if (vwap > 0.0) m[2][i] = (p[i] - vwap) / vwap;
        }
        m[3][i] = range > 1e-15 ? (p[i] - smallest) / range : 0.5;
        if (i > w60) {
            // Elapsed time is in nanoseconds, and the minimum of 1 avoids a division by zero when
            // all trades in the window share a stamp.
            const double elapsed = static_cast<double>(std::max<int64_t>(saturating_sub(t, ts[w60]), 1));
            const double rate = volume_60 / elapsed;
            const double den = n_r >= 6 ? m[0][i] : rate;
            m[4][i] = den > 0.0 ? rate / den : 1.0;
        } else {
            m[4][i] = 1.0;
        }
        m[5][i] = i > w1 ? static_cast<double>(buys_1) / static_cast<double>(i - w1) : 0.5;
        const size_t row = in.trade_snapshot_row[i];
        // A row at or beyond snapshot_count means no usable snapshot, and the four book features
        // of the trade stay 0.0.
        if (row < in.snapshot_count) {
            const double bid = in.ob_bid_prc1[row];
            if (bid > 0.0) m[6][i] = (in.ob_ask_prc1[row] - bid) / bid;
            m[7][i] = in.l1_imbalance[row];
            if (i > w1) {
                // Sets the volume traded before this trade within the last second against the size
                // quoted at the best bid and ask.
                const double depth = in.ob_bid_vol1[row] + in.ob_ask_vol1[row];
                if (depth > 0.0) m[8][i] = volume_1 / depth;
            }
            m[9][i] = difference_as_double(in.ask_order_ids[i], in.bid_order_ids[i]);
        }
    }
    return m;
}

// The temporary lives until run() has returned, so moving its result out and holding in by
// reference are both sound.
std::vector<double> compute_extra_factors(const ExtraInputs& in) { return ExtraComputation(in).run(); }

}  // namespace korvanta::agents::validation
