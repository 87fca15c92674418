/*
 * Fits a self-exciting point process to event times and groups the events into clusters by likely
 * parentage. Both fitting entry points reject NaN times, sort the events, and hand over to
 * finish_fit, which runs the iterative estimate and feeds its parameters and intensities to the
 * cluster step. Everything after the sort relies on ascending times, because the decay recursion
 * and the early loop exits take a later index as a later time. hawkes_event_indicators then adds
 * price changes per cluster and gaps between events.
 */
#include "dynamics/hawkes_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::dynamics {

namespace {

constexpr double kLn4 = 1.3862943611198906;
constexpr uint64_t kEmChildTerms = 200;
constexpr double kEmCutoffFactor = 10.0;

// min(max(x, lo), hi); NaN gives lo.
double bound(double x, double lo, double hi) {
    if (std::isnan(x)) return lo;
    return std::min(std::max(x, lo), hi);
}

}  // namespace

// Carries the summed influence of all earlier events in one number: the excess over mu decays
// across the gap, then the event adds its own alpha. One linear pass is enough. With mu 0.5, alpha
// 0.2 and beta 1, the first event gives 0.7 and one a second later 0.7 + 0.2 * 0.368 = 0.774.
std::vector<double> hawkes_intensities(std::span<const double> t, const HawkesParams& p) {
    std::vector<double> lambda(t.size());
    if (t.empty()) return lambda;
    lambda[0] = p.mu + p.alpha;
    for (size_t i = 1; i < t.size(); ++i)
        lambda[i] = (lambda[i - 1] - p.mu) * std::exp(-p.beta * (t[i] - t[i - 1])) + p.mu + p.alpha;
    return lambda;
}

namespace {

// The log-likelihood from intensities already computed at the same parameters.
double log_likelihood_from(std::span<const double> t, std::span<const double> lambda, const HawkesParams& p) {
    if (t.empty()) return 0.0;
    const double t_start = t.front(), t_end = t.back();
    double log_sum = 0.0, decay_sum = 0.0;
    for (double l : lambda) log_sum += std::log(l);
    for (double ti : t) decay_sum += std::exp(-p.beta * (t_end - ti));
    const double n = static_cast<double>(t.size());
    // The subtracted part is the intensity integrated over the observed window: the constant base
    // rate, plus alpha / beta * (1 - exp(-beta * (t_end - ti))) for each event.
    return log_sum - (p.mu * (t_end - t_start) + (p.alpha / p.beta) * (n - decay_sum));
}

}  // namespace

