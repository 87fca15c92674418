/*
 * Measures the angle between the trend of recent trade events and the centre of the nearby events
 * lying along that trend, then summarises those angles. front_end merges ticks into price-change
 * events and embeds them in several two-dimensional spaces. slide moves a window over a space with
 * running sums, directions derives reference directions from them, and slice_theta_3 yields one
 * angle per percentile for each direction. compute_divergence reduces the collected angles to
 * statistics, while the debug functions expose raw angles or compare them with a plain second
 * implementation.
 */
#include "tick_events/price_volume_divergence.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/numeric.hpp"

namespace korvanta::tick_events {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr size_t kMinEvents = 100;
constexpr size_t kSpaces = 5;
constexpr size_t kStats = 5;
constexpr double kDegrees = 57.29577951308232;

struct Point {
    double x, y;
};
using Space = std::vector<Point>;

// Spaces 2 and 3 hold one coordinate at 0, so a regression line between the coordinates carries no
// information there and only two directions are tried.
size_t directions_of(size_t space) { return space == 2 || space == 3 ? 2 : 3; }

// The value at index min(floor(0.99 x count), count - 1) of the sorted values
// (NaN after every number); the largest double for no values.
double percentile_99(std::vector<double> values) {
    if (values.empty()) return std::numeric_limits<double>::max();
    sort_nan_last(values);
    // For 100 values the index is 99, the largest value. As front_end keeps only values strictly
    // below the result, at least the maximum is always cut.
    const size_t idx = static_cast<size_t>(std::floor(0.99 * static_cast<double>(values.size())));
    return values[std::min(idx, values.size() - 1)];
}

// Events of the trade series, filtered at the 99th percentiles, embedded in
// the five spaces; empty when fewer than 100 events remain at either step.
std::vector<Space> front_end(std::span<const double> price, std::span<const double> volume) {
    if (volume.empty()) return {};
    // A longer volume is read as far as price goes; a shorter one is a mistake.
    require_as_long_as(named("price", price), named("volume", volume));
    std::vector<double> d, q;
    if (price.size() >= 2) {
        // Volume gathers until the price moves. Prices 10, 10, 11 with volumes 5, 3, 2 give one
        // event with change 1 and volume 8; the 2 traded at the new price starts the next event.
        // Volume after the last change belongs to no event.
        double acc = volume[0];
        for (size_t i = 1; i < price.size(); ++i) {
            const double change = price[i] - price[i - 1];
            // A NaN price makes the changes on both sides of it NaN, so neither creates an event
            // and the volume carries on.
            if (std::fabs(change) <= 1e-8 || std::isnan(change)) {
                acc += volume[i];
            } else {
                d.push_back(change);
                q.push_back(acc);
                acc = volume[i];
            }
        }
    }
    if (d.size() < kMinEvents) return {};
    std::vector<double> abs_d(d.size());
    for (size_t k = 0; k < d.size(); ++k) abs_d[k] = std::fabs(d[k]);
    const double r = percentile_99(abs_d), qmax = percentile_99(q);
    std::vector<size_t> kept;
    // A NaN volume sum fails the comparison, so such an event is dropped here.
    for (size_t k = 0; k < d.size(); ++k)
        if (abs_d[k] < r && q[k] < qmax) kept.push_back(k);
    if (kept.size() < kMinEvents) return {};
    const size_t m = kept.size();
    std::vector<Space> spaces(kSpaces, Space(m));
    for (size_t k = 0; k < m; ++k) {
        const double dk = d[kept[k]], qk = q[kept[k]];
        spaces[0][k] = {dk, std::log(qk + 1)};
        spaces[1][k] = {dk, qk};
        spaces[2][k] = {dk, 0.0};
        spaces[3][k] = {0.0, std::log(qk + 1)};
        // The event's position, scaled to run from 0 to just under 1, serves as the time axis.
        spaces[4][k] = {static_cast<double>(k) / static_cast<double>(m), dk};
    }
    return spaces;
}

// Window sums kept up to date while the window slides.
struct WindowSums {
    double sx = 0, sy = 0, sxy = 0, sxx = 0, syy = 0;
    // A sign of 1 enters a point and -1 takes it out again, so a slide costs the same for every
    // window length. Rounding errors stay in the sums.
    void add(const Point& p, double sign) {
        sx += sign * p.x;
        sy += sign * p.y;
        sxy += sign * p.x * p.y;
        sxx += sign * p.x * p.x;
        syy += sign * p.y * p.y;
    }
};

using Direction = std::optional<Point>;

// The reference directions at current point c: toward the mean, principal
// axis and regression line (the last only where the space has it).
std::array<Direction, 3> directions(const WindowSums& s, double w, const Point& c, size_t count) {
    std::array<Direction, 3> out;
    const double mx = s.sx / w, my = s.sy / w;
    const double vx = s.sxx / w - mx * mx, vy = s.syy / w - my * my, cxy = s.sxy / w - mx * my;
    const double lx = mx - c.x, ly = my - c.y, len = std::sqrt(lx * lx + ly * ly);
    // A current point lying on the mean has no direction toward it, so the entry stays empty.
    if (len > 1e-10) out[0] = Point{lx / len, ly / len};
    // An axis or line has no sense of its own; this picks the one pointing from the mean to the
    // current point, so that angles of successive windows are comparable.
    auto toward_current = [&](Point g) {
        if ((c.x - mx) * g.x + (c.y - my) * g.y < 0) g = {-g.x, -g.y};
        return g;
    };
    if (std::fabs(vx) > 1e-15 || std::fabs(vy) > 1e-15) {
        // u is the larger eigenvalue of the covariance matrix minus vx, which makes (cxy, u) its
        // eigenvector. With vx = vy = 2 and cxy = 1, u is 1 and the axis is the diagonal (1, 1),
        // scaled to unit length below.
        const double u = ((vy - vx) + std::sqrt((vx - vy) * (vx - vy) + 4 * cxy * cxy)) / 2;
        const double norm = std::sqrt(u * u + cxy * cxy);
        if (norm > 1e-10) out[1] = toward_current({cxy / norm, u / norm});
    }
    if (count == 3 && std::fabs(vx) > 1e-15) {
        const double slope = cxy / vx, norm = std::sqrt(1 + slope * slope);
        out[2] = toward_current({1 / norm, slope / norm});
    }
    return out;
}

// Angle in degrees between g and the centroid (relative to c) of the
// selected points; none when fewer than three or the offset vanishes.
std::optional<double> angle_to_centroid(double sel_x, double sel_y, size_t selected, const Point& c, const Point& g) {
    if (selected < 3) return std::nullopt;
    const double vx = sel_x / static_cast<double>(selected) - c.x;
    const double vy = sel_y / static_cast<double>(selected) - c.y;
    const double len = std::sqrt(vx * vx + vy * vy);
    if (len < 1e-10) return std::nullopt;
    // Rounding can push the cosine slightly past 1, where acos would return NaN.
    const double cosine = std::clamp((vx * g.x + vy * g.y) / len, -1.0, 1.0);
    return std::acos(cosine) * kDegrees;
}

// The shared theta routine: one pass of projections into a fixed buffer,
// one sort, then one selection pass per percentile (up to three).
void slice_theta_3(const Space& pts, size_t start, size_t w, const Point& g, std::span<const double> pcts,
                   std::array<std::optional<double>, 3>& theta) {
    theta.fill(std::nullopt);
    const Point& c = pts[start + w - 1];
    std::array<double, kMaxDivergenceWindow> positive;
    size_t k = 0;
    // The bound leaves out the window's last point, which is c itself.
    for (size_t i = start; i + 1 < start + w; ++i) {
        const double pi = (pts[i].x - c.x) * g.x + (pts[i].y - c.y) * g.y;
        if (pi > 0) positive[k++] = pi;
    }
    if (k < 5) return;
    std::sort(positive.begin(), positive.begin() + k);
    // Percentiles past the third are ignored, and missing ones leave their theta empty.
    for (size_t q = 0; q < pcts.size() && q < 3; ++q) {
        // With k = 20 and a percentile of 10, raw is 2 and tau the third smallest projection, so
        // three points are selected, or more on ties. The cap at k - 1 keeps a percentile of 100
        // inside the buffer.
        const uint64_t raw = saturating_cast<uint64_t>((pcts[q] / 100) * static_cast<double>(k));
        const double tau = positive[std::min<uint64_t>(raw, k - 1)];
        double sx = 0, sy = 0;
        size_t selected = 0;
        // Sorting lost the link between projection and point, so the projections are computed
        // again to find the members.
        for (size_t i = start; i + 1 < start + w; ++i) {
            const double pi = (pts[i].x - c.x) * g.x + (pts[i].y - c.y) * g.y;
            if (pi > 0 && pi <= tau) {
                sx += pts[i].x;
                sy += pts[i].y;
                ++selected;
            }
        }
        theta[q] = angle_to_centroid(sx, sy, selected, c, g);
    }
}

// The plain reference of the self-check: one percentile given as a
// fraction, projections recomputed into a fresh vector.
std::optional<double> reference_theta(const Space& pts, size_t start, size_t w, const Point& g, double fraction) {
    const Point& c = pts[start + w - 1];
    std::vector<double> proj;
    for (size_t i = start; i < start + w - 1; ++i) proj.push_back((pts[i].x - c.x) * g.x + (pts[i].y - c.y) * g.y);
    std::vector<double> positive;
    for (double v : proj)
        if (v > 0) positive.push_back(v);
    if (positive.size() < 5) return std::nullopt;
    std::sort(positive.begin(), positive.end());
    const size_t count = positive.size();
    const size_t idx = std::min<uint64_t>(saturating_cast<uint64_t>(static_cast<double>(count) * fraction), count - 1);
    double sx = 0, sy = 0;
    size_t selected = 0;
    for (size_t i = 0; i < proj.size(); ++i)
        if (proj[i] > 0 && proj[i] <= positive[idx]) {
            sx += pts[start + i].x;
            sy += pts[start + i].y;
            ++selected;
        }
    return angle_to_centroid(sx, sy, selected, c, g);
}

// Calls visit(start, directions) for every window position of length w.
template <class Visit>
void slide(const Space& pts, size_t w, size_t count, Visit&& visit) {
    const size_t m = pts.size();
    WindowSums s;
    for (size_t i = 0; i < w; ++i) s.add(pts[i], 1.0);
    for (size_t p = 0; p + w < m; ++p) {
        // Position 0 uses the sums filled above; each later one takes in the newest point and
        // drops the one just left behind.
        if (p > 0) {
            s.add(pts[p + w - 1], 1.0);
            s.add(pts[p - 1], -1.0);
        }
        visit(p, directions(s, static_cast<double>(w), pts[p + w - 1], count));
    }
}

// Always appends kStats values, NaN when there are fewer than ten angles, so the output layout
// does not depend on the data. The values are mean, population deviation, share below 30 degrees,
// share above 60, and the mean of the last third minus that of the first.
void append_stats(const std::vector<double>& th, std::vector<double>& out) {
    const size_t n = th.size();
    if (n < 10) {
        out.insert(out.end(), kStats, kNaN);
        return;
    }
    const double nd = static_cast<double>(n);
    double sum = 0;
    size_t below = 0, above = 0;
    for (double v : th) {
        sum += v;
        below += v < 30;
        above += v > 60;
    }
    const double mean = sum / nd;
    double ss = 0;
    for (double v : th) ss += (v - mean) * (v - mean);
    // With n = 10 a third is 3: head covers indexes 0 to 2 and tail 7 to 9.
    const size_t third = n / 3;
    double head = 0, tail = 0;
    for (size_t i = 0; i < third; ++i) {
        head += th[i];
        tail += th[n - third + i];
    }
    const double td = static_cast<double>(third);
    out.insert(out.end(), {mean, std::sqrt(ss / nd), static_cast<double>(below) / nd,
                           static_cast<double>(above) / nd, tail / td - head / td});
}

bool placeable(uint64_t w, size_t m) { return w >= 1 && w < m; }

}  // namespace

