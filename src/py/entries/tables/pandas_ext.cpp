// Python entries of the table merges and joins.

#include <string>
#include <vector>

#include "py/binding.hpp"
#include "py/gc.hpp"
#include "py/view.hpp"
#include "tables/pandas_ext.hpp"

namespace korvanta::entries {

namespace {

namespace tb = tables;

// Returns a new reference, which the callers hand to PyList_SET_ITEM; that macro takes it over, so
// nobody releases it afterwards.
PyObject* new_float(double v) { return py::check(PyFloat_FromDouble(v)); }

// Appends the cells of row `r` of `t` (or NaN cells when r is kNoRow) to
// `list` from position `at`.
void put_cells(PyObject* list, Py_ssize_t at, const View2<double>& t, size_t r) {
    // PyList_SET_ITEM neither checks bounds nor releases an old item, so the slots must exist and
    // still be empty. With at = 2 and 3 columns it fills slots 2, 3 and 4. The kNoRow test comes
    // before t(r, c), as that value is no row to index.
    for (size_t c = 0; c < t.cols; ++c)
        PyList_SET_ITEM(list, at + static_cast<Py_ssize_t>(c),
                        new_float(r == tb::kNoRow ? std::numeric_limits<double>::quiet_NaN() : t(r, c)));
}

// Turns row numbers into a Python list with None where a side has no match: {4, kNoRow, 0} becomes
// [4, None, 0].
py::Object row_numbers(const std::vector<size_t>& rows) {
    py::Object list = py::Object::checked(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    for (size_t i = 0; i < rows.size(); ++i) {
        // None needs its own new reference, since the list takes over one reference per slot.
        PyObject* item = rows[i] == tb::kNoRow ? (Py_INCREF(Py_None), Py_None) : py::check(PyLong_FromSize_t(rows[i]));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// The float rows of a merge: first table's cells, then the second's.
py::Object merged_rows(const tb::RowPairs& pairs, const View2<double>& first, const View2<double>& second) {
    // The two index vectors run in parallel, one entry per result row, so the length of the first
    // serves for both.
    const size_t n = pairs.first.size();
    // Each new list counts towards the cyclic collector's threshold, so a large merge would
    // otherwise set off collections again and again while the rows are built.
    const py::GcPause pause;
    py::Object rows = py::Object::checked(PyList_New(static_cast<Py_ssize_t>(n)));
    const auto width = static_cast<Py_ssize_t>(first.cols + second.cols);
    for (size_t i = 0; i < n; ++i) {
        PyObject* row = py::check(PyList_New(width));
        // The row goes into the outer list before it is filled, so that list owns it at once: if a
        // later float cannot be made, the row is released along with rows.
        PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(i), row);
        put_cells(row, 0, first, pairs.first[i]);
        // The second table starts where the first ends: with 2 and 3 columns the cells take slots
        // 0 to 1 and 2 to 4.
        put_cells(row, static_cast<Py_ssize_t>(first.cols), second, pairs.second[i]);
    }
    return rows;
}

constexpr char kFastMergeDoc[] =
    "fast_merge(left_data, right_data, left_keys, right_keys, how=...)\n--\n\n"
    "高性能merge函数，支持数据表连接操作\n\n"
    "参数说明：\n"
    "    left_data: 左表，二维float64数组\n"
    "    right_data: 右表，二维float64数组\n"
    "    left_keys: 左表连接键的列索引列表\n"
    "    right_keys: 右表连接键的列索引列表\n"
    "    how: 连接类型，\"inner\"、\"left\"、\"right\"或\"outer\"，默认\"inner\"\n\n"
    "返回值：\n"
    "    返回 (行索引对, 合并后的数据)：行索引对是两个等长列表（缺失一侧为None），\n"
    "    合并后的数据是每个结果行一个浮点列表（缺失一侧填NaN）";

py::Object fast_merge_impl(const py::Args& args) {
    const auto left = args.get<py::Array<double, 2>>("left_data");
    const auto right = args.get<py::Array<double, 2>>("right_data");
    const auto left_keys = args.get<std::vector<size_t>>("left_keys");
    const auto right_keys = args.get<std::vector<size_t>>("right_keys");
    const auto how_text = args.get<std::string>("how", std::string("inner"));
    const View2<double> lv = py::view(left), rv = py::view(right);
    // Turns the text of how into the enum and sees the keys and column counts before merge_rows
    // uses the keys as column indices.
    const tb::MergeHow how = tb::check_merge(lv.cols, rv.cols, left_keys, right_keys, how_text);
    const tb::RowPairs pairs = tb::merge_rows(lv, rv, left_keys, right_keys, how);
    // For a right merge, pairs.first holds rows of the right table, so the tables are swapped to
    // match. The caller then gets the right table's columns first, and the first index list also
    // refers to the right table.
    const bool right_first = how == tb::MergeHow::Right;
    py::Object rows = right_first ? merged_rows(pairs, rv, lv) : merged_rows(pairs, lv, rv);
    return py::tuple(py::tuple(row_numbers(pairs.first), row_numbers(pairs.second)), std::move(rows));
}

constexpr char kFastInnerJoinDataframesDoc[] =
    "fast_inner_join_dataframes(left_df, right_df, left_keys, right_keys)\n--\n\n"
    "高性能DataFrame内连接，专门优化Python DataFrame处理";

py::Object fast_inner_join_dataframes_impl(const py::Args& args) {
    PyObject* left_df = args.get<PyObject*>("left_df");
    PyObject* right_df = args.get<PyObject*>("right_df");
    const auto left_keys = args.get<std::vector<size_t>>("left_keys");
    const auto right_keys = args.get<std::vector<size_t>>("right_keys");
    // These objects own what the attribute returned, which may be an array made just for this
    // access; they are kept to the end because the arrays and views below read from it.
    py::Object left_values = py::Object::checked(PyObject_GetAttrString(left_df, "values"));
    py::Object right_values = py::Object::checked(PyObject_GetAttrString(right_df, "values"));
    const py::Array<double, 2> left(left_values.get());
    const py::Array<double, 2> right(right_values.get());
    const View2<double> lv = py::view(left), rv = py::view(right);
    // The join type is fixed here, so only the key columns are checked, again before the merge
    // indexes with them.
    tb::check_key_ranges(lv.cols, rv.cols, left_keys, right_keys);
    const tb::RowPairs pairs = tb::merge_rows(lv, rv, left_keys, right_keys, tb::MergeHow::Inner);

    // With 4 right columns and right_keys {0, 2} this keeps {1, 3}; beside 3 left columns each row
    // is then 5 wide. The key values appear once, from the left table.
    std::vector<size_t> kept;  // right columns that are not keys, in order
    for (size_t c = 0; c < rv.cols; ++c)
        if (std::find(right_keys.begin(), right_keys.end(), c) == right_keys.end()) kept.push_back(c);
    const auto width = static_cast<Py_ssize_t>(lv.cols + kept.size());
    const py::GcPause pause;
    py::Object rows = py::Object::checked(PyList_New(static_cast<Py_ssize_t>(pairs.first.size())));
    for (size_t i = 0; i < pairs.first.size(); ++i) {
        PyObject* row = py::check(PyList_New(width));
        PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(i), row);
        put_cells(row, 0, lv, pairs.first[i]);
        // The right row number is used without a kNoRow test, unlike in put_cells. This relies on
        // an inner join pairing only rows present on both sides, so another join type could not
        // reuse the loop as it is.
        for (size_t j = 0; j < kept.size(); ++j)
            PyList_SET_ITEM(row, static_cast<Py_ssize_t>(lv.cols + j), new_float(rv(pairs.second[i], kept[j])));
    }
    return rows;
}

}  // namespace

const py::Function& fast_merge = py::fastcall<fast_merge_impl, kFastMergeDoc>();
const py::Function& fast_inner_join_dataframes =
    py::fastcall<fast_inner_join_dataframes_impl, kFastInnerJoinDataframesDoc>();

}  // namespace korvanta::entries
