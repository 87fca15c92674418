// Bivariate copulas: the numeric kernels (log-gamma, the incomplete beta
// with second shape one half, Student t and normal distributions, Kendall's
// tau-b, the gamma sampler, the rank transform), the Gaussian, t, Clayton,
// Gumbel and Frank families, empirical tail dependence and the one-call
// analysis report.
//
// The approximations and their constants are part of the results (about
// 1e-7 wherever the normal cdf enters), so no library special function is
// used. Everything runs on the calling thread.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace korvanta::copula {

// ---- numeric kernels ------------------------------------------------------

double ln_gamma(double x);
double regularized_incomplete_beta(double x, double a);  // I_x(a, 1/2)
double student_t_cdf(double t, double nu);
double student_t_density(double t, double nu);
double t_quantile(double p, double nu);
double normal_quantile(double p);
double normal_cdf(double z);

// Kendall's tau-b over the first min(len(x), len(y)) pairs; 0 for fewer
// than two pairs or a zero denominator.
double kendall_tau(std::span<const double> x, std::span<const double> y);

// Sorts v in place by merging (through scratch, at least as long) and
// returns the number of swaps an insertion sort would make.
uint64_t merge_sort_inner(std::span<double> v, std::span<double> scratch);

// Ranks (k + 1) / (n + 1) by a stable ascending sort; ties keep input order.
std::vector<double> to_uniform_slice(std::span<const double> values);

// The calling thread's generator, seeded from the operating system.
using Generator = std::mt19937_64;
Generator& thread_generator();
double uniform_draw(Generator& g);                  // [0, 1), 53 bits
double sample_gamma(Generator& g, double shape);    // 2 * Gamma(shape, 1)

// ---- families ---------------------------------------------------------------

double gaussian_copula_cdf(double u1, double u2, double rho);
double gaussian_copula_pdf(double u1, double u2, double rho);
double t_copula_cdf(double u1, double u2, double rho, double nu);
double t_copula_pdf(double u1, double u2, double rho, double nu);
double clayton_copula_cdf(double u1, double u2, double theta);
double clayton_copula_pdf(double u1, double u2, double theta);
double gumbel_copula_cdf(double u1, double u2, double theta);
double gumbel_copula_pdf(double u1, double u2, double theta);
double frank_copula_pdf(double u1, double u2, double theta);

double clayton_lower_tail_dependence(double theta);
double gumbel_upper_tail_dependence(double theta);

// Tau-inversion estimates.
double gaussian_rho_from_tau(double tau);  // also the t copula's rho
double clayton_theta_from_tau(double tau);
double gumbel_theta_from_tau(double tau);
double frank_tau_from_theta(double theta);
double frank_theta_from_tau(double tau);

struct Sample {
    std::vector<double> u1, u2;
};
// Each reserves both lists in full before the first draw (std::bad_alloc
// when they cannot be).
Sample gaussian_copula_sample(double rho, uint64_t n);
Sample t_copula_sample(double rho, double nu, uint64_t n);
Sample clayton_copula_sample(double theta, uint64_t n);
Sample gumbel_copula_sample(double theta, uint64_t n);

// ---- tail dependence ----------------------------------------------------------

enum class Tail { Lower, Upper, CrossLower, CrossUpper };

// Share of the pairs meeting the tail's condition on x that also meet it on
// y, with order-statistic thresholds at floor(q n) and floor((1 - q) n); NaN
// for no common element, 0 when no pair meets the x condition.
double empirical_tail_dependence(std::span<const double> x, std::span<const double> y, double q, Tail tail);

// Refuses (ValueError) a tail quantile whose threshold indices do not fall
// inside n common elements; n = 0 is always admitted (the measures are NaN).
void check_tail_quantile(double q, size_t n);

// ---- analysis report -----------------------------------------------------------

struct AnalysisReport {
    // params
    double quantile = 0;
    bool t_df_auto = false;
    double t_df = 0;
    uint64_t n_samples = 0;
    // estimates
    double rho = 0;
    double gaussian_ll = 0, t_ll = 0, frank_theta = 0, frank_ll = 0;
    std::string clayton_type, gumbel_type;
    double clayton_theta = 0, clayton_ll = 0, clayton_tail = 0;
    double gumbel_theta = 0, gumbel_ll = 0, gumbel_tail = 0;
    double lower_tail = 0, upper_tail = 0, cross_lower_tail = 0, cross_upper_tail = 0;
    // evaluation
    double gaussian_aic = 0, t_aic = 0, frank_aic = 0, clayton_aic = 0, gumbel_aic = 0;
    std::string best_copula;
    double best_aic = 0, best_avg_loglik = 0, tail_asymmetry = 0;
    std::string tail_type;
};

// `df` NaN-free optional: has_df false selects the degrees of freedom from
// 3, 5, 10, 20, 50 by AIC. Refuses a `y` shorter than a non-empty `x` and a
// tail quantile outside its range (ValueError).
AnalysisReport copula_analysis(std::span<const double> x, std::span<const double> y, double q, bool has_df,
                               double df);

}  // namespace korvanta::copula
