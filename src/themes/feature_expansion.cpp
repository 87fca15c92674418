/*
 * Expands a block of minute data into scalar and vector features that describe each stock on the
 * last day relative to its theme. The opening, closing and full-day segments of that day, and the
 * closing segment of the day before if there is one, are extracted and clustered in parallel. A
 * serial loop over the stocks then reads those records and writes through a `Writer` into columns
 * that start as NaN. A theme label is valid just for the clustering it came from, so the feature
 * functions need the has_theme checks of the main loop to come first.
 */
#include "themes/feature_expansion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>

#include "core/numeric.hpp"
#include "core/pool.hpp"
#include "error.hpp"
#include "themes/segment_clustering.hpp"
#include "themes/segment_features.hpp"

namespace korvanta::themes {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool finite(double x) { return std::isfinite(x); }

// 1 for positive values and +0, -1 for negative values and -0, NaN for NaN.
double sign_of(double x) { return std::isnan(x) ? kNaN : std::copysign(1.0, x); }

std::span<const double> row(const std::vector<double>& m, size_t r, size_t width) {
    return std::span<const double>(m).subspan(r * width, width);
}

}  // namespace

// ---- soft theme assignment and path measures -------------------------------

SoftAssignment top5_from_dists(std::span<const double> dists, size_t k) {
    // Turns the distances to k centres into membership probabilities, as a softmax of the negated
    // distances. Slots beyond k stay NaN. Distances 2, 1, 3 give the weights 1, 0.368 and 0.135 in
    // sorted order, so theme_probs is about {0.245, 0.665, 0.090}.
    SoftAssignment a;
    a.top_dists.fill(kNaN);
    a.top_probs.fill(kNaN);
    a.theme_probs.assign(k, 0.0);
    if (k == 0) return a;
    const std::vector<size_t> order = argsort_stable_nan_last(dists.first(k));
    const double d_min = dists[order[0]];
    std::vector<double> weights(k, 0.0);
    double total = 0.0;
    for (size_t i = 0; i < k; ++i) {
        const double d = dists[order[i]];
        // Subtracting the smallest distance gives the nearest centre a weight of 1, so large
        // distances cannot underflow the whole sum to 0.
        weights[i] = finite(d) ? std::exp(-(d - d_min)) : 0.0;
        total += weights[i];
    }
    // The weights are in distance order, and order[i] puts them back in theme order. If no
    // distance is finite, total is 0 and the probabilities stay 0 instead of becoming NaN.
    for (size_t i = 0; i < k; ++i) a.theme_probs[order[i]] = total > 0.0 ? weights[i] / total : weights[i];
    for (size_t i = 0; i < std::min<size_t>(k, 5); ++i) {
        a.top_dists[i] = dists[order[i]];
        a.top_probs[i] = a.theme_probs[order[i]];
    }
    a.second_theme = k >= 2 ? order[1] : 0;
    return a;
}

// NaN when there is just one centre, because the second slot is then unfilled.
double center_margin(const SoftAssignment& a) { return a.top_dists[1] - a.top_dists[0]; }

// Zero probabilities are skipped, since p * log(p) tends to 0 while log(0) is infinite. Two themes
// at 0.5 give ln 2, about 0.693.
double soft_entropy(std::span<const double> probs) {
    double h = 0.0;
    for (double p : probs)
        if (p > 0.0) h += -p * std::log(p);
    return h;
}

// A position counts when both values are finite, and the norms skip the same positions as the
// product, so a gap in one path does not skew the angle. A nearly zero norm has no direction and
// gives NaN.
double finite_pair_cosine(std::span<const double> a, std::span<const double> b) {
    double dot = 0.0, na = 0.0, nb = 0.0;
    for (size_t j = 0; j < std::min(a.size(), b.size()); ++j) {
        if (!finite(a[j]) || !finite(b[j])) continue;
        dot += a[j] * b[j];
        na += a[j] * a[j];
        nb += b[j] * b[j];
    }
    if (na <= 1e-12 || nb <= 1e-12) return kNaN;
    return dot / (std::sqrt(na) * std::sqrt(nb));
}

