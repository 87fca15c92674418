// Python entry of the mixed-key merge: tables of arbitrary Python cells
// (text, numbers, time stamps) joined on key columns by position.

#include <cstring>
#include <string>
#include <vector>

#include "py/binding.hpp"
#include "py/gc.hpp"
#include "tables/pandas_ext.hpp"

namespace korvanta::entries {

namespace {

namespace tb = tables;

using Row = std::vector<py::Object>;
using ObjectTable = std::vector<Row>;

// Joins two tables of arbitrary Python cells and returns a pair of row-number lists together with
// the joined rows. Each input is unpacked into rows of cell references, and the key columns of
// each row become typed keys: text, float bits, integer or time stamp. The merge sees only those
// keys and the row counts, and answers with pairs of row numbers, from which the output rows are
// built out of the original cells. For a right join the right table's numbers and cells come first
// in the result. Python API failures travel as C++ exceptions, and where a fallback follows, the
// pending error is cleared before the next attempt.
py::Object attribute(PyObject* o, const char* name) { return py::Object::checked(PyObject_GetAttrString(o, name)); }

// Reads each cell as data[(i, j)] through the generic item protocol, so the object's own indexing
// decides what Python object a cell becomes. A shape of (2, 3) gives two rows of three cells.
ObjectTable extract_from_numpy_like(PyObject* data) {
    PyObject* shape_raw = PyObject_GetAttrString(data, "shape");
    if (shape_raw == nullptr) {
        // The pending AttributeError has to go before the ValueError with the table-level message
        // is raised in its place.
        py::clear_expected({PyExc_AttributeError});
        throw_value("无法获取数组形状");
    }
    const py::Object shape = py::Object::steal(shape_raw);
    if (!PyTuple_Check(shape.get())) throw_type("'" + std::string(Py_TYPE(shape.get())->tp_name) + "' object cannot be converted to 'PyTuple'");
    if (PyTuple_GET_SIZE(shape.get()) != 2)
        throw_value("expected tuple of length 2, but got tuple of length " +
                    std::to_string(PyTuple_GET_SIZE(shape.get())));
    // The tuple items are borrowed references, which stay valid because shape owns the tuple until
    // the function returns.
    const auto rows = py::from_python<size_t>(PyTuple_GET_ITEM(shape.get(), 0));
    const auto cols = py::from_python<size_t>(PyTuple_GET_ITEM(shape.get(), 1));
    ObjectTable table(rows);
    for (size_t i = 0; i < rows; ++i) {
        table[i].reserve(cols);
        for (size_t j = 0; j < cols; ++j) {
            py::Object index = py::tuple(i, j);
            PyObject* cell = PyObject_GetItem(data, index.get());
            // A null result must come with an exception set before it is turned into a
            // PythonError, otherwise the interpreter would see a failure without a cause.
            if (cell == nullptr && !PyErr_Occurred())
                PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
            table[i].push_back(py::Object::checked(cell));
        }
    }
    return table;
}

ObjectTable extract_data_as_py_objects(PyObject* data) {
    // This test comes before the list test, so a DataFrame-like object is read through its values
    // array and its index labels never reach the result.
    if (py::has_attribute(data, "values") && py::has_attribute(data, "index")) {
        const py::Object values = attribute(data, "values");
        return extract_from_numpy_like(values.get());
    }
    // Anything else that is no list has to offer a shape; a tuple of lists therefore ends in the
    // shape error.
    if (!PyList_Check(data)) return extract_from_numpy_like(data);
    // The row types are checked in a pass of their own, so a bad row is reported before any cell
    // is collected. Row lengths are not compared here: [[1, 2], [3]] passes and gives rows of two
    // and one cells.
    const Py_ssize_t n = PyList_GET_SIZE(data);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyList_Check(PyList_GET_ITEM(data, i))) throw_value("数据必须是二维列表");
    ObjectTable table(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* row = PyList_GET_ITEM(data, i);
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(row); ++j)
            table[static_cast<size_t>(i)].push_back(py::Object::borrow(PyList_GET_ITEM(row, j)));
    }
    return table;
}

// The bytes belong to the str object, hence the copy into an owned string. The explicit size keeps
// embedded NUL characters, and text with a lone surrogate has no UTF-8 form and raises.
std::string utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(text, &size);
    if (bytes == nullptr) throw py::PythonError{};
    return std::string(bytes, static_cast<size_t>(size));
}

