// Python entry of the Hawkes indicator advisor.

#include "dynamics/hawkes_advisor.hpp"
#include "py/binding.hpp"
#include "py/elements.hpp"

namespace korvanta::entries {

namespace {

// Bridges a Python call to dynamics::analyze_hawkes_indicators. The arguments are fetched by name
// and converted, the analysis runs on plain numbers and a span of the cluster sizes, and each
// field of the returned reading goes into a dict under a key of the same name. No indicator is
// computed here, so a changed threshold or text belongs in the analysis.
constexpr char kAnalyzeHawkesDoc[] =
    "analyze_hawkes_indicators(mu, _alpha, beta, branching_ratio, _mean_intensity, expected_cluster_size, "
    "half_life, cluster_sizes)\n--\n\n"
    "Analyze Hawkes process indicators and provide trading advice: branching level, clustering and memory "
    "interpretations, the overall market state, trading suggestions and cluster counts.";

py::Object analyze_hawkes_indicators_impl(const py::Args& args) {
    const double mu = args.get<double>("mu");
    args.get<double>("_alpha");  // converted, otherwise without effect
    const double beta = args.get<double>("beta");
    const double branching_ratio = args.get<double>("branching_ratio");
    // Fetched like _alpha: the converted value is dropped and does not reach the analysis.
    args.get<double>("_mean_intensity");
    const double cluster_size = args.get<double>("expected_cluster_size");
    const double half_life = args.get<double>("half_life");
    // Kept in a named local because the call below receives only a span of it; the elements have
    // to outlive that call.
    const auto sizes = args.get<py::Elements<int32_t>>("cluster_sizes");
    dynamics::HawkesReading r =
        dynamics::analyze_hawkes_indicators(mu, beta, branching_ratio, cluster_size, half_life, sizes.span());
    py::Dict out;
    // The keys are what Python callers index by, so renaming one breaks them even though this file
    // still compiles.
    out.set("branching_ratio", r.branching_ratio)
        .set("branching_level", r.branching_level)
        .set("branching_interpretation", r.branching_interpretation)
        .set("cluster_size_score", r.cluster_size_score)
        .set("cluster_interpretation", r.cluster_interpretation)
        .set("market_memory_score", r.market_memory_score)
        .set("memory_interpretation", r.memory_interpretation)
        .set("overall_market_state", r.overall_market_state)
        .set("trading_suggestions", r.trading_suggestions)
        .set("total_clusters", r.total_clusters)
        .set("large_clusters_10", r.large_clusters_10)
        .set("max_cluster_size", r.max_cluster_size);
    return out.take();
}

}  // namespace

const py::Function& analyze_hawkes_indicators =
    py::fastcall<analyze_hawkes_indicators_impl, kAnalyzeHawkesDoc>();

}  // namespace korvanta::entries
