/*
 * Evaluates, samples and fits two-variable copulas. Numeric kernels for the normal, t, beta and
 * gamma functions carry the cdfs, densities and samplers, and short conversions turn Kendall's tau
 * into family parameters. The analysis uses the data in two ways: ranks scaled into (0, 1) give
 * the log-likelihoods of five families, while the raw values give tail ratios counted from the
 * sample. The families are then compared by AIC, and the tail ratios decide the verdict. Samplers
 * share one random generator per thread.
 */
#include "stats/copula.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::copula {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;
constexpr double kLnGammaHalf = 0.572364942924743;
constexpr double kTiny = 1e-30;

// A clamp that keeps NaN (std::clamp would too, but says so less plainly).
double clamp_keep_nan(double v, double lo, double hi) {
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

// The lower clamp of the continued fraction: max(v, 1e-30), NaN kept.
double floored(double v) { return v < kTiny ? kTiny : v; }

// Continued fraction of the incomplete beta by the modified Lentz method.
double beta_continued_fraction(double p, double q, double z) {
    const double s = p + q;
    double c = 1.0;
    double d = 1.0 / floored(1.0 - s * z / (p + 1.0));
    double h = d;
    // One round applies two terms of the fraction, the first aa and then the second. It stops when
    // the last factor is within 1e-14 of 1, or after 200 rounds with the value reached so far.
    for (int m = 1; m <= 200; ++m) {
        const double md = m;
        double aa = md * (q - md) * z / ((p + 2 * md - 1) * (p + 2 * md));
        d = 1.0 / floored(1.0 + aa * d);
        c = floored(1.0 + aa / c);
        h = h * d * c;
        aa = -(p + md) * (s + md) * z / ((p + 2 * md) * (p + 2 * md + 1));
        d = 1.0 / floored(1.0 + aa * d);
        c = floored(1.0 + aa / c);
        const double delta = d * c;
        h = h * delta;
        if (std::fabs(delta - 1.0) < 1e-14) break;
    }
    return h;
}

// ln B(a, 1/2).
double ln_beta_half(double a) { return ln_gamma(a) + kLnGammaHalf - ln_gamma(a + 0.5); }

// Composite Simpson rule with 200 intervals on [lo, hi]; `at_lo` is g(lo).
template <class G>
double simpson_200(double lo, double hi, double at_lo, G&& g) {
    const double h = (hi - lo) / 200.0;
    double sum = at_lo + g(hi);
    // The ends weigh 1, odd points 4 and even inner points 2; the rule needs an even number of
    // intervals. The final clamp keeps rounding from leaving the range of a probability.
    for (int i = 1; i < 200; ++i) sum += (i % 2 ? 4.0 : 2.0) * g(lo + i * h);
    return clamp_keep_nan(h * sum / 3.0, 0.0, 1.0);
}

// The bounds of perfect dependence that the integrated cdfs take at |rho| >= 1.
double comonotone(double u1, double u2) { return std::fmin(u1, u2); }
double countermonotone(double u1, double u2) { return std::max(u1 + u2 - 1.0, 0.0); }

std::vector<double> sorted_copy(std::span<const double> v) {
    std::vector<double> s(v.begin(), v.end());
    std::stable_sort(s.begin(), s.end(), NanLast{});
    return s;
}

// floor(product) as an index; a negative or NaN product gives 0.
size_t index_of(double product) {
    if (!(product > 0)) return 0;
    return saturating_cast<size_t>(std::floor(product));
}

// Positions in a sorted sample: q = 0.1 and n = 50 give 5 here and 45 for the upper one. The
// result can reach n, so callers compare it with n before indexing.
size_t lower_index(double q, size_t n) { return index_of(q * static_cast<double>(n)); }
size_t upper_index(double q, size_t n) { return index_of(static_cast<double>(n) * (1.0 - q)); }

Sample reserved_sample(uint64_t n) {
    Sample s;
    // For such a count reserve would throw std::length_error; this reports it as a lack of memory
    // instead.
    if (n > s.u1.max_size()) throw std::bad_alloc();
    s.u1.reserve(n);
    s.u2.reserve(n);
    return s;
}

// Sum of ln c over the pairs whose density is finite and positive, each term
// clamped into [-100, 100]; -inf when no pair counts.
template <class Density>
double copula_log_likelihood(std::span<const double> u, std::span<const double> v, Density&& c) {
    double sum = 0.0;
    size_t counted = 0;
    for (size_t i = 0; i < u.size(); ++i) {
        const double d = c(u[i], v[i]);
        if (std::isfinite(d) && d > 0) {
            sum += std::clamp(std::log(d), -100.0, 100.0);
            ++counted;
        }
    }
    // Minus infinity makes the AIC plus infinity, so a family without a usable pair cannot beat
    // one with a finite value.
    return counted ? sum : -kInf;
}

double aic(int parameters, double log_likelihood) { return 2.0 * parameters - 2.0 * log_likelihood; }

// The parameter of the Clayton or Gumbel rotation for tau <= 0.
double rotation_strength(double tau) {
    const double a = std::fabs(tau);
    return a > 0.01 ? a : 0.01;
}

}  // namespace