// The sum is not scaled up for skipped positions: {1, NaN, 4} against {1, 2, 0} gives sqrt(0 + 16)
// = 4. Paths without a shared finite position give NaN.
double finite_pair_l2(std::span<const double> a, std::span<const double> b) {
    double ss = 0.0;
    size_t n = 0;
    for (size_t j = 0; j < std::min(a.size(), b.size()); ++j) {
        if (!finite(a[j]) || !finite(b[j])) continue;
        ss += (a[j] - b[j]) * (a[j] - b[j]);
        ++n;
    }
    return n ? std::sqrt(ss) : kNaN;
}

double finite_mean(std::span<const double> xs) {
    double sum = 0.0;
    size_t n = 0;
    for (double x : xs)
        if (finite(x)) {
            sum += x;
            ++n;
        }
    return n ? sum / static_cast<double>(n) : kNaN;
}

// First six coefficients of an unscaled type II cosine transform of length 8, with the angle k *
// (2n + 1) * pi / 16. c[0] is the plain sum: a constant path of 1 gives 8 there and about 0
// elsewhere. Non-finite buckets, and those missing from a shorter path, count as 0.
std::array<double, 6> bucket_path_dct(std::span<const double> path) {
    std::array<double, 6> c{};
    for (size_t k = 0; k < c.size(); ++k)
        for (size_t n = 0; n < std::min<size_t>(path.size(), 8); ++n) {
            if (!finite(path[n])) continue;
            const double angle = static_cast<double>(k) * ((2.0 * static_cast<double>(n) + 1.0) * std::numbers::pi / 2.0) * 0.125;
            c[k] += path[n] * std::cos(angle);
        }
    return c;
}

// ---- names ---------------------------------------------------------------------

const std::array<VectorFeature, kVectorFeatureCount> kVectorFeatures{{
    {"ret_vs_theme_path_8", 8},
    {"flow_vs_theme_path_8", 8},
    {"amt_vs_theme_path_8", 8},
    {"depth_vs_theme_path_8", 8},
    {"ret_dct_6", 6},
    {"flow_dct_6", 6},
    {"joint_latent_6", 6},
    {"soft_assign_dists_5", 5},
    {"soft_assign_probs_5", 5},
    {"theme_gap_vector_3", 3},
    {"open_close_ret_vs_theme_4", 4},
    {"open_close_path_vs_theme_6", 6},
    {"open_close_center_margin_4", 4},
    {"flow_to_price_transmission_6", 6},
    {"open_signal_close_confirm_4", 4},
    {"capital_expression_pricing_confirmation_8", 8},
}};

// The position of a name is the column number that the scalar() calls below write to, so inserting
// or moving a name requires changing those numbers too.
const std::array<std::string_view, kScalarFeatureCount> kScalarFeatureNames{
    "return_deviation",
    "amount_deviation",
    "intraday_vol_deviation",
    "range_deviation",
    "close_location_deviation",
    "flow_efficiency_deviation",
    "book_pressure_deviation",
    "buy_ratio_rank_in_theme",
    "flow_rank_in_theme",
    "amt_share_in_theme",
    "yesterday_theme_buy_ratio",
    "yesterday_theme_dispersion",
    "yesterday_theme_breadth",
    "yesterday_theme_amount",
    "yesterday_theme_flow_efficiency",
    "yesterday_theme_leader_gap",
    "yesterday_theme_skewness",
    "path_cos_to_theme",
    "path_l2_to_theme",
    "early_late_divergence",
    "trend_noise_ratio",
    "center_margin",
    "relative_center_margin",
    "soft_membership_entropy",
    "second_theme_return_gap",
    "second_theme_buy_gap",
    "open_flow_dev_x_close_ret_dev",
    "open_buy_dev_x_close_theme_ret",
    "open_flow_dev_x_close_center_margin",
    "open_ret_dev_x_close_ret_dev",
    "open_flow_rank_x_close_rank",
    "open_strong_close_weak",
    "open_strong_close_fade",
    "open_flow_unconfirmed",
    "open_theme_hot_close_cold",
    "close_recovery_after_weak_open",
    "close_flow_recovery_after_weak_open",
    "late_confirmation_strength",
    "late_capital_takeover",
    "theme_core_upgrade",
    "theme_entropy_drop",
    "edge_to_core_signal",
    "cross_theme_upgrade",
    "expression_confirmation_cos",
    "expression_confirmation_l2",
    "signal_consistency_score",
    "capital_price_agreement",
    "open_act_buy_dev_x_yesterday_close_theme_ret",
    "open_flow_dev_x_yesterday_theme_buy_ratio",
    "open_center_margin_x_yesterday_theme_ret",
    "open_soft_entropy_x_yesterday_theme_dispersion",
    "close_confirm_x_yesterday_theme_return",
};