// Alternates between splitting the events into background and triggered shares under cur and
// deriving next from those shares. t has to be ascending and non-empty, since front and back are
// read at once.
EmResult estimate_parameters_em(std::span<const double> t, uint64_t max_iterations, const HawkesParams& start,
                                double tolerance) {
    const size_t n = t.size();
    const double nd = static_cast<double>(n);
    const double span = t.back() - t.front();
    HawkesParams cur;
    cur.mu = bound(start.mu, 0.001, 1000.0);
    cur.alpha = bound(start.alpha, 0.001, 1000.0);
    // A beta above 0.01 is kept as given; otherwise, NaN included, it becomes five over the mean
    // spacing: 100 events across 50 seconds give 5 / 0.5 = 10.
    cur.beta = start.beta > 0.01 ? start.beta : bound(5.0 / (span / nd), 0.01, 1000.0);
    // Keeps alpha / beta, the mean number of direct children per event, below one, since above one
    // the process grows without limit. alpha = 2 with beta = 1 becomes 0.5.
    if (cur.alpha / cur.beta >= 0.95) cur.alpha = 0.5 * cur.beta;
    // The intensities behind each log-likelihood serve the next iteration
    // and the result (the same computation at the same parameters).
    std::vector<double> lambda = hawkes_intensities(t, cur);
    double ll_prev = log_likelihood_from(t, lambda, cur);
    // The loop tests the count after a full step, so zero iterations must return here with the
    // bounded start.
    if (max_iterations == 0) return {cur, ll_prev, std::move(lambda)};

    for (uint64_t k = 1;; ++k) {
        const double cutoff = kEmCutoffFactor / cur.beta;
        double roots = 0.0;
        for (double l : lambda) roots += bound(cur.mu / l, 0.0, 1.0);
        // Child weights (at most 200 followers within the cut-off) and the
        // decay sum (every follower within it) share one exponential per pair.
        double children = 0.0, decay = 0.0;
        for (size_t i = 0; i < n; ++i) {
            double child = 0.0, dec = 0.0;
            // Followers within the cut-off: the first 200 also add a child weight.
            const size_t child_end = std::min(n, i + 1 + static_cast<size_t>(kEmChildTerms));
            size_t j = i + 1;
            for (; j < child_end; ++j) {
                const double gap = t[j] - t[i];
                if (gap > cutoff) break;
                const double kernel = std::exp(-cur.beta * gap);
                child += cur.alpha * kernel / lambda[j];
                if (gap <= cutoff) dec += gap * kernel;
            }
            // Reaching child_end means the cut-off has not stopped the scan, so the decay sum goes
            // on from the same j. After a break the remaining events are farther away still.
            if (j == child_end)
                for (; j < n; ++j) {
                    const double gap = t[j] - t[i];
                    if (!(gap <= cutoff)) break;
                    dec += gap * std::exp(-cur.beta * gap);
                }
            children += child;
            decay += dec;
        }
        HawkesParams next;
        next.mu = bound(roots / span, 0.001, 1000.0);
        // Without followers in range, or with all their gaps zero, beta would have a zero divisor,
        // so both kernel parameters keep their last values.
        if (children > 0 && decay > 0) {
            next.alpha = bound(children / nd, 0.001, 1000.0);
            next.beta = bound(children / decay, 0.01, 1000.0);
        } else {
            next.alpha = cur.alpha;
            next.beta = cur.beta;
        }
        if (next.alpha / next.beta >= 0.95) next.alpha = 0.8 * next.beta;
        std::vector<double> lambda_new = hawkes_intensities(t, next);
        const double ll_new = log_likelihood_from(t, lambda_new, next);
        // Stops when the log-likelihood gains less than the tolerance, which includes a drop, or
        // when all three parameters barely move. The newest step is returned even after a drop.
        const bool converged = tolerance > ll_new - ll_prev ||
                               (std::fabs(next.mu - cur.mu) < tolerance && std::fabs(next.alpha - cur.alpha) < tolerance &&
                                std::fabs(next.beta - cur.beta) < tolerance);
        if (converged || k == max_iterations) return {next, ll_new, std::move(lambda_new)};
        cur = next;
        ll_prev = ll_new;
        lambda = std::move(lambda_new);
    }
}

