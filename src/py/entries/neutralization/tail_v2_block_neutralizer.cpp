// Python entries of the block style neutralisation: five thin wrappers that
// fix the element types and the path.

#include <utility>
#include <vector>

#include "neutralization/tail_v2_block_neutralizer.hpp"
#include "py/binding.hpp"
#include "py/view.hpp"

namespace korvanta::entries {
namespace {

namespace bn = block_neutralizer;

// Neutralises a block of factors against a cube of styles and returns an array of the same shape
// as the block. The template arguments fix the input type, the output type and the path at compile
// time, so the entries below differ in nothing but these three. The style and factor arrays must
// share one element type, and they are held in locals while the kernel reads them with the
// interpreter lock released.
template <class In, class Out, bn::Path Path>
py::Object neutralize_impl(const py::Args& args) {
    const auto style = args.get<py::Array<In, 3>>("style_cube");
    const auto factor = args.get<py::Array<In, 3>>("factor_block");
    const bn::NeutralizeOptions options{
        .rank_before = args.get<bool>("rank_before", true),
        .min_valid = args.get<size_t>("min_valid", 12),
    };
    std::vector<Out> out = py::without_gil([&] {
        return bn::neutralize_block<In, Out>(py::view(style), py::view(factor), Path, options);
    });
    // The flat result must hold one value per input cell: a (2, 3, 4) block needs 24.
    return py::array(std::move(out), {factor.shape(0), factor.shape(1), factor.shape(2)});
}

// Joins the name to the common signature as adjacent string literals, so the argument has to be a
// literal itself.
#define KORVANTA_NEUTRALIZE_DOC(name) name "(style_cube, factor_block, rank_before=..., min_valid=...)\n--\n\n"
constexpr char kRefitF64Doc[] = KORVANTA_NEUTRALIZE_DOC("tail_v2_neutralize_block");
constexpr char kRefitF32Doc[] = KORVANTA_NEUTRALIZE_DOC("tail_v2_neutralize_block_f32");
constexpr char kRefitF32OutDoc[] = KORVANTA_NEUTRALIZE_DOC("tail_v2_neutralize_block_f32_out");
constexpr char kLegacyF32Doc[] = KORVANTA_NEUTRALIZE_DOC("tail_v4_neutralize_block_f32_out_legacy");
constexpr char kLegacyF64Doc[] = KORVANTA_NEUTRALIZE_DOC("tail_v4_neutralize_block_f64_out_legacy");
#undef KORVANTA_NEUTRALIZE_DOC

}  // namespace

const py::Function& tail_v2_neutralize_block =
    py::fastcall<neutralize_impl<double, double, bn::Path::Refit>, kRefitF64Doc>();
// Takes float input but returns double; the entry ending in _f32_out returns float as well.
const py::Function& tail_v2_neutralize_block_f32 =
    py::fastcall<neutralize_impl<float, double, bn::Path::Refit>, kRefitF32Doc>();
const py::Function& tail_v2_neutralize_block_f32_out =
    py::fastcall<neutralize_impl<float, float, bn::Path::Refit>, kRefitF32OutDoc>();
// The two legacy entries select the other path and keep the input type for the output.
const py::Function& tail_v4_neutralize_block_f32_out_legacy =
    py::fastcall<neutralize_impl<float, float, bn::Path::Legacy>, kLegacyF32Doc>();
const py::Function& tail_v4_neutralize_block_f64_out_legacy =
    py::fastcall<neutralize_impl<double, double, bn::Path::Legacy>, kLegacyF64Doc>();

}  // namespace korvanta::entries