// Output is ordered by space, window, percentile, direction and statistic. The direction counts 3,
// 3, 2, 2 and 3 add up to 13, so each window length contributes 13 x 3 x 5 = 195 values over all
// spaces. The result is empty when a window is too long for the buffer or front_end finds too few
// events.
std::vector<double> compute_divergence(std::span<const double> price, std::span<const double> volume,
                                       std::span<const uint64_t> windows, std::span<const double> pcts) {
    for (uint64_t w : windows)
        if (w > kMaxDivergenceWindow) return {};
    const std::vector<Space> spaces = front_end(price, volume);
    if (spaces.empty()) return {};
    const size_t m = spaces[0].size();
    std::vector<double> out;
    for (size_t s = 0; s < kSpaces; ++s) {
        const size_t count = directions_of(s);
        for (uint64_t w : windows) {
            if (!placeable(w, m)) {
                // A block of NaN of the usual size keeps the results of later windows at their
                // positions.
                out.insert(out.end(), 3 * count * kStats, kNaN);
                continue;
            }
            std::array<std::array<std::vector<double>, 3>, 3> lists;  // [percentile][direction]
            std::array<std::optional<double>, 3> theta;
            slide(spaces[s], w, count, [&](size_t p, const std::array<Direction, 3>& dirs) {
                for (size_t g = 0; g < count; ++g) {
                    // A missing direction adds no angle, so the lists can be shorter than the
                    // number of window positions.
                    if (!dirs[g]) continue;
                    slice_theta_3(spaces[s], p, w, *dirs[g], pcts, theta);
                    for (size_t q = 0; q < 3; ++q)
                        if (theta[q]) lists[q][g].push_back(*theta[q]);
                }
            });
            for (size_t q = 0; q < 3; ++q)
                for (size_t g = 0; g < count; ++g) append_stats(lists[q][g], out);
        }
    }
    return out;
}