ClusterIndicators calculate_cluster_indicators(std::span<const double> t, std::span<const double> volumes,
                                               std::span<const double> lambda, const HawkesParams& p,
                                               const ClusterSettings& s) {
    const size_t n = t.size();
    ClusterIndicators out;
    out.root_probabilities.resize(n);
    out.expected_children.assign(n, 0.0);
    out.assignments.resize(n);

    // A NaN threshold is kept as NaN: the comparison before joining a parent then fails, and each
    // event forms its own cluster.
    const double theta_c = std::isnan(s.merge_threshold) ? s.merge_threshold : std::clamp(s.merge_threshold, 0.0, 1.0);
    // A lower threshold widens the search. The default 0.8 gives strictness 0.2, a window of 1.4 *
    // 500 = 700 events and a time limit of 1.6 * 20 / beta.
    const double strictness = std::isnan(theta_c) ? 0.0 : std::max(1.0 - theta_c, 0.0);
    const uint64_t merge_window = saturating_cast<uint64_t>(
        std::round((2.0 * strictness + 1.0) * static_cast<double>(s.merge_search_window)));
    const double merge_time = (s.relax_factor_multiplier * strictness + 1.0) * (s.merge_time_threshold_factor / p.beta);
    const double parent_time = s.parent_time_threshold_factor / p.beta;

    for (size_t i = 0; i < n; ++i) out.root_probabilities[i] = p.mu / lambda[i];
    for (size_t i = 0; i < n; ++i) {
        double child = 0.0;
        uint64_t terms = 0;
        for (size_t j = i + 1; j < n && terms < s.max_parent_search_window; ++j, ++terms) {
            const double gap = t[j] - t[i];
            if (gap > parent_time) break;
            child += p.alpha * std::exp(-p.beta * gap) / lambda[j];
        }
        out.expected_children[i] = child;
    }

    const bool nearest_only = p.alpha >= 0 && p.beta >= 0;
    std::vector<double> earliest, latest;
    for (size_t i = 0; i < n; ++i) {
        const double root = p.mu / lambda[i];
        // Starting from the background share means an earlier event becomes the parent just when
        // it explains more than mu does. With mu 0.5, alpha 0.8 and beta 1, a gap of 0.2 weighs
        // 0.655 against 0.5 and joins, while a gap of 1 weighs 0.294 and starts a new cluster.
        double best = root;
        std::optional<size_t> parent;
        const uint64_t scan = std::min<uint64_t>(i, merge_window);
        // With α, β ≥ 0 the scores never grow along the scan over the sorted
        // times, so only the nearest earlier event can become the parent.
        const uint64_t examined = nearest_only ? std::min<uint64_t>(scan, 1) : scan;
        for (uint64_t back = 1; back <= examined; ++back) {
            const size_t q = i - back;
            const double gap = t[i] - t[q];
            if (gap > merge_time) break;
            const double score = p.alpha * std::exp(-p.beta * gap) / lambda[i];
            if (score > best) {
                best = score;
                parent = q;
            }
        }
        if (parent && best > root * theta_c) {
            // The parent lies earlier in the loop, so its cluster is already known, and chains of
            // parents end up under one id.
            const int32_t c = out.assignments[*parent];
            out.assignments[i] = c;
            earliest[c] = std::min(earliest[c], t[i]);
            latest[c] = std::max(latest[c], t[i]);
            out.volumes[c] += volumes[i];
            ++out.sizes[c];
        } else {
            // The new id is the size before the push below. sizes, volumes, earliest and latest
            // grow together here and share that index.
            out.assignments[i] = static_cast<int32_t>(out.sizes.size());
            earliest.push_back(t[i]);
            latest.push_back(t[i]);
            out.volumes.push_back(volumes[i]);
            out.sizes.push_back(1);
        }
    }
    out.durations.resize(out.sizes.size());
    for (size_t c = 0; c < out.sizes.size(); ++c) out.durations[c] = latest[c] - earliest[c];
    return out;
}

namespace {

// Has to run before sort_events: NaN breaks the ordering that a sort comparing with < requires,
// and the behaviour would be undefined.
void require_no_nan_times(std::span<const double> t) {
    for (double v : t)
        if (std::isnan(v)) throw_value("event_times不能包含NaN");
}

// Sorts the events by time, stable; the columns move together.
void sort_events(HawkesFit& fit, size_t n, std::span<const double> times, std::span<const double> volumes,
                 std::span<const double> prices) {
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return times[a] < times[b]; });
    fit.times.resize(n);
    fit.volumes.resize(n);
    if (!prices.empty()) fit.prices.resize(n);
    for (size_t i = 0; i < n; ++i) {
        fit.times[i] = times[order[i]];
        fit.volumes[i] = volumes[order[i]];
        if (!prices.empty()) fit.prices[i] = prices[order[i]];
    }
}