// str() of a cell as a Text key, or nothing when str() or its UTF-8 fails.
bool text_of_str(PyObject* cell, tb::MergeKey& key) {
    PyObject* s = PyObject_Str(cell);
    if (s != nullptr) {
        const py::Object owned = py::Object::steal(s);
        Py_ssize_t size = 0;
        if (const char* bytes = PyUnicode_AsUTF8AndSize(s, &size)) {
            // The key is written only once both conversions have succeeded, so the caller's key is
            // untouched when false is returned.
            key = {tb::KeyKind::Text, 0, std::string(bytes, static_cast<size_t>(size))};
            return true;
        }
    }
    py::clear_expected({PyExc_Exception});  // the cell's own __str__ failed, or its text is no UTF-8
    return false;
}

// Tries the conversions in a fixed order: str, double, 64-bit integer, Timestamp, then the text of
// date-like types. The kind is part of the key, so the text '1' and the number 1 differ, while int
// 1, True and 1.0 all become the float key 1.0.
tb::MergeKey key_of_cell(PyObject* cell) {
    if (PyUnicode_Check(cell)) return {tb::KeyKind::Text, 0, utf8_of(cell)};
    const double f = PyFloat_AsDouble(cell);
    // -1.0 is both a legal value and the error mark of PyFloat_AsDouble, so only a pending
    // exception tells a failure from a cell that holds -1.0.
    if (f != -1.0 || !PyErr_Occurred()) {
        uint64_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        return {tb::KeyKind::Float, bits, {}};
    }
    py::clear_expected({PyExc_TypeError, PyExc_OverflowError});  // no number, or beyond a double
    // An int such as 10**400 overflows both numeric conversions; its type name 'int' matches none
    // of the later cases, so it ends in the final TypeError.
    const long long i = PyLong_AsLongLong(cell);
    if (i != -1 || !PyErr_Occurred()) return {tb::KeyKind::Int, static_cast<uint64_t>(i), {}};
    py::clear_expected({PyExc_TypeError, PyExc_OverflowError});
    // The type is recognised by its qualified name, which carries no module prefix, so nothing has
    // to be imported to test for it.
    const py::Object qualname = py::Object::checked(PyType_GetQualName(Py_TYPE(cell)));
    const std::string name = utf8_of(qualname.get());
    tb::MergeKey key;
    if (name == "Timestamp") {
        if (PyObject* value = PyObject_GetAttrString(cell, "value")) {
            const py::Object owned = py::Object::steal(value);
            const long long ns = PyLong_AsLongLong(value);
            // The cast keeps the bit pattern, so a time before the epoch, with a negative value,
            // still gives a distinct key.
            if (ns != -1 || !PyErr_Occurred()) return {tb::KeyKind::Timestamp, static_cast<uint64_t>(ns), {}};
        }
        // Reached when the attribute is absent or does not convert to a 64-bit integer. The error
        // is cleared first because str() must not be called with an exception pending.
        py::clear_expected({PyExc_AttributeError, PyExc_TypeError, PyExc_OverflowError});
        if (text_of_str(cell, key)) return key;
    }
    // The search is case-sensitive: 'datetime' and 'timedelta' match, 'Timestamp' does not, so a
    // Timestamp whose text also failed goes straight to the error below.
    const bool date_like = name.find("datetime") != std::string::npos || name.find("date") != std::string::npos ||
                           name.find("time") != std::string::npos;
    if (date_like && text_of_str(cell, key)) return key;
    throw_type("不支持的键类型: " + name + " (尝试转换为字符串或时间戳失败)");
}

// The key table of one table; a row shorter than a key position is refused.
tb::MergeKeyTable key_table(const ObjectTable& table, const std::vector<size_t>& keys, const char* side) {
    // Keys are pushed row by row in the order of the key list. With two key columns, row 3
    // supplies the seventh and eighth push.
    tb::MergeKeyTable out(keys.size());
    for (size_t r = 0; r < table.size(); ++r) {
        for (size_t k : keys) {
            // The first-row check made earlier says nothing about later rows of a ragged list, so
            // each row is tested before it is indexed.
            if (k >= table[r].size())
                throw_value(std::string(side) + "第" + std::to_string(r) + "行的长度(" +
                            std::to_string(table[r].size()) + ")不足以取连接键索引" + std::to_string(k));
            out.push(key_of_cell(table[r][k].get()));
        }
    }
    return out;
}

// This width decides how many Nones stand in for a missing row; an empty table has width 0 and
// adds no cells at all.
size_t first_row_width(const ObjectTable& t) { return t.empty() ? 0 : t.front().size(); }

// Reports a key position that is out of range for the table as a whole before the keys are
// converted. An empty table accepts any position, since no row will be indexed.
void check_first_row(const ObjectTable& t, const std::vector<size_t>& keys, const char* message) {
    if (t.empty()) return;
    for (size_t k : keys)
        if (k >= t.front().size()) throw_value(message);
}