// ---- numeric kernels ------------------------------------------------------

double ln_gamma(double x) {
    // Lanczos approximation for positive x; the division by x inside the logarithm turns the value
    // for x + 1 into the one for x.
    if (x <= 0) return kNaN;
    const double s = 1.000000000190015 + 76.18009172947146 / (x + 1) - 86.50532032941678 / (x + 2) +
                     24.01409824083091 / (x + 3) - 1.231739572450155 / (x + 4) +
                     0.001208650973866179 / (x + 5) - 0.000005395239384953 / (x + 6);
    return std::log(2.5066282746310007 * s / x) + (x + 0.5) * std::log(x + 5.5) - (x + 5.5);
}

// The second beta parameter is fixed at 1/2, which is what the t distribution needs.
double regularized_incomplete_beta(double x, double a) {
    if (x <= 0) return 0.0;
    if (x >= 1) return 1.0;
    const double front = std::exp(0.5 * std::log(1.0 - x) + a * std::log(x) - ln_beta_half(a));
    // The fraction converges fast below this point. Above it the symmetry I_x(a, 1/2) = 1 -
    // I_(1-x)(1/2, a) is used, where dividing by the first parameter 1/2 gives the factor 2.
    if (x < (a + 1.0) / (a + 2.5)) return front * beta_continued_fraction(a, 0.5, x) / a;
    return 1.0 - 2.0 * front * beta_continued_fraction(0.5, a, 1.0 - x);
}

double student_t_cdf(double t, double nu) {
    // This is the probability of both tails beyond |t|, so half of it belongs to one side. At t =
    // 0 the argument is 1, i is 1 and the cdf is 0.5.
    const double i = regularized_incomplete_beta(nu / (nu + t * t), nu / 2.0);
    return t >= 0 ? 1.0 - i / 2.0 : i / 2.0;
}

double student_t_density(double t, double nu) {
    return std::exp(ln_gamma((nu + 1) / 2) - ln_gamma(nu / 2) - 0.5 * std::log(kPi * nu) -
                    ((nu + 1) / 2) * std::log(1.0 + t * t / nu));
}

// Solves the incomplete beta function for x, then turns x into t by t * t = nu * (1 / x - 1). It
// works with the probability of both tails, so p = 0.975 and p = 0.025 both solve for c = 0.05 and
// differ in the sign put on at the end.
double t_quantile(double p, double nu) {
    if (p <= 0) return -kInf;
    if (p >= 1) return kInf;
    if (std::fabs(p - 0.5) < 1e-15) return 0.0;
    constexpr double lo = 1e-15, hi = 0.999999999999999;
    const double c = 2.0 * std::min(p, 1.0 - p);
    const double a = nu / 2.0;
    const double la = std::log(a / (a + 0.5));
    const double lb = std::log(0.5 / (a + 0.5));
    const double t0 = std::exp(a * la) / a;
    const double w = t0 + 2.0 * std::exp(0.5 * lb);
    double x;
    // Starting value: a power law near x = 0 and a square-root law near x = 1, each being the
    // leading behaviour of the beta integral at its end.
    if (c < t0 / w) {
        x = std::pow(a * w * c, 1.0 / a);
    } else {
        const double r = 0.5 * w * (1.0 - c);
        x = 1.0 - r * r;
    }
    // Keeps x strictly inside (0, 1), as the steps take logarithms of x and 1 - x and divide by
    // both.
    x = clamp_keep_nan(x, lo, hi);
    const double ln_b = ln_beta_half(a);
    // Newton steps with a second-order correction. Capping big_a at 1 keeps the divisor at 0.5 or
    // more, so the correction at most doubles a step. A density f of 0 ends the search, since the
    // step divides by it.
    for (int step = 0; step < 20; ++step) {
        const double i = regularized_incomplete_beta(x, a);
        if (std::fabs(i - c) < 1e-14) break;
        const double f = std::exp(-0.5 * std::log(1.0 - x) + (a - 1.0) * std::log(x) - ln_b);
        if (f == 0) break;
        const double u = (i - c) / f;
        const double big_a = u * (0.5 / (1.0 - x) + (a - 1.0) / x);
        x = x - u / (1.0 - 0.5 * std::min(1.0, big_a));
        x = clamp_keep_nan(x, lo, hi);
    }
    x = clamp_keep_nan(x, lo, hi);
    const double r = std::sqrt(nu * (1.0 / x - 1.0));
    return p < 0.5 ? -r : r;
}

