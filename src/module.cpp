// The module entry: creates `korvanta` once per process and registers every
// function and class in the one fixed order of the table below.

#include <atomic>
#include <string>

#include "py/binding.hpp"

// ---- the registration table -------------------------------------------------
//
// One line per built function or class, in the module's fixed order (this is
// also the order of `__all__`). FUNCTION(name) refers to the record
// `korvanta::entries::name`; CLASS(name) to `korvanta::entries::add_name`,
// which builds the type object and adds it; ROUTINE(name) to a registration
// routine `korvanta::entries::name(PyObject* module)` that adds its own group.
#define KORVANTA_REGISTRATION_TABLE(FUNCTION, CLASS, ROUTINE) \
    FUNCTION(sum_as_string) \
    FUNCTION(dtw_distance) \
    FUNCTION(fast_dtw_distance) \
    FUNCTION(super_dtw_distance) \
    FUNCTION(transfer_entropy) \
    FUNCTION(transfer_entropy_safe) \
    FUNCTION(ols) \
    FUNCTION(ols_predict) \
    FUNCTION(ols_residuals) \
    FUNCTION(min_range_loop) \
    FUNCTION(max_range_loop) \
    FUNCTION(rolling_volatility) \
    FUNCTION(rolling_cv) \
    FUNCTION(rolling_qcv) \
    FUNCTION(cross_stock_autoreg_38) \
    FUNCTION(cross_stock_crossvar_38) \
    FUNCTION(cross_stock_autoreg_38_fast) \
    FUNCTION(cross_stock_crossvar_38_fast) \
    FUNCTION(cross_stock_autoreg_peak_38_fast) \
    FUNCTION(cross_stock_crossvar_peak_38_fast) \
    FUNCTION(find_density_peaks) \
    FUNCTION(vectorize_sentences) \
    FUNCTION(cross_stock_autoreg_38_weighted) \
    FUNCTION(cross_stock_crossvar_38_weighted) \
    FUNCTION(vectorize_sentences_list) \
    FUNCTION(jaccard_similarity) \
    FUNCTION(identify_segments) \
    FUNCTION(trend) \
    FUNCTION(trend_fast) \
    FUNCTION(trend_2d) \
    FUNCTION(find_max_range_product) \
    FUNCTION(min_word_edit_distance) \
    FUNCTION(check_string_proximity) \
    FUNCTION(check_string_proximity_matrix) \
    FUNCTION(check_string_proximity_with_tolerance) \
    FUNCTION(check_string_proximity_matrix_with_tolerance) \
    FUNCTION(find_local_peaks_within_window) \
    FUNCTION(rolling_window_stat) \
    FUNCTION(rolling_window_stat_backward) \
    CLASS(PriceTree) \
    FUNCTION(compute_max_eigenvalue) \
    FUNCTION(find_follow_volume_sum_same_price) \
    FUNCTION(find_follow_volume_sum_same_price_and_flag) \
    FUNCTION(mark_follow_groups) \
    FUNCTION(mark_follow_groups_with_flag) \
    FUNCTION(find_half_energy_time) \
    FUNCTION(find_half_extreme_time) \
    FUNCTION(fast_find_half_extreme_time) \
    FUNCTION(super_find_half_extreme_time) \
    FUNCTION(calculate_large_order_nearby_small_order_time_gap) \
    FUNCTION(calculate_shannon_entropy_change) \
    FUNCTION(calculate_shannon_entropy_change_at_low) \
    FUNCTION(calculate_base_entropy) \
    FUNCTION(calculate_window_entropy) \
    FUNCTION(brachistochrone_curve) \
    FUNCTION(brachistochrone_curve_v2) \
    FUNCTION(dataframe_corrwith) \
    FUNCTION(dataframe_corrwith_single_thread) \
    FUNCTION(rolling_dtw_distance) \
    FUNCTION(segment_and_correlate) \
    FUNCTION(test_function) \
    FUNCTION(analyze_retreat_advance) \
    FUNCTION(analyze_retreat_advance_v2) \
    FUNCTION(rank_axis1) \
    FUNCTION(fast_merge) \
    FUNCTION(fast_merge_mixed) \
    FUNCTION(fast_inner_join_dataframes) \
    FUNCTION(factor_grouping) \
    FUNCTION(factor_correlation_by_date) \
    FUNCTION(run_pools_queue) \
    FUNCTION(run_pools_queue_date_only) \
    FUNCTION(run_pools_simple) \
    FUNCTION(query_backup) \
    FUNCTION(query_backup_fast) \
    FUNCTION(query_backup_single_column) \
    FUNCTION(query_backup_single_column_with_filter) \
    FUNCTION(query_backup_columns_range_with_filter) \
    FUNCTION(query_backup_factor_only) \
    FUNCTION(query_backup_factor_only_with_filter) \
    FUNCTION(query_backup_factor_only_ultra_fast) \
    FUNCTION(build_backup_column_block_cache_single_thread) \
    FUNCTION(query_backup_single_column_compact_cached) \
    FUNCTION(query_backup_single_column_compact_cached_from_cache_dir) \
    FUNCTION(query_backup_codebook_cached) \
    FUNCTION(query_backup_codebook_cached_from_cache_dir) \
    FUNCTION(convert_backup_v2_to_v3_inplace) \
    FUNCTION(convert_backup_v3_to_v4) \
    FUNCTION(factor_store_v5_open) \
    FUNCTION(factor_store_v5_info) \
    FUNCTION(factor_store_v5_read_factor) \
    FUNCTION(factor_store_v5_template) \
    FUNCTION(factor_store_v5_export_factors_parquet) \
    FUNCTION(factor_store_v5_project_only) \
    FUNCTION(factor_store_v5_decompress_inplace) \
    FUNCTION(order_contamination) \
    FUNCTION(order_contamination_parallel) \
    FUNCTION(order_contamination_bilateral) \
    FUNCTION(trade_peak_analysis) \
    FUNCTION(order_neighborhood_analysis) \
    FUNCTION(calculate_trade_time_gap_and_price_percentile_ultra_sorted) \
    FUNCTION(calculate_order_time_gap_and_price_percentile_ultra_sorted) \
    FUNCTION(calculate_order_time_gap_and_price_percentile_ultra_sorted_v6) \
    FUNCTION(calculate_order_time_gap_and_price_percentile_ultra_sorted_v3) \
    FUNCTION(calculate_order_time_gap_and_price_percentile_ultra_sorted_bucketed) \
    FUNCTION(calculate_order_time_gap_and_price_percentile_ultra_sorted_v2_bucketed) \
    FUNCTION(calculate_order_time_gap_and_price_percentile_ultra_sorted_v2) \
    FUNCTION(calculate_trade_price_statistics_by_volume) \
    FUNCTION(calculate_trade_price_statistics_by_volume_v2) \
    FUNCTION(calculate_trade_price_statistics_by_volume_order_level) \
    FUNCTION(calculate_trade_price_statistics_by_volume_optimized) \
    FUNCTION(calculate_trade_price_statistics_by_volume_ultra_fast) \
    FUNCTION(calculate_trade_price_statistics_by_volume_v3) \
    FUNCTION(calculate_trade_price_statistics_by_volume_bucketed) \
    FUNCTION(calculate_trade_price_statistics_by_volume_v2_bucketed) \
    FUNCTION(calculate_trade_price_statistics_by_volume_bucketed_v3) \
    FUNCTION(calculate_lyapunov_exponent) \
    FUNCTION(local_correlation) \
    FUNCTION(matrix_eigenvalue_analysis) \
    FUNCTION(matrix_eigenvalue_analysis_optimized) \
    FUNCTION(matrix_eigenvalue_analysis_modified) \
    FUNCTION(matrix_eigenvalue_analysis_modified_ultra) \
    FUNCTION(fast_correlation_matrix) \
    FUNCTION(fast_correlation_matrix_v2) \
    FUNCTION(rolling_correlation_mean) \
    FUNCTION(rolling_correlation_skew) \
    FUNCTION(rolling_window_core_feature) \
    FUNCTION(rolling_window_core_feature_optimized) \
    FUNCTION(rolling_window_core_feature_simd) \
    FUNCTION(rolling_window_core_feature_ultra) \
    FUNCTION(price_volume_orderbook_correlation) \
    FUNCTION(calculate_entropy_1d) \
    FUNCTION(calculate_entropy_2d) \
    FUNCTION(calculate_entropy_discrete_1d) \
    FUNCTION(calculate_entropy_discrete_2d) \
    FUNCTION(calculate_binned_entropy_1d) \
    FUNCTION(calculate_binned_entropy_2d) \
    FUNCTION(batch_factor_neutralization_io_optimized) \
    FUNCTION(tail_v2_backtest_block) \
    FUNCTION(tail_v2_backtest_block_f32) \
    FUNCTION(tail_v2_neutralize_block) \
    FUNCTION(tail_v2_neutralize_block_f32) \
    FUNCTION(tail_v2_neutralize_block_f32_out) \
    FUNCTION(tail_v4_neutralize_block_f32_out_legacy) \
    FUNCTION(tail_v4_neutralize_block_f64_out_legacy) \
    FUNCTION(tail_v2_rank_roll_factor_f32) \
    FUNCTION(tail_v3_rank_roll_block_f32) \
    FUNCTION(tail_v2_select_by_ic_corr_abs_f32) \
    FUNCTION(tail_v4_run_candidates) \
    FUNCTION(tail_v4_run_fulltest_queue) \
    FUNCTION(tail_v4_neutralize_block_exact) \
    CLASS(TailV4LegacyStyleData) \
    FUNCTION(tail_v5_run_candidates) \
    FUNCTION(tail_v5_run_fulltest_queue) \
    FUNCTION(tail_v5_neutralize_block_exact) \
    CLASS(TailV5LegacyStyleData) \
    FUNCTION(analyze_sequence_permutations_v0816_fixed) \
    FUNCTION(hmm_trend_prediction) \
    FUNCTION(analyze_asks) \
    FUNCTION(pandas_series_rank) \
    FUNCTION(compute_non_breakthrough_stats) \
    FUNCTION(time_irreversibility_static_simple) \
    FUNCTION(time_irreversibility_static_detailed) \
    FUNCTION(time_irreversibility_transfer_simple) \
    FUNCTION(time_irreversibility_transfer_detailed) \
    FUNCTION(rolling_lagged_regression) \
    FUNCTION(rolling_lagged_regression_ridge) \
    FUNCTION(rolling_lagged_regression_ridge_fast) \
    FUNCTION(rolling_lagged_regression_ridge_simd) \
    FUNCTION(rolling_lagged_regression_ridge_incremental) \
    FUNCTION(compute_price_cycle_features_b_segments_enhanced) \
    FUNCTION(vector_similarity_matrices) \
    FUNCTION(cosine_similarity_matrix) \
    FUNCTION(column_correlation_fast) \
    FUNCTION(column_correlation_batch) \
    FUNCTION(difference_matrix) \
    FUNCTION(difference_matrix_memory_efficient) \
    FUNCTION(lz_complexity) \
    FUNCTION(lz_complexity_detailed) \
    FUNCTION(analyze_long_orders) \
    FUNCTION(analyze_long_orders_python) \
    FUNCTION(reconstruct_limit_order_lifecycle) \
    FUNCTION(reconstruct_limit_order_lifecycle_v2) \
    FUNCTION(gp_correlation_dimension_auto) \
    FUNCTION(gp_correlation_dimension) \
    FUNCTION(gp_create_default_options) \
    FUNCTION(gp_create_options) \
    FUNCTION(distances_to_frontier) \
    FUNCTION(mutual_information_knn) \
    FUNCTION(mutual_information_knn_chebyshev) \
    FUNCTION(mutual_information_2d_knn) \
    FUNCTION(mutual_information_2d_knn_chebyshev) \
    FUNCTION(mutual_information_2d_knn_fixed) \
    FUNCTION(mutual_information_2d_knn_final) \
    FUNCTION(fit_hawkes_process) \
    FUNCTION(hawkes_event_indicators) \
    FUNCTION(analyze_hawkes_indicators) \
    FUNCTION(calculate_ghost_market_maker_factor_zelt) \
    FUNCTION(calculate_passive_order_features) \
    FUNCTION(calculate_effective_memory_length) \
    FUNCTION(rolling_effective_memory_length) \
    FUNCTION(rolling_information_gain) \
    FUNCTION(rolling_information_gain_fast) \
    FUNCTION(skew_numba) \
    FUNCTION(compute_allo_microstructure_features) \
    FUNCTION(compute_allo_microstructure_features_tris_expanded) \
    FUNCTION(compute_allo_microstructure_features_tris_expanded_v2) \
    FUNCTION(compute_allo_microstructure_features_tris_expanded_v3) \
    FUNCTION(calculate_microstructure_pattern_features) \
    FUNCTION(calculate_microstructure_pattern_features_optimized) \
    FUNCTION(compute_integer_small_peak_features) \
    FUNCTION(calculate_microstructure_pattern_features_v2) \
    ROUTINE(register_agent_trading_features) \
    ROUTINE(register_agent_simulator) \
    FUNCTION(compute_agent_validation_factors_py) \
    FUNCTION(calculate_order_pair_metrics) \
    FUNCTION(calculate_order_pair_metrics_more) \
    FUNCTION(calculate_order_pair_metrics_more_v2) \
    FUNCTION(calculate_order_pair_metrics_more_v2_faster) \
    FUNCTION(fractal_dimension_boxcount) \
    FUNCTION(hurst_exponent_rs) \
    FUNCTION(read_trade_fast) \
    FUNCTION(read_market_fast) \
    FUNCTION(verify_order_pair_metrics_more) \
    FUNCTION(verify_order_pair_metrics_more_v2) \
    FUNCTION(verify_get_features_factors_zelt) \
    FUNCTION(run_factor_pipeline) \
    FUNCTION(gaussian_copula_cdf_py) \
    FUNCTION(gaussian_copula_pdf_py) \
    FUNCTION(gaussian_copula_cdf_batch) \
    FUNCTION(gaussian_copula_pdf_batch) \
    FUNCTION(gaussian_copula_sample_py) \
    FUNCTION(gaussian_copula_estimate) \
    FUNCTION(t_copula_cdf_py) \
    FUNCTION(t_copula_pdf_py) \
    FUNCTION(t_copula_cdf_batch) \
    FUNCTION(t_copula_sample_py) \
    FUNCTION(t_copula_estimate) \
    FUNCTION(clayton_copula_cdf_py) \
    FUNCTION(clayton_copula_pdf_py) \
    FUNCTION(clayton_copula_cdf_batch) \
    FUNCTION(clayton_copula_sample_py) \
    FUNCTION(clayton_copula_estimate) \
    FUNCTION(clayton_lower_tail_dependence_py) \
    FUNCTION(gumbel_copula_cdf_py) \
    FUNCTION(gumbel_copula_pdf_py) \
    FUNCTION(gumbel_copula_cdf_batch) \
    FUNCTION(gumbel_copula_sample_py) \
    FUNCTION(gumbel_copula_estimate) \
    FUNCTION(gumbel_upper_tail_dependence_py) \
    FUNCTION(copula_kendall_tau) \
    FUNCTION(to_uniform) \
    FUNCTION(estimate_all_copulas) \
    FUNCTION(empirical_tail_dependence) \
    FUNCTION(copula_analysis) \
    FUNCTION(topk_corr_matrix) \
    FUNCTION(theme_cluster_factors) \
    FUNCTION(theme_cluster_factors_batch) \
    FUNCTION(theme_cluster_factors_batch_multi_segments) \
    FUNCTION(theme_cluster_factors_from_minute) \
    FUNCTION(get_theme_cluster_factor_names) \
    FUNCTION(clear_theme_cluster_cache) \
    FUNCTION(compute_theme_feature_expansion_from_minute) \
    FUNCTION(personalized_meeting_feature_names) \
    FUNCTION(personalized_meeting_features) \
    FUNCTION(dct_1d) \
    FUNCTION(dct_2d) \
    FUNCTION(orderbook_volume_cov_factors) \
    FUNCTION(illusion_liquidity_distance_factors) \
    FUNCTION(get_theme_cluster_scatter_3d) \
    FUNCTION(compute_corr_diff_features) \
    FUNCTION(debug_theta) \
    FUNCTION(debug_compare_thetas) \
    FUNCTION(compute_divergence) \
    FUNCTION(compute_affine_centroid) \
    FUNCTION(compute_ts_stats) \
    FUNCTION(py_compute_observable_order_metrics) \
    /* end of the table */

