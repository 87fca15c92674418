/*
 * Groups the stocks of one segment-day into themes and derives statistics per theme and ranks
 * within each theme. Stocks with a fully finite summary row are standardized and clustered, and
 * the labels are written back to stock positions. Those labels and the cluster count drive all
 * later steps, so they must be set before the statistics and ranks are computed. Distances and
 * centres stay in standardized units, while the theme statistics use the raw features.
 */
#include "themes/segment_clustering.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

#include "error.hpp"
#include "themes/kernels.hpp"
#include "themes/kmeans.hpp"

namespace korvanta::themes {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool finite(double x) { return std::isfinite(x); }

// Needs a non-empty list, as does population_std; the callers below return early for shorter ones.
double list_mean(const std::vector<double>& xs) {
    double sum = 0.0;
    for (double x : xs) sum += x;
    return sum / static_cast<double>(xs.size());
}

double population_std(const std::vector<double>& xs, double mu) {
    double ss = 0.0;
    for (double x : xs) ss += (x - mu) * (x - mu);
    return std::sqrt(ss / static_cast<double>(xs.size()));
}

double theme_std(const std::vector<double>& rets) {
    if (rets.empty()) return kNaN;
    if (rets.size() == 1) return 0.0;
    return population_std(rets, list_mean(rets));
}

double theme_skew(const std::vector<double>& rets) {
    if (rets.empty()) return kNaN;
    if (rets.size() < 2) return 0.0;
    const double mu = list_mean(rets);
    const double sigma = population_std(rets, mu);
    // Nearly equal returns would otherwise be divided by a deviation close to zero. Above the
    // floor, {0, 0, 3} has mean 1 and deviation 1.414, and its cubed scores average to about
    // 0.707.
    if (sigma <= 1e-12) return 0.0;
    double cubes = 0.0;
    for (double x : rets) {
        const double z = (x - mu) / sigma;
        cubes += z * z * z;
    }
    return cubes / static_cast<double>(rets.size());
}

// Takes a copy because the partial sort reorders it. {0.01, 0.05, 0.03} gives 0.05 - 0.03 = 0.02.
double leader_gap(std::vector<double> rets) {
    if (rets.size() < 2) return 0.0;
    std::partial_sort(rets.begin(), rets.begin() + 2, rets.end(), std::greater<>());
    return rets[0] - rets[1];
}

// The valid stocks (finite summary rows) in index order.
std::vector<size_t> valid_stocks(const SegmentDayFeatures& f) {
    std::vector<size_t> valid;
    const size_t dim = f.summary_dim;
    for (size_t s = 0; s < f.n_stocks; ++s) {
        const double* row = f.summary.data() + s * dim;
        if (std::all_of(row, row + dim, finite)) valid.push_back(s);
    }
    return valid;
}

// The per-theme sums of step "theme statistics", divided by member counts.
void theme_statistics(const SegmentDayFeatures& f, ClusterDayResult& r) {
    const size_t k = r.n_clusters, nb = f.n_buckets;
    struct Mean {
        const std::vector<double>* feature;
        std::vector<double>* theme;
    };
    // Pairs each feature with the theme vector it is averaged into, so a new mean needs an entry
    // here and a place in the zeroing list below, since the sums are added in place.
    const Mean means[] = {{&f.buy_ratio, &r.theme_buy_ratio},         {&f.net_flow, &r.theme_net_flow},
                          {&f.log_amt, &r.theme_log_amt},             {&f.intraday_vol, &r.theme_intraday_vol},
                          {&f.range, &r.theme_range},                 {&f.close_location, &r.theme_close_location},
                          {&f.flow_efficiency, &r.theme_flow_efficiency}, {&f.book_pressure, &r.theme_book_pressure}};
    const Mean paths[] = {{&f.ret_path, &r.theme_ret_path},
                          {&f.flow_path, &r.theme_flow_path},
                          {&f.amt_path, &r.theme_amt_path},
                          {&f.depth_path, &r.theme_depth_path}};
    for (auto* v : {&r.theme_ret, &r.theme_buy_ratio, &r.theme_net_flow, &r.theme_log_amt, &r.theme_intraday_vol,
                    &r.theme_range, &r.theme_close_location, &r.theme_flow_efficiency, &r.theme_book_pressure,
                    &r.theme_amount, &r.theme_breadth})
        v->assign(k, 0.0);
    for (const Mean& p : paths) p.theme->assign(k * nb, 0.0);

    std::vector<double> members(k, 0.0);
    std::vector<std::vector<double>> rets(k);
    double all_amount = 0.0;
    for (size_t s = 0; s < f.n_stocks; ++s) {
        // Added before the theme test, so stocks without a theme count in the total and the amount
        // shares of the themes can sum to less than 1.
        if (finite(f.total_amt[s])) all_amount += f.total_amt[s];
        if (!r.has_theme(s)) continue;
        const size_t c = static_cast<size_t>(r.labels[s]);
        members[c] += 1.0;
        if (finite(f.ret[s])) {
            r.theme_ret[c] += f.ret[s];
            // Holds finite returns only, whereas theme_ret is divided by all members. For returns
            // 0.02, NaN and 0.04 the theme return is 0.06 / 3 = 0.02, but the deviation is taken
            // around 0.03 and comes to 0.01.
            rets[c].push_back(f.ret[s]);
            if (f.ret[s] > 0.0) r.theme_breadth[c] += 1.0;
        }
        for (const Mean& m : means)
            if (finite((*m.feature)[s])) (*m.theme)[c] += (*m.feature)[s];
        if (finite(f.total_amt[s])) r.theme_amount[c] += f.total_amt[s];
        for (const Mean& p : paths)
            for (size_t b = 0; b < nb; ++b) {
                const double x = (*p.feature)[s * nb + b];
                if (finite(x)) (*p.theme)[c * nb + b] += x;
            }
    }
    r.theme_ret_std.resize(k);
    r.theme_skewness.resize(k);
    r.theme_leader_gap.resize(k);
    r.theme_amt_share.resize(k);
    for (size_t c = 0; c < k; ++c) {
        // A theme without members keeps zero means and a zero leader gap, while its deviation and
        // skewness become NaN. theme_amount is not divided for any theme: it stays a sum, which
        // the share needs.
        if (members[c] > 0.0) {
            r.theme_ret[c] /= members[c];
            r.theme_breadth[c] /= members[c];
            for (const Mean& m : means) (*m.theme)[c] /= members[c];
            for (const Mean& p : paths)
                for (size_t b = 0; b < nb; ++b) (*p.theme)[c * nb + b] /= members[c];
        }
        r.theme_ret_std[c] = theme_std(rets[c]);
        r.theme_skewness[c] = theme_skew(rets[c]);
        r.theme_leader_gap[c] = leader_gap(rets[c]);
        r.theme_amt_share[c] = all_amount > 0.0 ? r.theme_amount[c] / all_amount : kNaN;
    }
}

}  // namespace