// ---- the expansion -----------------------------------------------------------

size_t theme_pool_size(size_t n_threads) { return std::clamp<size_t>(n_threads, 1, 10); }

namespace {

// Stock-minutes of segments below which one more thread costs more than it gains.
constexpr size_t kThemeStockMinutesPerThread = 4096;

// The three segments of every day and the bucket count of their paths.
struct Segment {
    size_t start, end, buckets;
};
// Eight buckets match the width of the path features and the loop over eight buckets in
// full_day_features, which would read past a shorter row.
Segment full_day(size_t n_minutes) { return {0, n_minutes, 8}; }
Segment opening(size_t n_minutes) { return {0, std::min<size_t>(30, n_minutes), 6}; }
// With 240 minutes it covers minutes 210 to 239. A day of 30 minutes or less has the same opening
// and closing range, and below 60 minutes the two overlap.
Segment closing(size_t n_minutes) { return {n_minutes > 30 ? n_minutes - 30 : 0, n_minutes, 6}; }

// One segment of one day, extracted and clustered.
struct SegmentDay {
    SegmentDayFeatures features;
    ClusterDayResult themes;
};

// The records the features read: today's three segments and, with two days
// or more, yesterday's closing clustering.
struct Inputs {
    SegmentDay full, open, close;
    std::optional<SegmentDay> yesterday_close;
};

// Writes the cells of one stock. Scalars are stored per column with one entry per stock, vectors
// per feature with the stocks' rows one after another, so the row of stock s starts at s * width.
class Writer {
public:
    Writer(ThemeExpansion& out, size_t stock) : out_(out), s_(stock) {}
    void scalar(size_t col, double v) { out_.scalars[col][s_] = v; }
    void vector(size_t feature, std::initializer_list<double> values) { put(feature, values.begin(), values.size()); }
    template <size_t N>
    void vector(size_t feature, const std::array<double, N>& values) {
        put(feature, values.data(), N);
    }
    // Element-wise a - b of two paths of the feature's width.
    void path_difference(size_t feature, std::span<const double> a, std::span<const double> b) {
        // Both spans must hold at least the feature's width, since the loop takes its length from
        // the table.
        auto it = out_.vectors[feature].begin() + s_ * kVectorFeatures[feature].width;
        for (size_t j = 0; j < kVectorFeatures[feature].width; ++j) it[j] = a[j] - b[j];
    }

private:
    void put(size_t feature, const double* values, size_t n) {
        const size_t width = kVectorFeatures[feature].width;
        // The count is compared with the table before copying, because extra values would spill
        // into the next stock's row.
        if (n != width) throw_internal("vector feature " + std::string(kVectorFeatures[feature].name) + ": wrong width");
        std::copy(values, values + n, out_.vectors[feature].begin() + s_ * width);
    }

