// Cycloid fitting between two points: X(θ) = r(θ − sin θ), Y(θ) = −r(1 − cos θ)
// relative to the start, fitted to the end point and evaluated at given x.
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

#include "tick_events/budget.hpp"
#include "tick_events/sequence.hpp"

namespace korvanta::tick_events {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = std::numbers::pi;
// Number of evaluated points between two checks of the clock.
constexpr size_t kBlock = 10;

// End points ordered by x, so dx is not negative whichever way the caller gave them. The fit works
// on a falling curve (h = -|dy|), and height mirrors it back for a rising pair: (0, 1) to (4, 3)
// gives dx = 4, dy = 2, h = -2, and a drop of 2 maps to height 3.
struct Fit {
    double xs, ys, xe, ye, dx, dy, h;

    explicit Fit(const CurvePoints& p) {
        const bool swap = p.x1 > p.x2;
        xs = swap ? p.x2 : p.x1, ys = swap ? p.y2 : p.y1;
        xe = swap ? p.x1 : p.x2, ye = swap ? p.y1 : p.y2;
        dx = xe - xs, dy = ye - ys, h = -std::fabs(dy);
    }
    // Squared distance between the curve's end and the target point; its square root is in the
    // units of the coordinates.
    double error(double r, double theta) const {
        const double ex = r * (theta - std::sin(theta)) - dx;
        const double ey = -r * (1 - std::cos(theta)) - h;
        return ex * ex + ey * ey;
    }
    double height(double r, double theta) const {
        const double drop = r * (1 - std::cos(theta));
        return dy > 0 ? ys + drop : ys - drop;
    }
};

struct Pair {
    double r, theta;
};

// Moves r and θ in turn by their own steps, halving a step when neither direction lowers the
// error. A distance of 5 between the points starts r at 2.5 with step 0.25.
Pair coordinate_search(const Fit& f, const Budget& budget) {
    double r = 0.5 * std::sqrt(f.dx * f.dx + f.h * f.h), step_r = 0.1 * r;
    double theta = kPi, step_t = 0.1;
    for (int it = 0; it < 100; ++it) {
        budget.check_shared("优化R和theta参数时超时");
        // Both the r and the θ tests compare with this error from the start of the round.
        const double e0 = f.error(r, theta);
        if (e0 > f.error(r + step_r, theta)) r += step_r;
        else if (e0 > f.error(r - step_r, theta)) r -= step_r;
        else step_r /= 2;
        if (e0 > f.error(r, theta + step_t)) theta += step_t;
        else if (e0 > f.error(r, theta - step_t)) theta -= step_t;
        else step_t /= 2;
        // Both steps must be tiny before stopping; step_t needs at least 17 halvings to fall from
        // 0.1 below 1e-6.
        if (step_r < 1e-6 && step_t < 1e-6) break;
    }
    return {r, theta};
}

// Four-start gradient descent on the error with a penalty for r, θ ≤ 0.
Pair four_start_fit(const Fit& f, const Budget& budget) {
    auto penalised = [&](double r, double t) { return f.error(r, t) + ((t <= 0 || r <= 0) ? 1e6 : 0.0); };
    const double l = std::sqrt(f.dx * f.dx + f.h * f.h);
    const Pair guesses[] = {{0.5 * l, kPi}, {l, 1.5 * kPi}, {0.7 * l, 1.2 * kPi}, {1.5 * l, 0.8 * kPi}};
    Pair best{0, 0};
    double best_f = std::numeric_limits<double>::infinity();
    for (Pair g : guesses) {
        double r = g.r, t = g.theta;
        for (int i = 0; i < 200; ++i) {
            budget.check_shared("约束优化超时");
            const double f0 = penalised(r, t);
            // One-sided difference quotients stand in for the gradient, at the cost of two more
            // error evaluations per iteration.
            const double gr = (penalised(r + 1e-8, t) - f0) / 1e-8;
            const double gt = (penalised(r, t + 1e-8) - f0) / 1e-8;
            const double lr = 0.01 / (1 + 0.001 * i);
            const double r2 = std::max(r - lr * gr, 1e-6);
            // The upper bound of 2π keeps the fit within one arch of the cycloid.
            const double t2 = std::min(std::max(t - lr * gt, 1e-6), 2 * kPi);
            const double f2 = f.error(r2, t2) + (t2 <= 0 ? 1e6 : 0.0);
            // A step that does not lower the error is dropped, and the next iteration retries from
            // the same point with a slightly smaller rate.
            if (f0 > f2) r = r2, t = t2;
            if (f0 < 1e-10) break;
        }
        const double final_f = penalised(r, t);
        // The strict comparison keeps the earlier start on a tie.
        if (final_f < best_f) best_f = final_f, best = {r, t};
    }
    return best;
}

// Ten-start refinement: gradient steps, then a shrinking pattern search.
// Nothing when its time check fires.
std::optional<Pair> optimize_r_theta_aggressive(const Fit& f, const Budget& budget) {
    // Allows θ up to 3π, wider than the 2π of four_start_fit, which the starting guess at 3π
    // needs.
    auto clamp_theta = [](double t) { return std::min(std::max(t, 1e-8), 3 * kPi); };
    auto penalised = [&](double r, double t) { return f.error(r, t) + ((t <= 0 || r <= 0) ? 1e10 : 0.0); };
    auto scored = [&](double r, double t) { return f.error(r, t) + (t <= 0 ? 1e10 : 0.0); };
    const double l = std::sqrt(f.dx * f.dx + f.h * f.h);
    const Pair guesses[] = {{0.5 * l, kPi},      {l, 1.5 * kPi},      {0.7 * l, 1.2 * kPi}, {1.5 * l, 0.8 * kPi},
                            {0.3 * l, 2 * kPi},  {2 * l, 0.6 * kPi},  {0.5 * l, 1.8 * kPi}, {1.2 * l, kPi},
                            {0.1 * l, 3 * kPi},  {3 * l, 0.4 * kPi}};
    Pair best{0, 0};
    double best_g = std::numeric_limits<double>::infinity();
    for (Pair g : guesses) {
        double r = g.r, t = g.theta;
        for (int i = 0; i < 500; ++i) {
            const double g0 = penalised(r, t);
            // Gives up without throwing, so the caller can go on with the fit it already has.
            if (budget.exceeded()) return std::nullopt;
            if (i < 100) {
                const double gr = (penalised(r + 1e-10, t) - g0) / 1e-10;
                const double gt = (penalised(r, t + 1e-10) - g0) / 1e-10;
                const double lr = 0.001 / (1 + 1e-4 * i);
                const double r2 = std::max(r - lr * gr, 1e-8), t2 = clamp_theta(t - lr * gt);
                if (g0 > scored(r2, t2)) r = r2, t = t2;
                if (g0 < 1e-12) break;
                continue;
            }
            // Trial moves are relative and shrink with i: at i = 100, s is 0.08 and r is tried at
            // 1.08r and 0.92r; at i = 499, s is 0.0002.
            const double s = 0.1 * (1 - i / 500.0), p = 1 + s, q = 1 - s, s2 = s / 2;
            const Pair trials[] = {{p * r, t},  {q * r, t},  {r, p * t},  {r, q * t},
                                   {p * r, p * t}, {q * r, q * t}, {(1 + s2) * r, (1 - s2) * t},
                                   {(1 - s2) * r, (1 + s2) * t}};
            bool moved = false;
            for (Pair trial : trials) {
                const double tr = std::max(trial.r, 1e-8), tt = clamp_theta(trial.theta);
                // The first trial that improves is taken, not the best of the eight, so their
                // order affects the path. When none improves, the loop goes on because a smaller s
                // may still succeed.
                if (scored(tr, tt) < g0) {
                    r = tr, t = tt, moved = true;
                    break;
                }
            }
            if (moved && g0 < 1e-12) break;
        }
        const double final_g = penalised(r, t);
        if (final_g < best_g) best_g = final_g, best = {r, t};
    }
    return best;
}

// θ in [0, θ_end] with r(θ − sin θ) within `tolerance` of d, by at most
// `steps` bisection steps (a time check before each); without success, the
// midpoint of the last bracket as `last`.
struct Bisection {
    std::optional<double> theta;
    double last;
};
// Relies on r > 0 and on θ − sin θ not decreasing, so comparing xm with d tells which half to
// keep. With r = 1, d = 1 and θ_end = π, the first midpoint π/2 gives 0.571 and raises lo; the
// next, 3π/4, gives 1.649 and lowers hi.
Bisection bisect_theta(double r, double d, double theta_end, int steps, double tolerance, const Budget& budget,
                       const char* message) {
    double lo = 0, hi = theta_end;
    for (int step = 0; step < steps; ++step) {
        budget.check_shared(message);
        const double mid = (lo + hi) / 2, xm = r * (mid - std::sin(mid));
        if (std::fabs(xm - d) < tolerance) return {mid, mid};
        if (d > xm) lo = mid;
        else hi = mid;
    }
    return {std::nullopt, (lo + hi) / 2};
}

}  // namespace