// Expects at least two ascending times. The base rate starts at a quarter of the mean rate, beta
// makes the kernel fall to a quarter over one median gap, and alpha / beta is 0.6. Ten events one
// second apart give mu 0.278, beta 1.386 and alpha 0.832. The 0.001 floor keeps a zero median from
// dividing.
HawkesParams heuristic_start(std::span<const double> t) {
    const size_t n = t.size();
    std::vector<double> gaps(n - 1);
    for (size_t i = 0; i + 1 < n; ++i) gaps[i] = t[i + 1] - t[i];
    sort_nan_last(gaps);
    const double median = gaps[gaps.size() / 2];
    HawkesParams p;
    p.mu = (static_cast<double>(n) / (t.back() - t.front())) * 0.25;
    p.beta = kLn4 / std::max(median, 0.001);
    p.alpha = 0.6 * p.beta;
    return p;
}

void finish_fit(HawkesFit& fit, const HawkesParams& start, const HawkesOptions& o) {
    EmResult em = estimate_parameters_em(fit.times, o.max_iterations, start, o.tolerance);
    fit.params = em.params;
    fit.intensities = std::move(em.intensities);
    fit.log_likelihood = em.log_likelihood;
    fit.clusters = calculate_cluster_indicators(fit.times, fit.volumes, fit.intensities, fit.params, o.clusters);
}

}  // namespace

HawkesFit fit_hawkes_process(std::span<const double> times, std::span<const double> volumes,
                             const HawkesOptions& options) {
    require_equal_lengths({named("event_times", times), named("event_volumes", volumes)},
                          "event_times和event_volumes长度必须相同");
    if (times.size() < 10) throw_value("数据点数量必须大于等于10");
    require_no_nan_times(times);
    HawkesFit fit;
    sort_events(fit, times.size(), times, volumes, {});
    // The heuristic reads fit.times, not times, because the raw order could give negative gaps.
    finish_fit(fit, options.initial_guess ? *options.initial_guess : heuristic_start(fit.times), options);
    return fit;
}

HawkesFit hawkes_event_indicators(std::span<const double> times, std::span<const double> volumes,
                                  std::span<const double> prices, const HawkesOptions& options) {
    const size_t n = std::min({times.size(), volumes.size(), prices.size()});
    if (n == 0) throw_value("事件数量必须大于0");
    require_no_nan_times(times.first(n));
    HawkesFit fit;
    sort_events(fit, n, times, volumes, prices.first(n));
    finish_fit(fit, options.initial_guess ? *options.initial_guess : HawkesParams{0.5, 0.2, 1.0}, options);

    // First and last (time, price) of each cluster in one pass.
    const auto& ids = fit.clusters.assignments;
    const size_t k = fit.clusters.sizes.size();
    std::vector<double> first_t(k), first_p(k), last_t(k), last_p(k);
    std::vector<char> seen(k, 0);
    for (size_t i = 0; i < n; ++i) {
        const size_t c = static_cast<size_t>(ids[i]);
        const double ti = fit.times[i], pi = fit.prices[i];
        if (!seen[c]) {
            seen[c] = 1;
            first_t[c] = last_t[c] = ti;
            first_p[c] = last_p[c] = pi;
            continue;
        }
        // Ties keep the price met first: (1, 10), (2, 12), (2, 13) in one cluster leave 12 as the
        // last price and a change of 2.
        if (ti < first_t[c]) first_t[c] = ti, first_p[c] = pi;
        if (ti > last_t[c]) last_t[c] = ti, last_p[c] = pi;
    }
    fit.cluster_price_changes.resize(n);
    fit.time_intervals.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t c = static_cast<size_t>(ids[i]);
        // All members of a cluster receive the same total change, so an early event's value
        // already reflects later prices.
        fit.cluster_price_changes[i] = last_p[c] - first_p[c];
        fit.time_intervals[i] = i == 0 ? 0.0 : fit.times[i] - fit.times[i - 1];
    }
    return fit;
}

}  // namespace korvanta::dynamics
