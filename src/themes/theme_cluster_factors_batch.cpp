/*
 * Runs every parameter combination over several day series and puts the factor blocks side by side
 * in one matrix with a row per stock. run_theme_grid first clusters on the calling thread; the
 * parallel tasks then only read those clusterings, and each writes its own columns. Blocks are
 * ordered by series, then by combination. theme_factor_names nests segments, combinations and
 * factors the same way, so names match columns when the segments are listed in series order.
 * check_day_series raises an error for matrices that do not fit.
 */
#include "themes/theme_cluster_factors_batch.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>

#include "core/numeric.hpp"
#include "core/pool.hpp"
#include "error.hpp"

namespace korvanta::themes {

namespace {

// Names are matched to the first columns of a block by position, so reordering them relabels the
// output.
constexpr const char* kBaseNames[kBaseFactorCount] = {
    "theme_return_mean", "yesterday_theme_return", "theme_return_trend", "theme_size",
    "theme_amount",      "theme_return",           "theme_act_buy_ratio", "return_rank_in_theme",
    "distance_to_center", "switch_direction",      "switch_strength",     "theme_entropy",
    "theme_heat",        "theme_momentum_persistence", "theme_diffusion", "leader_stability"};

constexpr const char* kMicroNames[] = {"act_buy_ratio",   "bid_ask_imbalance", "vol_per_trade",
                                       "spread_ratio",    "depth_imbalance",   "vwap_deviation",
                                       "act_buy_vol_ratio", "big_order_ratio"};

std::string shape_text(size_t rows, size_t cols) {
    return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

using DayClusterings = std::map<uint64_t, std::vector<CachedDayResult>>;

// Combinations that differ only in other parameters share one clustering: 2 values of k with 3
// lookbacks make 6 combinations but 2 runs.
DayClusterings cluster_series(const DaySeries& series, const std::vector<Combination>& combos, size_t n_stocks) {
    DayClusterings by_k;
    // The spans point into the matrices of `series`, so the day values are not copied for the
    // clustering.
    std::vector<std::span<const double>> days;
    for (const auto& m : series.features) days.emplace_back(m.values);
    const size_t n_features = series.features.empty() ? 0 : series.features[0].cols;
    for (const auto& combo : combos)
        if (!by_k.count(combo.k)) by_k[combo.k] = cluster_day_chain(days, n_stocks, n_features, combo.k);
    return by_k;
}

std::vector<MatrixView> views(const std::vector<OwnedMatrix>& matrices) {
    std::vector<MatrixView> out;
    out.reserve(matrices.size());
    for (const auto& m : matrices) out.push_back(m.view());
    return out;
}

// `entries` may be touched only while `mutex` is held.
struct CacheState {
    std::mutex mutex;
    std::unordered_map<std::string, std::vector<CachedDayResult>> entries;
};

// Created on the first call, which C++ makes thread-safe, and never deleted, so it can still be
// used while other static objects are being destroyed at exit.
CacheState& cluster_cache() {
    static CacheState* cache = new CacheState();
    return *cache;
}

}  // namespace

// The last list varies fastest, and this order fixes the column blocks of the grid. With 2 k
// values, 2 thresholds, 3 lookbacks and one entry in the other lists there are 12 combinations,
// and the second k starts at index 6. One empty list gives none at all.
std::vector<Combination> grid_combinations(const ParameterGrid& g) {
    std::vector<Combination> out;
    for (uint64_t k : g.k_values)
        for (const auto& align : g.align_methods)
            for (const auto& dist : g.distance_metrics)
                for (double threshold : g.distance_thresholds)
                    for (uint64_t lookback : g.lookback_values) out.push_back({k, align, dist, threshold, lookback});
    return out;
}

// Stock-days of factor blocks below which one more thread of the grid costs more than it gains.
constexpr size_t kGridStockDaysPerThread = 2048;

// Limits the request to 1..10: 0 becomes 1 and 64 becomes 10.
size_t grid_pool_size(size_t n_threads) { return std::min<size_t>(std::max<size_t>(n_threads, 1), 10); }

void check_day_series(const DaySeries& series, size_t n_stocks, size_t n_features, size_t n_micro,
                      std::string_view where) {
    const std::string prefix(where);
    if (n_features < 4)
        throw_value(prefix + "features_list[0]: needs at least 4 feature columns, got " + std::to_string(n_features));
    for (size_t d = 0; d < series.features.size(); ++d) {
        const auto& m = series.features[d];
        if (m.rows != n_stocks || m.cols != n_features)
            throw_value(prefix + "features_list[" + std::to_string(d) + "]: expected shape " +
                        shape_text(n_stocks, n_features) + ", got " + shape_text(m.rows, m.cols));
    }
    // The first matrix speaks for the whole list here, and an empty list counts as 0 columns, so
    // it passes only when n_micro is 0.
    const size_t own_micro = series.micro.empty() ? 0 : series.micro[0].cols;
    if (own_micro != n_micro)
        throw_value(prefix + "micro_list: expected " + std::to_string(n_micro) + " micro-metric columns, got " +
                    std::to_string(own_micro));
    if (series.micro.empty() || n_micro == 0) return;
    const size_t n_days = series.features.size();
    // Micro matrices are matched to days by index. A longer list is accepted.
    if (series.micro.size() < n_days)
        throw_value(prefix + "micro_list: expected a matrix for each of the " + std::to_string(n_days) +
                    " days, got " + std::to_string(series.micro.size()));
    // The factor set reads the micro matrices of the last two days only.
    for (size_t d = n_days >= 2 ? n_days - 2 : 0; d < n_days; ++d) {
        const auto& m = series.micro[d];
        // Larger micro matrices are accepted, whereas feature matrices must match exactly.
        if (m.rows < n_stocks || m.cols < n_micro)
            throw_value(prefix + "micro_list[" + std::to_string(d) + "]: expected at least shape " +
                        shape_text(n_stocks, n_micro) + ", got " + shape_text(m.rows, m.cols));
    }
}

// cluster_source[i] names the series whose clusterings series i uses, and that series must name
// itself: with {0, 0, 2}, series 1 reads the clusterings of series 0. Only self-named entries get
// clustered, and the tasks dereference the named entry without a test.
GridResult run_theme_grid(const std::vector<DaySeries>& series, const std::vector<size_t>& cluster_source,
                          const std::vector<Combination>& combos, size_t n_stocks, size_t n_micro, size_t n_threads) {
    const size_t block = kBaseFactorCount + 2 * n_micro;
    const size_t n_blocks = series.size() * combos.size();
    GridResult result;
    result.rows = n_stocks;
    result.cols = n_blocks * block;
    result.values.assign(result.rows * result.cols, std::nan(""));

    // Clustering on the calling thread, once per (clustered series, k).
    std::vector<std::unique_ptr<DayClusterings>> clusterings(series.size());
    for (size_t i = 0; i < series.size(); ++i)
        if (cluster_source[i] == i) clusterings[i] = std::make_unique<DayClusterings>(cluster_series(series[i], combos, n_stocks));

    // Built once before the tasks start and then only read, so blocks of the same series share
    // them without locking.
    std::vector<std::vector<MatrixView>> feature_views, micro_views;
    for (const auto& s : series) {
        feature_views.push_back(views(s.features));
        micro_views.push_back(views(s.micro));
    }

    size_t stock_days = 0;
    for (const auto& s : series) stock_days = saturating_add(stock_days, saturating_mul(n_stocks, s.features.size()));
    const size_t work = saturating_mul(stock_days, combos.size());
    // Each block is one task, so threads beyond n_blocks would have nothing to do.
    pool::DedicatedPool workers(
        pool::threads_for_work(std::min(grid_pool_size(n_threads), n_blocks), work, kGridStockDaysPerThread),
        "创建线程池失败: ");
    workers.run([&] {
        pool::parallel_for(n_blocks, 1, [&](size_t begin, size_t end) {
            for (size_t b = begin; b < end; ++b) {
                // With 12 combinations, block 29 is series 2, combination 5.
                const size_t i = b / combos.size(), c = b % combos.size();
                const Combination& combo = combos[c];
                // at() finds the key because cluster_series went through the same combinations.
                const auto& days = clusterings[cluster_source[i]]->at(combo.k);
                const size_t n_days = series[i].features.size();
                const std::vector<double> values = compute_single_factor_set(
                    days, feature_views[i], micro_views[i], combo.distance_threshold, n_stocks, n_days,
                    combo.align_method, combo.distance_metric, combo.lookback);
                // Must precede the copy, which reads n_stocks rows of `block` values.
                if (values.size() != n_stocks * block) throw_internal("theme factor block of unexpected size");
                // Block b fills columns b * block up to (b + 1) * block - 1 of every row. With 8
                // micro metrics a block has 16 + 16 = 32 columns, so block 3 starts at column 96.
                // The ranges never overlap, so tasks write without a lock.
                for (size_t r = 0; r < n_stocks; ++r)
                    std::copy(values.begin() + static_cast<ptrdiff_t>(r * block),
                              values.begin() + static_cast<ptrdiff_t>((r + 1) * block),
                              result.values.begin() + static_cast<ptrdiff_t>(r * result.cols + b * block));
            }
        });
    });
    return result;
}

// Every negative threshold, minus infinity included, reads "None". NaN fails that comparison and
// needs its own test.
std::string threshold_text(double threshold) {
    if (threshold < 0) return "None";
    if (std::isnan(threshold)) return "NaN";
    if (std::isinf(threshold)) return "inf";
    // Fixed notation never uses an exponent, so 1e-7 becomes 0.0000001. The largest double takes
    // 309 digits and the smallest ones under 330 characters, so the buffer is large enough.
    char buffer[400];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, threshold, std::chars_format::fixed);
    return std::string(buffer, r.ptr);
}

std::vector<std::string> theme_factor_names(std::span<const std::string> segments,
                                            const std::vector<Combination>& combos, size_t n_micro, NameStyle style) {
    std::vector<std::string> names;
    names.reserve(segments.size() * combos.size() * (kBaseFactorCount + 2 * n_micro));
    for (const auto& segment : segments) {
        for (const auto& c : combos) {
            std::string suffix = "__k" + std::to_string(c.k) + "_" + c.align_method + "_" + c.distance_metric + "_" +
                                 threshold_text(c.distance_threshold) +
                                 (style == NameStyle::Minute ? "_lb" : "_") + std::to_string(c.lookback);
            // Batch names carry no segment, so they tell columns apart only within one segment.
            if (style != NameStyle::Batch) suffix += "__" + segment;
            for (const char* base : kBaseNames) names.push_back(base + suffix);
            // Each metric adds two neighbouring names, which gives the 2 * n_micro columns after
            // the base factors. Metrics past the end of kMicroNames are called "unknown".
            for (size_t m = 0; m < n_micro; ++m) {
                const std::string metric = m < std::size(kMicroNames) ? kMicroNames[m] : "unknown";
                names.push_back(metric + "_deviation" + suffix);
                names.push_back(metric + "_deviation_change" + suffix);
            }
        }
    }
    return names;
}

// Empties the map but keeps the cache object, so references from cluster_cache stay valid.
void clear_cluster_cache() {
    CacheState& cache = cluster_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.entries.clear();
}

}  // namespace korvanta::themes
