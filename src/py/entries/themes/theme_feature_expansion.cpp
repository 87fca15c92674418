// Python entry of the theme feature expansion.

#include <string_view>
#include <utility>
#include <vector>

#include "py/binding.hpp"
#include "py/entries/themes/minute_data_arg.hpp"
#include "themes/feature_expansion.hpp"
#include "themes/segment_features.hpp"

namespace korvanta::entries {

namespace {

// The "..." defaults do not show a caller the real values; those are set in the impl below: 30 for
// k, 17 for summary_dim and 8 for n_threads.
constexpr char kExpansionDoc[] =
    "compute_theme_feature_expansion_from_minute(minute_data, k=..., summary_dim=..., n_threads=...)\n--\n\n";

// Returns four parallel parts: vector arrays, scalar arrays, vector names and scalar names. Names
// are matched to arrays by position only.
py::Object compute_theme_feature_expansion_from_minute_impl(const py::Args& args) {
    const auto minute_data = args.get<py::Array<double, 0>>("minute_data");
    const auto k = args.get<size_t>("k", 30);
    const auto summary_dim = args.get<size_t>("summary_dim", 17);
    const auto n_threads = args.get<size_t>("n_threads", 8);
    const themes::MinuteShape shape = themes::check_minute_shape(array_dims(minute_data), themes::kSegmentDayChecks);
    // Refuses an unsupported summary_dim before the expensive extraction starts.
    if (!themes::is_summary_dim(summary_dim)) throw_value("summary_dim必须是3、7或17");
    themes::ThemeExpansion out =
        themes::compute_theme_feature_expansion(minute_block_of(minute_data, shape), k, summary_dim, n_threads);

    std::vector<py::Object> vectors, scalars;
    std::vector<std::string_view> vector_names, scalar_names;
    for (size_t v = 0; v < themes::kVectorFeatureCount; ++v) {
        // Each flat buffer becomes an n_stocks by width matrix, the width coming from the same
        // table entry as the name. The buffer is moved, so out.vectors[v] must not be read
        // afterwards.
        vectors.push_back(py::array(std::move(out.vectors[v]), {shape.n_stocks, themes::kVectorFeatures[v].width}));
        vector_names.push_back(themes::kVectorFeatures[v].name);
    }
    // Array and name are appended in the same pass, which keeps the two lists aligned. Scalars get
    // no shape argument, as they hold a single column.
    for (size_t c = 0; c < themes::kScalarFeatureCount; ++c) {
        scalars.push_back(py::array(std::move(out.scalars[c])));
        scalar_names.push_back(themes::kScalarFeatureNames[c]);
    }
    return py::tuple(py::to_python(vectors), py::to_python(scalars), py::to_python(vector_names),
                     py::to_python(scalar_names));
}

}  // namespace

const py::Function& compute_theme_feature_expansion_from_minute =
    py::fastcall<compute_theme_feature_expansion_from_minute_impl, kExpansionDoc>();

}  // namespace korvanta::entries
