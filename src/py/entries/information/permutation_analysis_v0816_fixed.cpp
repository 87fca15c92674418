// Python entry of the permutation-window analysis.

#include <cstdint>
#include <utility>

#include "information/permutation_analysis_v0816_fixed.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

namespace {

namespace pa = korvanta::permutation_analysis;

// Copies the sequence into a vector, runs the analysis and returns a tuple of a two-dimensional
// array and its column names.
constexpr char kAnalyzeDoc[] = "analyze_sequence_permutations_v0816_fixed(sequence, window_size=..., n_clusters=...)\n--\n\n";

py::Object analyze_impl(const py::Args& args) {
    const auto sequence = args.get<py::Array<double, 1>>("sequence").to_vector();
    const auto window_size = args.get_or_none<uint64_t>("window_size", 5);
    const auto n_clusters = args.get_or_none<uint64_t>("n_clusters", 3);
    pa::Table table = pa::analyze_sequence_permutations(sequence, window_size, n_clusters);
    // The values come as one flat vector, which must hold exactly rows * kColumns numbers to take
    // this shape. Moving it out leaves table.rows readable.
    return py::tuple(py::array(std::move(table.values), {table.rows, pa::kColumns}), pa::column_names());
}

}  // namespace

const py::Function& analyze_sequence_permutations_v0816_fixed = py::fastcall<analyze_impl, kAnalyzeDoc>();

}  // namespace korvanta::entries
