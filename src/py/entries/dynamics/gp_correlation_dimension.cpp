// Python entries of the correlation-dimension estimator and its two record
// classes GpOptions and GpResult (built on first use, not in the module's
// namespace, no constructor, read-only attributes).

#include <utility>

#include "dynamics/gp_correlation_dimension.hpp"
#include "py/binding.hpp"
#include "py/result_class.hpp"

namespace korvanta::entries {

namespace {

namespace dy = dynamics;
using dy::GpOptions;
using dy::GpResult;

// Carries options and results of the estimator between Python and C++ as two record classes whose
// attributes are read through one field template. Options made by the two create functions are
// wrapped as Python objects, come back through the Convert specialization as a plain GpOptions,
// and go to the estimator; its GpResult is wrapped the same way. Both estimator entries run
// through run_estimator, which turns a GpError into a Python exception. The class objects are
// shared by wrapping and unwrapping, so each must exist only once.
template <auto Member>
py::Object field(const auto& record) {
    // The member is a template argument, so each attribute in the tables below gets a plain
    // function of its own, with no captured state, and to_python picks the conversion from the
    // member's type.
    return py::to_python(record.*Member);
}

// The function-local static is built on the first call and the same object is returned from then
// on. If building it throws, it stays unbuilt and the next call tries again. A new option needs a
// line in this table to be readable from Python, and one in gp_create_options_impl to be settable.
const py::RecordClass<GpOptions>& options_class() {
    static const py::RecordClass<GpOptions> cls(
        "korvanta.GpOptions",
        {
            {"ami_max_lag", &field<&GpOptions::ami_max_lag>},
            {"ami_n_bins", &field<&GpOptions::ami_n_bins>},
            {"ami_quantile_bins", &field<&GpOptions::ami_quantile_bins>},
            {"tau_override", &field<&GpOptions::tau_override>},
            {"fnn_m_max", &field<&GpOptions::fnn_m_max>},
            {"fnn_rtol", &field<&GpOptions::fnn_rtol>},
            {"fnn_atol", &field<&GpOptions::fnn_atol>},
            {"fnn_threshold", &field<&GpOptions::fnn_threshold>},
            {"m_override", &field<&GpOptions::m_override>},
            {"theiler_override", &field<&GpOptions::theiler_override>},
            {"n_r", &field<&GpOptions::n_r>},
            {"r_percentile_lo", &field<&GpOptions::r_percentile_lo>},
            {"r_percentile_hi", &field<&GpOptions::r_percentile_hi>},
            {"fit_min_len", &field<&GpOptions::fit_min_len>},
            {"fit_max_len", &field<&GpOptions::fit_max_len>},
            {"c_lo", &field<&GpOptions::c_lo>},
            {"c_hi", &field<&GpOptions::c_hi>},
            {"stability_alpha", &field<&GpOptions::stability_alpha>},
        });
    return cls;
}

// Built once on first use, like options_class. The strings are the attribute names that Python
// callers see, so renaming one breaks them even if the C++ member keeps its name.
const py::RecordClass<GpResult>& result_class() {
    static const py::RecordClass<GpResult> cls(
        "korvanta.GpResult",
        {
            {"tau", &field<&GpResult::tau>},
            {"m", &field<&GpResult::m>},
            {"optimal_tau", &field<&GpResult::optimal_tau>},
            {"optimal_m", &field<&GpResult::optimal_m>},
            {"theiler", &field<&GpResult::theiler>},
            {"rs", &field<&GpResult::rs>},
            {"cs", &field<&GpResult::cs>},
            {"log_r", &field<&GpResult::log_r>},
            {"log_c", &field<&GpResult::log_c>},
            {"local_slopes", &field<&GpResult::local_slopes>},
            {"fit_start", &field<&GpResult::fit_start>},
            {"fit_end", &field<&GpResult::fit_end>},
            {"d2_est", &field<&GpResult::d2_est>},
            {"fit_intercept", &field<&GpResult::fit_intercept>},
            {"fit_r2", &field<&GpResult::fit_r2>},
            {"ami_lags", &field<&GpResult::ami_lags>},
            {"ami_values", &field<&GpResult::ami_values>},
            {"fnn_ms", &field<&GpResult::fnn_ms>},
            {"fnn_ratios", &field<&GpResult::fnn_ratios>},
        });
    return cls;
}

// `opts`: a GpOptions instance or None.
struct OptionsArg {
    // Empty for None and for an omitted argument; the estimator receives this optional unchanged.
    std::optional<GpOptions> value;
};

}  // namespace

}  // namespace korvanta::entries

namespace korvanta::py {
// A specialization has to be declared in the namespace of its primary template and before the
// first use that would instantiate it. That is why korvanta::entries is closed here, after
// OptionsArg and options_class but ahead of the entry that reads opts.
template <>
struct Convert<entries::OptionsArg> {
    static entries::OptionsArg from(PyObject* o) {
        if (o == Py_None) return {};
        // A null result marks an object that is not a GpOptions, such as a dict of settings, and
        // ends in the conversion error.
        const auto* options = entries::options_class().unwrap(o);
        if (!options) throw_cannot_convert(o, "GpOptions");
        // Copies the record, so the estimator works on its own options and not on memory held by
        // the Python object.
        return {*options};
    }
};
}  // namespace korvanta::py

