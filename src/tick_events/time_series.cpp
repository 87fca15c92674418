/*
 * Computes one value per trade row by looking at nearby rows in time: how long a price takes to
 * make half of its move, whether a higher price follows, which trades repeat a volume, and how far
 * small orders lie from large ones. Nanosecond times are first turned into seconds as doubles, and
 * each row then scans outwards until a time limit or a quota stops it. The scans rely on rows in
 * time order. In the follow-volume sum, running out of budget blanks the whole result instead of
 * returning part of it.
 */
#include "tick_events/time_series.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "core/numeric.hpp"
#include "error.hpp"
#include "tick_events/budget.hpp"

namespace korvanta::tick_events {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTolerance = 1e-10;

// Prices and volumes are equal within 1e-10; NaN and infinity equal nothing.
inline bool near_equal(double a, double b) { return std::fabs(a - b) < kTolerance; }

std::vector<double> all_nan(size_t n) { return std::vector<double>(n, kNaN); }

}  // namespace

Direction parse_direction(std::string_view text) {
    if (text == "pos") return Direction::Up;
    if (text == "neg") return Direction::Down;
    // Any other text, the empty string included, means both directions; nothing is rejected.
    return Direction::Any;
}

std::vector<double> seconds_of(std::span<const double> times_ns, std::span<const double> prices) {
    require_as_long_as(named("times", times_ns), named("prices", prices));
    std::vector<double> t(times_ns.size());
    for (size_t i = 0; i < t.size(); ++i) t[i] = times_ns[i] / 1e9;
    return t;
}

// ---- half-move timing, plain forms ---------------------------------------------

HalfSearch choose_half_search(double rise, double drop, Direction direction, double keep) {
    // `drop` is a positive size, so a falling target is negated: rise 0.04 and drop 0.01 without a
    // fixed direction give a rising search with target 0.02, while rise 0.01 and drop 0.04 give a
    // falling one with target -0.02. Equal sizes count as falling.
    HalfSearch s;
    if (direction == Direction::Up) {
        // A preset answer means there is nothing to search for: NaN when the requested direction
        // saw no move, or `keep` when neither direction did. The target is still filled in, so
        // callers must look at the answer first.
        if (rise <= 0) s.answer = kNaN;
        s.rising = true;
    } else if (direction == Direction::Down) {
        if (drop <= 0) s.answer = kNaN;
        s.rising = false;
    } else {
        if (std::max(rise, drop) <= 0) s.answer = keep;
        s.rising = rise > drop;
    }
    s.target = s.rising ? rise * 0.5 : -0.5 * drop;
    return s;
}

std::vector<double> find_half_energy_time(const HalfMoveArgs& a) {
    const auto p = a.prices;
    const size_t n = a.times.size();
    const double w = a.time_window;
    return half_move_rows(a, 100, [&](const std::vector<double>& t, size_t i) {
        const double pi = p[i];
        if (i + 1 == n) return 0.0;
        size_t end = n;
        // The end is the first row at least w later that has a finite price, so it can lie well
        // past the window when prices are missing. Without such a row the answer is 0.
        for (size_t k = i + 1; k < n && end == n; ++k)
            if (t[k] - t[i] >= w && std::isfinite(p[k])) end = k;
        if (end == n) return 0.0;
        const double d = p[end] - pi;
        // A move against the requested direction, or no move at all, gives NaN here; without a
        // direction a flat price falls through to the zero-energy answer of 0.
        if ((a.direction == Direction::Up && d <= 0) || (a.direction == Direction::Down && d >= 0)) return kNaN;
        const double energy = std::fabs(d) / pi;
        if (energy <= 0) return 0.0;
        const double half = 0.5 * energy;
        for (size_t l = i + 1; l < n; ++l) {
            const double dt = t[l] - t[i];
            if (dt > w) break;
            // The distance is absolute, so a move to either side counts. From 10 to an end price
            // of 10.4 the half is 0.02, and an earlier trade at 10.3 or at 9.7 satisfies it.
            if (std::isfinite(p[l]) && std::fabs(p[l] - pi) / pi >= half) return dt;
        }
        // The end row may lie later than w while this search does not go beyond w, so the half can
        // remain unreached; the full window is then the answer.
        return w;
    });
}