// Rational approximation in three ranges. The upper tail is the lower one mirrored through 1 - p,
// and p at or beyond 0 and 1 gives infinities, which callers have to expect.
double normal_quantile(double p) {
    static constexpr double a[] = {-39.69683028665376, 220.9460984245205, -275.9285104469687,
                                   138.357751867269,   -30.66479806614716, 2.506628277459239};
    static constexpr double b[] = {-54.47609879822406, 161.5858368580409, -155.6989798598866, 66.80131188771972,
                                   -13.28068155288572};
    static constexpr double c[] = {-0.007784894002430293, -0.3223964580411365, -2.400758277161838,
                                   -2.549732539343734,    4.374664141464968,   2.938163982698783};
    static constexpr double d[] = {0.007784695709041462, 0.3224671290700398, 2.445134137142996,
                                   3.754408661907416};
    const auto tail = [&](double q) {
        return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
               ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
    };
    if (p <= 0) return -kInf;
    if (p >= 1) return kInf;
    if (p < 0.02425) return tail(std::sqrt(-2.0 * std::log(p)));
    if (p <= 0.97575) {
        const double q = p - 0.5, r = q * q;
        return q * (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) /
               (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
    }
    return -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
}

double normal_cdf(double z) {
    // The cdf is (1 + erf(z / sqrt 2)) / 2, with erf approximated by a polynomial in t for |x|; as
    // erf is odd, the sign is restored afterwards.
    const double x = z / 1.4142135623730951;
    const double t = 1.0 / (1.0 + 0.3275911 * std::fabs(x));
    double e = 1.0 - t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429)))) *
                         std::exp(-x * x);
    if (x < 0) e = -e;
    return (1.0 + e) / 2.0;
}

// Sorts v in place and returns how many pairs stood in the wrong order; scratch must be at least
// as long as v. For 3, 1, 2 the left half is 3 and both right values pass it, so the result is 2.
uint64_t merge_sort_inner(std::span<double> v, std::span<double> scratch) {
    const size_t len = v.size();
    if (len < 2) return 0;
    const size_t mid = len / 2;
    uint64_t swaps = merge_sort_inner(v.first(mid), scratch.first(mid));
    swaps += merge_sort_inner(v.subspan(mid), scratch.subspan(mid, len - mid));
    size_t i = 0, j = mid, k = 0;
    while (i < mid && j < len) {
        // On equal values the left one goes first, so a tie is not counted as a swap.
        if (v[i] <= v[j]) {
            scratch[k++] = v[i++];
        } else {
            scratch[k++] = v[j++];
            // The value taken from the right half jumps over what is left of the left half, and
            // each of those values forms one swapped pair with it.
            swaps += mid - i;
        }
    }
    while (i < mid) scratch[k++] = v[i++];
    while (j < len) scratch[k++] = v[j++];
    std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(len), v.begin());
    return swaps;
}

// Kendall's tau-b in O(n log n): after sorting by x, discordant pairs are the swaps needed to sort
// y. The extra length of a longer series is ignored, and fewer than two pairs give 0. Sorting
// equal x by y keeps pairs tied in x out of the swap count.
double kendall_tau(std::span<const double> x, std::span<const double> y) {
    const size_t n = std::min(x.size(), y.size());
    if (n < 2) return 0.0;
    std::vector<std::pair<double, double>> pairs(n);
    for (size_t i = 0; i < n; ++i) pairs[i] = {x[i], y[i]};
    // By x, then by y; NaN after every number in both keys. Pairs that compare
    // equal hold the same values, so the sort need not be stable.
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        if (NanLast{}(a.first, b.first)) return true;
        if (NanLast{}(b.first, a.first)) return false;
        return NanLast{}(a.second, b.second);
    });
    // A run of t equal values holds this many tied pairs: 3 equal values give 3.
    const auto pairs_of = [](uint64_t t) { return t * (t - 1) / 2; };
    uint64_t tie_x = 0, tie_xy = 0;
    for (size_t start = 0; start < n;) {
        size_t end = start + 1;
        while (end < n && pairs[end].first == pairs[start].first) ++end;
        tie_x += pairs_of(end - start);
        for (size_t sub = start; sub < end;) {
            size_t sub_end = sub + 1;
            while (sub_end < end && pairs[sub_end].second == pairs[sub].second) ++sub_end;
            tie_xy += pairs_of(sub_end - sub);
            sub = sub_end;
        }
        start = end;
    }
    std::vector<double> ys(n), scratch(n, 0.0);
    for (size_t i = 0; i < n; ++i) ys[i] = pairs[i].second;
    const uint64_t swaps = merge_sort_inner(ys, scratch);
    // Needs ys as the merge sort left it, because equal values must be neighbours to be counted as
    // a run.
    uint64_t tie_y = 0;
    for (size_t start = 0; start < n;) {
        size_t end = start + 1;
        while (end < n && ys[end] == ys[start]) ++end;
        tie_y += pairs_of(end - start);
        start = end;
    }
    const uint64_t total = pairs_of(n);
    const double denominator = static_cast<double>(total - tie_y) * static_cast<double>(total - tie_x);
    // Happens when one series is constant, since then every pair is tied in it.
    if (denominator == 0) return 0.0;
    // Concordant minus discordant pairs, in signed numbers because it can be negative. Pairs tied
    // in both series were subtracted twice and are added back. For x = 1, 2, 3 and y = 3, 1, 2
    // there are 3 pairs and 2 swaps, so 3 - 4 = -1 and tau = -1/3.
    const int64_t numerator = static_cast<int64_t>(tie_xy) + static_cast<int64_t>(total) -
                              static_cast<int64_t>(tie_x) - 2 * static_cast<int64_t>(swaps) -
                              static_cast<int64_t>(tie_y);
    return static_cast<double>(numerator) / std::sqrt(denominator);
}