std::vector<double> rank_percentile(std::span<const double> values, std::span<const int64_t> labels, size_t k) {
    if (labels.size() < values.size()) throw_internal("rank_percentile: fewer labels than values");
    std::vector<double> ranks(values.size(), kNaN);
    std::vector<std::vector<size_t>> groups(k);
    // The unsigned cast turns -1 into a huge number, so one comparison drops both unlabelled
    // stocks and labels beyond k. Non-finite values are dropped too, since a NaN would break the
    // ordering the sort relies on; their rank stays NaN.
    for (size_t i = 0; i < values.size(); ++i)
        if (static_cast<uint64_t>(labels[i]) < k && finite(values[i]))
            groups[static_cast<size_t>(labels[i])].push_back(i);
    for (auto& g : groups) {
        // Ranks run from 0 for the smallest to 1 for the largest: values 3, 1, 2 in one theme get
        // 1, 0, 0.5. Equal values get different ranks, the lower index first. A single member gets
        // 0.5, which also avoids dividing by zero.
        std::stable_sort(g.begin(), g.end(), [&](size_t a, size_t b) { return values[a] < values[b]; });
        if (g.size() == 1) ranks[g[0]] = 0.5;
        else
            for (size_t j = 0; j < g.size(); ++j)
                ranks[g[j]] = static_cast<double>(j) / static_cast<double>(g.size() - 1);
    }
    return ranks;
}

ClusterDayResult cluster_segment_day(const SegmentDayFeatures& f, size_t k) {
    ClusterDayResult r;
    const size_t n = f.n_stocks, dim = f.summary_dim;
    r.labels.assign(n, -1);
    const std::vector<size_t> valid = valid_stocks(f);
    // With nothing to cluster, the ranks still get one NaN per stock, and the theme statistics are
    // not computed.
    if (valid.empty()) {
        r.ret_rank.assign(n, kNaN);
        r.flow_rank.assign(n, kNaN);
        r.buy_ratio_rank.assign(n, kNaN);
        return r;
    }
    std::vector<double> x;
    x.reserve(valid.size() * dim);
    for (size_t s : valid) x.insert(x.end(), f.summary.begin() + s * dim, f.summary.begin() + (s + 1) * dim);
    // segment rows are all finite; their deviation floor is coarser than the daily one
    const std::vector<double> z = zscore_standardize_flat(x, valid.size(), dim, 1e-12);
    KMeansResult km = kmeans(z, valid.size(), dim, k, segment_kmeans_settings());
    // Can be below k: 3 valid stocks with k = 5 give 3 themes, and the arrays below are sized by
    // this count.
    const size_t k_eff = km.k_used;
    r.n_clusters = k_eff;
    for (size_t p = 0; p < valid.size(); ++p) r.labels[valid[p]] = static_cast<int64_t>(km.labels[p]);

    const std::vector<double> d = cdist_euclidean_simd(z, km.centers, valid.size(), k_eff, dim, kSingleArithmetic);
    // One row per stock, including those left out, whose distances stay infinite; valid[p] places
    // each computed row.
    r.dists.assign(n * k_eff, std::numeric_limits<double>::infinity());
    for (size_t p = 0; p < valid.size(); ++p)
        std::copy(d.begin() + p * k_eff, d.begin() + (p + 1) * k_eff, r.dists.begin() + valid[p] * k_eff);
    // Moved only after the distances above have read the centres.
    r.centers = std::move(km.centers);

    theme_statistics(f, r);
    r.ret_rank = rank_percentile(f.ret, r.labels, k_eff);
    r.flow_rank = rank_percentile(f.net_flow, r.labels, k_eff);
    r.buy_ratio_rank = rank_percentile(f.buy_ratio, r.labels, k_eff);
    return r;
}

}  // namespace korvanta::themes