std::vector<double> find_half_extreme_time(const HalfMoveArgs& a) {
    const auto p = a.prices;
    const size_t n = a.times.size();
    const double w = a.time_window;
    return half_move_rows(a, 100, [&](const std::vector<double>& t, size_t i) {
        const double pi = p[i];
        double rise = 0.0, drop = 0.0;
        // The running value comes first in std::max, which returns its first argument when the
        // comparison is false, so a NaN ratio such as 0 / 0 leaves rise and drop unchanged.
        auto take = [&](double r) {
            rise = std::max(rise, r);
            drop = std::max(drop, -r);
        };
        // Division by zero gives infinities or NaN, so the shortcut of the other branch does not
        // apply and every row's ratio is taken.
        if (pi == 0.0) {
            for (size_t k = i; k < n && t[k] - t[i] <= w; ++k)
                if (std::isfinite(p[k])) take((p[k] - pi) / pi);
        } else {
            // (p - pi) / pi is monotone in p for a fixed non-zero pi (rounding
            // keeps the order), so its extremes come from the window's
            // lowest and highest prices: one division each instead of one per row.
            double lowest = pi, highest = pi;
            for (size_t k = i + 1; k < n && t[k] - t[i] <= w; ++k)
                if (std::isfinite(p[k])) {
                    lowest = std::min(lowest, p[k]);
                    highest = std::max(highest, p[k]);
                }
            // Both ends go through the same helper because a negative pi swaps their roles: the
            // lowest price then yields the rise.
            take((lowest - pi) / pi);
            take((highest - pi) / pi);
        }
        const HalfSearch search = choose_half_search(rise, drop, a.direction, w);
        if (search.answer) return *search.answer;
        // This second pass over the same window is needed because the target is known only once
        // the extremes are.
        for (size_t k = i; k < n && t[k] - t[i] <= w; ++k)
            if (std::isfinite(p[k]) && search.crosses((p[k] - pi) / pi)) return t[k] - t[i];
        return w;
    });
}

// ---- local peaks ------------------------------------------------------------------

std::vector<bool> find_local_peaks_within_window(std::span<const double> times,
                                                 std::span<const double> prices, double window) {
    const size_t n = times.size();
    const std::vector<double> t = seconds_of(times, prices);
    // Rows start as peaks and lose the mark only to a strictly higher later price inside the
    // window. Earlier rows are not consulted, equal prices do no harm, and the last row always
    // keeps its mark.
    std::vector<bool> peak(n, true);
    for (size_t i = 0; i + 1 < n; ++i) {
        const double pi = prices[i];
        for (size_t k = i + 1; k < n; ++k) {
            if (t[k] - t[i] > window) break;
            if (prices[k] > pi) {
                peak[i] = false;
                break;
            }
        }
    }
    return peak;
}

// ---- follow trades --------------------------------------------------------------------

namespace {

struct FollowRows {
    std::vector<double> t;
    std::span<const double> price, volume;
    std::span<const int64_t> flag;
    double window;

    // The spans only view the caller's arrays, which must outlive this object; just the times are
    // copied. Flags are checked only on request, so callers that ignore them need not supply any.
    explicit FollowRows(const FollowArgs& a, bool with_flags)
        : price(a.prices), volume(a.volumes), flag(a.flags), window(a.time_window) {
        const size_t n = a.times.size();
        const NamedLength times = named("times", a.times);
        require_as_long_as(times, named("prices", a.prices), named("volumes", a.volumes));
        if (with_flags) require_as_long_as(times, named("flags", a.flags));
        t.resize(n);
        for (size_t i = 0; i < n; ++i) t[i] = a.times[i] / 1e9;
    }
    size_t size() const { return t.size(); }
    // Row j lies in the follow window of row i (j > i); a NaN gap does not end it.
    bool beyond(size_t i, size_t j) const { return t[j] - t[i] > window; }
    bool same_trade(size_t i, size_t j) const {
        return near_equal(price[j], price[i]) && near_equal(volume[j], volume[i]);
    }
};

}  // namespace

