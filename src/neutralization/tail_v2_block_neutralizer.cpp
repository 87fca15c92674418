/*
 * Subtracts from each factor's daily values or ranks the part that a linear fit on the style
 * exposures explains, and leaves the residuals in a block that starts out all NaN. For each date,
 * neutralize_block gathers the style-valid stocks into a Scratch and hands it to refit_date or
 * legacy_date; both choose a factor's rows with collect_used and end in write_residuals. Two
 * numberings are in play: an entry of `used` names a row of X, and `rows.stock` turns that row
 * into a stock. Every pool task owns its Scratch and every date writes its own slice, so tasks
 * share no mutable state.
 */
#include "neutralization/tail_v2_block_neutralizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "core/numeric.hpp"
#include "core/pool.hpp"
#include "error.hpp"
#include "neutralization/dense_solve.hpp"
#include "neutralization/ranks.hpp"

namespace korvanta::block_neutralizer {
namespace {


// The style-valid stocks of one date (no NaN exposure) and their exposures.
struct DateRows {
    // Maps a row of X to its stock. If stock 1 of 0..2 has a NaN exposure, this is {0, 2}, and row
    // 1 of X belongs to stock 2.
    std::vector<uint32_t> stock;  // ascending
    std::vector<double> X;        // n x K
    size_t n() const { return stock.size(); }
};

template <class In>
void collect_style_rows(const View3<In>& style, size_t d, DateRows& rows) {
    const size_t N = style.shape[1], K = style.shape[2];
    rows.stock.clear();
    rows.X.clear();
    std::vector<double>& X = rows.X;
    for (size_t s = 0; s < N; ++s) {
        const size_t start = X.size();
        bool valid = true;
        for (size_t j = 0; j < K; ++j) {
            const double v = style(d, s, j);
            if (std::isnan(v)) {
                valid = false;
                break;
            }
            X.push_back(v);
        }
        if (!valid) {
            // Takes back the exposures pushed before the NaN was met, so that X stays exactly n x
            // K and row r still starts at r * K.
            X.resize(start);
            continue;
        }
        rows.stock.push_back(static_cast<uint32_t>(s));
    }
}

// One factor on one date: its used rows (style-valid rows with a value, in
// stock order), their values or ranks, and its normal equations.
struct FactorFit {
    // Ascending, because collect_used walks the rows in order. The cursor `next` relies on that.
    std::vector<uint32_t> used;  // rows of X
    std::vector<double> y;
    // Entry (a, g) with g <= a sits at a * (a + 1) / 2 + g. For K = 3 there are six entries and
    // (2, 1) is number 4.
    std::vector<double> A;       // lower triangle, packed by rows
    std::vector<double> b;
    size_t next = 0;             // accumulation cursor into `used`
};

// Scratch of one task, reused across its dates.
struct Scratch {
    DateRows rows;
    std::vector<FactorFit> fits;
    std::vector<double> values;   // rank scratch
    std::vector<uint32_t> order;  // rank scratch
    std::vector<double> products, full, beta, solve;
};

// The used rows of factor f on date d into `fit`; false when fewer than
// min_valid.
template <class In>
bool collect_used(const View3<In>& factor, size_t d, size_t f, const NeutralizeOptions& options, Scratch& s,
                  FactorFit& fit) {
    fit.used.clear();
    s.values.clear();
    for (size_t r = 0; r < s.rows.n(); ++r) {
        const double v = factor(d, s.rows.stock[r], f);
        if (std::isnan(v)) continue;
        fit.used.push_back(static_cast<uint32_t>(r));
        s.values.push_back(v);
    }
    // On this path `y` keeps what an earlier date or factor left there, so a caller must not use
    // the fit after false.
    if (fit.used.size() < options.min_valid) return false;
    fit.y.resize(s.values.size());
    // Only the used stocks are in `values`, so a stock without a factor value takes up no rank.
    if (options.rank_before) neutralization::ordinal_ranks(s.values, fit.y, s.order);
    else fit.y = s.values;
    return true;
}

template <class Out>
void write_residuals(const Scratch& s, const FactorFit& fit, size_t K, size_t F, size_t f,
                     std::span<const double> beta, Out* slice) {
    for (size_t i = 0; i < fit.used.size(); ++i) {
        const double* x = s.rows.X.data() + static_cast<size_t>(fit.used[i]) * K;
        double fit_value = 0.0;
        for (size_t a = 0; a < K; ++a) fit_value += x[a] * beta[a];
        // Goes from used row to stock to output cell. Stocks outside `used` are not touched and
        // keep their NaN.
        slice[static_cast<size_t>(s.rows.stock[fit.used[i]]) * F + f] = static_cast<Out>(fit.y[i] - fit_value);
    }
}

// The lower-triangle products x[g] * x[a] (g <= a) of one row, packed by rows.
[[gnu::target_clones("avx2", "default")]] void row_products(const double* x, size_t K, double* products) {
    // The step adds the length of the row just written: a becomes 1, 2, 3 and offset 1, 3, 6.
    for (size_t a = 0, offset = 0; a < K; offset += ++a) {
        const double xa = x[a];
        for (size_t g = 0; g <= a; ++g) products[offset + g] = x[g] * xa;
    }
}

// Each element gets a single addition per call, so the vector width does not change the order in
// which a sum is built up.
[[gnu::target_clones("avx2", "default")]] void add_into(double* acc, const double* add, size_t n) {
    for (size_t i = 0; i < n; ++i) acc[i] += add[i];
}

// Refit: every factor's normal equations summed row by row in stock order.
// A row's products are formed once and added to every factor that uses it,
// which leaves each factor's sums exactly as if it were summed alone.
template <class In, class Out>
void refit_date(const View3<In>& style, const View3<In>& factor, size_t d, const NeutralizeOptions& options,
                Scratch& s, Out* slice) {
    const size_t K = style.shape[2], F = factor.shape[2], tri = K * (K + 1) / 2;
    // Sized before any address is taken: `active` holds pointers into this vector, and growing it
    // later would leave them dangling.
    s.fits.resize(F);
    std::vector<FactorFit*> active;
    for (size_t f = 0; f < F; ++f) {
        FactorFit& fit = s.fits[f];
        // Fewer rows than styles: the normal matrix is singular, no fit.
        if (!collect_used(factor, d, f, options, s, fit) || fit.used.size() < K) continue;
        fit.A.assign(tri, 0.0);
        fit.b.assign(K, 0.0);
        fit.next = 0;
        active.push_back(&fit);
    }
    // No factor can be fitted, so the whole slice stays NaN.
    if (active.empty()) return;
    s.products.resize(tri);
    for (size_t r = 0; r < s.rows.n(); ++r) {
        const double* x = s.rows.X.data() + r * K;
        bool formed = false;
        for (FactorFit* fit : active) {
            // `used` and r both ascend, so one comparison per row is enough. With used = {0, 2}
            // the cursor waits at 2 while r is 1 and matches at r = 2. The end test comes first to
            // keep the read inside the vector.
            if (fit->next == fit->used.size() || fit->used[fit->next] != r) continue;
            if (!formed) row_products(x, K, s.products.data()), formed = true;
            const double yi = fit->y[fit->next++];
            // Right-hand side of the normal equations, X'y, summed over this factor's rows alone.
            for (size_t a = 0; a < K; ++a) fit->b[a] += yi * x[a];
            add_into(fit->A.data(), s.products.data(), tri);
        }
    }
    s.full.resize(K * K);
    s.beta.resize(K);
    for (size_t f = 0; f < F; ++f) {
        FactorFit& fit = s.fits[f];
        // A factor left out of `active` may still hold A and b from an earlier date of this task,
        // so it must not reach the solver.
        if (std::find(active.begin(), active.end(), &fit) == active.end()) continue;
        // Unpacks the triangle into both halves of the square matrix, refilled for every factor.
        for (size_t a = 0, offset = 0; a < K; offset += ++a)
            for (size_t g = 0; g <= a; ++g) s.full[a * K + g] = s.full[g * K + a] = fit.A[offset + g];
        // When the solver reports failure, this factor's cells stay NaN and the other factors go
        // on.
        if (!neutralization::solve_beta(s.full, fit.b, K, s.beta, s.solve)) continue;
        write_residuals(s, fit, K, F, f, s.beta, slice);
    }
}

// Builds one operator from all style-valid rows and applies it to each factor in turn. The
// coefficients therefore come from a design matrix that ignores which stocks the factor lacks,
// whereas refit_date forms the matrix from the factor's own rows.
template <class In, class Out>
void legacy_date(const View3<In>& style, const View3<In>& factor, size_t d, const NeutralizeOptions& options,
                 Scratch& s, Out* slice) {
    const size_t K = style.shape[2], F = factor.shape[2], n = s.rows.n();
    const auto P = neutralization::compute_regression_operator(s.rows.X, n, K);
    // Without an operator no factor can be fitted on this date, so all of its cells stay NaN.
    if (!P) return;
    s.beta.resize(K);
    // One fit is enough, since each factor is finished before the next overwrites it.
    s.fits.resize(1);
    FactorFit& fit = s.fits[0];
    for (size_t f = 0; f < F; ++f) {
        if (!collect_used(factor, d, f, options, s, fit)) continue;
        for (size_t j = 0; j < K; ++j) {
            // Row j of the K x n operator. Its columns follow the rows of X, so `used` indexes it
            // directly, and leaving out a column has the same effect as a zero in y.
            const double* prow = P->data() + j * n;
            double sum = 0.0;
            for (size_t i = 0; i < fit.used.size(); ++i) sum += prow[fit.used[i]] * fit.y[i];
            s.beta[j] = sum;
        }
        write_residuals(s, fit, K, F, f, s.beta, slice);
    }
}

}  // namespace

template <class In, class Out>
std::vector<Out> neutralize_block(const View3<In>& style_cube, const View3<In>& factor_block, Path path,
                                  const NeutralizeOptions& options) {
    constexpr char kAxes[] = "style_cube 与 factor_block 的日期轴和股票轴长度必须一致";
    require_equal_lengths({{"style_cube", style_cube.shape[0]}, {"factor_block", factor_block.shape[0]}}, kAxes, "days");
    require_equal_lengths({{"style_cube", style_cube.shape[1]}, {"factor_block", factor_block.shape[1]}}, kAxes,
                          "stocks");
    const size_t D = factor_block.shape[0], N = factor_block.shape[1], F = factor_block.shape[2];
    const char* shape_error =
        path == Path::Refit ? "neutralize 输出形状构造失败" : "legacy neutralize 输出形状构造失败";
    const size_t slice_size = checked_mul(N, F, shape_error);
    // The NaN fill is what marks a cell without a regression. Every early exit below depends on
    // it, as none of them writes anything.
    std::vector<Out> out(checked_mul(D, slice_size, shape_error), std::numeric_limits<Out>::quiet_NaN());
    pool::parallel_for_global(D, 1, [&](size_t begin, size_t end) {
        // Made inside the task, so its buffers are reused from date to date but not shared between
        // threads.
        Scratch s;
        for (size_t d = begin; d < end; ++d) {
            collect_style_rows(style_cube, d, s.rows);
            if (s.rows.n() < options.min_valid) continue;
            Out* slice = out.data() + d * slice_size;
            if (path == Path::Refit) refit_date(style_cube, factor_block, d, options, s, slice);
            else legacy_date(style_cube, factor_block, d, options, s, slice);
        }
    });
    return out;
}

// The template body lives in this source file, so a new pair of types needs an instantiation here
// and a matching extern declaration in the header.
template std::vector<double> neutralize_block<double, double>(const View3<double>&, const View3<double>&,
                                                              Path, const NeutralizeOptions&);
template std::vector<double> neutralize_block<float, double>(const View3<float>&, const View3<float>&, Path,
                                                             const NeutralizeOptions&);
template std::vector<float> neutralize_block<float, float>(const View3<float>&, const View3<float>&, Path,
                                                           const NeutralizeOptions&);

}  // namespace korvanta::block_neutralizer
