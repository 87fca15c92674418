#include "stats/statistics/fast_correlation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Core>

#include "core/large_vector.hpp"
#include "core/pool.hpp"
#include "stats/statistics/column_gram.hpp"
#include "error.hpp"

namespace korvanta::stats {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct ColumnRecord {
    std::vector<uint32_t> rows;  // present rows, ascending (index lists, when a column has a gap)
    double mean = kNaN;          // mean of the present values
    size_t count = 0;            // 0 for a column below min_periods
};

double coefficient(double sxy, double sxx, double syy) {
    if (std::fabs(sxx) < kEpsilon || std::fabs(syy) < kEpsilon) return kNaN;
    return sxy / (std::sqrt(syy) * std::sqrt(sxx));
}

// Column-major copy: column c at columns[c * rows].
memory::LargeVector<double> transpose(MatrixView data) {
    memory::LargeVector<double> columns(data.rows * data.cols);
    pool::parallel_for(data.cols, 16, [&](size_t b, size_t e) {
        for (size_t r = 0; r < data.rows; ++r) {
            const double* row = data.row(r);
            for (size_t c = b; c < e; ++c) columns[c * data.rows + r] = row[c];
        }
    });
    return columns;
}

// One column's values present, in row order.
struct ColumnScan {
    size_t count = 0;
    double sum = 0.0;  // plain sum
    KahanSum kahan;
    bool finite = true;  // no infinite value (see scan_columns)
};

// All columns in one pass over the rows, in parallel over groups of columns:
// each column's sums still run in row order. Groups of 128 columns read
// 1 KB of each row in one piece. A row of the group without NaN updates
// every column with the same operations, which vectorise.
std::vector<ColumnScan> scan_columns(MatrixView data) {
    std::vector<ColumnScan> scans(data.cols);
    pool::parallel_for(data.cols, 128, [&](size_t b, size_t e) {
        const size_t m = e - b;
        std::vector<double> sums(3 * m, 0.0);
        std::vector<uint64_t> counts(m, 0);
        double* __restrict sum = sums.data();
        double* __restrict ksum = sum + m;
        double* __restrict kcomp = ksum + m;
        uint64_t* __restrict count = counts.data();
        for (size_t r = 0; r < data.rows; ++r) {
            const double* __restrict row = data.row(r) + b;
            bool gap = false;
            for (size_t c = 0; c < m; ++c) gap |= std::isnan(row[c]);
            if (!gap) {
#pragma GCC ivdep
                for (size_t c = 0; c < m; ++c) {
                    const double x = row[c];
                    sum[c] += x;
                    const double y = x - kcomp[c];  // KahanSum::add
                    const double t = ksum[c] + y;
                    kcomp[c] = (t - ksum[c]) - y;
                    ksum[c] = t;
                    count[c] += 1;
                }
                continue;
            }
            for (size_t c = 0; c < m; ++c) {
                const double x = row[c];
                if (std::isnan(x)) continue;
                sum[c] += x;
                const double y = x - kcomp[c];
                const double t = ksum[c] + y;
                kcomp[c] = (t - ksum[c]) - y;
                ksum[c] = t;
                count[c] += 1;
            }
        }
        for (size_t c = 0; c < m; ++c) {
            ColumnScan& out = scans[b + c];
            out.count = count[c];
            out.sum = sum[c];
            out.kahan.sum = ksum[c];
            out.kahan.compensation = kcomp[c];
            // An infinite value makes the plain sum infinite or NaN; a sum
            // that overflows on finite values only sends the column to the
            // exact kernel, which takes any column.
            out.finite = std::isfinite(sum[c]);
        }
    });
    return scans;
}

// The record without its row list; empty below min_periods.
ColumnRecord column_record(const ColumnScan& scan, uint64_t min_periods, CorrelationLayout layout) {
    if (scan.count < min_periods) return ColumnRecord{};
    ColumnRecord rec;
    rec.count = scan.count;
    rec.mean = (layout == CorrelationLayout::IndexLists ? scan.sum : scan.kahan.sum) / static_cast<double>(scan.count);
    return rec;
}

std::vector<uint32_t> present_rows(const double* x, size_t rows) {
    std::vector<uint32_t> out;
    for (size_t r = 0; r < rows; ++r)
        if (!std::isnan(x[r])) out.push_back(static_cast<uint32_t>(r));
    return out;
}

// Merge walk of two ascending row lists; sums over the common rows in blocks
// of 64.
double index_list_pair(const double* x, const double* y, const ColumnRecord& a, const ColumnRecord& b,
                       uint64_t min_periods, std::vector<uint32_t>& common) {
    common.clear();
    size_t i = 0, j = 0;
    while (i < a.rows.size() && j < b.rows.size()) {
        const uint32_t ra = a.rows[i], rb = b.rows[j];
        if (ra == rb) {
            common.push_back(ra);
            ++i;
            ++j;
        } else if (ra < rb) {
            ++i;
        } else {
            ++j;
        }
    }
    const size_t k = common.size();
    if (k < min_periods) return kNaN;
    double sx = 0.0, sy = 0.0;
    for (uint32_t r : common) {
        sx += x[r];
        sy += y[r];
    }
    const double mx = sx / static_cast<double>(k), my = sy / static_cast<double>(k);
    const CentredSums sums = blocked_centred_sums(
        k, 64, [&](size_t q) { return x[common[q]]; }, [&](size_t q) { return y[common[q]]; }, mx, my);
    return coefficient(sums.sxy, sums.sxx, sums.syy);
}

// The rows present in both columns as pairs; compensated means; sums in
// chunks of 1024 rows whose totals are added.
double compacted_pair(const double* x, const double* y, size_t rows, uint64_t min_periods,
                      std::vector<double>& xs, std::vector<double>& ys) {
    xs.clear();
    ys.clear();
    for (size_t r = 0; r < rows; ++r) {
        if (std::isnan(x[r]) || std::isnan(y[r])) continue;
        xs.push_back(x[r]);
        ys.push_back(y[r]);
    }
    const size_t k = xs.size();
    if (k < min_periods || k == 0) return kNaN;
    KahanSum kx, ky;
    for (double v : xs) kx.add(v);
    for (double v : ys) ky.add(v);
    if (k == 1) return kNaN;
    const double mx = kx.sum / static_cast<double>(k), my = ky.sum / static_cast<double>(k);
    const CentredSums sums =
        blocked_centred_sums(k, 1024, [&](size_t q) { return xs[q]; }, [&](size_t q) { return ys[q]; }, mx, my);
    return coefficient(sums.sxy, sums.sxx, sums.syy);
}

// Columns without NaN: every pair is correlated over all rows around the
// columns' own means, so the sums of all pairs are the cross products of the
// centred columns, and a column's own sum of squares is its diagonal entry.
// The products keep the pair kernels' order of additions: blocks of 64 rows
// for index lists, one sum in row order for compacted values.
void complete_pairs(MatrixView data, size_t n, const std::vector<size_t>& complete,
                    const std::vector<ColumnRecord>& records, CorrelationLayout layout,
                    memory::LargeVector<double>& out) {
    const size_t c = complete.size(), rows = data.rows;
    if (c < 2) return;
    const size_t stride = gram_stride(c);
    const AlignedDoubles z = aligned_doubles(rows * stride);
    pool::parallel_for(rows, 64, [&](size_t b, size_t e) {
        for (size_t r = b; r < e; ++r) {
            const double* x = data.row(r);
            double* d = z.get() + r * stride;
            for (size_t q = 0; q < c; ++q) d[q] = x[complete[q]] - records[complete[q]].mean;
            std::fill(d + c, d + stride, 0.0);
        }
    });
    const AlignedDoubles gram = aligned_zeros(c * stride);
    const size_t block_rows = layout == CorrelationLayout::IndexLists ? 64 : 0;
    column_gram({z.get(), rows, c, stride}, block_rows, gram.get(), best_gram_kernel());
    const double* g = gram.get();
    pool::parallel_for(c, 8, [&](size_t b, size_t e) {
        for (size_t qa = b; qa < e; ++qa) {
            for (size_t qb = qa + 1; qb < c; ++qb) {
                const double r = coefficient(g[qa * stride + qb], g[qa * stride + qa], g[qb * stride + qb]);
                const size_t i = complete[qa], j = complete[qb];
                out[i * n + j] = r;
                out[j * n + i] = r;
            }
        }
    });
}

// Columns with gaps (and finite values). With Z the columns centred by their
// own means and 0 at a gap, the cross sums over the rows common to a pair
// are one product ZᵀZ. The other sums over the common rows are a column's
// totals minus what lies at the other column's gaps, and gaps are few: for
// column j, walk its gap rows and subtract those rows of Z, Z² and the
// presence mask. Centring keeps the cancellation in Sxx = Σx² − k·x̄² small;
// a pair that still loses more than three digits to it is left for the
// exact two-pass kernel (`exact` marks it), so near-constant pairs keep
// their epsilon test.
void masked_pairs(const memory::LargeVector<double>& columns, size_t rows, size_t n, const std::vector<size_t>& members,
                  const std::vector<ColumnRecord>& records, const std::vector<char>& is_complete, uint64_t min_periods,
                  memory::LargeVector<double>& out, std::vector<char>& exact) {
    const size_t c = members.size();
    if (c < 2) return;
    const auto R = static_cast<Eigen::Index>(rows), C = static_cast<Eigen::Index>(c);
    Eigen::MatrixXd z(R, C);
    memory::LargeVector<double> zr(rows * c), z2r(rows * c), mr(rows * c);  // row-major copies
    std::vector<double> total(c, 0.0), total_sq(c, 0.0), present(c, 0.0);
    std::vector<std::vector<uint32_t>> gaps(c);
    pool::parallel_for(c, 8, [&](size_t b, size_t e) {
        for (size_t q = b; q < e; ++q) {
            const double* x = columns.data() + members[q] * rows;
            const double mean = records[members[q]].mean;
            for (size_t r = 0; r < rows; ++r) {
                const bool here = !std::isnan(x[r]);
                const double d = here ? x[r] - mean : 0.0;
                z(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(q)) = d;
                zr[r * c + q] = d;
                z2r[r * c + q] = d * d;
                mr[r * c + q] = here ? 1.0 : 0.0;
                if (here) total[q] += d, total_sq[q] += d * d, present[q] += 1;
                else gaps[q].push_back(static_cast<uint32_t>(r));
            }
        }
    });
    // at_gaps_*[j * c + i]: the sums of column i over the gap rows of column j.
    std::vector<double> at_gaps_sum(c * c, 0.0), at_gaps_sq(c * c, 0.0), at_gaps_count(c * c, 0.0);
    pool::parallel_for(c, 4, [&](size_t b, size_t e) {
        for (size_t j = b; j < e; ++j) {
            double* s1 = &at_gaps_sum[j * c];
            double* s2 = &at_gaps_sq[j * c];
            double* s0 = &at_gaps_count[j * c];
            for (uint32_t r : gaps[j]) {
                const double* a = &zr[r * c];
                const double* a2 = &z2r[r * c];
                const double* a0 = &mr[r * c];
                for (size_t i = 0; i < c; ++i) s1[i] += a[i], s2[i] += a2[i], s0[i] += a0[i];
            }
        }
    });
    constexpr size_t kBlock = 64;
    const size_t blocks = (c + kBlock - 1) / kBlock;
    std::vector<std::pair<size_t, size_t>> tiles;
    for (size_t bi = 0; bi < blocks; ++bi)
        for (size_t bj = bi; bj < blocks; ++bj) tiles.emplace_back(bi, bj);
    const double need = static_cast<double>(std::max<uint64_t>(min_periods, 2));
    pool::parallel_for(tiles.size(), 1, [&](size_t b, size_t e) {
        for (size_t t = b; t < e; ++t) {
            const auto i0 = static_cast<Eigen::Index>(tiles[t].first * kBlock);
            const auto j0 = static_cast<Eigen::Index>(tiles[t].second * kBlock);
            const auto ni = std::min<Eigen::Index>(kBlock, C - i0), nj = std::min<Eigen::Index>(kBlock, C - j0);
            const Eigen::MatrixXd cross = z.middleCols(i0, ni).transpose() * z.middleCols(j0, nj);
            for (Eigen::Index a = 0; a < ni; ++a) {
                for (Eigen::Index b2 = 0; b2 < nj; ++b2) {
                    const size_t qa = static_cast<size_t>(i0 + a), qb = static_cast<size_t>(j0 + b2);
                    if (qb <= qa) continue;
                    const size_t i = members[qa], j = members[qb];
                    if (is_complete[i] && is_complete[j]) continue;
                    const double k = present[qa] - at_gaps_count[qb * c + qa];
                    double r = kNaN;
                    if (k >= need) {
                        const double sx = total[qa] - at_gaps_sum[qb * c + qa];
                        const double sy = total[qb] - at_gaps_sum[qa * c + qb];
                        const double qx = total_sq[qa] - at_gaps_sq[qb * c + qa];
                        const double qy = total_sq[qb] - at_gaps_sq[qa * c + qb];
                        const double mx = sx / k, my = sy / k;
                        const double sxx = qx - k * mx * mx, syy = qy - k * my * my;
                        if (!(sxx >= 1e-3 * qx) || !(syy >= 1e-3 * qy)) {
                            exact[i * n + j] = 1;
                            continue;
                        }
                        r = coefficient(cross(a, b2) - k * mx * my, sxx, syy);
                    }
                    out[i * n + j] = r;
                    out[j * n + i] = r;
                }
            }
        }
    });
}

}  // namespace

