/*
 * Screens one factor source: aligns its parquet columns to the run's dates and stocks, drops it
 * when its raw cover is too low, then derives, back-tests and filters rolled factors. process_task
 * reads the matrix and hands it to process_task_with_values, which runs screen_base on the raw
 * matrix and, with folding on, on its folded copy. Both runs add to one TailTaskResult. Matrices
 * are row-major dates x stocks with NaN for no value, and a mask value of 0 marks a tradable
 * stock. Failures travel back as error texts, a requested stop as a ScreeningStopped exception.
 */
#include "screening/tail_v4_pipeline/task.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <system_error>
#include <algorithm>
#include <optional>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/file_paths.hpp"
#include "core/numeric.hpp"
#include "core/parquet_table.hpp"
#include "neutralization/tail_v2_rank_roll_factor.hpp"
#include "screening/tail_v4_pipeline/neutralize.hpp"

namespace korvanta::screening {

namespace {

// Rounds towards minus infinity, where C++ division truncates towards zero. The quotient drops by
// one only when a remainder is left and the signs differ: floor_div(-1, 86400) is 0 - 1 = -1,
// while floor_div(-86400, 86400) stays -1. `b` must not be 0.
constexpr int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Date keys of one batch's date column, or nothing for an unsupported type.
std::optional<std::vector<int32_t>> date_keys(const pq::Column& c) {
    std::vector<int32_t> keys;
    // Int32 dates are taken as finished keys, unchanged; one that matches no run date is skipped
    // by the caller.
    if (c.type == pq::ColumnType::Int32) return c.int32s;
    keys.reserve(c.int64s.size());
    if (c.type == pq::ColumnType::Int64) {
        for (int64_t v : c.int64s) keys.push_back(static_cast<int32_t>(static_cast<uint32_t>(v)));  // low 32 bits
        return keys;
    }
    // Int64 and timestamp columns both keep their values in int64s, so only the conversion
    // differs. From here on the column is a timestamp, scaled to nanoseconds before its calendar
    // day is taken.
    if (c.type != pq::ColumnType::Timestamp) return std::nullopt;
    uint64_t to_ns;
    switch (c.time_unit) {
        case pq::TimeUnit::Nano: to_ns = 1; break;
        case pq::TimeUnit::Micro: to_ns = 1'000; break;
        case pq::TimeUnit::Milli: to_ns = 1'000'000; break;
        default: return std::nullopt;  // seconds are no supported date unit
    }
    // Wrapping multiplication, as the stored counts are taken at face value.
    for (int64_t v : c.int64s)
        keys.push_back(timestamp_ns_to_date_key(static_cast<int64_t>(static_cast<uint64_t>(v) * to_ns)));
    return keys;
}

// The buffer bounds the text at 63 characters; snprintf cuts a longer one instead of overrunning.
std::string fixed(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// One line written whole, so lines of concurrent tasks do not mix.
void print_line(const std::string& line) {
    const std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
}

// Labels the slices of a rolled block by position, so this order has to stay the one in which the
// rank roll lays out its slices. The _smooth_1 name comes first, then four names per window: base
// `a` with windows {5} gives a_smooth_1, a_mean_smooth_5, a_max_smooth_5, a_min_smooth_5 and
// a_std_smooth_5.
std::vector<std::string> derived_names(const std::string& base, std::span<const uint64_t> windows) {
    std::vector<std::string> names{base + "_smooth_1"};
    for (uint64_t w : windows)
        for (const char* stat : {"mean", "max", "min", "std"})
            names.push_back(base + "_" + stat + "_smooth_" + std::to_string(w));
    return names;
}

// Either measure is enough. The return must reach its point with its sign, while the IC counts by
// size, so -0.04 passes a point of 0.03. NaN compares false in both tests and cannot carry a pass.
bool pair_passes(const SummaryRowRecord& row, double ret_point, double ic_point) {
    return row.hedge_annualized_return >= ret_point || std::fabs(row.IC_mean) >= ic_point;
}

IcRecord ic_record(const std::string& name, const LegacyBacktestResult& r) { return {name, r.ic_dates, r.ic_values}; }

// Records of one base's derived factors into `out`.
std::optional<std::string> screen_base(const std::string& base_name, const std::vector<float>& matrix,
                                       const SharedInputs& in, TailTaskResult& out) {
    const size_t D = in.dates.size(), S = in.stocks.size();
    auto rolled = rank_roll::rank_roll_block_f32_with_parallel(rank_roll::BlockView::row_major(matrix.data(), D, S),
                                                               in.windows, false);
    if (!rolled.ok()) return rolled.error;
    in.stop_here_if_requested();
    const size_t K = rolled.block.depth;
    // Counted ahead of the preflight, so factors dropped later are included; the folded base adds
    // its own K.
    out.derived_factor_count += K;
    // This view and neu_block further down point into vectors owned by `rolled` and `neu`. Both
    // owners have to stay alive and unresized until the factor loop is done.
    const View3<float> block = View3<float>::dense(rolled.block.values.data(), D, S, K);
    // Mask, index returns, dates and start are the same for all four back-tests. The two return
    // matrices and `gap` belong together: a gap-5 call needs the gap-5 matrices, which nothing in
    // the lambda checks.
    auto backtest = [&](const View3<float>& b, const std::vector<float>& ret, const std::vector<float>& ret_sum,
                        uint64_t gap) {
        return legacy_backtest_block_f32(b, in.matrix(ret), in.matrix(ret_sum), in.matrix(in.restrict_mask),
                                         in.index_ret, in.dates, in.backtest_start, gap);
    };
    using Results = std::vector<LegacyBacktestResult>;
    auto r1 = backtest(block, in.ret_gap1, in.ret_sum_gap1, 1);
    if (auto* e = std::get_if<std::string>(&r1)) return *e;
    in.stop_here_if_requested();
    auto r5 = backtest(block, in.ret_gap5, in.ret_sum_gap5, 5);
    if (auto* e = std::get_if<std::string>(&r5)) return *e;
    in.stop_here_if_requested();
    // Works on the rolled block as a whole and its values are viewed with the same D x S x K
    // shape, so slice k of neu_block is the neutralised counterpart of rolled slice k and shares
    // names[k].
    auto neu = neutralize_block_legacy_exact(*in.style, block, in.dates, in.stocks, true, in.min_valid);
    if (auto* e = std::get_if<std::string>(&neu)) return *e;
    in.stop_here_if_requested();
    const auto& neu_values = std::get<std::vector<float>>(neu);
    const View3<float> neu_block = View3<float>::dense(neu_values.data(), D, S, K);
    auto n1 = backtest(neu_block, in.ret_gap1, in.ret_sum_gap1, 1);
    if (auto* e = std::get_if<std::string>(&n1)) return *e;
    in.stop_here_if_requested();
    auto n5 = backtest(neu_block, in.ret_gap5, in.ret_sum_gap5, 5);
    if (auto* e = std::get_if<std::string>(&n5)) return *e;
    in.stop_here_if_requested();
    const Results& rolled1 = std::get<Results>(r1);
    const Results& rolled5 = std::get<Results>(r5);
    const Results& neu1 = std::get<Results>(n1);
    const Results& neu5 = std::get<Results>(n5);

    const auto names = derived_names(base_name, in.windows);
    const ScreeningThresholds& th = in.thresholds;
    for (size_t k = 0; k < K; ++k) {
        in.stop_here_if_requested();
        // Only the rolled values are judged. A factor that fails here loses its neutralised
        // results as well, since the loop moves on before any summary row is built.
        const PreflightStats p = preflight_stats(block, k, in.matrix(in.restrict_mask));
        // Written as negated passes, so a NaN mean counts as a failure. The majority limit is
        // inclusive and the two ratio limits are strict: a zero ratio equal to its threshold is
        // bad.
        const bool maj_bad = !(p.majority_count_mean <= th.majority_count_threshold);
        const bool zero_bad = !(p.zero_ratio_mean < th.zero_max_threshold);
        const bool nan_bad = !(p.nan_ratio_mean < th.nan_max_threshold);
        if (maj_bad || zero_bad || nan_bad) {
            // Each failed test is counted and listed, so one factor can raise three counters yet
            // prints a single line.
            std::string reasons;
            auto add = [&](const std::string& r) { reasons += (reasons.empty() ? "" : "; ") + r; };
            if (maj_bad) {
                ++out.preflight_maj_failed_windows;
                add("majority_count_mean=" + fixed(p.majority_count_mean, 2) + ", 标准<=" +
                    fixed(th.majority_count_threshold, 2));
            }
            if (zero_bad) {
                ++out.preflight_zero_failed_windows;
                add("zero_ratio_mean=" + fixed(p.zero_ratio_mean, 4) + ", 标准<" + fixed(th.zero_max_threshold, 4));
            }
            if (nan_bad) {
                ++out.preflight_nan_failed_windows;
                add("nan_ratio_mean=" + fixed(p.nan_ratio_mean, 4) + ", 标准<" + fixed(th.nan_max_threshold, 4));
            }
            print_line("[preflight] 剔除因子 " + names[k] + "，该因子指标不达标: " + reasons);
            continue;
        }
        // Set ahead of the pass rules, which lets the result tell "nothing survived preflight"
        // from "survivors missed the return and IC points".
        out.any_window_passed_preflight = true;
        const auto row_r1 = summary_from_row(names[k], "rolled", 1, base_name, rolled1[k].stats);
        const auto row_r5 = summary_from_row(names[k], "rolled", 5, base_name, rolled5[k].stats);
        const auto row_n1 = summary_from_row(names[k], "neu", 1, base_name, neu1[k].stats);
        const auto row_n5 = summary_from_row(names[k], "neu", 5, base_name, neu5[k].stats);
        const bool pass_r1 = pair_passes(row_r1, th.ret_point_gap1, th.ic_point_gap1);
        const bool pass_r5 = pair_passes(row_r5, th.ret_point_gap5, th.ic_point_gap5);
        const bool pass_n1 = pair_passes(row_n1, th.ret_point_neu_gap1, th.ic_point_neu_gap1);
        const bool pass_n5 = pair_passes(row_n5, th.ret_point_neu_gap5, th.ic_point_neu_gap5);
        // Sticky over factors and over both bases: one pass at either gap, raw or neutralised,
        // marks the whole source as passed.
        out.passed = out.passed || pass_r1 || pass_r5 || pass_n1 || pass_n5;
        if (pass_r1) out.raw_summary_gap1.push_back(row_r1), out.raw_ic_gap1.push_back(ic_record(names[k], rolled1[k]));
        if (pass_r5) out.raw_summary_gap5.push_back(row_r5), out.raw_ic_gap5.push_back(ic_record(names[k], rolled5[k]));
        if (pass_n1) out.neu_summary_gap1.push_back(row_n1);
        if (pass_n5) out.neu_summary_gap5.push_back(row_n5);
        // The neutralised IC series is kept when either variant passes at this gap, whereas a
        // neutralised summary row needs its own pass. neu_ic_gap1 can therefore hold names that
        // neu_summary_gap1 lacks.
        if (pass_r1 || pass_n1) out.neu_ic_gap1.push_back(ic_record(names[k], neu1[k]));
        if (pass_r5 || pass_n5) out.neu_ic_gap5.push_back(ic_record(names[k], neu5[k]));
    }
    return std::nullopt;
}

}  // namespace

int32_t timestamp_ns_to_date_key(int64_t ns) {
    using namespace std::chrono;
    // Seconds first, then days, both floored. For ns = -1 this gives second -1 and day -1, hence
    // 19691231; truncation would give day 0 and 19700101.
    const int64_t days = floor_div(floor_div(ns, 1'000'000'000), 86'400);
    const year_month_day ymd{sys_days{std::chrono::days{days}}};
    const int month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    const int day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    // Packs the date into decimal digits: 29 February 2024 becomes 20240000 + 200 + 29 = 20240229.
    return static_cast<int32_t>(static_cast<int>(ymd.year()) * 10000 + month * 100 + day);
}

double raw_cover_rate(const View2<float>& factor, const View2<float>& restrict_mask, const View2<float>& ret_gap1) {
    double sum = 0.0;
    size_t rows = 0;
    for (size_t i = 0; i < factor.rows; ++i) {
        size_t tradable = 0, covered = 0;
        for (size_t j = 0; j < factor.cols; ++j) {
            // Any mask value other than 0 takes the stock out of both counts, so a restricted
            // stock neither helps nor hurts the cover.
            if (restrict_mask(i, j) != 0.0f) continue;
            ++tradable;
            covered += !std::isnan(factor(i, j)) && std::isfinite(ret_gap1(i, j));
        }
        // With 20 tradable stocks and 15 covered the date adds 0.75. With 12 tradable and 9
        // covered it is left out altogether, not counted as 0, so thin dates do not pull the mean
        // down.
        if (tradable > 0 && covered >= 10) {
            sum += static_cast<double>(covered) / static_cast<double>(tradable);
            ++rows;
        }
    }
    return rows == 0 ? 1.0 : sum / static_cast<double>(rows);
}

std::vector<float> fold_matrix(const View2<float>& factor) {
    std::vector<float> out(factor.rows * factor.cols, std::numeric_limits<float>::quiet_NaN());
    for (size_t i = 0; i < factor.rows; ++i) {
        double sum = 0.0;
        size_t n = 0;
        // Folds around the row's own mean: a row 1, NaN, 3, 8 has mean 12 / 3 = 4 and becomes 3,
        // NaN, 1, 4. Low and high values at equal distance from the mean end up equal.
        for (size_t j = 0; j < factor.cols; ++j)
            if (std::isfinite(factor(i, j))) sum += factor(i, j), ++n;
        // A row without finite values keeps the NaN it was filled with, and the division by zero
        // is avoided.
        if (n == 0) continue;
        const auto mean = static_cast<float>(sum / static_cast<double>(n));
        for (size_t j = 0; j < factor.cols; ++j)
            if (std::isfinite(factor(i, j))) out[i * factor.cols + j] = std::fabs(factor(i, j) - mean);
    }
    return out;
}

PreflightStats preflight_stats(const View3<float>& block, size_t k, const View2<float>& restrict_mask) {
    double majority_sum = 0.0, zero_sum = 0.0, nan_sum = 0.0;
    size_t tradable_rows = 0;
    // One table reused for all dates; it has to be cleared per date, or the majority would count
    // repeats across dates.
    boost::unordered_flat_map<uint32_t, size_t> counts;
    for (size_t i = 0; i < block.shape[0]; ++i) {
        size_t tradable = 0, non_finite = 0, zero = 0, majority = 0;
        counts.clear();
        for (size_t j = 0; j < block.shape[1]; ++j) {
            const float v = block(i, j, k);
            const bool finite = std::isfinite(v);
            // The zero and non-finite counts look at tradable stocks only, while the majority
            // count below takes in restricted stocks too.
            if (restrict_mask(i, j) == 0.0f) {
                ++tradable;
                non_finite += !finite;
                zero += finite && v == 0.0f;
            }
            if (!finite) continue;
            // Values are grouped by bit pattern, so 0.0 and -0.0 are separate keys although both
            // count as zero above. Four tradable stocks with 0.0, -0.0, 2 and NaN give majority 1,
            // zero ratio 0.5 and NaN ratio 0.25.
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            majority = std::max(majority, ++counts[bits]);
        }
        majority_sum += static_cast<double>(majority);
        if (tradable > 0) {
            zero_sum += static_cast<double>(zero) / static_cast<double>(tradable);
            nan_sum += static_cast<double>(non_finite) / static_cast<double>(tradable);
            ++tradable_rows;
        }
    }
    // The means have different divisors: the majority is averaged over all dates, the ratios over
    // dates with a tradable stock. Without any such date the ratios keep their default of 0.0.
    PreflightStats s;
    if (block.shape[0] > 0) s.majority_count_mean = majority_sum / static_cast<double>(block.shape[0]);
    if (tradable_rows > 0) {
        s.zero_ratio_mean = zero_sum / static_cast<double>(tradable_rows);
        s.nan_ratio_mean = nan_sum / static_cast<double>(tradable_rows);
    }
    return s;
}

std::variant<std::vector<float>, std::string> read_factor_file(const std::string& path,
                                                               std::span<const int32_t> dates,
                                                               std::span<const std::string> stocks,
                                                               const RunStop* stop) {
    if (path.size() >= 3 && path.ends_with(".h5"))
        return std::string("HDF5 支持未启用（此构建未包含 HDF5 读取包）");
    // The returned handle is dropped; what matters here is the exception, whose text becomes the
    // error before the parquet reader is given the path.
    try {
        (void)file_paths::open_regular(path, factor_file_prefix(path));
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    pq::Reader reader;
    if (auto f = reader.open(path)) return "创建 parquet 读取器失败 " + path + ": " + f->detail;

    boost::unordered_flat_map<std::string, size_t> stock_cols;
    for (size_t j = 0; j < stocks.size(); ++j) stock_cols[stocks[j]] = j;  // a repeated code: its last column
    int date_field = -1;
    std::vector<std::pair<int, size_t>> pairs;  // (file field, run column)
    const auto& fields = reader.schema().fields;
    for (size_t i = 0; i < fields.size(); ++i) {
        // Tested ahead of the stock codes, so a stock code spelled "date" never gets a column.
        // Fields that match neither are not requested from the reader.
        if (fields[i].name == "date") {
            date_field = static_cast<int>(i);
        } else if (auto it = stock_cols.find(fields[i].name); it != stock_cols.end()) {
            pairs.emplace_back(static_cast<int>(i), it->second);
        }
    }
    if (date_field < 0) return "因子文件缺少 date 列: " + path;
    boost::unordered_flat_map<int32_t, size_t> date_rows;
    // A repeated run date maps to its last row; the earlier rows of that date stay NaN.
    for (size_t d = 0; d < dates.size(); ++d) date_rows[dates[d]] = d;

    pq::ReadOptions options;
    // Keeps the batch size within 1 to 8192 even for an empty file: 0 rows ask for 1, 100 for 100
    // and 20000 for 8192.
    options.batch_rows = std::clamp<int64_t>(reader.schema().rows, 1, 8192);
    // The date goes first and the stocks follow in the order of `pairs`. The callback relies on
    // this: batch.columns[0] is the date and batch.columns[p + 1] belongs to pairs[p].
    options.columns.push_back(date_field);
    for (const auto& [field, col] : pairs) options.columns.push_back(field);
    const size_t S = stocks.size();
    std::vector<float> matrix(checked_mul(dates.size(), S), std::numeric_limits<float>::quiet_NaN());
    std::optional<std::string> error;
    const auto stopped = [stop] { return stop && stop->requested(); };
    auto failure = reader.read(options, [&](pq::Batch&& batch) {
        // The reader cannot be left midway: the batches after a stop pass unread.
        if (error || stopped()) return;
        const auto keys = date_keys(batch.columns[0]);
        if (!keys) {
            error = "不支持的 date 列类型";
            return;
        }
        for (int64_t r = 0; r < batch.rows && !error; ++r) {
            const auto row = date_rows.find((*keys)[static_cast<size_t>(r)]);
            // File rows for dates outside the run are skipped. If a date occurs twice in the file,
            // the later row overwrites the earlier one cell by cell, NaN included.
            if (row == date_rows.end()) continue;
            for (size_t p = 0; p < pairs.size(); ++p) {
                const pq::Column& c = batch.columns[p + 1];
                float v;
                if (c.type == pq::ColumnType::Float64) v = static_cast<float>(c.float64s[static_cast<size_t>(r)]);
                else if (c.type == pq::ColumnType::Float32) v = c.float32s[static_cast<size_t>(r)];
                else {
                    error = "股票列类型不是 float: " + path + " / col_idx=" + std::to_string(pairs[p].first);
                    return;
                }
                // Nulls and infinities become NaN, the matrix's one mark for "no value". The slot
                // was already read above, so the value vectors must have an entry for null rows
                // too.
                if (c.is_null(r) || !std::isfinite(v)) v = std::numeric_limits<float>::quiet_NaN();
                matrix[row->second * S + pairs[p].second] = v;
            }
        }
    });
    // Checked before both kinds of error: after a stop the matrix may be partly filled, and the
    // stop takes precedence over whatever failure came with it.
    if (stopped()) throw ScreeningStopped{};
    if (failure) {
        const char* what = failure->step == pq::ReadStep::Batch ? "读取 parquet batch 失败 " : "构建 parquet 批读取器失败 ";
        return what + path + ": " + failure->detail;
    }
    if (error) return *error;
    return matrix;
}

std::variant<TailTaskResult, std::string> process_task_with_values(const std::string& name,
                                                                   std::vector<float> factor,
                                                                   const SharedInputs& in) {
    TailTaskResult out;
    out.source_factor = name;
    const size_t D = in.dates.size(), S = in.stocks.size();
    // Cover is measured once, on the raw matrix, and decides for the folded base as well. An
    // elimination is a normal result with its flag set, not an error text.
    const double cover = raw_cover_rate(View2<float>::dense(factor.data(), D, S), in.matrix(in.restrict_mask),
                                        in.matrix(in.ret_gap1));
    if (cover < in.thresholds.cover_rate) {
        print_line("[raw_cover] 剔除因子 " + name + "，原始覆盖率不达标: raw_cover_rate=" + fixed(cover, 4) +
                   ", 标准>=" + fixed(in.thresholds.cover_rate, 4));
        out.eliminated_by_raw_cover = true;
        return out;
    }
    in.stop_here_if_requested();
    std::vector<float> folded;
    if (in.fold) folded = fold_matrix(View2<float>::dense(factor.data(), D, S));
    // An error from either base discards the whole result, including records the first base has
    // already added.
    if (auto err = screen_base(name, factor, in, out)) return *err;
    if (in.fold)
        if (auto err = screen_base(name + "_fold", folded, in, out)) return *err;
    return out;
}

std::variant<TailTaskResult, std::string> process_task(const TailTask& task, const SharedInputs& in) {
    in.stop_here_if_requested();
    auto factor = read_factor_file(task.path, in.dates, in.stocks, in.stop);
    // `factor` is a local, so both its error text and its matrix are moved out instead of copied.
    if (auto* err = std::get_if<std::string>(&factor)) return std::move(*err);
    return process_task_with_values(task.name, std::move(std::get<std::vector<float>>(factor)), in);
}

}  // namespace korvanta::screening