namespace korvanta::entries {

// The table is expanded twice: here into declarations, and in module_body into the calls that
// register the entries. FUNCTION(dct_1d) becomes `extern const py::Function& dct_1d;`. Each macro
// supplies its own semicolon, because the rows have no separator between them. A row gives only
// the C++ identifier; the name Python sees comes from the record's name().
#define KORVANTA_DECLARE_FUNCTION(name) extern const py::Function& name;
// The ## operator joins the prefix to the row's name, so CLASS(PriceTree) declares `void
// add_PriceTree(PyObject* module);`.
#define KORVANTA_DECLARE_CLASS(name) void add_##name(PyObject* module);
// Has no add_ prefix, so moving a row between CLASS and ROUTINE changes the symbol the linker
// looks for.
#define KORVANTA_DECLARE_ROUTINE(name) void name(PyObject* module);
// Has to expand inside korvanta::entries, so that the declarations name the same entities as the
// definitions in that namespace. A row without a definition still compiles and fails only when the
// module is linked or loaded. A row entered twice compiles too, as repeating a declaration is
// legal, and then registers its entry twice.
KORVANTA_REGISTRATION_TABLE(KORVANTA_DECLARE_FUNCTION, KORVANTA_DECLARE_CLASS, KORVANTA_DECLARE_ROUTINE)

// ---- functions of the module entry --------------------------------------------

namespace {

// CPython splits a builtin's docstring of this form: the signature before the `--` line, which has
// to start with the function's name, becomes `__text_signature__`, and the rest becomes `__doc__`.
// The text is a named array because a string literal cannot be a template argument. Its parameter
// names have to be kept in step by hand with those looked up in sum_as_string_impl.
constexpr char kSumAsStringDoc[] =
    "sum_as_string(a, b)\n--\n\n"
    "Formats the sum of two numbers as string.";

// Works on C++ values alone: it looks both arguments up by name and returns a std::string, leaving
// the Python side to the wrapper. 40 and 2 give "42"; 18446744073709551615 and 2 give "1".
std::string sum_as_string_impl(const py::Args& args) {
    const uint64_t a = args.get<uint64_t>("a");
    const uint64_t b = args.get<uint64_t>("b");
    return std::to_string(a + b);  // unsigned: wraps modulo 2^64
}

}  // namespace

// Defines the record declared by the table's first row, so it has to stay outside the unnamed
// namespace, or module_body would refer to a different entity. The implementation and the text may
// stay inside it, since template arguments can have internal linkage.
const py::Function& sum_as_string = py::fastcall<sum_as_string_impl, kSumAsStringDoc>();

}  // namespace korvanta::entries

