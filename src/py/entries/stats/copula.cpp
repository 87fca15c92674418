// Python entries of the copula module: the rank transform and Kendall's tau,
// the scalar, batch, sampler and estimator functions of the four families,
// empirical tail dependence and the analysis report.

#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "py/binding.hpp"
#include "stats/copula.hpp"

namespace korvanta::entries {

namespace {

namespace cp = copula;
using Series = py::Array<double, 1>;

// ---- docstrings ---------------------------------------------------------------

#define KORVANTA_DOC(signature, text) signature "\n--\n\n" text

// Wraps the copula kernels for Python: scalar and batch functions, samplers, estimators, tail
// dependence and a full report. Templates cover the families with a single parameter, while the t
// family has its own wrappers because it takes rho and df. Paired series go through one helper
// that fixes the order of conversion and checking. The family estimators all start from Kendall's
// tau and differ only in how they turn it into a parameter.
constexpr char kToUniformDoc[] = KORVANTA_DOC("to_uniform(data)", "将数据转换为均匀分布（经验CDF）");
constexpr char kKendallTauDoc[] = KORVANTA_DOC("copula_kendall_tau(x, y)", "计算Kendall's tau");

constexpr char kGaussianCdfDoc[] = KORVANTA_DOC("gaussian_copula_cdf_py(u1, u2, rho)", "Gaussian Copula CDF");
constexpr char kGaussianPdfDoc[] = KORVANTA_DOC("gaussian_copula_pdf_py(u1, u2, rho)", "Gaussian Copula PDF");
constexpr char kGaussianCdfBatchDoc[] =
    KORVANTA_DOC("gaussian_copula_cdf_batch(u1, u2, rho)", "Gaussian Copula 批量CDF计算");
constexpr char kGaussianPdfBatchDoc[] =
    KORVANTA_DOC("gaussian_copula_pdf_batch(u1, u2, rho)", "Gaussian Copula 批量PDF计算");
constexpr char kGaussianSampleDoc[] = KORVANTA_DOC("gaussian_copula_sample_py(rho, n)", "Gaussian Copula 采样");
constexpr char kGaussianEstimateDoc[] = KORVANTA_DOC("gaussian_copula_estimate(x, y)", "Gaussian Copula 参数估计");

constexpr char kTCdfDoc[] = KORVANTA_DOC("t_copula_cdf_py(u1, u2, rho, df)", "t-Copula CDF");
constexpr char kTPdfDoc[] = KORVANTA_DOC("t_copula_pdf_py(u1, u2, rho, df)", "t-Copula PDF");
constexpr char kTCdfBatchDoc[] = KORVANTA_DOC("t_copula_cdf_batch(u1, u2, rho, df)", "t-Copula 批量CDF计算");
constexpr char kTSampleDoc[] = KORVANTA_DOC("t_copula_sample_py(rho, df, n)", "t-Copula 采样");
constexpr char kTEstimateDoc[] =
    KORVANTA_DOC("t_copula_estimate(x, y)", "t-Copula 参数估计 (返回rho, 使用固定df)");

constexpr char kClaytonCdfDoc[] = KORVANTA_DOC("clayton_copula_cdf_py(u1, u2, theta)", "Clayton Copula CDF");
constexpr char kClaytonPdfDoc[] = KORVANTA_DOC("clayton_copula_pdf_py(u1, u2, theta)", "Clayton Copula PDF");
constexpr char kClaytonCdfBatchDoc[] =
    KORVANTA_DOC("clayton_copula_cdf_batch(u1, u2, theta)", "Clayton Copula 批量CDF计算");
constexpr char kClaytonSampleDoc[] = KORVANTA_DOC("clayton_copula_sample_py(theta, n)", "Clayton Copula 采样");
constexpr char kClaytonEstimateDoc[] = KORVANTA_DOC("clayton_copula_estimate(x, y)", "Clayton Copula 参数估计");
constexpr char kClaytonTailDoc[] =
    KORVANTA_DOC("clayton_lower_tail_dependence_py(theta)", "Clayton Copula 下尾依赖系数");

constexpr char kGumbelCdfDoc[] = KORVANTA_DOC("gumbel_copula_cdf_py(u1, u2, theta)", "Gumbel Copula CDF");
constexpr char kGumbelPdfDoc[] = KORVANTA_DOC("gumbel_copula_pdf_py(u1, u2, theta)", "Gumbel Copula PDF");
constexpr char kGumbelCdfBatchDoc[] =
    KORVANTA_DOC("gumbel_copula_cdf_batch(u1, u2, theta)", "Gumbel Copula 批量CDF计算");
constexpr char kGumbelSampleDoc[] = KORVANTA_DOC("gumbel_copula_sample_py(theta, n)", "Gumbel Copula 采样");
constexpr char kGumbelEstimateDoc[] = KORVANTA_DOC("gumbel_copula_estimate(x, y)", "Gumbel Copula 参数估计");
constexpr char kGumbelTailDoc[] =
    KORVANTA_DOC("gumbel_upper_tail_dependence_py(theta)", "Gumbel Copula 上尾依赖系数");

constexpr char kEmpiricalTailDoc[] =
    KORVANTA_DOC("empirical_tail_dependence(x, y, q=...)", "非参数估计尾部依赖（Python接口）");
constexpr char kEstimateAllDoc[] =
    KORVANTA_DOC("estimate_all_copulas(x, y, q=...)", "批量估计所有Copula参数（增强版：包含非参数尾部依赖）");
// The keys listed in this text are written one by one in analysis_impl, so a key added or renamed
// there has to be changed here too. For the two tail formulas, a Clayton theta of 1 gives 2^(-1) =
// 0.5, and a Gumbel theta of 2 gives 2 - 2^(1/2), about 0.586.
constexpr char kAnalysisDoc[] = KORVANTA_DOC(
    "copula_analysis(x, y, q=..., df=...)",
    "Copula综合分析函数（五种模型拟合 + 拟合优度比较 + 尾部依赖分析）\n\n"
    "支持5种Copula模型: Gaussian, t-Copula, Frank, Clayton(或Rotated-90), Gumbel(或Rotated-90)\n"
    "当 kendall_tau <= 0 时，Clayton/Gumbel 自动切换为90°旋转版本以适配负相关\n\n"
    "参数:\n"
    "    x, y: float64 一维数组，原始观测值（y 不短于 x）\n"
    "    q: 尾部分位数，0 < q < 1，默认 0.1\n"
    "    df: t-Copula 自由度；省略或 None 时从 3, 5, 10, 20, 50 中按 AIC 自动选择\n\n"
    "返回: dict，依次包含三个 dict:\n"
    "  params:\n"
    "    quantile: 尾部分位数 q\n"
    "    t_df_auto: 是否自动选择 t-Copula 自由度 (bool)\n"
    "    t_df: t-Copula 实际使用的自由度\n"
    "    n_samples: 样本数 min(len(x), len(y)) (int)\n"
    "  estimates:\n"
    "    gaussian_rho: 由 Kendall tau 反演的相关系数，位于 [-0.9999, 0.9999]\n"
    "    gaussian_log_likelihood: Gaussian Copula 对数似然（每项截断在 [-100, 100]）\n"
    "    t_rho: t-Copula 相关系数（与 gaussian_rho 相同）\n"
    "    t_log_likelihood: t-Copula 对数似然\n"
    "    frank_theta: Frank Copula 参数，位于 [-100, 100]\n"
    "    frank_log_likelihood: Frank Copula 对数似然（参数为 0 时为 0）\n"
    "    clayton_type: \"Clayton\" 或 \"Rotated-Clayton-90\"\n"
    "    clayton_theta: Clayton 参数，不小于 0.01\n"
    "    clayton_log_likelihood: Clayton（或其旋转）对数似然\n"
    "    clayton_tail_dependence: Clayton 理论尾部依赖 2^(-1/theta)\n"
    "    gumbel_type: \"Gumbel\" 或 \"Rotated-Gumbel-90\"\n"
    "    gumbel_theta: Gumbel 参数，不小于 1.0\n"
    "    gumbel_log_likelihood: Gumbel（或其旋转）对数似然\n"
    "    gumbel_tail_dependence: Gumbel 理论尾部依赖 2 - 2^(1/theta)\n"
    "    empirical_lower_tail: 经验下尾依赖（X 低时 Y 低），位于 [0, 1]\n"
    "    empirical_upper_tail: 经验上尾依赖（X 高时 Y 高），位于 [0, 1]\n"
    "    empirical_cross_lower_tail: 经验交叉下尾（X 高时 Y 低），位于 [0, 1]\n"
    "    empirical_cross_upper_tail: 经验交叉上尾（X 低时 Y 高），位于 [0, 1]\n"
    "  evaluation:\n"
    "    gaussian_aic, t_aic, frank_aic, clayton_aic, gumbel_aic: 各模型 AIC = 2k - 2·对数似然\n"
    "    best_copula: AIC 最小的模型名称\n"
    "    best_aic: 最小 AIC\n"
    "    best_avg_loglik: 最优模型的平均对数似然（对数似然 / n_samples）\n"
    "    tail_asymmetry: 正相关时为下尾减上尾，负相关时为交叉下尾减交叉上尾\n"
    "    tail_type: 尾部形态判断（中文标签）");

// ---- shared shapes --------------------------------------------------------------

template <double (*Family)(double, double, double), const char* Parameter>
double scalar_family(const py::Args& args) {
    // Separate statements fix the order of conversion, so with several bad arguments the first in
    // the signature is reported. C++ leaves the order open for conversions written side by side in
    // one call.
    const double u1 = args.get<double>("u1");
    const double u2 = args.get<double>("u2");
    return Family(u1, u2, args.get<double>(Parameter));
}

// Applies a scalar family function pair by pair with one shared parameter. The function and the
// name of its parameter are template arguments, so one body serves the CDF and PDF of several
// families.
template <double (*Family)(double, double, double), const char* Parameter>
py::Object batch_family(const py::Args& args) {
    const Series u1 = args.get<Series>("u1");
    const Series u2 = args.get<Series>("u2");
    const double parameter = args.get<double>(Parameter);
    // The spans point into the arrays held by u1 and u2, so those two must stay alive through the
    // loop.
    const std::span<const double> a = u1.span(), b = u2.span();
    // The shorter series sets the length: inputs of 5 and 3 values give 3 results and the last two
    // of the longer one are ignored. An empty input gives an empty array.
    std::vector<double> out(std::min(a.size(), b.size()));
    for (size_t i = 0; i < out.size(); ++i) out[i] = Family(a[i], b[i], parameter);
    return py::array(std::move(out));
}

// Both series converted before either is checked for contiguity, x first.
struct SeriesPair {
    // Declaration order is also initialisation order, so x has to stay ahead of y for the
    // conversion order to hold.
    Series x, y;
    explicit SeriesPair(const py::Args& args) : x(args.get<Series>("x")), y(args.get<Series>("y")) {}
    // Takes the span of x in its own statement, so a complaint about x comes before one about y.
    // The spans refer to this object's arrays and must not outlive it.
    std::pair<std::span<const double>, std::span<const double>> spans() const {
        const std::span<const double> a = x.span();
        return {a, y.span()};
    }
};

// Computes Kendall's tau of the two series and maps it to a family parameter through FromTau. The
// data enters only through tau, so two samples with equal tau get equal estimates.
template <double (*FromTau)(double)>
double estimate(const py::Args& args) {
    const SeriesPair s(args);
    // The bindings are views into s, which therefore stays a named local and not a temporary.
    const auto [x, y] = s.spans();
    return FromTau(cp::kendall_tau(x, y));
}

// Python receives the tuple (u1, u2); both vectors are moved out of the sample, which is spent
// afterwards.
py::Object sample_result(cp::Sample&& s) { return py::tuple(std::move(s.u1), std::move(s.u2)); }

// Named arrays because C++ does not accept a string literal as a template argument. The text must
// equal the parameter name in the docstring signatures, as it is the key for the lookup.
constexpr char kRho[] = "rho";
constexpr char kTheta[] = "theta";

// ---- kernels exposed directly -----------------------------------------------------

py::Object to_uniform_impl(const py::Args& args) {
    // Kept in a local, since the span handed to the kernel only views its data.
    const Series data = args.get<Series>("data");
    return py::array(cp::to_uniform_slice(data.span()));
}

// Returns the same tau that the estimators start from, so an estimate can be traced back to this
// value.
double kendall_tau_impl(const py::Args& args) {
    const SeriesPair s(args);
    const auto [x, y] = s.spans();
    return cp::kendall_tau(x, y);
}

// ---- the t family takes a second parameter ------------------------------------------

double t_cdf_impl(const py::Args& args) {
    // Variables declared in one statement are still initialised from left to right, so u1 is
    // converted before u2, and rho before df.
    const double u1 = args.get<double>("u1"), u2 = args.get<double>("u2");
    const double rho = args.get<double>("rho"), df = args.get<double>("df");
    return cp::t_copula_cdf(u1, u2, rho, df);
}
double t_pdf_impl(const py::Args& args) {
    const double u1 = args.get<double>("u1"), u2 = args.get<double>("u2");
    const double rho = args.get<double>("rho"), df = args.get<double>("df");
    return cp::t_copula_pdf(u1, u2, rho, df);
}
// Repeats the loop of batch_family, whose template accepts only functions of three doubles and so
// cannot take df as well. The result again has the length of the shorter series.
py::Object t_cdf_batch_impl(const py::Args& args) {
    const Series u1 = args.get<Series>("u1");
    const Series u2 = args.get<Series>("u2");
    const double rho = args.get<double>("rho"), df = args.get<double>("df");
    const std::span<const double> a = u1.span(), b = u2.span();
    std::vector<double> out(std::min(a.size(), b.size()));
    // rho and df are the same for every pair; only u1 and u2 vary along the loop.
    for (size_t i = 0; i < out.size(); ++i) out[i] = cp::t_copula_cdf(a[i], b[i], rho, df);
    return py::array(std::move(out));
}

// ---- samplers ---------------------------------------------------------------------

py::Object gaussian_sample_impl(const py::Args& args) {
    // Read in its own statement so that a bad rho is reported before a bad n; the other samplers
    // do the same with their parameters.
    const double rho = args.get<double>("rho");
    return sample_result(cp::gaussian_copula_sample(rho, args.get<uint64_t>("n")));
}
py::Object t_sample_impl(const py::Args& args) {
    // The arguments are converted as rho, df, n, which is their order in the signature.
    const double rho = args.get<double>("rho"), df = args.get<double>("df");
    return sample_result(cp::t_copula_sample(rho, df, args.get<uint64_t>("n")));
}
py::Object clayton_sample_impl(const py::Args& args) {
    // theta is converted before n, whose conversion happens inside the kernel call below.
    const double theta = args.get<double>("theta");
    return sample_result(cp::clayton_copula_sample(theta, args.get<uint64_t>("n")));
}
py::Object gumbel_sample_impl(const py::Args& args) {
    const double theta = args.get<double>("theta");
    return sample_result(cp::gumbel_copula_sample(theta, args.get<uint64_t>("n")));
}

// Derived from theta alone, with no data involved; the empirical counterpart is
// empirical_tail_impl.
double clayton_tail_impl(const py::Args& args) { return cp::clayton_lower_tail_dependence(args.get<double>("theta")); }
double gumbel_tail_impl(const py::Args& args) { return cp::gumbel_upper_tail_dependence(args.get<double>("theta")); }

// ---- tail dependence and the batch of estimates -----------------------------------------

py::Object empirical_tail_impl(const py::Args& args) {
    const SeriesPair s(args);
    // The default of 0.1 is repeated in the other two entries that take q, so the three have to be
    // changed together.
    const double q = args.get<double>("q", 0.1);
    const auto [x, y] = s.spans();
    // Checked against the number of usable pairs, the shorter length: series of 100 and 80 values
    // are checked as 80. It has to come before the tail estimates that use q.
    cp::check_tail_quantile(q, std::min(x.size(), y.size()));
    py::Dict d;
    // Both tails are measured with the same q, which is returned beside them so that the result
    // says how it was obtained.
    d.set("lower_tail", cp::empirical_tail_dependence(x, y, q, cp::Tail::Lower));
    d.set("upper_tail", cp::empirical_tail_dependence(x, y, q, cp::Tail::Upper));
    d.set("quantile", q);
    return d.take();
}

// Gathers the estimates of the single-family entries in one dict. Tau is computed once and every
// parameter is derived from it, so the values agree with each other and with those entries.
py::Object estimate_all_impl(const py::Args& args) {
    const SeriesPair s(args);
    const double q = args.get<double>("q", 0.1);
    const auto [x, y] = s.spans();
    // Placed ahead of the tau computation, so an unusable quantile is refused before that work is
    // done.
    cp::check_tail_quantile(q, std::min(x.size(), y.size()));
    const double tau = cp::kendall_tau(x, y);
    const double rho = cp::gaussian_rho_from_tau(tau);
    // Both thetas come from the same tau and are kept in locals because the tail coefficients
    // below need them again.
    const double clayton = cp::clayton_theta_from_tau(tau), gumbel = cp::gumbel_theta_from_tau(tau);
    py::Dict d;
    d.set("kendall_tau", tau);
    d.set("gaussian_rho", rho);
    // The t family uses the same inversion of tau as the Gaussian, so the two rho entries are
    // always the same number.
    d.set("t_rho", rho);
    d.set("clayton_theta", clayton);
    d.set("gumbel_theta", gumbel);
    // These two coefficients follow from the fitted thetas and do not depend on q, while the two
    // empirical ones below are measured on the data at quantile q.
    d.set("clayton_lower_tail_param", cp::clayton_lower_tail_dependence(clayton));
    d.set("gumbel_upper_tail_param", cp::gumbel_upper_tail_dependence(gumbel));
    d.set("empirical_lower_tail", cp::empirical_tail_dependence(x, y, q, cp::Tail::Lower));
    d.set("empirical_upper_tail", cp::empirical_tail_dependence(x, y, q, cp::Tail::Upper));
    d.set("quantile", q);
    return d.take();
}

// Converts the arguments, leaves all the fitting to cp::copula_analysis and lays its report out as
// three nested dicts. No value is computed here, so a wrong number has to be traced into the
// kernel.
py::Object analysis_impl(const py::Args& args) {
    const SeriesPair s(args);
    const double q = args.get<double>("q", 0.1);
    // Stays empty when the caller gives no degrees of freedom, which is what selects the automatic
    // choice.
    const std::optional<double> df = args.get<std::optional<double>>("df");
    const auto [x, y] = s.spans();
    // The flag and the value travel separately. With no df the call passes false and a filler 0.0;
    // an explicit df=0.0 passes true and 0.0, so only the flag tells the two cases apart.
    const cp::AnalysisReport r = cp::copula_analysis(x, y, q, df.has_value(), df.value_or(0.0));

    py::Dict params;
    // t_df comes from the report and not from the argument, so it also holds the value chosen
    // automatically.
    params.set("quantile", r.quantile).set("t_df_auto", r.t_df_auto).set("t_df", r.t_df);
    params.set("n_samples", r.n_samples);

    py::Dict estimates;
    estimates.set("gaussian_rho", r.rho).set("gaussian_log_likelihood", r.gaussian_ll);
    // The one rho of the report is written under both families' keys; only their log-likelihoods
    // are separate.
    estimates.set("t_rho", r.rho).set("t_log_likelihood", r.t_ll);
    estimates.set("frank_theta", r.frank_theta).set("frank_log_likelihood", r.frank_ll);
    // The type text tells whether theta belongs to the plain or the rotated family, so the two
    // entries have to be read together. The same holds for Gumbel below.
    estimates.set("clayton_type", r.clayton_type).set("clayton_theta", r.clayton_theta);
    estimates.set("clayton_log_likelihood", r.clayton_ll).set("clayton_tail_dependence", r.clayton_tail);
    estimates.set("gumbel_type", r.gumbel_type).set("gumbel_theta", r.gumbel_theta);
    estimates.set("gumbel_log_likelihood", r.gumbel_ll).set("gumbel_tail_dependence", r.gumbel_tail);
    estimates.set("empirical_lower_tail", r.lower_tail).set("empirical_upper_tail", r.upper_tail);
    estimates.set("empirical_cross_lower_tail", r.cross_lower_tail);
    estimates.set("empirical_cross_upper_tail", r.cross_upper_tail);

    py::Dict evaluation;
    evaluation.set("gaussian_aic", r.gaussian_aic).set("t_aic", r.t_aic).set("frank_aic", r.frank_aic);
    evaluation.set("clayton_aic", r.clayton_aic).set("gumbel_aic", r.gumbel_aic);
    // best_copula names the model that best_aic belongs to, so both must come from the same
    // report.
    evaluation.set("best_copula", r.best_copula).set("best_aic", r.best_aic);
    evaluation.set("best_avg_loglik", r.best_avg_loglik).set("tail_asymmetry", r.tail_asymmetry);
    evaluation.set("tail_type", r.tail_type);

    py::Dict result;
    // take() hands each finished dict over, so nothing may be added to the three builders after
    // this point.
    result.set("params", params.take()).set("estimates", estimates.take()).set("evaluation", evaluation.take());
    return result.take();
}

}  // namespace

const py::Function& to_uniform = py::fastcall<to_uniform_impl, kToUniformDoc>();
const py::Function& copula_kendall_tau = py::fastcall<kendall_tau_impl, kKendallTauDoc>();

// The parameter name passed here must fit the family: kRho for the Gaussian entries, kTheta for
// Clayton and Gumbel. A wrong one would look up an argument that the signature does not have.
const py::Function& gaussian_copula_cdf_py =
    py::fastcall<scalar_family<cp::gaussian_copula_cdf, kRho>, kGaussianCdfDoc>();
const py::Function& gaussian_copula_pdf_py =
    py::fastcall<scalar_family<cp::gaussian_copula_pdf, kRho>, kGaussianPdfDoc>();
const py::Function& gaussian_copula_cdf_batch =
    py::fastcall<batch_family<cp::gaussian_copula_cdf, kRho>, kGaussianCdfBatchDoc>();
const py::Function& gaussian_copula_pdf_batch =
    py::fastcall<batch_family<cp::gaussian_copula_pdf, kRho>, kGaussianPdfBatchDoc>();
const py::Function& gaussian_copula_sample_py = py::fastcall<gaussian_sample_impl, kGaussianSampleDoc>();
// The estimators are one template with different inversions of tau, so a new family of this kind
// needs only its own mapping function.
const py::Function& gaussian_copula_estimate =
    py::fastcall<estimate<cp::gaussian_rho_from_tau>, kGaussianEstimateDoc>();

const py::Function& t_copula_cdf_py = py::fastcall<t_cdf_impl, kTCdfDoc>();
const py::Function& t_copula_pdf_py = py::fastcall<t_pdf_impl, kTPdfDoc>();
const py::Function& t_copula_cdf_batch = py::fastcall<t_cdf_batch_impl, kTCdfBatchDoc>();
const py::Function& t_copula_sample_py = py::fastcall<t_sample_impl, kTSampleDoc>();
// Uses the Gaussian inversion, so for the same data it returns the same rho as
// gaussian_copula_estimate. The result holds no degrees of freedom.
const py::Function& t_copula_estimate = py::fastcall<estimate<cp::gaussian_rho_from_tau>, kTEstimateDoc>();

const py::Function& clayton_copula_cdf_py =
    py::fastcall<scalar_family<cp::clayton_copula_cdf, kTheta>, kClaytonCdfDoc>();
const py::Function& clayton_copula_pdf_py =
    py::fastcall<scalar_family<cp::clayton_copula_pdf, kTheta>, kClaytonPdfDoc>();
// Shares batch_family with the Gaussian entries and so follows the same rule for inputs of unequal
// length.
const py::Function& clayton_copula_cdf_batch =
    py::fastcall<batch_family<cp::clayton_copula_cdf, kTheta>, kClaytonCdfBatchDoc>();
const py::Function& clayton_copula_sample_py = py::fastcall<clayton_sample_impl, kClaytonSampleDoc>();
const py::Function& clayton_copula_estimate =
    py::fastcall<estimate<cp::clayton_theta_from_tau>, kClaytonEstimateDoc>();
const py::Function& clayton_lower_tail_dependence_py = py::fastcall<clayton_tail_impl, kClaytonTailDoc>();

const py::Function& gumbel_copula_cdf_py =
    py::fastcall<scalar_family<cp::gumbel_copula_cdf, kTheta>, kGumbelCdfDoc>();
const py::Function& gumbel_copula_pdf_py =
    py::fastcall<scalar_family<cp::gumbel_copula_pdf, kTheta>, kGumbelPdfDoc>();
const py::Function& gumbel_copula_cdf_batch =
    py::fastcall<batch_family<cp::gumbel_copula_cdf, kTheta>, kGumbelCdfBatchDoc>();
const py::Function& gumbel_copula_sample_py = py::fastcall<gumbel_sample_impl, kGumbelSampleDoc>();
// The third use of the estimate template, here with the Gumbel mapping from tau to theta.
const py::Function& gumbel_copula_estimate =
    py::fastcall<estimate<cp::gumbel_theta_from_tau>, kGumbelEstimateDoc>();
const py::Function& gumbel_upper_tail_dependence_py = py::fastcall<gumbel_tail_impl, kGumbelTailDoc>();

const py::Function& empirical_tail_dependence = py::fastcall<empirical_tail_impl, kEmpiricalTailDoc>();
const py::Function& estimate_all_copulas = py::fastcall<estimate_all_impl, kEstimateAllDoc>();
// Fits and compares the models, whereas estimate_all_copulas only reports parameters and tail
// coefficients, without likelihoods.
const py::Function& copula_analysis = py::fastcall<analysis_impl, kAnalysisDoc>();

}  // namespace korvanta::entries
