// Python entry of the top-k correlation statistics.

#include <cstdint>
#include <vector>

#include "py/binding.hpp"
#include "stats/topk_corr_matrix.hpp"

namespace korvanta::entries {

namespace {

// Each of the seven arguments is read without a fallback, so the signature shows no defaults.
constexpr char kTopkDoc[] =
    "topk_corr_matrix(select_matrix, corr_matrix, rank_start, rank_end, window, top_n, select_largest)\n--\n\n";

py::Object topk_impl(const py::Args& args) {
    const auto select = args.get<py::Array<double, 2>>("select_matrix");
    const auto corr = args.get<py::Array<double, 2>>("corr_matrix");
    // Designated initialisers must follow the order in which TopkOptions declares its fields, and
    // the arguments are read in that same order.
    const stats::TopkOptions options{
        .rank_start = args.get<uint64_t>("rank_start"),
        .rank_end = args.get<uint64_t>("rank_end"),
        .window = args.get<uint64_t>("window"),
        .top_n = args.get<uint64_t>("top_n"),
        .select_largest = args.get<bool>("select_largest"),
    };
    // Runs before any element is copied, on both shapes and the options. Both views below are
    // built with the t and n of select_matrix, so corr_matrix has to have that shape too.
    stats::check_topk_request(select.shape(0), select.shape(1), corr.shape(0), corr.shape(1), options);
    const size_t t = select.shape(0), n = select.shape(1);
    const std::vector<double> sv = select.to_vector(), cv = corr.to_vector();
    stats::TopkResult r = stats::topk_corr_matrix(stats::MatrixView(sv, t, n), stats::MatrixView(cv, t, n), options);
    // The tuple order is what callers unpack: mean, top-n mean, skew, each shaped t by n like the
    // inputs.
    return py::tuple(py::array(std::move(r.corr_mean), {t, n}), py::array(std::move(r.corr_top_n_mean), {t, n}),
                     py::array(std::move(r.corr_skew), {t, n}));
}

}  // namespace

const py::Function& topk_corr_matrix = py::fastcall<topk_impl, kTopkDoc>();

}  // namespace korvanta::entries