// ---- module creation ------------------------------------------------------------

namespace {

using korvanta::py::Object;

// Shared by all interpreters of the process, unlike the module object, which PyInit_korvanta
// creates anew on each call. Nothing sets it back to false. It is atomic so that two threads
// entering initialisation together cannot both read false.
std::atomic<bool> g_initialised{false};

// Has static storage because a module keeps a pointer to its definition for as long as it lives.
// The first nullptr is the method table, left out because module_body adds the functions one at a
// time. The second is the slot list, which has to be null for PyModule_Create2, as that call
// serves single-phase initialisation only. The last three are the traverse, clear and free hooks.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "korvanta",
    "A Python module implemented in native code.",
    0,  // no per-module state
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Turns one record into a Python object and stores it under the record's own name. If name()
// returns a temporary string, the c_str() pointer is valid only until this statement ends, so code
// that keeps the name longer needs its own copy.
void add_function(PyObject* module, const korvanta::py::Function& f) {
    korvanta::py::add_to_module(module, f.name().c_str(), f.create(module));
}

// Fills the new module: the table's rows from top to bottom, then the exception type. An exception
// from one entry skips the rest, and what was already added goes away with the module when its
// owner in PyInit_korvanta releases it. It runs at most once per process, because the flag is
// taken before the call.
void module_body(PyObject* module) {
    namespace e = korvanta::entries;
// Macros ignore scopes, but their text is resolved where it expands: the alias `e` has to be
// declared above the table's expansion, as this function lies outside korvanta::entries.
// FUNCTION(dct_1d) becomes `add_function(module, e::dct_1d);`.
#define KORVANTA_ADD_FUNCTION(name) add_function(module, e::name);
// Builds the same add_ name as the declaration macro above, so the two prefixes have to change
// together.
#define KORVANTA_ADD_CLASS(name) e::add_##name(module);
#define KORVANTA_ADD_ROUTINE(name) e::name(module);
    // Expands to one statement per row, so reordering the rows reorders the registration, and a
    // ROUTINE row's place decides where its whole group lands.
    KORVANTA_REGISTRATION_TABLE(KORVANTA_ADD_FUNCTION, KORVANTA_ADD_CLASS, KORVANTA_ADD_ROUTINE)

    // The internal-failure exception type is reachable for `except` clauses;
    // it is not one of the exported names.
    PyObject* internal = korvanta::py::internal_failure_type();
    if (!internal) throw korvanta::py::PythonError{};
    // Calls the C API directly instead of add_to_module, the route the functions take.
    // PyModule_AddObjectRef takes its own reference and leaves the one behind `internal` as it
    // was, whether it succeeds or fails.
    korvanta::py::check_status(PyModule_AddObjectRef(module, "InternalFailure", internal));
}

}  // namespace

