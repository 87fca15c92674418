// The correlation-dimension estimator: working settings, standardisation,
// delay (AMI) and dimension (FNN) selection, the embedding fit and the
// Theiler window. Correlation sums and the scaling range are in
// gp_correlation_sum.cpp.

#include "dynamics/gp_correlation_dimension.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/numeric.hpp"

namespace korvanta::dynamics {

namespace {

// Runs one series through a fixed chain: check, standardise, pick a delay, pick a dimension,
// shrink both until the embedding fits, then hand the embedded vectors to the correlation sum and
// the scaling-range search. The selection steps work on the standardised copy and pass plain
// curves on, whose positions encode the lag or the dimension, so producer and consumer must agree
// on the offset. No state outlives a call, and failures travel as GpError. The automatic entry
// sends series above 60 values down this chain and gives shorter ones a fixed embedding with its
// own line fit.
constexpr double kE = 2.718281828459045;
constexpr uint64_t kMinLength = 30;

struct Settings {
    uint64_t bins, max_lag, max_dim, radii, w_max, w_min;
};

uint64_t radius_count(uint64_t n) {
    if (n <= 60) return 12;
    if (n <= 100) return 16;
    if (n <= 200) return 20;
    if (n <= 500) return 24;
    return 32;
}

Settings settings_for(uint64_t n, const GpOptions& o) {
    Settings s{};
    // The upper limit of 64 must not exceed the table side in mutual_information, which indexes by
    // bin without a range check.
    s.bins = std::clamp<uint64_t>(o.ami_n_bins, 8, 64);
    // The options can only lower the size-based limits. With n = 5000 the limit is max(500, 200) =
    // 500, and the default option of 200 brings it back to 200.
    s.max_lag = std::min(std::max<uint64_t>(n / 10, 200), o.ami_max_lag);
    s.max_dim = std::min(std::max<uint64_t>(n / 50, 20), o.fnn_m_max);
    s.radii = radius_count(n);
    // The second term keeps the widest window above w_min even for a tiny fit_max_len. 32 radii
    // give max(min(16, 14), 5) = 14 and w_min = 3.
    s.w_max = std::max(std::min(s.radii / 2, o.fit_max_len), s.radii / 10 + 2);
    s.w_min = s.radii / 10;
    return s;
}

// Length test first, then the refusal of non-finite values (their order is
// undefined in the sorts of the binning and of the pair distances).
void check_input(std::span<const double> x) {
    if (x.size() < kMinLength) throw GpError::too_short(kMinLength, x.size());
    for (double v : x)
        if (!std::isfinite(v)) throw GpError::numerical("输入包含非有限值");
}

// z = (x - mean) / sd; ConstantSeries when sd < 1e-12.
std::vector<double> standardise(std::span<const double> x) {
    const MeanSd mo = population_mean_sd(x);
    if (mo.sd < 1e-12) throw GpError::constant_series();
    std::vector<double> z(x.size());
    for (size_t i = 0; i < x.size(); ++i) z[i] = (x[i] - mo.mean) / mo.sd;
    return z;
}

// (m - 1)·tau + 1, saturating, so that a huge delay cannot wrap into a fit.
uint64_t embedding_span(uint64_t m, uint64_t tau) {
    // Needs m >= 1, because m - 1 is unsigned and would wrap. Callers rule out zero beforehand.
    return saturating_add<uint64_t>(saturating_mul<uint64_t>(m - 1, tau), 1);
}

// Lowers m to its floor, then tau, until the embedding fits into n values;
// closed form of the one-step-per-turn loop.
void fit_embedding(uint64_t n, uint64_t& m, uint64_t& tau) {
    // Short series keep at least three dimensions, so for them the delay gives way earlier. With n
    // = 100, m = 12, tau = 15 the span is 166; m drops to 99 / 15 + 1 = 7, whose span of 91 fits.
    const uint64_t floor_m = n <= 100 ? 3 : 2;
    if (embedding_span(m, tau) <= n) return;
    if (m > floor_m) {
        // Largest m with (m - 1)·tau + 1 <= n (tau >= 1 here, else it would fit).
        const uint64_t fitting = (n - 1) / tau + 1;
        m = std::max(floor_m, fitting);
        if (embedding_span(m, tau) <= n) return;
    }
    // Reached with m at its floor. With n = 100, m = 3, tau = 60 the delay becomes min(60, 99 / 2)
    // = 49 and the span 99. The test on m guards the division by m - 1.
    if (m >= 2) tau = std::max<uint64_t>(1, std::min(tau, (n - 1) / (m - 1)));
    if (embedding_span(m, tau) <= n) return;
    m = 12;
    tau = 1;
}

uint64_t theiler_window(const GpOptions& o, const AmiCurve& ami, uint64_t tau) {
    // An override is taken as it stands, zero included, without the lower limit of 1 applied
    // below.
    if (o.theiler_override) return *o.theiler_override;
    const uint64_t ten_tau = saturating_mul<uint64_t>(10, tau);
    uint64_t w = ten_tau;
    // The curve is empty when the delay was overridden, and the window then stays at ten delays.
    // Otherwise it is the first lag whose information is at most 1/e of the lag-1 value, capped at
    // ten delays: tau = 5 with a fall at lag 18 gives 18, at lag 70 gives 50.
    if (!ami.values.empty()) {
        const double threshold = ami.values[0] / kE;
        const size_t k_max = std::min(ami.values.size(), ami.lags.size());
        for (size_t k = 0; k < k_max; ++k) {
            if (ami.values[k] <= threshold) {
                w = std::min(ami.lags[k], ten_tau);
                break;
            }
        }
    }
    return std::max<uint64_t>(w, 1);
}

// Bin index from a float64 position: floor, saturating to 0 below, capped at bins - 1.
uint64_t bin_of(double position, uint64_t bins) {
    // The cap matters for the largest value in linear binning, whose position is exactly bins and
    // would otherwise land one past the last bin.
    return std::min(bins - 1, saturating_cast<uint64_t>(std::floor(position)));
}

}  // namespace

GpError GpError::too_short(uint64_t need, uint64_t got) {
    return GpError(Kind::TooShort,
                   "输入序列过短，需要至少 " + std::to_string(need) + " 个点，得到 " + std::to_string(got));
}

// ---- binning and AMI ----------------------------------------------------------

std::vector<uint64_t> linear_binning(std::span<const double> values, uint64_t bins) {
    std::vector<uint64_t> out(values.size(), 0);
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    for (double v : values) {
        if (std::isnan(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // Written as a negated comparison so that a NaN range, or the -inf left when no value was
    // usable, also ends with all values in bin 0 instead of a division by a useless range.
    if (values.empty() || !(hi - lo >= 1e-12)) return out;
    const double range = hi - lo;
    for (size_t i = 0; i < values.size(); ++i)
        out[i] = bin_of((values[i] - lo) / range * static_cast<double>(bins), bins);
    return out;
}

std::vector<uint64_t> quantile_binning(std::span<const double> values, uint64_t bins) {
    std::vector<double> sorted(values.begin(), values.end());
    sort_nan_last(sorted);
    std::vector<uint64_t> out(values.size());
    const double len = static_cast<double>(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        // Position of the last copy of the value: equal values share one rank.
        const size_t le = static_cast<size_t>(std::upper_bound(sorted.begin(), sorted.end(), values[i], NanLast{}) -
                                              sorted.begin());
        const double rank = static_cast<double>(le) - 1.0;
        // For {1, 2, 2, 3} and 8 bins the ranks are 0, 2, 2, 3, giving bins 0, 4, 4, 6. Ties
        // therefore never split across bins.
        out[i] = bin_of(rank / len * static_cast<double>(bins), bins);
    }
    return out;
}

namespace {

// Mutual information of two bin vectors of equal length (at most 64 bins).
double mutual_information(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    constexpr size_t kMax = 64;
    std::array<int64_t, kMax * kMax> joint{};
    std::array<int64_t, kMax> pa{}, pb{};
    for (size_t t = 0; t < a.size(); ++t) {
        // The joint table is row-major with a fixed stride of kMax, whatever the bin count in use,
        // so both indices must stay below 64.
        ++joint[a[t] * kMax + b[t]];
        ++pa[a[t]];
        ++pb[b[t]];
    }
    const double total = static_cast<double>(a.size());
    double ami = 0.0;
    for (size_t j = 0; j < kMax; ++j) {
        if (pa[j] == 0) continue;
        for (size_t k = 0; k < kMax; ++k) {
            const int64_t c = joint[j * kMax + k];
            // Empty cells contribute nothing and must be skipped, as log(0) would turn the sum
            // into NaN.
            if (c == 0 || pb[k] == 0) continue;
            const double pjk = static_cast<double>(c) / total;
            const double pj = static_cast<double>(pa[j]) / total;
            const double qk = static_cast<double>(pb[k]) / total;
            // Natural logarithm, so the result is in nats. Two identical vectors split evenly over
            // two bins give 2 · 0.5 · ln(0.5 / 0.25) = 0.693.
            ami += pjk * std::log(pjk / (pj * qk));
        }
    }
    return ami;
}

}  // namespace

AmiCurve ami_curve(std::span<const double> z, uint64_t bins, bool quantile, uint64_t max_lag) {
    AmiCurve curve;
    const uint64_t n = z.size();
    for (uint64_t lag = 1; lag <= max_lag && lag < n; ++lag) {
        // Pairs each value with the one lag steps later; both spans have n - lag entries and are
        // binned separately, each on its own range or ranks. The loop's lag < n keeps them
        // non-empty.
        const auto a = z.subspan(0, n - lag);
        const auto b = z.subspan(lag);
        const auto ba = quantile ? quantile_binning(a, bins) : linear_binning(a, bins);
        const auto bb = quantile ? quantile_binning(b, bins) : linear_binning(b, bins);
        // Lags start at 1 without gaps, so position k holds lag k + 1, which delay_from_ami relies
        // on.
        curve.lags.push_back(lag);
        curve.values.push_back(mutual_information(ba, bb));
    }
    return curve;
}

uint64_t delay_from_ami(std::span<const double> a) {
    const size_t len = a.size();
    if (len == 0) return 1;
    // A minimum must be strictly below both neighbours, so plateaus and the two ends do not count.
    // {0.9, 0.5, 0.6} has its minimum at index 1 and returns lag 2.
    if (len >= 3)
        for (size_t k = 1; k + 1 < len; ++k)
            if (a[k - 1] > a[k] && a[k + 1] > a[k]) return k + 1;
    const double threshold = a[0] / kE;
    for (size_t k = 0; k < len; ++k)
        if (a[k] <= threshold) return k + 1;
    return std::max<uint64_t>(len / 10, 1);
}

// ---- embedding and FNN ----------------------------------------------------------

Embedding build_delay_embedding(std::span<const double> s, uint64_t m, uint64_t tau) {
    // Zero is tested first because embedding_span subtracts one from m. Passing the span test also
    // means the count below is at least 1 and cannot wrap.
    if (m == 0 || embedding_span(m, tau) > s.size()) throw GpError::invalid_embedding();
    Embedding e;
    e.dim = m;
    // Ten values with m = 3 and tau = 2 give 6 rows, the first being s[0], s[2], s[4].
    e.count = s.size() - (m - 1) * tau;
    e.values.resize(e.count * m);
    for (uint64_t i = 0; i < e.count; ++i)
        for (uint64_t k = 0; k < m; ++k) e.values[i * m + k] = s[i + k * tau];
    return e;
}

namespace {

// Finds each vector's nearest neighbour in m dimensions by a full scan and asks whether the pair
// separates once coordinate m + 1 is added. The cost is quadratic in the number of vectors, for
// each dimension tried.
double fnn_ratio(std::span<const double> z, uint64_t m, uint64_t tau, double rtol, double atol, double sigma) {
    const Embedding e = build_delay_embedding(z, m, tau);
    const Embedding f = build_delay_embedding(z, m + 1, tau);
    if (e.count < 2 || f.count == 0) return 1.0;
    int64_t false_count = 0, total = 0;
    for (uint64_t i = 0; i < f.count; ++i) {
        uint64_t best = 0;
        double best_d2 = std::numeric_limits<double>::infinity();
        bool found = false;
        const double* ei = e.row(i);
        for (uint64_t j = 0; j < e.count; ++j) {
            if (j == i) continue;
            const double d2 = squared_distance(ei, e.row(j), m);
            // The strict comparison gives ties to the lowest index, which keeps the result
            // reproducible.
            if (d2 < best_d2) {
                best_d2 = d2;
                best = j;
                found = true;
            }
        }
        // The (m + 1)-dimensional set is tau rows shorter, so a neighbour near the end may have no
        // extra coordinate. Skipping it also keeps the reads of f and z in range.
        if (!found || best >= f.count) continue;
        const double d = std::sqrt(best_d2);
        bool is_false = false;
        // The relative growth test needs a distance that is not practically zero; coincident
        // points go straight to the absolute test. Growth from 0.1 to 1.5 is a ratio of 14, above
        // the default limit of 10.
        if (d > 1e-12 && (std::sqrt(squared_distance(f.row(i), f.row(best), m + 1)) - d) / d > rtol) is_false = true;
        else if (std::fabs(z[i + m * tau] - z[best + m * tau]) / sigma > atol) is_false = true;
        false_count += is_false;
        ++total;
    }
    // With nothing to judge, the ratio is 1, so a threshold below 1 does not accept this
    // dimension.
    return total == 0 ? 1.0 : static_cast<double>(false_count) / static_cast<double>(total);
}

}  // namespace

FnnCurve fnn_curve(std::span<const double> z, uint64_t tau, uint64_t m_max, double rtol, double atol, double sigma) {
    FnnCurve curve;
    for (uint64_t m = 2; m <= m_max; ++m) {
        curve.ratios.push_back(fnn_ratio(z, m, tau, rtol, atol, sigma));
        curve.ms.push_back(m);
    }
    return curve;
}

uint64_t dimension_from_fnn(std::span<const double> ratios, double threshold) {
    for (size_t k = 0; k < ratios.size(); ++k)
        if (ratios[k] <= threshold) return k + 2;
    // Without an accepted ratio this is the last dimension tried: 11 ratios cover m = 2 to 12 and
    // give 12. An empty curve gives 1.
    return ratios.size() + 1;
}

// ---- the estimator ------------------------------------------------------------------

GpResult gp_correlation_dimension(std::span<const double> x, const std::optional<GpOptions>& options) {
    check_input(x);
    const GpOptions o = options.value_or(GpOptions{});
    const uint64_t n = x.size();
    const Settings st = settings_for(n, o);
    const std::vector<double> z = standardise(x);

    GpResult r;
    AmiCurve ami;
    uint64_t tau = 1;
    if (o.tau_override) {
        tau = *o.tau_override;
    } else {
        ami = ami_curve(z, st.bins, o.ami_quantile_bins, st.max_lag);
        tau = delay_from_ami(ami.values);  // no lag at all (ami_max_lag 0) gives 1
    }

    uint64_t m = 1;
    FnnCurve fnn;
    if (o.m_override) {
        if (*o.m_override == 0) throw GpError::invalid_embedding();
        m = *o.m_override;
    } else {
        const double sigma_z = population_mean_sd(z).sd;
        // Each step also embeds in m + 1 dimensions, so the largest one must fit too: with a limit
        // of 12 and tau = 10 the series needs 121 values, else InvalidEmbedding is thrown.
        if (st.max_dim >= 2) fnn = fnn_curve(z, tau, st.max_dim, o.fnn_rtol, o.fnn_atol, sigma_z);
        m = dimension_from_fnn(fnn.ratios, o.fnn_threshold);
    }

    // Short series use this fixed embedding in place of the selected or overridden values; the
    // curves computed above are still reported. Its span is 10, which fits the minimum length of
    // 30.
    if (n <= 60) {
        tau = 1;
        m = 10;
    } else {
        fit_embedding(n, m, tau);
    }
    // Must follow the fitting step, since the window scales with the delay actually used.
    const uint64_t w = theiler_window(o, ami, tau);

    const Embedding e = build_delay_embedding(z, m, tau);
    CorrelationSum sum = calculate_correlation_sum(e, w, st.radii, o.r_percentile_lo, o.r_percentile_hi);
    ScalingRange sr = scaling_range(sum.rs, sum.cs, m, o.c_lo, o.c_hi, o.stability_alpha, st.w_max, st.w_min);

    r.tau = r.optimal_tau = tau;
    r.m = r.optimal_m = m;
    r.theiler = w;
    // The radii and sums may be moved only now, after scaling_range has read them.
    r.rs = std::move(sum.rs);
    r.cs = std::move(sum.cs);
    r.log_r = std::move(sr.log_r);
    r.log_c = std::move(sr.log_c);
    r.local_slopes = std::move(sr.local_slopes);
    r.fit_start = sr.fit_start;
    r.fit_end = sr.fit_end;
    r.d2_est = sr.line.slope;
    r.fit_intercept = sr.line.intercept;
    r.fit_r2 = sr.line.r2;
    r.ami_lags = std::move(ami.lags);
    r.ami_values = std::move(ami.values);
    r.fnn_ms = std::move(fnn.ms);
    r.fnn_ratios = std::move(fnn.ratios);
    return r;
}

GpResult gp_correlation_dimension_auto(std::span<const double> x) {
    if (x.size() > 60) return gp_correlation_dimension(x, std::nullopt);
    check_input(x);
    constexpr uint64_t kRadii = 12, kDim = 10;
    const std::vector<double> z = standardise(x);
    const Embedding e = build_delay_embedding(z, kDim, 1);
    CorrelationSum sum = calculate_correlation_sum(e, 1, kRadii, 0.1, 0.9);

    GpResult r;
    r.tau = r.optimal_tau = 1;
    r.m = r.optimal_m = kDim;
    r.theiler = 1;
    r.log_r.resize(kRadii);
    r.log_c.resize(kRadii);
    for (size_t k = 0; k < kRadii; ++k) {
        r.log_r[k] = std::log(sum.rs[k]);
        r.log_c[k] = std::log(sum.cs[k]);
    }
    // Central differences at the inner radii.
    r.local_slopes.assign(kRadii, std::nullopt);
    for (size_t k = 1; k + 1 < kRadii; ++k) {
        const double dx = r.log_r[k + 1] - r.log_r[k - 1];
        const double lc = r.log_c[k];
        if (!std::isnan(lc) && lc != -std::numeric_limits<double>::infinity() && sum.rs[k] > 0 &&
            std::fabs(dx) > 1e-12)
            r.local_slopes[k] = (r.log_c[k + 1] - r.log_c[k - 1]) / dx;
    }
    // A fixed middle half replaces the window search: indices 3 to 8, with the end index 9
    // exclusive.
    r.fit_start = kRadii / 4;
    r.fit_end = 3 * kRadii / 4;
    const std::span<const double> lx(r.log_r), ly(r.log_c);
    const Line line = plain_least_squares(lx.subspan(r.fit_start, r.fit_end - r.fit_start),
                                          ly.subspan(r.fit_start, r.fit_end - r.fit_start));
    r.d2_est = line.slope;
    r.fit_intercept = line.intercept;
    r.fit_r2 = line.r2;
    r.rs = std::move(sum.rs);
    r.cs = std::move(sum.cs);
    return r;
}

}  // namespace korvanta::dynamics