void check_correlation_request(std::string_view method, size_t rows, uint64_t min_periods) {
    if (method != "pearson") throw_value("目前只支持'pearson'相关系数计算方法");
    if (rows < min_periods) throw_value("样本数量少于最小需求");
}

memory::LargeVector<double> fast_correlation_matrix(MatrixView data, uint64_t min_periods, CorrelationLayout layout) {
    const size_t rows = data.rows, n = data.cols;
    if (rows > std::numeric_limits<uint32_t>::max()) throw_value("too many rows for the correlation matrix");
    const std::vector<ColumnScan> scans = scan_columns(data);
    std::vector<ColumnRecord> records(n);
    for (size_t c = 0; c < n; ++c) records[c] = column_record(scans[c], min_periods, layout);
    // Without a NaN (and with two rows) every pair takes the product below;
    // only the other pairs need the columns one after another and the row lists.
    const bool product_only =
        rows >= 2 && std::all_of(scans.begin(), scans.end(), [&](const ColumnScan& s) { return s.count == rows; });
    memory::LargeVector<double> columns;
    if (!product_only) {
        columns = transpose(data);
        if (layout == CorrelationLayout::IndexLists) {
            pool::parallel_for(n, 4, [&](size_t b, size_t e) {
                for (size_t c = b; c < e; ++c)
                    if (records[c].count > 0) records[c].rows = present_rows(columns.data() + c * rows, rows);
            });
        }
    }

    memory::LargeVector<double> out(n * n, kNaN);
    for (size_t k = 0; k < n; ++k) out[k * n + k] = 1.0;

    // Columns present in every row take the product path (it needs two rows
    // at least); every other pair of columns that has enough values is
    // computed on its own.
    std::vector<size_t> complete;
    std::vector<char> is_complete(n, 0);
    if (rows >= 2) {
        for (size_t c = 0; c < n; ++c) {
            if (records[c].count == rows) {
                complete.push_back(c);
                is_complete[c] = 1;
            }
        }
    }
    complete_pairs(data, n, complete, records, layout, out);

    // Pairs with gaps between columns of finite values share the masked
    // products; everything else (infinite values, columns below min_periods,
    // pairs the products cannot resolve) takes the exact kernel.
    if (product_only) return out;
    std::vector<char> exact(n * n, 0);
    std::vector<size_t> finite;
    for (size_t c = 0; c < n; ++c)
        if (records[c].count >= min_periods && records[c].count > 0 && scans[c].finite) finite.push_back(c);
    std::vector<char> is_finite(n, 0);
    for (size_t c : finite) is_finite[c] = 1;
    const bool gaps = std::any_of(finite.begin(), finite.end(), [&](size_t c) { return !is_complete[c]; });
    if (rows >= 2 && gaps) masked_pairs(columns, rows, n, finite, records, is_complete, min_periods, out, exact);

    pool::parallel_for(n, 1, [&](size_t b, size_t e) {
        std::vector<uint32_t> common;
        std::vector<double> xs, ys;
        for (size_t i = b; i < e; ++i) {
            for (size_t j = i + 1; j < n; ++j) {
                if (is_complete[i] && is_complete[j]) continue;
                if (records[i].count < min_periods || records[j].count < min_periods) continue;
                if (rows >= 2 && gaps && is_finite[i] && is_finite[j] && !exact[i * n + j]) continue;
                const double* x = columns.data() + i * rows;  // rows may be 0
                const double* y = columns.data() + j * rows;
                const double r = layout == CorrelationLayout::IndexLists
                                     ? index_list_pair(x, y, records[i], records[j], min_periods, common)
                                     : compacted_pair(x, y, rows, min_periods, xs, ys);
                out[i * n + j] = r;
                out[j * n + i] = r;
            }
        }
    });
    return out;
}

}  // namespace korvanta::stats