std::vector<double> to_uniform_slice(std::span<const double> values) {
    const size_t n = values.size();
    const std::vector<size_t> order = argsort_stable_nan_last(values);
    std::vector<double> ranks(n);
    // Dividing by n + 1 keeps the ranks strictly between 0 and 1, where the quantile functions are
    // finite: four values get 0.2, 0.4, 0.6 and 0.8. Equal values still get different ranks.
    const double denominator = static_cast<double>(n) + 1.0;
    for (size_t k = 0; k < n; ++k) ranks[order[k]] = (static_cast<double>(k) + 1.0) / denominator;
    return ranks;
}

Generator& thread_generator() {
    // Seeded on the first use in a thread and kept for its lifetime, so calls in one thread
    // continue the same sequence and threads need no lock.
    thread_local Generator generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return Generator(seed);
    }();
    return generator;
}

// The 53 bits left of a 64-bit draw fill the mantissa of a double. The result lies in [0, 1): 0
// can occur, 1 cannot.
double uniform_draw(Generator& g) { return static_cast<double>(g() >> 11) * 0x1.0p-53; }

// Returns twice a gamma variate, which is a chi-square variate with 2 * shape degrees of freedom,
// by the Marsaglia-Tsang rejection method. The shape must be positive. Below 1 it draws for shape
// + 1 and scales by a power of a uniform draw; the factor 2 is already in the inner result.
double sample_gamma(Generator& g, double shape) {
    if (shape < 1) {
        const double boosted = sample_gamma(g, shape + 1.0);
        const double u = uniform_draw(g);
        return boosted * std::pow(u, 1.0 / shape);
    }
    const double d = shape - 0.3333333333333333;
    const double c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
        const double x = normal_quantile(uniform_draw(g));
        const double base = 1.0 + c * x;
        const double v = base * base * base;
        // Must come before log(v). A uniform draw of 0 gives x = -inf and is rejected here as
        // well.
        if (v <= 0) continue;
        const double u = uniform_draw(g);
        // The first test is a cheap bound that accepts most draws and spares the logarithms of the
        // exact second test.
        if (u < 1.0 - 0.0331 * x * x * x * x || std::log(u) < 0.5 * x * x + d * (1.0 - v + std::log(v)))
            return 2.0 * d * v;
    }
}

// ---- families ---------------------------------------------------------------

double gaussian_copula_cdf(double u1, double u2, double rho) {
    if (rho >= 1) return comonotone(u1, u2);
    if (rho <= -1) return countermonotone(u1, u2);
    const double x1 = normal_quantile(u1), x2 = normal_quantile(u2);
    const double r = std::sqrt(1.0 - rho * rho);
    // Probability of the second normal lying below x2 when the first equals s. Weighted with the
    // density of s and integrated up to x1, it gives the joint probability.
    const auto conditional = [&](double s) { return normal_cdf((x2 - rho * s) / r); };
    const auto g = [&](double s) { return std::exp(-s * s / 2.0) / 2.5066282746310002 * conditional(s); };
    // The constant is the standard normal density at -8, that is exp(-32) / 2.5066282746310002, so
    // the lower end needs no call of g.
    return simpson_200(-8.0, x1, 5.052271083536893e-15 * conditional(-8.0), g);
}

double t_copula_cdf(double u1, double u2, double rho, double nu) {
    if (rho >= 1) return comonotone(u1, u2);
    if (rho <= -1) return countermonotone(u1, u2);
    const double x1 = t_quantile(u1, nu), x2 = t_quantile(u2, nu);
    const double m = std::sqrt(1.0 - rho * rho);
    const double nu1 = nu + 1.0;
    if (nu1 <= 0) return kNaN;
    // Given s, the second variable is again t distributed, with one more degree of freedom and a
    // spread that grows with s * s; hence nu1 and the square root.
    const auto g = [&](double s) {
        return student_t_density(s, nu) * student_t_cdf(std::sqrt(nu1 / (nu + s * s)) * (x2 - rho * s) / m, nu1);
    };
    return simpson_200(-15.0, x1, g(-15.0), g);
}

double gaussian_copula_pdf(double u1, double u2, double rho) {
    // A NaN density makes copula_log_likelihood leave the pair out.
    if (std::fabs(rho) >= 1) return kNaN;
    const double x1 = normal_quantile(u1), x2 = normal_quantile(u2);
    const double one_minus = 1.0 - rho * rho;
    // Joint density divided by both marginal densities, simplified into one exponent. With rho = 0
    // it is exactly 1 for finite quantiles.
    return std::exp((2 * rho * x1 * x2 - rho * rho * (x1 * x1 + x2 * x2)) / (2 * one_minus)) / std::sqrt(one_minus);
}