std::vector<int32_t> mark_follow_groups(const FollowArgs& a, bool with_flags) {
    const FollowRows rows(a, with_flags);
    const size_t n = rows.size();
    std::vector<int32_t> group(n, 0);
    int32_t counter = 0;
    auto matches = [&](size_t i, size_t j) {
        return rows.same_trade(i, j) && (!with_flags || rows.flag[j] == rows.flag[i]);
    };
    for (size_t i = 0; i < n; ++i) {
        // A row already in a group does not open another, so a group reaches only as far as the
        // window of its first row. Identical trades at 0, 0.9 and 1.8 seconds with a 1 second
        // window give groups 1, 1, 2.
        if (group[i] != 0) continue;
        bool opened = false;
        // Starting at i itself lets a row without followers form its own group. A row whose price
        // or volume is NaN or infinite does not even match itself and keeps group 0.
        for (size_t j = i; j < n; ++j) {
            if (j > i && rows.beyond(i, j)) break;
            if (!matches(i, j)) continue;
            if (!opened) {
                ++counter;
                opened = true;
            }
            group[j] = counter;
        }
    }
    return group;
}

std::vector<double> find_follow_volume_sum_same_price(const FollowArgs& a, const FollowSumOptions& o) {
    const Budget budget(o.timeout_seconds);
    const FollowRows rows(a, false);
    const size_t n = rows.size();
    // The clock is consulted only on every hundredth row, and only when a limit was set, to keep
    // the check cheap.
    auto over = [&](size_t i) { return budget.limited() && i % 100 == 0 && budget.exceeded(); };
    std::vector<double> out(n, kNaN);
    for (size_t i = 0; i < n; ++i) {
        if (over(i)) return all_nan(n);
        if (i + 1 == n) break;
        // The row's own volume is part of the sum, but the sum is stored only if at least one
        // later trade matches; otherwise the row stays NaN, as the last row does.
        double sum = rows.volume[i];
        bool found = false;
        for (size_t j = i + 1; j < n && !rows.beyond(i, j); ++j) {
            const bool match = o.check_price ? rows.same_trade(i, j) : near_equal(rows.volume[j], rows.volume[i]);
            if (match) {
                sum += rows.volume[j];
                found = true;
            }
        }
        if (found) out[i] = sum;
    }
    if (budget.exceeded()) return all_nan(n);
    if (!(o.filter_ratio > 0)) return out;

    // Most frequent exact volumes among the rows with a sum; ties keep ascending value order.
    std::map<double, size_t> counts;
    // A row with a NaN volume matches nothing and so has no sum, which keeps NaN out of the map
    // keys, where it would break the ordering.
    for (size_t i = 0; i < n; ++i)
        if (!std::isnan(out[i])) ++counts[rows.volume[i]];
    if (counts.empty()) return out;
    std::vector<std::pair<double, size_t>> ranked(counts.begin(), counts.end());
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
    const size_t distinct = ranked.size();
    // The share is rounded up and at least one volume is always chosen: a ratio of 0.3 over 5
    // distinct volumes gives ceil(1.5) = 2. The clamp also covers ratios above 1.
    size_t k = saturating_cast<uint64_t>(std::ceil(o.filter_ratio * static_cast<double>(distinct)));
    k = std::clamp<size_t>(k, 1, distinct);
    std::vector<double> frequent(k);
    for (size_t r = 0; r < k; ++r) frequent[r] = ranked[r].first;
    // The list arrives ordered by frequency, while the binary search below needs ascending values.
    std::sort(frequent.begin(), frequent.end());
    auto is_frequent = [&](double v) {
        // The values within 1e-10 of v sit next to its insertion point.
        auto it = std::lower_bound(frequent.begin(), frequent.end(), v);
        if (it != frequent.end() && near_equal(v, *it)) return true;
        return it != frequent.begin() && near_equal(v, *(it - 1));
    };
    for (size_t i = 0; i < n; ++i) {
        if (over(i)) return all_nan(n);
        // The filter removes the frequent volumes and keeps the rare ones, blanking their rows
        // after all sums are done.
        if (is_frequent(rows.volume[i])) out[i] = kNaN;
    }
    return out;
}

std::vector<double> find_follow_volume_sum_same_price_and_flag(const FollowArgs& a) {
    const FollowRows rows(a, true);
    const size_t n = rows.size();
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) {
        // Unlike the sum without flags, a row with no follower keeps its own volume here instead
        // of NaN.
        double sum = rows.volume[i];
        for (size_t j = i + 1; j < n && !rows.beyond(i, j); ++j)
            if (rows.same_trade(i, j) && rows.flag[j] == rows.flag[i]) sum += rows.volume[j];
        out[i] = sum;
    }
    return out;
}

// ---- large-order to small-order gaps --------------------------------------------------

