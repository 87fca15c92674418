/*
 * Gathers rows by date and treats each date separately, either splitting its rows into numbered
 * groups by factor or rank-correlating return and factor over the whole date and over each side of
 * its median factor. Rows with a NaN in an input value are left out while gathering, so the
 * sorting per date sees only comparable values. Grouping runs the dates in parallel; correlation
 * walks them in ascending order.
 */
#include "tables/grouping.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/pool.hpp"
#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::tables {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rows gathered by exact date, dates in first-seen order.
template <class Entry>
struct DateLists {
    // dates[k] and lists[k] belong to the same date, and index maps that date to k.
    std::vector<int64_t> dates;
    std::vector<std::vector<Entry>> lists;
    boost::unordered_flat_map<int64_t, size_t> index;

    // Use the returned reference at once: the next new date may make lists grow and move its
    // elements.
    std::vector<Entry>& of(int64_t date) {
        auto [it, inserted] = index.try_emplace(date, lists.size());
        if (inserted) {
            dates.push_back(date);
            lists.emplace_back();
        }
        return lists[it->second];
    }
};

struct FactorRow {
    // Position in the input, where the group number is written back after sorting.
    size_t row;
    double factor;
};

void assign_date_groups(std::vector<FactorRow>& rows, uint64_t groups, std::vector<int32_t>& out) {
    std::stable_sort(rows.begin(), rows.end(), [](const FactorRow& a, const FactorRow& b) { return a.factor < b.factor; });
    if (groups == 0) return;
    // Ten rows in 4 groups give 2.5, rounded to 3, so the groups hold 3, 3, 3 and 1 rows. The
    // floor of 1 prevents a zero divisor when groups far outnumber rows, and the cap at groups
    // puts any surplus rows into the last one.
    const double size = std::max(1.0, std::round(static_cast<double>(rows.size()) / static_cast<double>(groups)));
    const auto step = static_cast<uint64_t>(size);
    for (size_t p = 0; p < rows.size(); ++p)
        out[rows[p].row] = static_cast<int32_t>(std::min<uint64_t>(p / step + 1, groups));
}

struct Pair {
    double ret, fac;
};

// Takes a copy, because the caller's factors must stay in step with their returns. The list must
// not be empty.
double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t c = v.size();
    return c % 2 == 1 ? v[c / 2] : (v[c / 2 - 1] + v[c / 2]) / 2;
}

double side_correlation(const std::vector<Pair>& pairs, double median, bool below) {
    std::vector<double> x, y;
    for (const Pair& p : pairs) {
        // Strict on both sides, so rows equal to the median belong to neither. Factors 1, 2, 3
        // leave one row per side, which is too few.
        if (below ? p.fac < median : p.fac > median) {
            x.push_back(p.ret);
            y.push_back(p.fac);
        }
    }
    return x.size() < 2 ? kNaN : calculate_rank_correlation(x, y);
}

}  // namespace

std::vector<int32_t> factor_grouping(std::span<const int64_t> dates, std::span<const double> factors,
                                     uint64_t groups_num) {
    require_equal_lengths({named("dates", dates), named("factors", factors)}, "dates and factors must have the same length");
    // Rows with a NaN factor are never gathered and keep group 0.
    std::vector<int32_t> out(dates.size(), 0);
    DateLists<FactorRow> table;
    for (size_t i = 0; i < dates.size(); ++i)
        if (!std::isnan(factors[i])) table.of(dates[i]).push_back({i, factors[i]});
    // Each date writes only the rows of its own list.
    pool::parallel_for_global(table.lists.size(), 1, [&](size_t begin, size_t end) {
        for (size_t d = begin; d < end; ++d) assign_date_groups(table.lists[d], groups_num, out);
    });
    return out;
}

std::vector<double> get_ranks(std::span<const double> values) {
    std::vector<size_t> order(values.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return values[a] < values[b]; });
    std::vector<double> ranks(values.size());
    for (size_t s = 0; s < order.size();) {
        size_t e = s + 1;
        while (e < order.size() && values[order[e]] == values[order[s]]) ++e;
        // Tied values share the mean of the ranks they span. For 10, 20, 20, 30 the tie has s = 1
        // and e = 3, giving (1 + 1 + 3) / 2 = 2.5 for both.
        const double rank = (static_cast<double>(s) + 1 + static_cast<double>(e)) / 2;
        for (size_t j = s; j < e; ++j) ranks[order[j]] = rank;
        s = e;
    }
    return ranks;
}

double calculate_rank_correlation(std::span<const double> x, std::span<const double> y) {
    const size_t n = std::min(x.size(), y.size());
    if (n < 2) return kNaN;
    const std::vector<double> rx = get_ranks(x.first(n)), ry = get_ranks(y.first(n));
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (size_t i = 0; i < n; ++i) {
        sx += rx[i];
        sy += ry[i];
        sxx += rx[i] * rx[i];
        syy += ry[i] * ry[i];
        sxy += rx[i] * ry[i];
    }
    const double c = static_cast<double>(n);
    const double a = (c * syy - sy * sy) * (c * sxx - sx * sx);
    // All values tied on either side make the ranks constant and the product 0.
    if (a == 0) return kNaN;
    // Pearson's formula applied to ranks. Ranks 1, 2, 3 against 1, 3, 2 give (3 * 13 - 36) / 6 =
    // 0.5.
    return (c * sxy - sx * sy) / std::sqrt(a);
}

DateCorrelations factor_correlation_by_date(std::span<const int64_t> dates, std::span<const double> ret,
                                            std::span<const double> fac) {
    require_equal_lengths({named("dates", dates), named("ret", ret), named("fac", fac)},
                          "dates, ret, and fac must have the same length");
    DateLists<Pair> table;
    for (size_t i = 0; i < dates.size(); ++i)
        if (!std::isnan(ret[i]) && !std::isnan(fac[i])) table.of(dates[i]).push_back({ret[i], fac[i]});
    std::vector<size_t> order(table.dates.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Each date occurs once in the table, so no ties arise.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return table.dates[a] < table.dates[b]; });

    DateCorrelations out;
    for (size_t d : order) {
        const std::vector<Pair>& pairs = table.lists[d];
        double full = kNaN, low = kNaN, high = kNaN;
        // A date with a single usable row still gets its entry, with three NaN values.
        if (pairs.size() >= 2) {
            std::vector<double> x(pairs.size()), y(pairs.size());
            for (size_t i = 0; i < pairs.size(); ++i) x[i] = pairs[i].ret, y[i] = pairs[i].fac;
            const double median = median_of(y);
            full = calculate_rank_correlation(x, y);
            low = side_correlation(pairs, median, true);
            high = side_correlation(pairs, median, false);
        }
        out.dates.push_back(table.dates[d]);
        out.full.push_back(full);
        out.low.push_back(low);
        out.high.push_back(high);
    }
    return out;
}

}  // namespace korvanta::tables