double t_copula_pdf(double u1, double u2, double rho, double nu) {
    // Returns 0 where the density cannot be worked out, which copula_log_likelihood treats like
    // NaN: the pair does not count.
    if (u2 >= 1 || u1 <= 0 || u1 >= 1 || u2 <= 0 || std::fabs(rho) >= 1) return 0.0;
    const double x1 = t_quantile(u1, nu), x2 = t_quantile(u2, nu);
    if (!std::isfinite(x1) || !std::isfinite(x2)) return 0.0;
    const double one_minus = 1.0 - rho * rho;
    const double q = (x1 * x1 + x2 * x2 - 2 * rho * x1 * x2) / one_minus;
    if (!std::isfinite(q) || q < 0) return 0.0;
    const double f1 = student_t_density(x1, nu), f2 = student_t_density(x2, nu);
    const auto unusable = [](double f) { return f == 0 || std::isinf(f) || std::isnan(f); };
    if (unusable(f1) || unusable(f2)) return 0.0;
    const double joint = std::exp(ln_gamma((nu + 2) / 2) - ln_gamma(nu / 2) - std::log(kPi * nu) -
                                  0.5 * std::log(one_minus) - ((nu + 2) / 2) * std::log(1.0 + q / nu));
    const double c = joint / (f1 * f2);
    if (unusable(c)) return 0.0;
    // The cap limits what one extreme pair can add to the log-likelihood to ln 1000, about 6.9.
    return std::min(c, 1000.0);
}

double clayton_copula_cdf(double u1, double u2, double theta) {
    if (theta <= 0) return u1 * u2;
    double s = std::pow(u1, -theta) + std::pow(u2, -theta) - 1.0;
    if (!(s > 0)) s = 0.0;
    return std::pow(s, -1.0 / theta);
}

double clayton_copula_pdf(double u1, double u2, double theta) {
    if (theta <= 0) return 1.0;
    const double s = std::pow(u1, -theta) + std::pow(u2, -theta) - 1.0;
    if (s <= 0) return 0.0;
    return (1.0 + theta) * std::pow(u1, -1.0 - theta) * std::pow(u2, -1.0 - theta) * std::pow(s, -1.0 / theta - 2.0);
}

double gumbel_copula_cdf(double u1, double u2, double theta) {
    if (theta < 1) return u1 * u2;
    // With theta = 1 the powers vanish and the result is exp(ln u1 + ln u2) = u1 * u2, which
    // matches the independent case above.
    return std::exp(-std::pow(std::pow(-std::log(u1), theta) + std::pow(-std::log(u2), theta), 1.0 / theta));
}

double gumbel_copula_pdf(double u1, double u2, double theta) {
    if (theta < 1 || u2 >= 1 || u1 <= 0 || u1 >= 1 || u2 <= 0) return 0.0;
    const double a = std::max(-std::log(u1), 1e-300), b = std::max(-std::log(u2), 1e-300);
    const double big_a = std::pow(a, theta), big_b = std::pow(b, theta);
    const double s = big_a + big_b;
    if (!(std::isfinite(s) && s > 0)) return 0.0;
    const double c_sum = std::pow(s, 1.0 / theta);
    if (!(std::isfinite(c_sum) && c_sum <= 100)) return 0.0;
    // Logarithm of the density. Adding logarithms avoids overflow or underflow in single factors
    // whose product is moderate; a + b stands for the factor 1 / (u1 * u2).
    const double l = (a + b) - c_sum + (1.0 / theta - 2.0) * std::log(s) +
                     (1.0 - 1.0 / theta) * (std::log(big_a) + std::log(big_b)) +
                     std::log(std::max(theta + c_sum - 1.0, 1e-300));
    if (!std::isfinite(l)) return 0.0;
    const double c = std::exp(l);
    if (c == 0 || std::isinf(c)) return 0.0;
    return std::min(c, 100.0);
}

double frank_copula_pdf(double u1, double u2, double theta) {
    if (!(u1 > 0 && u1 < 1 && u2 > 0 && u2 < 1)) return kNaN;
    const double m = -theta;
    const double e = std::exp(m) - 1.0;
    const double kappa = m * e;
    const double a = std::exp(m * u1), b = std::exp(m * u2);
    const double base = (b - 1.0) * (a - 1.0) + e;
    const double d = base * base;
    // Also reached for theta near 0, where base goes to 0 and the formula turns into 0 / 0;
    // callers have to treat that case as independence themselves.
    if (!(std::isfinite(d) && d >= 1e-300)) return kNaN;
    return b * a * kappa / d;
}

// Limits of the joint tail probability: Clayton with theta = 1 gives 0.5, and the Gumbel one below
// gives 2 - sqrt 2, about 0.586, for theta = 2.
double clayton_lower_tail_dependence(double theta) { return theta > 0 ? std::pow(2.0, -1.0 / theta) : 0.0; }
double gumbel_upper_tail_dependence(double theta) { return theta >= 1 ? 2.0 - std::pow(2.0, 1.0 / theta) : 0.0; }

// Closed inversions of tau: for tau = 0.5 rho is about 0.7071 and both thetas below are 2. The
// clamp keeps |rho| under 1, where the densities are defined. Clayton and Gumbel cannot express
// negative dependence, so tau <= 0 gets a fixed weak value.
double gaussian_rho_from_tau(double tau) { return clamp_keep_nan(std::sin(kPi * tau / 2.0), -0.9999, 0.9999); }
double clayton_theta_from_tau(double tau) { return tau <= 0 ? 0.1 : 2.0 * tau / (1.0 - tau); }
double gumbel_theta_from_tau(double tau) { return tau <= 0 ? 1.0 : 1.0 / (1.0 - tau); }