// Returns a new reference that the caller must take over. Unmatched sides, marked kNoRow, become
// None.
PyObject* row_numbers(const std::vector<size_t>& rows) {
    PyObject* list = py::check(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    for (size_t i = 0; i < rows.size(); ++i) {
        // PyList_SET_ITEM takes over a reference, so None needs one of its own just like a new
        // int.
        PyObject* item = rows[i] == tb::kNoRow ? (Py_INCREF(Py_None), Py_None) : PyLong_FromSize_t(rows[i]);
        if (item == nullptr) {
            // Releasing a partly filled list is allowed: its unfilled slots are null and are
            // skipped.
            Py_DECREF(list);
            throw py::PythonError{};
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// Cells of row r of t (references), or `width` Nones when r is kNoRow.
void append_cells(PyObject* list, const ObjectTable& t, size_t r, size_t width) {
    if (r == tb::kNoRow) {
        for (size_t c = 0; c < width; ++c) py::check_status(PyList_Append(list, Py_None));
        return;
    }
    // An existing row contributes exactly its own cells, so a ragged row keeps its length and is
    // not padded to the first row's width.
    for (const py::Object& cell : t[r]) py::check_status(PyList_Append(list, cell.get()));
}

py::Object mixed_result(const tb::RowPairs& pairs, const ObjectTable& first, const ObjectTable& second) {
    const py::GcPause pause;
    const size_t first_width = first_row_width(first), second_width = first_row_width(second);
    py::Object rows = py::Object::checked(PyList_New(static_cast<Py_ssize_t>(pairs.first.size())));
    for (size_t i = 0; i < pairs.first.size(); ++i) {
        PyObject* row = py::check(PyList_New(0));
        // The row goes into the outer list while still empty, so that list already owns it if a
        // later append throws.
        PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(i), row);
        append_cells(row, first, pairs.first[i], first_width);
        append_cells(row, second, pairs.second[i], second_width);
    }
    py::Object a = py::Object::steal(row_numbers(pairs.first));
    py::Object b = py::Object::steal(row_numbers(pairs.second));
    // The Python result has the form ((first_rows, second_rows), joined_rows), all three lists
    // having one entry per pair.
    return py::tuple(py::tuple(std::move(a), std::move(b)), std::move(rows));
}

constexpr char kFastMergeMixedDoc[] =
    "fast_merge_mixed(left_data, right_data, left_keys, right_keys, how=...)\n--\n\n"
    "高性能merge函数，支持字符串和数值类型的连接键";

py::Object fast_merge_mixed_impl(const py::Args& args) {
    PyObject* left_data = args.get<PyObject*>("left_data");
    PyObject* right_data = args.get<PyObject*>("right_data");
    const auto left_keys = args.get<std::vector<size_t>>("left_keys");
    const auto right_keys = args.get<std::vector<size_t>>("right_keys");
    const auto how_text = args.get<std::string>("how", std::string("inner"));
    // Key columns are matched by position in the two lists, so unequal lengths are refused before
    // either table is read.
    py::require_equal_lengths({py::length("left_keys", left_keys), py::length("right_keys", right_keys)},
                              "左表和右表的连接键数量必须相同");
    const ObjectTable left = extract_data_as_py_objects(left_data);
    const ObjectTable right = extract_data_as_py_objects(right_data);
    check_first_row(left, left_keys, "左表连接键索引超出范围");
    check_first_row(right, right_keys, "右表连接键索引超出范围");
    const tb::MergeHow how = tb::parse_how(how_text);
    // A right join indexes the left table and probes with the right one; the other join kinds do
    // the reverse.
    const bool right_first = how == tb::MergeHow::Right;
    // The indexed table's keys are converted first.
    const tb::MergeKeyTable indexed = right_first ? key_table(left, left_keys, "左表") : key_table(right, right_keys, "右表");
    const tb::MergeKeyTable probed = right_first ? key_table(right, right_keys, "右表") : key_table(left, left_keys, "左表");
    // The left keys and left row count come first in both calls, whichever table is indexed. Only
    // the meaning of the pairs changes: for a right join pairs.first numbers right rows, which is
    // why mixed_result then gets right before left.
    const tb::RowPairs pairs = right_first ? tb::merge_rows(indexed, left.size(), probed, right.size(), how)
                                           : tb::merge_rows(probed, left.size(), indexed, right.size(), how);
    return right_first ? mixed_result(pairs, right, left) : mixed_result(pairs, left, right);
}

}  // namespace

const py::Function& fast_merge_mixed = py::fastcall<fast_merge_mixed_impl, kFastMergeMixedDoc>();

}  // namespace korvanta::entries