    ThemeExpansion& out_;
    size_t s_;
};

// Needs a stock with a theme, since its label indexes the theme arrays. Writes vectors 0 to 9 and
// scalars 0 to 9 and 17 to 25; the numbers between belong to yesterday_features.
void full_day_features(const SegmentDay& today, size_t s, Writer& w) {
    const SegmentDayFeatures& F = today.features;
    const ClusterDayResult& T = today.themes;
    const size_t k = T.n_clusters, nb = F.n_buckets;
    const auto l = static_cast<size_t>(T.labels[s]);
    const SoftAssignment A = top5_from_dists(row(T.dists, s, k), k);
    // With one cluster j2 is 0, the stock's own theme, so the gaps to the second theme compare it
    // with itself.
    const size_t j2 = std::min(A.second_theme, k - 1);

    const auto ret_path = row(F.ret_path, s, nb), theme_ret_path = row(T.theme_ret_path, l, nb);
    w.path_difference(0, ret_path, theme_ret_path);
    w.path_difference(1, row(F.flow_path, s, nb), row(T.theme_flow_path, l, nb));
    w.path_difference(2, row(F.amt_path, s, nb), row(T.theme_amt_path, l, nb));
    w.path_difference(3, row(F.depth_path, s, nb), row(T.theme_depth_path, l, nb));
    const auto R = bucket_path_dct(ret_path);
    const auto W = bucket_path_dct(row(F.flow_path, s, nb));
    const auto P = bucket_path_dct(row(F.depth_path, s, nb));
    w.vector(4, R);
    w.vector(5, W);
    w.vector(6, {R[0], R[1], W[0], W[1], P[0], P[1]});
    w.vector(7, A.top_dists);
    w.vector(8, A.top_probs);
    w.vector(9, {T.theme_ret[l] - T.theme_ret[j2], T.theme_buy_ratio[l] - T.theme_buy_ratio[j2],
                 T.theme_amt_share[l] - T.theme_amt_share[j2]});

    w.scalar(0, F.ret[s] - T.theme_ret[l]);
    w.scalar(1, F.log_amt[s] - T.theme_log_amt[l]);
    w.scalar(2, F.intraday_vol[s] - T.theme_intraday_vol[l]);
    w.scalar(3, F.range[s] - T.theme_range[l]);
    w.scalar(4, F.close_location[s] - T.theme_close_location[l]);
    w.scalar(5, F.flow_efficiency[s] - T.theme_flow_efficiency[l]);
    w.scalar(6, F.book_pressure[s] - T.theme_book_pressure[l]);
    w.scalar(7, T.buy_ratio_rank[s]);
    w.scalar(8, T.flow_rank[s]);
    w.scalar(9, F.total_amt[s] / (T.theme_amount[l] + 1e-6));

    std::array<double, 8> D{};
    for (size_t b = 0; b < 8; ++b) D[b] = ret_path[b] - theme_ret_path[b];
    w.scalar(17, finite_pair_cosine(ret_path, theme_ret_path));
    w.scalar(18, finite_pair_l2(ret_path, theme_ret_path));
    // Mean gap to the theme over the first four buckets minus that over the last four; a half
    // without finite values makes it NaN.
    w.scalar(19, finite_mean(std::span<const double>(D).first(4)) - finite_mean(std::span<const double>(D).last(4)));
    // Size of the three slowest coefficients against the three fastest: sums of 6 and 2 give about
    // 3. The transform skips non-finite buckets, so a gap in the path does not turn the ratio into
    // NaN.
    w.scalar(20, (std::fabs(R[0]) + std::fabs(R[1]) + std::fabs(R[2])) /
                     (std::fabs(R[3]) + std::fabs(R[4]) + std::fabs(R[5]) + 1e-6));
    w.scalar(21, A.top_dists[1] - A.top_dists[0]);
    w.scalar(22, (A.top_dists[1] - A.top_dists[0]) / (A.top_dists[0] + 1e-6));
    w.scalar(23, soft_entropy(A.theme_probs));
    w.scalar(24, T.theme_ret[l] - T.theme_ret[j2]);
    w.scalar(25, T.theme_buy_ratio[l] - T.theme_buy_ratio[j2]);
}

void yesterday_features(const ClusterDayResult& YC, size_t s, Writer& w) {
    // The label comes from yesterday's closing clustering and fits its arrays alone; today's
    // labels number the clusters of other runs.
    const auto yl = static_cast<size_t>(YC.labels[s]);
    w.scalar(10, YC.theme_buy_ratio[yl]);
    w.scalar(11, YC.theme_ret_std[yl]);
    w.scalar(12, YC.theme_breadth[yl]);
    w.scalar(13, YC.theme_amount[yl]);
    w.scalar(14, YC.theme_flow_efficiency[yl]);
    w.scalar(15, YC.theme_leader_gap[yl]);
    w.scalar(16, YC.theme_skewness[yl]);
}

// The per-stock quantities shared by the open-versus-close features.
struct OpenClose {
    double open_ret_dev, open_flow_dev, open_buy_dev, open_depth_dev;
    double close_ret_dev, close_flow_dev, close_theme_ret;
    double open_margin, close_margin, open_entropy, close_entropy;
    double open_cos, close_cos, open_l2, close_l2;
    std::array<double, 4> open_expression, close_pricing;
};

// Measures the stock against its theme in the opening segment and, separately, in the closing one.
// ol and cl number the clusters of two independent runs, so equal values do not mean the same
// theme. The caller must have checked that both labels exist.
OpenClose open_close_quantities(const SegmentDay& open, const SegmentDay& close, size_t s) {
    const SegmentDayFeatures &OF = open.features, &CF = close.features;
    const ClusterDayResult &OC = open.themes, &CC = close.themes;
    const auto ol = static_cast<size_t>(OC.labels[s]), cl = static_cast<size_t>(CC.labels[s]);
    const SoftAssignment OA = top5_from_dists(row(OC.dists, s, OC.n_clusters), OC.n_clusters);
    const SoftAssignment CA = top5_from_dists(row(CC.dists, s, CC.n_clusters), CC.n_clusters);
    OpenClose q{};
    q.open_ret_dev = OF.ret[s] - OC.theme_ret[ol];
    q.open_flow_dev = OF.net_flow[s] - OC.theme_net_flow[ol];
    q.open_buy_dev = OF.buy_ratio[s] - OC.theme_buy_ratio[ol];
    q.open_depth_dev = OF.depth_imbalance_1[s] - OC.theme_book_pressure[ol];
    q.close_ret_dev = CF.ret[s] - CC.theme_ret[cl];
    q.close_flow_dev = CF.net_flow[s] - CC.theme_net_flow[cl];
    q.close_theme_ret = CC.theme_ret[cl];
    q.open_margin = center_margin(OA);
    q.close_margin = center_margin(CA);
    q.open_entropy = soft_entropy(OA.theme_probs);
    q.close_entropy = soft_entropy(CA.theme_probs);
    const auto open_path = row(OF.ret_path, s, OF.n_buckets), open_theme = row(OC.theme_ret_path, ol, OF.n_buckets);
    const auto close_path = row(CF.ret_path, s, CF.n_buckets), close_theme = row(CC.theme_ret_path, cl, CF.n_buckets);
    q.open_cos = finite_pair_cosine(open_path, open_theme);
    q.close_cos = finite_pair_cosine(close_path, close_theme);
    q.open_l2 = finite_pair_l2(open_path, open_theme);
    q.close_l2 = finite_pair_l2(close_path, close_theme);
    // These two arrays are later compared position by position, so their order matters: flow goes
    // with return deviation, buy ratio with theme return, depth with closing margin, and opening
    // margin with path cosine. A NaN on either side drops that pair from the cosine and the
    // distance.
    q.open_expression = {q.open_flow_dev, q.open_buy_dev, q.open_depth_dev, q.open_margin};
    q.close_pricing = {q.close_ret_dev, q.close_theme_ret, q.close_margin, q.close_cos};
    return q;
}

// Writes scalars 26 to 46 and vectors 10 to 15. The cosine is worked out once because both a
// scalar and the last vector hold it.
void open_close_features(const SegmentDay& open, const SegmentDay& close, const OpenClose& q, size_t s, Writer& w) {
    const ClusterDayResult &OC = open.themes, &CC = close.themes;
    const auto ol = static_cast<size_t>(OC.labels[s]), cl = static_cast<size_t>(CC.labels[s]);
    const double expression_cos = finite_pair_cosine(q.open_expression, q.close_pricing);
    w.scalar(26, q.close_ret_dev * q.open_flow_dev);
    w.scalar(27, q.close_theme_ret * q.open_buy_dev);
    w.scalar(28, q.close_margin * q.open_flow_dev);
    w.scalar(29, q.close_ret_dev * q.open_ret_dev);
    w.scalar(30, CC.ret_rank[s] * OC.flow_rank[s]);
    // A comparison with NaN is false, so a missing deviation gives 0.0 here, while the products
    // above pass the NaN on.
    w.scalar(31, q.open_flow_dev > 0.0 && q.close_ret_dev < 0.0 ? 1.0 : 0.0);
    w.scalar(32, q.open_ret_dev - q.close_ret_dev);
    w.scalar(33, q.open_flow_dev - q.close_ret_dev);
    w.scalar(34, OC.theme_amt_share[ol] - CC.theme_amt_share[cl]);
    w.scalar(35, q.close_ret_dev - q.open_ret_dev);
    w.scalar(36, q.close_flow_dev - q.open_flow_dev);
    // Counts the closing return deviation in the direction of the opening flow: 0.02 after a
    // negative flow deviation becomes -0.02. sign_of has no zero, so a flow deviation of 0 still
    // keeps the magnitude.
    w.scalar(37, q.close_ret_dev * sign_of(q.open_flow_dev));
    w.scalar(38, CC.flow_rank[s] - OC.flow_rank[s]);
    w.scalar(39, q.close_margin - q.open_margin);
    w.scalar(40, q.open_entropy - q.close_entropy);
    w.scalar(41, q.open_margin < q.close_margin && q.open_entropy > q.close_entropy ? 1.0 : 0.0);
    w.scalar(42, q.close_theme_ret - OC.theme_ret[ol]);
    w.scalar(43, expression_cos);
    w.scalar(44, finite_pair_l2(q.open_expression, q.close_pricing));
    // Four tests of whether the close bears out the opening, worth 0.25 each: three that hold give
    // 0.75. A NaN makes its test fail.
    const int agreeing = int(q.open_cos < q.close_cos) + int(q.open_margin < q.close_margin) +
                         int(q.close_ret_dev > 0.0 && q.open_flow_dev > 0.0) +
                         int(q.close_theme_ret > 0.0 && q.open_buy_dev > 0.0);
    w.scalar(45, 0.25 * agreeing);
    // Equal ranks give 1, and the value falls with their distance: 0.9 and 0.6 give 0.7.
    w.scalar(46, 1.0 - std::fabs(OC.flow_rank[s] - CC.ret_rank[s]));

    w.vector(10, {q.open_ret_dev, q.open_flow_dev, q.close_ret_dev, q.close_flow_dev});
    w.vector(11, {q.open_cos, q.open_l2, q.close_cos, q.close_l2, q.close_cos - q.open_cos, q.close_l2 - q.open_l2});
    w.vector(12, {q.open_margin, q.close_margin, q.close_margin - q.open_margin, q.open_entropy - q.close_entropy});
    w.vector(13, {q.open_flow_dev, q.open_ret_dev, q.close_flow_dev, q.close_ret_dev,
                  q.close_ret_dev - q.open_flow_dev, q.close_theme_ret - q.open_flow_dev});
    w.vector(14, {q.open_buy_dev, q.close_theme_ret, q.close_ret_dev, q.open_buy_dev * q.close_ret_dev});
    w.vector(15, {q.open_flow_dev, q.open_buy_dev, q.open_depth_dev, q.open_margin, q.close_ret_dev,
                  q.close_theme_ret, q.close_margin, expression_cos});
}

// Needs a theme in yesterday's close as well as in both short segments of today; the main loop
// otherwise leaves scalars 47 to 51 at NaN.
void yesterday_open_features(const ClusterDayResult& YC, const OpenClose& q, size_t s, Writer& w) {
    const auto yl = static_cast<size_t>(YC.labels[s]);
    w.scalar(47, YC.theme_ret[yl] * q.open_buy_dev);
    w.scalar(48, YC.theme_buy_ratio[yl] * q.open_flow_dev);
    w.scalar(49, q.open_margin * YC.theme_ret[yl]);
    w.scalar(50, q.open_entropy * YC.theme_ret_std[yl]);
    w.scalar(51, q.close_ret_dev * YC.theme_ret[yl]);
}

// NaN in every cell first, so whatever the main loop skips reads as missing and not as zero.
ThemeExpansion empty_expansion(size_t n_stocks) {
    ThemeExpansion out;
    for (size_t v = 0; v < kVectorFeatureCount; ++v)
        out.vectors[v].assign(checked_mul(n_stocks, kVectorFeatures[v].width), kNaN);
    for (auto& column : out.scalars) column.assign(n_stocks, kNaN);
    return out;
}

// Extracts and clusters today's segments and yesterday's close on the pool;
// no feature reads any other day.
Inputs extract_and_cluster(const MinuteBlock& block, size_t k, size_t summary_dim, size_t n_threads) {
    const MinuteShape& shape = block.shape();
    const size_t today = shape.n_days - 1;
    struct Task {
        size_t day;
        Segment segment;
        SegmentDay* out;
    };
    Inputs in;
    // The tasks hold pointers into `in`, so it must stay in place until the pool is done. Each
    // task writes a record of its own, so the tasks need no lock between them.
    std::vector<Task> tasks{{today, full_day(shape.n_minutes), &in.full},
                            {today, opening(shape.n_minutes), &in.open},
                            {today, closing(shape.n_minutes), &in.close}};
    if (shape.n_days >= 2) {
        // The optional must hold a record before its address goes into a task.
        in.yesterday_close.emplace();
        tasks.push_back({today - 1, closing(shape.n_minutes), &*in.yesterday_close});
    }
    // Work estimate for the thread count: 1000 stocks and 240 minutes on two or more days give
    // 1000 * (240 + 3 * 30) = 330000. The number of tasks, at most four, caps the threads as well.
    size_t stock_minutes = 0;
    for (const Task& t : tasks)
        stock_minutes = saturating_add(stock_minutes, saturating_mul(shape.n_stocks, t.segment.end - t.segment.start));
    pool::DedicatedPool pool(pool::threads_for_work(std::min(theme_pool_size(n_threads), tasks.size()), stock_minutes,
                                                    kThemeStockMinutesPerThread),
                             "创建线程池失败: ");
    pool.run([&] {
        pool::parallel_for(tasks.size(), 1, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                const Task& t = tasks[i];
                t.out->features = extract_segment_day(block.day(t.day), shape.n_minutes, shape.n_stocks,
                                                      shape.n_fields, t.segment.start, t.segment.end,
                                                      t.segment.buckets, summary_dim);
                // Clustering reads the features stored just above, so both steps of a segment stay
                // in one task and in this order.
                t.out->themes = cluster_segment_day(t.out->features, k);
            }
        });
    });
    return in;
}

}  // namespace