// Computes tau = 1 - 4 / theta * (1 - D), D being the mean of t / (exp(t) - 1) between 0 and
// theta, by Simpson's rule with 400 intervals. A negative theta works too, as the step then runs
// backwards.
double frank_tau_from_theta(double theta) {
    if (std::fabs(theta) < 1e-10) return 0.0;
    const double h = theta / 400.0;
    const auto f = [](double t) {
        // The limits by hand: 0 / 0 at t = 0 tends to 1, and far out exp(t) would overflow or
        // vanish.
        if (std::fabs(t) < 1e-15) return 1.0;
        if (t > 500) return 0.0;
        if (t < -500) return -t;
        return t / (std::exp(t) - 1.0);
    };
    double s = 1.0 + f(theta);
    for (int i = 1; i < 400; ++i) s += (i % 2 ? 4.0 : 2.0) * f(i * h);
    return 1.0 + (1.0 - h * s / (3.0 * theta)) * (-4.0 / theta);
}

// Bisection, which relies on tau growing with theta. The bracket leaves out 0, where the formula
// divides by theta. A tau too strong for the bracket ends close to 100 or -100.
double frank_theta_from_tau(double tau) {
    if (std::fabs(tau) < 1e-10) return 0.0;
    double lo = tau > 0 ? 0.01 : -100.0;
    double hi = tau > 0 ? 100.0 : -0.01;
    for (int i = 0; i < 100; ++i) {
        const double mid = (lo + hi) / 2.0;
        const double t = frank_tau_from_theta(mid);
        if (std::fabs(t - tau) < 1e-8) return mid;
        if (t < tau)
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2.0;
}

Sample gaussian_copula_sample(double rho, uint64_t n) {
    Sample s = reserved_sample(n);
    Generator& g = thread_generator();
    const double r = std::sqrt(1.0 - rho * rho);
    for (uint64_t i = 0; i < n; ++i) {
        // Drawn in separate statements, since the order in which function arguments are evaluated
        // is not fixed and would alter the sequence of draws.
        const double ua = uniform_draw(g);
        const double ub = uniform_draw(g);
        const double z1 = normal_quantile(ua), z2 = normal_quantile(ub);
        s.u1.push_back(normal_cdf(z1));
        // The weights rho and r have squares that add up to 1, so the mix keeps unit variance and
        // has correlation rho with z1.
        s.u2.push_back(normal_cdf(rho * z1 + r * z2));
    }
    return s;
}

Sample t_copula_sample(double rho, double nu, uint64_t n) {
    Sample s = reserved_sample(n);
    // Written as a negation so that a NaN nu is caught too; the sample then has the requested
    // length but holds NaN.
    if (!(nu > 0)) {
        s.u1.assign(n, kNaN);
        s.u2.assign(n, kNaN);
        return s;
    }
    Generator& g = thread_generator();
    const double r = std::sqrt(1.0 - rho * rho);
    for (uint64_t i = 0; i < n; ++i) {
        const double ua = uniform_draw(g);
        const double ub = uniform_draw(g);
        const double w = sample_gamma(g, nu / 2.0);
        const double z1 = normal_quantile(ua), z2 = normal_quantile(ub);
        // One scale serves both coordinates. Drawing it separately for each would destroy the
        // joint extremes that set the t copula apart from the Gaussian one.
        const double scale = std::sqrt(nu / w);
        s.u1.push_back(student_t_cdf(scale * z1, nu));
        s.u2.push_back(student_t_cdf(scale * (rho * z1 + r * z2), nu));
    }
    return s;
}

Sample clayton_copula_sample(double theta, uint64_t n) {
    Sample s = reserved_sample(n);
    Generator& g = thread_generator();
    for (uint64_t i = 0; i < n; ++i) {
        const double u1 = uniform_draw(g);
        const double w = uniform_draw(g);
        s.u1.push_back(u1);
        // Solves the conditional cdf of u2 given u1 for the level w. The formula divides by theta,
        // so theta must not be 0.
        s.u2.push_back(
            std::pow((std::pow(w, -theta / (1.0 + theta)) - 1.0) * std::pow(u1, -theta) + 1.0, -1.0 / theta));
    }
    return s;
}

Sample gumbel_copula_sample(double theta, uint64_t n) {
    Sample s = reserved_sample(n);
    Generator& g = thread_generator();
    const double alpha = 1.0 / theta;
    // Both coordinates divide their own exponential draw by a shared v, which creates the
    // dependence. The clamp keeps results off 0 and 1.
    const auto margin = [&](double e, double v) {
        return clamp_keep_nan(std::exp(-std::pow(e / v, alpha)), 1e-15, 0.999999999999999);
    };
    for (uint64_t i = 0; i < n; ++i) {
        double v = 1.0;
        // For theta = 1 v stays 1 and the coordinates are independent. Otherwise v is a positive
        // stable variate with index alpha, built from an angle and an exponential draw.
        if (!(std::fabs(alpha - 1.0) < 1e-10)) {
            const double a = kPi * uniform_draw(g);
            const double e = -std::log(uniform_draw(g));
            v = std::sin(alpha * a) / std::pow(std::sin(a), 1.0 / alpha) *
                std::pow(std::sin((1.0 - alpha) * a) / e, (1.0 - alpha) / alpha);
        }
        const double e1 = -std::log(uniform_draw(g));
        const double e2 = -std::log(uniform_draw(g));
        s.u1.push_back(margin(e1, v));
        s.u2.push_back(margin(e2, v));
    }
    return s;
}

// ---- tail dependence ----------------------------------------------------------

void check_tail_quantile(double q, size_t n) {
    // An empty sample passes, and empirical_tail_dependence then answers NaN.
    if (n == 0) return;
    // The negated test refuses NaN as well. The index tests catch a q too small to count: with q =
    // 1e-20 the difference 1 - q rounds to 1 and the upper position becomes n.
    if (!(q > 0 && q < 1) || lower_index(q, n) >= n || upper_index(q, n) >= n)
        throw_value("尾部分位数q必须满足0 < q < 1，且阈值位置必须小于样本数");
}

double empirical_tail_dependence(std::span<const double> x, std::span<const double> y, double q, Tail tail) {
    const size_t n = std::min(x.size(), y.size());
    if (n == 0) return kNaN;
    x = x.first(n);
    y = y.first(n);
    const std::vector<double> xs = sorted_copy(x), ys = sorted_copy(y);
    const size_t hi = upper_index(q, n), lo = lower_index(q, n);
    if (hi >= n || lo >= n) throw_value("尾部分位数q必须满足0 < q < 1，且阈值位置必须小于样本数");
    // Lower looks at both series low and Upper at both high. CrossUpper pairs a low x with a high
    // y, CrossLower a high x with a low y.
    const bool x_low = tail == Tail::Lower || tail == Tail::CrossUpper;
    const bool y_low = tail == Tail::Lower || tail == Tail::CrossLower;
    const double tx = xs[x_low ? lo : hi], ty = ys[y_low ? lo : hi];
    uint64_t conditioning = 0, joint = 0;
    for (size_t i = 0; i < n; ++i) {
        // Keeps observations with x in its tail, threshold included; the result is the share of
        // them with y in its tail. For n = 10, q = 0.2 and distinct values the low threshold is
        // the third smallest, so three observations count.
        if (!(x_low ? x[i] <= tx : x[i] >= tx)) continue;
        ++conditioning;
        if (y_low ? y[i] <= ty : y[i] >= ty) ++joint;
    }
    return conditioning ? static_cast<double>(joint) / static_cast<double>(conditioning) : 0.0;
}

// ---- analysis report -----------------------------------------------------------

namespace {

struct TFit {
    double df, log_likelihood, aic;
};

TFit fit_t(std::span<const double> u, std::span<const double> v, double rho, bool has_df, double df) {
    const auto ll = [&](double nu) {
        return copula_log_likelihood(u, v, [&](double a, double b) { return t_copula_pdf(a, b, rho, nu); });
    };
    // A given df is used as it is; one that is not positive, or an empty sample, gives minus
    // infinity instead of an evaluation.
    if (has_df) {
        const double l = (df > 0 && !u.empty()) ? ll(df) : -kInf;
        return {df, l, aic(2, l)};
    }
    TFit best{4.0, -kInf, kInf};
    if (u.empty()) return best;
    for (const double nu : {3.0, 5.0, 10.0, 20.0, 50.0}) {
        const double l = ll(nu);
        // The strict comparison keeps the smaller df on equal AIC. If no candidate has a finite
        // log-likelihood, df stays 4 with an infinite AIC. The 2 counts rho and df as parameters.
        if (std::isfinite(l) && aic(2, l) < best.aic) best = {nu, l, aic(2, l)};
    }
    return best;
}

// Positive dependence is judged by the tails in the same direction, otherwise by the crossed ones.
// Asymmetry is tested before strength: tails of 0.4 and 0.25 differ by 0.15 and are called
// lower-heavy although the first exceeds 0.3.
std::string tail_verdict(double tau, const AnalysisReport& r, double& asymmetry) {
    if (tau > 0) {
        asymmetry = r.lower_tail - r.upper_tail;
        if (asymmetry > 0.1) return "共跌型（熊市联动更强）";
        if (asymmetry < -0.1) return "共涨型（牛市联动更强）";
        if (r.lower_tail > 0.3 || r.upper_tail > 0.3) return "对称尾部依赖";
        return "近独立（极端行情不联动）";
    }
    asymmetry = r.cross_lower_tail - r.cross_upper_tail;
    if (asymmetry > 0.1) return "负相关-反向下尾型（X涨时Y跌联动更强）";
    if (asymmetry < -0.1) return "负相关-反向上尾型（X跌时Y涨联动更强）";
    if (r.cross_lower_tail > 0.3 || r.cross_upper_tail > 0.3) return "负相关-对称反向联动";
    return "负相关-弱联动（极端行情反向性不显著）";
}

}  // namespace

AnalysisReport copula_analysis(std::span<const double> x, std::span<const double> y, double q, bool has_df,
                               double df) {
    if (!x.empty()) require_as_long_as("y的长度不能小于x的长度", named("x", x), {named("y", y)});
    const size_t n = std::min(x.size(), y.size());
    check_tail_quantile(q, n);

    AnalysisReport r;
    r.quantile = q;
    r.n_samples = n;
    const double tau = kendall_tau(x, y);
    const std::vector<double> u_all = to_uniform_slice(x), v_all = to_uniform_slice(y);
    const std::span<const double> u(u_all), v = std::span<const double>(v_all).first(u_all.size());

    r.rho = clamp_keep_nan(std::sin(tau * kPi * 0.5), -0.9999, 0.9999);
    r.gaussian_ll = copula_log_likelihood(u, v, [&](double a, double b) { return gaussian_copula_pdf(a, b, r.rho); });

    const TFit t = fit_t(u, v, r.rho, has_df, df);
    r.t_df_auto = !has_df;
    r.t_df = t.df;
    r.t_ll = t.log_likelihood;

    r.frank_theta = frank_theta_from_tau(tau);
    // Near theta = 0 the copula is independent with density 1, whose log-likelihood is 0; the
    // density function itself would return NaN there.
    r.frank_ll = std::fabs(r.frank_theta) < 1e-10
                     ? 0.0
                     : copula_log_likelihood(u, v, [&](double a, double b) { return frank_copula_pdf(a, b, r.frank_theta); });

    const bool positive = tau > 0;
    // The rotated families are fitted with a positive strength on 1 - a, which turns negative
    // dependence into positive: tau = -0.5 gives strength 0.5 and a theta of 2 for both families.
    const double strength = positive ? tau : rotation_strength(tau);
    // Rotated by 90 degrees for tau <= 0: x reversed.
    const auto oriented = [positive](double a) { return positive ? a : 1.0 - a; };

    r.clayton_type = positive ? "Clayton" : "Rotated-Clayton-90";
    r.clayton_theta = 2.0 * strength / (1.0 - strength);
    // The negated comparison also replaces a NaN by the lower bound.
    if (!(r.clayton_theta > 0.01)) r.clayton_theta = 0.01;
    r.clayton_ll = copula_log_likelihood(
        u, v, [&](double a, double b) { return clayton_copula_pdf(oriented(a), b, r.clayton_theta); });
    r.clayton_tail = std::pow(2.0, -1.0 / r.clayton_theta);

    r.gumbel_type = positive ? "Gumbel" : "Rotated-Gumbel-90";
    r.gumbel_theta = 1.0 / (1.0 - strength);
    if (!(r.gumbel_theta > 1.0)) r.gumbel_theta = 1.0;
    r.gumbel_ll = copula_log_likelihood(
        u, v, [&](double a, double b) { return gumbel_copula_pdf(oriented(a), b, r.gumbel_theta); });
    r.gumbel_tail = gumbel_upper_tail_dependence(r.gumbel_theta);

    // These use the observed values and not the ranks, so equal observations at a threshold fall
    // on the same side.
    r.lower_tail = empirical_tail_dependence(x, y, q, Tail::Lower);
    r.upper_tail = empirical_tail_dependence(x, y, q, Tail::Upper);
    r.cross_lower_tail = empirical_tail_dependence(x, y, q, Tail::CrossLower);
    r.cross_upper_tail = empirical_tail_dependence(x, y, q, Tail::CrossUpper);

    r.gaussian_aic = aic(1, r.gaussian_ll);
    r.t_aic = t.aic;
    r.frank_aic = aic(1, r.frank_ll);
    r.clayton_aic = aic(1, r.clayton_ll);
    r.gumbel_aic = aic(1, r.gumbel_ll);
    r.best_aic = std::min(std::min(std::min(std::min(r.gaussian_aic, r.t_aic), r.clayton_aic), r.gumbel_aic),
                          r.frank_aic);
    const struct {
        std::string name;
        double aic, log_likelihood;
    } candidates[] = {{"Gaussian", r.gaussian_aic, r.gaussian_ll},
                      {"t-Copula", r.t_aic, r.t_ll},
                      {"Frank", r.frank_aic, r.frank_ll},
                      {r.clayton_type, r.clayton_aic, r.clayton_ll}};
    // Gumbel is the fallback and not in the list, so on equal AIC the earlier list entry wins. If
    // no AIC is finite the difference is NaN, no entry matches and Gumbel stays.
    r.best_copula = r.gumbel_type;
    double best_ll = r.gumbel_ll;
    for (const auto& c : candidates) {
        if (std::fabs(c.aic - r.best_aic) < 1e-10) {
            r.best_copula = c.name;
            best_ll = c.log_likelihood;
            break;
        }
    }
    // For an empty sample tau is 0 and Frank wins with a log-likelihood of 0, so this is 0 / 0 and
    // gives NaN.
    r.best_avg_loglik = best_ll / static_cast<double>(n);
    // Reads the tail ratios already stored in r and writes the asymmetry into r through the last
    // argument, so it has to follow the ratios above.
    r.tail_type = tail_verdict(tau, r, r.tail_asymmetry);
    return r;
}

}  // namespace korvanta::copula