// The import system finds this function by its name, PyInit_ plus the module's name, so renaming
// the module means changing it here and in g_module_def. PyMODINIT_FUNC gives it C linkage and
// exports it.
PyMODINIT_FUNC PyInit_korvanta() {
    // CPython calls in from C, into which a C++ exception must not escape, and module_body can
    // throw; the whole creation therefore runs inside boundary. The lambda states its return type
    // because `nullptr` and a PyObject* would deduce different ones.
    return korvanta::py::boundary([]() -> PyObject* {
        // The call returns a new reference and steal makes `module` its owner, so the early
        // returns below and an exception from module_body both release it.
        Object module = Object::steal(PyModule_Create2(&g_module_def, PYTHON_API_VERSION));
        if (!module) {
            // An init function that returns null has to leave an exception set. The substitute is
            // used only if none is pending, which keeps the real cause. This exit comes before the
            // flag is taken, so a failed creation does not block a later attempt.
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
            return nullptr;
        }
        // Set before the body runs: a failed body leaves it set, and every
        // later initialisation in this process fails the same way.
        if (g_initialised.exchange(true)) {
            // Reached by a second call in the same process, for example an import from another
            // interpreter. The module created a moment ago has no entries yet and is dropped on
            // return.
            PyErr_SetString(PyExc_ImportError,
                            "korvanta may only be initialized once per interpreter process");
            return nullptr;
        }
        module_body(module.get());
        // Hands the reference over to the caller. Returning get() instead would let the destructor
        // drop that reference and could leave the caller with a dead pointer.
        return module.release();
    });
}