namespace korvanta::entries {

namespace {

constexpr char kGpDoc[] = "gp_correlation_dimension(x, opts=...)\n--\n\n可选参数入口：可提供自定义选项";
constexpr char kGpAutoDoc[] = "gp_correlation_dimension_auto(x)\n--\n\n零参数入口：只需传入序列，所有参数自动确定";
constexpr char kGpDefaultsDoc[] = "gp_create_default_options()\n--\n\n为 Python 导出的辅助函数";
constexpr char kGpCreateDoc[] =
    "gp_create_options(ami_max_lag=..., ami_n_bins=..., ami_quantile_bins=..., tau_override=..., fnn_m_max=..., "
    "fnn_rtol=..., fnn_atol=..., fnn_threshold=..., m_override=..., theiler_override=..., n_r=..., "
    "r_percentile_lo=..., r_percentile_hi=..., fit_min_len=..., fit_max_len=..., c_lo=..., c_hi=..., "
    "stability_alpha=...)\n--\n\n";

// Takes a callable and not a finished result, because the estimate must run inside the try for its
// GpError to be caught. Other exception types pass through untouched.
template <class F>
py::Object run_estimator(F&& estimate) {
    try {
        return result_class().wrap(estimate());
    } catch (const dy::GpError& e) {
        throw_value(std::string("GP 相关维数计算失败: ") + e.what());
    }
}

py::Object gp_correlation_dimension_impl(const py::Args& args) {
    const auto x = args.get<py::Array<double, 1>>("x");
    const auto opts = args.get<OptionsArg>("opts", OptionsArg{});
    // A view of x, which stays in scope while run_estimator calls the lambda at once; the lambda's
    // captures by reference rely on the same.
    const auto values = x.span();
    return run_estimator([&] { return dy::gp_correlation_dimension(values, opts.value); });
}

py::Object gp_correlation_dimension_auto_impl(const py::Args& args) {
    const auto x = args.get<py::Array<double, 1>>("x");
    const auto values = x.span();
    return run_estimator([&] { return dy::gp_correlation_dimension_auto(values); });
}

// Wraps a value-initialized GpOptions, the same defaults that gp_create_options_impl falls back
// to.
py::Object gp_create_default_options_impl() { return options_class().wrap(GpOptions{}); }

py::Object gp_create_options_impl(const py::Args& args) {
    // An untouched default record that supplies the fallbacks, so the default values live in
    // GpOptions alone and changing one there changes it here too.
    const GpOptions d;
    GpOptions o;
    o.ami_max_lag = args.get<uint64_t>("ami_max_lag", d.ami_max_lag);
    o.ami_n_bins = args.get<uint64_t>("ami_n_bins", d.ami_n_bins);
    o.ami_quantile_bins = args.get<bool>("ami_quantile_bins", d.ami_quantile_bins);
    // The three overrides are read as optionals and take no fallback from d, so an unset override
    // remains distinct from an explicit number, 0 included.
    o.tau_override = args.get<std::optional<uint64_t>>("tau_override");
    o.fnn_m_max = args.get<uint64_t>("fnn_m_max", d.fnn_m_max);
    o.fnn_rtol = args.get<double>("fnn_rtol", d.fnn_rtol);
    o.fnn_atol = args.get<double>("fnn_atol", d.fnn_atol);
    o.fnn_threshold = args.get<double>("fnn_threshold", d.fnn_threshold);
    o.m_override = args.get<std::optional<uint64_t>>("m_override");
    o.theiler_override = args.get<std::optional<uint64_t>>("theiler_override");
    o.n_r = args.get<uint64_t>("n_r", d.n_r);
    o.r_percentile_lo = args.get<double>("r_percentile_lo", d.r_percentile_lo);
    o.r_percentile_hi = args.get<double>("r_percentile_hi", d.r_percentile_hi);
    o.fit_min_len = args.get<uint64_t>("fit_min_len", d.fit_min_len);
    o.fit_max_len = args.get<uint64_t>("fit_max_len", d.fit_max_len);
    o.c_lo = args.get<double>("c_lo", d.c_lo);
    o.c_hi = args.get<double>("c_hi", d.c_hi);
    o.stability_alpha = args.get<double>("stability_alpha", d.stability_alpha);
    return options_class().wrap(std::move(o));
}

}  // namespace

}  // namespace korvanta::entries

namespace korvanta::entries {

const py::Function& gp_correlation_dimension_auto =
    py::fastcall<gp_correlation_dimension_auto_impl, kGpAutoDoc>();
const py::Function& gp_correlation_dimension = py::fastcall<gp_correlation_dimension_impl, kGpDoc>();
// Registered through noargs because its implementation takes no Args, unlike the other three
// entries.
const py::Function& gp_create_default_options = py::noargs<gp_create_default_options_impl, kGpDefaultsDoc>();
const py::Function& gp_create_options = py::fastcall<gp_create_options_impl, kGpCreateDoc>();

}  // namespace korvanta::entries
