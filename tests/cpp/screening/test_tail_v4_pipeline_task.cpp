/*
 * Checks the steps that turn one factor source into a TailTaskResult: reading the parquet file,
 * converting timestamps to date keys, measuring cover, folding, preflight and the full
 * process_task_with_values. The matrices are laid out date by date with one column per stock and
 * kept small, so that expected values can be worked out by hand. The full screening tests take
 * their inputs from screening_inputs and a matching factor from predictive_factor, and one of them
 * then changes single settings to provoke an elimination. Failures of reading and screening come
 * back as the string arm of a variant.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/parquet_table.hpp"
#include "screening/tail_v4_pipeline/task.hpp"

using korvanta::screening::timestamp_ns_to_date_key;

TEST(TailTask, TimestampsToDateKeys) {
    constexpr int64_t kDay = 86'400'000'000'000LL;
    EXPECT_EQ(timestamp_ns_to_date_key(0), 19700101);
    // One nanosecond before the epoch already belongs to the previous day, so the division has to
    // round down; truncation toward zero would give 19700101.
    EXPECT_EQ(timestamp_ns_to_date_key(-1), 19691231);
    EXPECT_EQ(timestamp_ns_to_date_key(-kDay), 19691231);
    EXPECT_EQ(timestamp_ns_to_date_key(-kDay - 1), 19691230);
    // 2022-01-01 00:00 UTC in milliseconds, and 1 ns before it
    const int64_t ms = 1640995200000LL;
    EXPECT_EQ(timestamp_ns_to_date_key(ms * 1'000'000), 20220101);
    EXPECT_EQ(timestamp_ns_to_date_key(ms * 1'000'000 - 1), 20211231);
    EXPECT_EQ(timestamp_ns_to_date_key(951782400LL * 1'000'000'000), 20000229);  // leap day
    EXPECT_EQ(timestamp_ns_to_date_key(std::numeric_limits<int64_t>::max()), 22620411);
    // A step that subtracts from the value before dividing would overflow at this end of the
    // range.
    EXPECT_EQ(timestamp_ns_to_date_key(std::numeric_limits<int64_t>::min()), 16770921);
}

namespace {
using namespace korvanta::screening;
using korvanta::View2;
using korvanta::View3;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
View2<float> view(const std::vector<float>& v, size_t rows, size_t cols) {
    return View2<float>::dense(v.data(), rows, cols);
}
}  // namespace

TEST(TailTask, RawCoverRate) {
    // Row 0: 12 tradable, 10 covered; row 1: 9 covered (does not count).
    const size_t S = 12;
    std::vector<float> f(2 * S, 1.0f), restrict_mask(2 * S, 0.0f), ret(2 * S, 0.01f);
    // A NaN factor and an infinite return each take one stock from row 0: 12 - 2 = 10.
    f[0] = kNaN;
    ret[1] = std::numeric_limits<float>::infinity();
    // Three NaNs leave 9 covered stocks. Were the row counted, the mean would be (10/12 + 9/12) /
    // 2 = 19/24. With 10 covered, as set further down, both rows give 10/12 and the mean stays the
    // same.
    for (size_t j = 0; j < 3; ++j) f[S + j] = kNaN;
    EXPECT_DOUBLE_EQ(raw_cover_rate(view(f, 2, S), view(restrict_mask, 2, S), view(ret, 2, S)), 10.0 / 12.0);
    f[S] = 1.0f;  // row 1 now has 10 covered of 12
    EXPECT_DOUBLE_EQ(raw_cover_rate(view(f, 2, S), view(restrict_mask, 2, S), view(ret, 2, S)), 10.0 / 12.0);
    std::vector<float> thin(2 * S, kNaN);
    // With no row to count the rate is 1.0, not 0 or NaN.
    EXPECT_DOUBLE_EQ(raw_cover_rate(view(thin, 2, S), view(restrict_mask, 2, S), view(ret, 2, S)), 1.0);
}

TEST(TailTask, FoldAndPreflight) {
    const std::vector<float> f{1.0f, 3.0f, kNaN, kNaN, kNaN, kNaN};
    const auto folded = fold_matrix(view(f, 2, 3));
    // The finite values 1 and 3 have their centre at 2, so both fold to the distance 1; the NaN
    // beside them and the all-NaN row stay NaN.
    EXPECT_EQ(folded[0], 1.0f);
    EXPECT_EQ(folded[1], 1.0f);
    EXPECT_TRUE(std::isnan(folded[2]) && std::isnan(folded[3]));

    // One factor, two dates x four stocks; stock 3 untradable.
    const std::vector<float> block{0.0f, -0.0f, 2.0f, 2.0f, kNaN, 1.0f, 1.0f, 1.0f};
    const std::vector<float> restrict_mask{0, 0, 0, 1, 0, 0, 0, 1};
    const PreflightStats s = preflight_stats(View3<float>::dense(block.data(), 2, 4, 1), 0, view(restrict_mask, 2, 4));
    // This count takes in the untradable stock 3: 2.0 occurs twice on the first date and 1.0 three
    // times on the second.
    EXPECT_DOUBLE_EQ(s.majority_count_mean, (2.0 + 3.0) / 2.0);  // 0.0 and -0.0 count apart
    // The two ratios leave stock 3 out and divide by 3: both zeros on the first date give 2/3, the
    // one NaN on the second gives 1/3.
    EXPECT_DOUBLE_EQ(s.zero_ratio_mean, (2.0 / 3.0 + 0.0) / 2.0);
    EXPECT_DOUBLE_EQ(s.nan_ratio_mean, (0.0 + 1.0 / 3.0) / 2.0);
}

namespace {

// 30 dates x 20 stocks; the factor ranks tomorrow's returns exactly. The
// style data has no dates, so every neutralised factor stays NaN.
SharedInputs screening_inputs(bool fold) {
    SharedInputs in;
    const size_t D = 30, S = 20;
    // Adding d to the key gives real dates as long as D stays within January's 31 days.
    for (size_t d = 0; d < D; ++d) in.dates.push_back(20220101 + static_cast<int32_t>(d));
    for (size_t s = 0; s < S; ++s) in.stocks.push_back(std::to_string(600000 + s) + ".SH");
    in.windows = {2, 3};
    in.style = std::make_shared<korvanta::io_neutralization::IOOptimizedStyleData>();
    for (auto* m : {&in.ret_gap1, &in.ret_sum_gap1, &in.ret_gap5, &in.ret_sum_gap5, &in.restrict_mask})
        m->assign(D * S, 0.0f);
    for (size_t d = 0; d < D; ++d)
        for (size_t s = 0; s < S; ++s) {
            // 7 and 20 share no factor, so on each date the stocks get the 20 distinct values 0.00
            // to 0.19 and no returns tie.
            const float r = static_cast<float>((s * 7 + d * 3) % S) / 100.0f;
            in.ret_gap1[d * S + s] = in.ret_gap5[d * S + s] = r;
            in.ret_sum_gap1[d * S + s] = in.ret_sum_gap5[d * S + s] = r;
        }
    in.index_ret.assign(D, 0.0f);
    // Filled by position: adding or reordering fields of the struct changes which limit a number
    // sets.
    in.thresholds = {0.5, 1e9, 1e9, 1e9, 1e9, 0.0, 0.0, 0.0, 0.0, 1e9, 1.0, 1.0};
    in.fold = fold;
    return in;
}

std::vector<float> predictive_factor(const SharedInputs& in) {
    const size_t D = in.dates.size(), S = in.stocks.size();
    // The last date has no next day and keeps its NaN row.
    std::vector<float> f(D * S, kNaN);
    // Row d holds the return of date d + 1 plus at most 0.001 * 19 = 0.019, little against the
    // returns' spread of 0.19, so the factor follows them closely.
    for (size_t d = 0; d + 1 < D; ++d)
        for (size_t s = 0; s < S; ++s) f[d * S + s] = in.ret_gap1[(d + 1) * S + s] + 0.001f * static_cast<float>(s);
    return f;
}

}  // namespace

TEST(TailTask, ScreeningKeepsRolledPairsWithFiniteIc) {
    for (bool fold : {false, true}) {
        const SharedInputs in = screening_inputs(fold);
        auto out = process_task_with_values("src", predictive_factor(in), in);
        // The string arm is read only when the check fails, so std::get does not throw on success.
        ASSERT_TRUE(std::holds_alternative<TailTaskResult>(out)) << std::get<std::string>(out);
        const TailTaskResult& t = std::get<TailTaskResult>(out);
        EXPECT_EQ(t.source_factor, "src");
        // Folding adds a second set of derived factors under "src_fold": 9 + 9 = 18.
        EXPECT_EQ(t.derived_factor_count, fold ? 18u : 9u);
        EXPECT_TRUE(t.passed);
        EXPECT_TRUE(t.any_window_passed_preflight);
        EXPECT_FALSE(t.eliminated_by_raw_cover);
        ASSERT_FALSE(t.raw_summary_gap1.empty());
        EXPECT_EQ(t.raw_summary_gap1[0].factor_name, "src_smooth_1");
        EXPECT_EQ(t.raw_summary_gap1[0].source_factor, "src");
        EXPECT_GT(t.raw_summary_gap1[0].IC_mean, 0.5);
        EXPECT_EQ(t.raw_ic_gap1.size(), t.raw_summary_gap1.size());
        // NaN neutralised statistics never pass; their IC series follow the rolled passes.
        EXPECT_TRUE(t.neu_summary_gap1.empty() && t.neu_summary_gap5.empty());
        EXPECT_EQ(t.neu_ic_gap1.size(), t.raw_summary_gap1.size());
        if (fold) {
            EXPECT_EQ(t.raw_summary_gap1.back().source_factor, "src_fold");
        }
    }
}

TEST(TailTask, RawCoverAndPreflightEliminations) {
    SharedInputs in = screening_inputs(false);
    // A cover rate cannot exceed 1, so 1.01 rejects the source, and that happens before a factor
    // is derived.
    in.thresholds.cover_rate = 1.01;
    auto out = process_task_with_values("src", predictive_factor(in), in);
    const TailTaskResult& t = std::get<TailTaskResult>(out);
    EXPECT_TRUE(t.eliminated_by_raw_cover);
    EXPECT_EQ(t.derived_factor_count, 0u);
    EXPECT_FALSE(t.passed);

    // Cover is judged first, so its limit has to be lowered again before the preflight can be seen
    // to fail.
    in.thresholds.cover_rate = 0.5;
    in.thresholds.zero_max_threshold = 0.0;  // no zero ratio is below 0
    const TailTaskResult z = std::get<TailTaskResult>(process_task_with_values("src", predictive_factor(in), in));
    // All nine derived factors fail on the zero ratio and are not booked under the other two
    // reasons.
    EXPECT_EQ(z.preflight_zero_failed_windows, 9u);
    EXPECT_EQ(z.preflight_maj_failed_windows + z.preflight_nan_failed_windows, 0u);
    EXPECT_FALSE(z.any_window_passed_preflight || z.passed);

    // An invalid window comes back as an error text, not as an exception or an eliminated result.
    in.windows = {0};
    EXPECT_EQ(std::get<std::string>(process_task_with_values("src", predictive_factor(in), in)), "window 必须大于 0");
}

namespace {

std::string write_parquet(const std::string& name, const korvanta::pq::WriteTable& table) {
    // The process id keeps test processes running side by side off each other's files; the caller
    // removes the file.
    const auto path = std::filesystem::temp_directory_path() / ("kv_task_" + std::to_string(::getpid()) + name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_FALSE(korvanta::pq::write_file(fd, table, {}).has_value());
    return path.string();
}

}  // namespace

TEST(TailTask, FactorFileReading) {
    namespace pq = korvanta::pq;
    // Unsorted dates, one outside the run (20220105) and one given twice, so rows must be placed
    // by key, not by position.
    const std::vector<int64_t> dates{20220103, 20220101, 20220105, 20220103};
    const std::vector<double> a{1.0, 2.0, 3.0, 1e300};  // 1e300 narrows to infinity: NaN
    const std::vector<float> b{5.0f, 6.0f, 7.0f, 8.0f};
    const std::vector<uint8_t> b_valid{1, 0, 1, 1};
    const std::vector<int32_t> ints{1, 2, 3, 4};
    const std::string path = write_parquet(
        "f.parquet", pq::WriteTable{4, {pq::float64_column("000001.SZ", a, false), pq::int64_column("date", dates, false),
                                        pq::float32_column("600000.SH", b, true, b_valid.data()),
                                        pq::int32_column("other", ints, false)}});
    const std::vector<int32_t> run_dates{20220101, 20220102, 20220103};
    const std::vector<std::string> stocks{"600000.SH", "000001.SZ", "300001.SZ"};
    auto out = read_factor_file(path, run_dates, stocks);
    ASSERT_TRUE(std::holds_alternative<std::vector<float>>(out)) << std::get<std::string>(out);
    const auto& m = std::get<std::vector<float>>(out);
    // row 0 (20220101): b null -> NaN, a = 2; row 1 untouched; row 2: last of the two rows wins
    EXPECT_TRUE(std::isnan(m[0]));
    // Columns follow the order of stocks, not of the file: 000001.SZ is column 1 here though it
    // comes first in the file.
    EXPECT_EQ(m[1], 2.0f);
    EXPECT_TRUE(std::isnan(m[3]) && std::isnan(m[4]) && std::isnan(m[5]));
    EXPECT_EQ(m[6], 8.0f);
    // The later 1e300 replaces the 1.0 of the same date and becomes NaN; there is no falling back
    // to the earlier value.
    EXPECT_TRUE(std::isnan(m[7]));
    // 300001.SZ has no column in the file, which is no error.
    EXPECT_TRUE(std::isnan(m[8]));

    const std::string bad = write_parquet(
        "g.parquet", pq::WriteTable{4, {pq::int64_column("date", dates, false), pq::int32_column("000001.SZ", ints, false)}});
    // col_idx counts the file's columns from 0, with date at 0. The integer column "other" in the
    // first file passed because it is not a stock of the run.
    EXPECT_EQ(std::get<std::string>(read_factor_file(bad, run_dates, stocks)), "股票列类型不是 float: " + bad + " / col_idx=1");
    const std::vector<int32_t> far{19990101};
    // None of the file's dates is in this run, so the integer column goes unreported and a matrix
    // comes back.
    EXPECT_TRUE(std::holds_alternative<std::vector<float>>(read_factor_file(bad, far, stocks)));

    const std::string nodate =
        write_parquet("h.parquet", pq::WriteTable{4, {pq::int32_column("day", ints, false)}});
    EXPECT_EQ(std::get<std::string>(read_factor_file(nodate, run_dates, stocks)), "因子文件缺少 date 列: " + nodate);
    // A result of 0 from rfind(prefix, 0) means the text starts with the prefix. Neither file
    // exists: lower-case .h5 is refused by its extension, while .H5 is not recognised and fails on
    // opening.
    EXPECT_EQ(std::get<std::string>(read_factor_file("/nonexistent/x.h5", run_dates, stocks)).rfind("HDF5 支持未启用", 0), 0u);
    EXPECT_EQ(std::get<std::string>(read_factor_file("/nonexistent/x.H5", run_dates, stocks)).rfind("打开因子文件失败", 0), 0u);
    for (const auto& p : {path, bad, nodate}) std::filesystem::remove(p);
}