// Returns the raw angles of one space, window, percentile and direction in time order. Positions
// without an angle are skipped, so an index in the result is not a window start.
std::vector<double> debug_theta(std::span<const double> price, std::span<const double> volume, uint64_t space,
                                uint64_t window, double pct, uint64_t direction) {
    if (window > kMaxDivergenceWindow) return {};
    const std::vector<Space> spaces = front_end(price, volume);
    if (spaces.empty()) return {};
    // Larger space numbers fall back to the last space, whereas a direction the space lacks gives
    // an empty result.
    const size_t s = std::min<uint64_t>(space, 4);
    const size_t m = spaces[s].size();
    if (!placeable(window, m) || direction >= directions_of(s)) return {};
    std::vector<double> out;
    std::array<std::optional<double>, 3> theta;
    const double one[1] = {pct};
    slide(spaces[s], window, directions_of(s), [&](size_t p, const std::array<Direction, 3>& dirs) {
        if (!dirs[direction]) return;
        slice_theta_3(spaces[s], p, window, *dirs[direction], one, theta);
        if (theta[0]) out.push_back(*theta[0]);
    });
    return out;
}

// Appends four numbers per combination of space, window, direction and percentile: both angle
// counts, how many pairs differ by more than 1e-10, and the largest such difference.
std::vector<double> debug_compare_thetas(std::span<const double> price, std::span<const double> volume) {
    const std::vector<Space> spaces = front_end(price, volume);
    if (spaces.empty()) return {};
    constexpr double kPcts[3] = {10, 20, 30};
    // 10 / 100 rounds to the same double as 0.1, and likewise for the others, so both routines
    // arrive at the same threshold index.
    constexpr double kFractions[3] = {0.1, 0.2, 0.3};
    const size_t m = spaces[0].size();
    std::vector<double> out;
    for (size_t s = 0; s < kSpaces; ++s) {
        const size_t count = directions_of(s);
        for (size_t w : {size_t{200}, size_t{500}}) {
            // Unlike compute_divergence, a window that does not fit adds no placeholder, so the
            // output length depends on the event count.
            if (!placeable(w, m)) continue;
            std::array<std::array<std::vector<double>, 3>, 3> a, b;  // [direction][percentile]
            std::array<std::optional<double>, 3> theta;
            slide(spaces[s], w, count, [&](size_t p, const std::array<Direction, 3>& dirs) {
                for (size_t g = 0; g < count; ++g) {
                    if (!dirs[g]) continue;
                    slice_theta_3(spaces[s], p, w, *dirs[g], kPcts, theta);
                    for (size_t q = 0; q < 3; ++q) {
                        if (theta[q]) a[g][q].push_back(*theta[q]);
                        if (auto r = reference_theta(spaces[s], p, w, *dirs[g], kFractions[q])) b[g][q].push_back(*r);
                    }
                }
            });
            for (size_t g = 0; g < count; ++g)
                for (size_t q = 0; q < 3; ++q) {
                    const auto &la = a[g][q], &lb = b[g][q];
                    size_t differing = 0;
                    double largest = 0.0;
                    // Pairs are matched by index up to the shorter list; if the two counts differ,
                    // the pairs may belong to different window positions.
                    for (size_t i = 0; i < std::min(la.size(), lb.size()); ++i) {
                        const double diff = std::fabs(la[i] - lb[i]);
                        if (diff > 1e-10) {
                            ++differing;
                            largest = std::max(largest, diff);
                        }
                    }
                    out.insert(out.end(), {static_cast<double>(la.size()), static_cast<double>(lb.size()),
                                           static_cast<double>(differing), largest});
                }
        }
    }
    return out;
}

}  // namespace korvanta::tick_events
