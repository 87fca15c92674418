// Python entries of the rank-roll kernel: the list form and the 3-D form.

#include <cstdint>
#include <utility>
#include <vector>

#include "core/numeric.hpp"
#include "neutralization/tail_v2_rank_roll_factor.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {
namespace {

namespace rr = rank_roll;

// `data` copied into a fresh row-major matrix.
struct Block {
    // The view borrows this storage, so a Block has to outlive the views taken from it.
    std::vector<float> values;
    size_t rows = 0, cols = 0;
    rr::BlockView view() const { return rr::BlockView::row_major(values.data(), rows, cols); }
};

Block copy_block(const py::Args& args) {
    const auto data = args.get<py::Array<float, 2>>("data");
    Block b{data.to_vector(), data.shape(0), data.shape(1)};
    size_t cells = 0;
    // Confirms that rows * cols fits in size_t and equals the number of values copied, since the
    // view trusts these two sizes when it indexes.
    if (mul_overflows(b.rows, b.cols, &cells) || cells != b.values.size()) throw_value("data 形状无效");
    return b;
}

py::Object rank_roll_list_impl(const py::Args& args) {
    const Block block = copy_block(args);
    const auto windows = args.get<std::vector<uint64_t>>("windows");
    // Runs without the interpreter lock, which the private copy allows: Python code may change
    // `data` meanwhile without affecting the kernel.
    std::vector<std::vector<float>> mats = py::without_gil([&] { return rr::rank_roll_matrices(block.view(), windows); });
    // The slots of a new list are null, so the loop has to fill each one before the list is
    // returned.
    py::Object list = py::Object::checked(PyList_New(static_cast<Py_ssize_t>(mats.size())));
    // PyList_SET_ITEM takes over the reference, hence release(); keeping ownership here as well
    // would drop it twice.
    for (size_t i = 0; i < mats.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                        py::array(std::move(mats[i]), {block.rows, block.cols}).release());
    return list;
}

py::Object rank_roll_block_impl(const py::Args& args) {
    const Block block = copy_block(args);
    const auto windows = args.get<std::vector<uint64_t>>("windows");
    rr::RankRollResult r =
        py::without_gil([&] { return rr::rank_roll_block_f32_with_parallel(block.view(), windows, true); });
    // The kernel reports failure as a value in its result, and the exception is raised here, once
    // the lock is held again.
    if (!r.ok()) throw_value(r.error);
    // Returns a single 3-D array with depth as the last axis, where the list form gives separate
    // matrices.
    return py::array(std::move(r.block.values), {r.block.rows, r.block.cols, r.block.depth});
}

constexpr char kListDoc[] = "tail_v2_rank_roll_factor_f32(data, windows)\n--\n\n";
constexpr char kBlockDoc[] = "tail_v3_rank_roll_block_f32(data, windows)\n--\n\n";

}  // namespace

const py::Function& tail_v2_rank_roll_factor_f32 = py::fastcall<rank_roll_list_impl, kListDoc>();
const py::Function& tail_v3_rank_roll_block_f32 = py::fastcall<rank_roll_block_impl, kBlockDoc>();

}  // namespace korvanta::entries