ThemeExpansion compute_theme_feature_expansion(const MinuteBlock& block, size_t k, size_t summary_dim,
                                               size_t n_threads) {
    const MinuteShape& shape = block.shape();
    // A block without days would make n_days - 1 wrap in extract_and_cluster.
    if (shape.n_days == 0 || shape.n_fields < kSegmentDayFields || !is_summary_dim(summary_dim))
        throw_internal("compute_theme_feature_expansion: unchecked minute block or summary width");
    const Inputs in = extract_and_cluster(block, k, summary_dim, n_threads);
    ThemeExpansion out = empty_expansion(shape.n_stocks);
    for (size_t s = 0; s < shape.n_stocks; ++s) {
        // The full-day theme is the entry condition: without it the stock keeps NaN throughout,
        // even if its short segments have themes.
        if (!in.full.themes.has_theme(s)) continue;
        Writer w(out, s);
        full_day_features(in.full, s, w);
        const bool yesterday = in.yesterday_close && in.yesterday_close->themes.has_theme(s);
        if (yesterday) yesterday_features(in.yesterday_close->themes, s, w);
        // Without a theme in both short segments the stock keeps the full-day and yesterday values
        // written above, and its open-versus-close cells stay NaN.
        if (!in.open.themes.has_theme(s) || !in.close.themes.has_theme(s)) continue;
        const OpenClose q = open_close_quantities(in.open, in.close, s);
        open_close_features(in.open, in.close, q, s, w);
        if (yesterday) yesterday_open_features(in.yesterday_close->themes, q, s, w);
    }
    return out;
}

}  // namespace korvanta::themes