// Fits with coordinate_search alone and leaves NaN wherever no θ matches the requested x closely
// enough.
std::vector<double> brachistochrone_curve(const CurvePoints& pts, std::span<const double> xs,
                                          std::optional<double> timeout_seconds) {
    static const char* const kMain = "最速曲线计算超时";
    // The clock starts before the fit, so fitting and evaluation share one limit.
    const Budget budget(timeout_seconds);
    const Fit f(pts);
    std::vector<double> out(xs.size(), kNaN);
    budget.check_shared(kMain);
    const auto [r, theta_end] = coordinate_search(f, budget);
    for (size_t k = 0; k < xs.size(); ++k) {
        if (k % kBlock == 0) budget.check_shared(kMain);
        const double d = xs[k] - f.xs;
        // Points outside the span of the two end points stay NaN.
        if (d < 0 || d > f.dx) continue;
        auto [theta, last] = bisect_theta(r, d, theta_end, 50, 1e-6, budget, "求解theta时超时");
        // after 50 steps the last midpoint is accepted only just below 1e-5 off
        if (!theta && std::fabs(r * (last - std::sin(last)) - d) < 9.999999999999999e-06) theta = last;
        if (theta) out[k] = f.height(r, *theta);
    }
    return out;
}

// Unlike brachistochrone_curve, handles flat spans separately, can refine its fit, pins both end
// points, and falls back to the last midpoint when bisection does not converge.
std::vector<double> brachistochrone_curve_v2(const CurvePoints& pts, std::span<const double> xs,
                                             std::optional<double> timeout_seconds) {
    static const char* const kMain = "修正版最速曲线计算超时";
    const Budget budget(timeout_seconds);
    const Fit f(pts);
    std::vector<double> out(xs.size(), kNaN);
    const bool flat_x = std::fabs(f.dx) < 1e-12, flat_y = std::fabs(f.dy) < 1e-12;
    // With no extent in x or y there is no cycloid to fit. Coincident points give their height at
    // every x; a vertical pair gives the middle height at its own x, such as 2 for heights 1 and
    // 3; a horizontal pair gives its height between the ends. These cases return before any time
    // check.
    if (flat_x || flat_y) {
        for (size_t k = 0; k < xs.size(); ++k) {
            if (flat_x && flat_y) out[k] = f.ys;
            else if (flat_x) out[k] = std::fabs(xs[k] - f.xs) < 1e-12 ? f.ys + f.dy / 2 : kNaN;
            else out[k] = (f.xs <= xs[k] && xs[k] <= f.xe) ? f.ys : kNaN;
        }
        return out;
    }
    budget.check_shared(kMain);
    Pair best = four_start_fit(f, budget);
    const double e_best = std::sqrt(f.error(best.r, best.theta));
    // The costlier ten-start search runs only when the curve ends more than 0.001 from the target,
    // and its result replaces the first fit only if it ends no farther away.
    if (e_best > 0.001)
        if (auto refined = optimize_r_theta_aggressive(f, budget))
            if (std::sqrt(f.error(refined->r, refined->theta)) <= e_best) best = *refined;
    const double r = best.r, theta_end = best.theta;
    // The fitted curve may stop short of dx. With dx = 4 and x_end = 3.9995, a point at 3.9998
    // takes the height at θ_end instead of searching for a θ that does not exist.
    const double x_end = r * (theta_end - std::sin(theta_end));
    for (size_t k = 0; k < xs.size(); ++k) {
        if (k % kBlock == 0) budget.check_shared(kMain);
        const double x = xs[k], d = x - f.xs;
        // The end points get their exact heights, hiding the remaining fit error there. These
        // tests must come before the range test, or an x that rounding puts at d = -1e-13 would be
        // left NaN.
        if (std::fabs(d) < 1e-12) out[k] = f.ys;
        else if (std::fabs(x - f.xe) < 1e-12) out[k] = f.ye;
        else if (d < 0 || d > f.dx) continue;
        else if (d >= x_end) out[k] = f.height(r, theta_end);
        else {
            // The tolerance of 1e-12 may be out of reach for large coordinates, so after 100
            // halvings the last midpoint is used without a further check.
            const auto [theta, last] = bisect_theta(r, d, theta_end, 100, 1e-12, budget, "约束theta求解超时");
            out[k] = f.height(r, theta.value_or(last));
        }
    }
    return out;
}

}  // namespace korvanta::tick_events