namespace {

// A quantile's index into the sorted volumes, clamped into 0 .. n-1.
size_t quantile_index(double position, size_t n) {
    const int64_t idx = saturating_cast<int64_t>(position);
    if (idx <= 0) return 0;
    return std::min(static_cast<size_t>(idx), n - 1);
}

}  // namespace

std::vector<double> calculate_large_order_nearby_small_order_time_gap(const LargeOrderGapArgs& a) {
    const size_t n = a.volumes.size();
    if (n == 0) return {};
    require_equal_lengths({named("volumes", a.volumes), named("exchtimes", a.exchtimes)}, "volumes和exchtimes的长度必须一致");
    if (a.flags) require_equal_lengths({named("volumes", a.volumes), named("flags", *a.flags)}, "flags的长度必须与volumes和exchtimes一致");
    if (a.near_number < 0) throw_value("near_number必须是非负整数");

    std::vector<double> sorted(a.volumes.begin(), a.volumes.end());
    sort_nan_last(sorted);
    const double nd = static_cast<double>(n);
    // The large cut rounds up and the small one down. With 10 rows, quantiles 0.75 and 0.25 give
    // positions 8 and 2, the ninth and third smallest volumes; a large quantile of 1.0 gives 10,
    // clamped to 9.
    const double large = sorted[quantile_index(std::ceil(a.large_quantile * nd), n)];
    const double small = sorted[quantile_index(std::floor(a.small_quantile * nd), n)];

    std::vector<double> t(n);
    for (size_t i = 0; i < n; ++i) t[i] = a.exchtimes[i] / 1e9;
    std::vector<char> is_large(n), is_neighbour(n);
    for (size_t i = 0; i < n; ++i) {
        const double v = a.volumes[i];
        is_large[i] = v >= large;
        // Looking from large to large overrides the order type. Mid excludes both cut values,
        // while the last case includes the small one.
        if (a.large_to_large) is_neighbour[i] = is_large[i];
        else if (a.order_type == NeighbourType::Mid) is_neighbour[i] = small < v && v < large;
        else if (a.order_type == NeighbourType::Full) is_neighbour[i] = v < large;
        else is_neighbour[i] = v <= small;
    }
    // Without flags every row reads as 0, so the Same filter lets all rows through and Diff
    // rejects them all, leaving only NaN.
    auto flag = [&](size_t i) -> int64_t { return a.flags ? (*a.flags)[i] : 0; };
    auto qualifies = [&](size_t i, size_t j) {
        if (!is_neighbour[j]) return false;
        if (a.flag_filter == FlagFilter::Same && flag(j) != flag(i)) return false;
        if (a.flag_filter == FlagFilter::Diff && flag(j) == flag(i)) return false;
        return !(a.exclude_same_time && t[i] - t[j] == 0.0);
    };

    // At least one neighbour per side is gathered, but a near_number of 0 makes m zero below, so
    // every row then stays NaN.
    const size_t per_side = static_cast<size_t>(std::max<int64_t>(a.near_number, 1));
    const size_t near = static_cast<size_t>(a.near_number);
    std::vector<double> out(n, kNaN), gaps;
    for (size_t i = 0; i < n; ++i) {
        if (!is_large[i]) continue;
        gaps.clear();
        if (!a.only_after) {
            for (size_t j = i; j-- > 0 && gaps.size() < per_side;)
                if (qualifies(i, j)) gaps.push_back(std::fabs(t[i] - t[j]));
        }
        // The later side gets its full quota whatever the earlier side found, so a shortage there
        // does not cut it.
        const size_t limit = gaps.size() + per_side;
        for (size_t j = i + 1; j < n && gaps.size() < limit; ++j)
            if (qualifies(i, j)) gaps.push_back(std::fabs(t[j] - t[i]));
        const size_t m = std::min(gaps.size(), near);
        if (m == 0) continue;
        // Gathering the full number on each side ensures that the nearest ones overall are among
        // the candidates. With near_number 2, earlier gaps of 1 and 5 and later gaps of 2 and 3
        // sort to 1, 2, 3, 5, and the result is the mean of the first two, 1.5.
        sort_nan_last(gaps);
        double sum = 0.0;
        for (size_t g = 0; g < m; ++g) sum += gaps[g];
        out[i] = sum / static_cast<double>(m);
    }
    return out;
}

}  // namespace korvanta::tick_events
