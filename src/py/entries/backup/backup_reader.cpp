// Python entries of the backup readers: the result-array reader and the
// query family.
#include "py/entries/backup/backup_reader.hpp"

#include <array>
#include <cstdlib>
#include <cstring>

#include "backup/backup_reader/queries.hpp"
#include "py/entries/stopped_by_interrupt.hpp"

namespace korvanta::entries {
namespace {

using backup::QueryTable;
using backup::RecordFilter;

// ---- NumPy results ------------------------------------------------------------

// numpy.array([]) of the readers' empty results: float64 of shape (0,).
py::Object empty_array() { return py::array(std::vector<double>{}); }

// A new NumPy array that takes over the memory of `buffer` (no copy).
template <class T>
py::Object owned_array(backup::ResultBuffer<T>&& buffer, std::initializer_list<size_t> shape = {}) {
    // NumPy's C functions are reached through a table that must be loaded before first use. Doing
    // this first also means that a failure leaves the memory with `buffer`, which frees it as
    // usual.
    py::ensure_numpy();
    // Room for two dimensions, so `shape` may have at most two entries. Without a shape the array
    // is one-dimensional and as long as the buffer.
    std::array<npy_intp, 2> dims{};
    size_t nd = 0;
    if (shape.size() == 0) dims[nd++] = static_cast<npy_intp>(buffer.size());
    for (size_t d : shape) dims[nd++] = static_cast<npy_intp>(d);
    // The count is read before release(), since the buffer gives its memory away there.
    const size_t elements = buffer.size();
    // From this point the buffer no longer frees the memory. The block carries its own release
    // function and owner, which go to array_from_buffer together with the data, so the memory is
    // freed when the array dies.
    const memory::HandedBlock memory = buffer.release();
    return py::array_from_buffer(memory.data, elements, py::numpy_type_num<T>(),
                                 std::span<const npy_intp>(dims.data(), nd), memory.release, memory.owner);
}

// The codes as numpy.array(list of str) makes them: a fixed-width Unicode
// array as wide as the longest text (at least 1), over the table's memory.
py::Object unicode_array(backup::CodeTable&& codes) {
    // Row count and width are read before the code points are moved out of the table below.
    npy_intp dim = static_cast<npy_intp>(codes.rows());
    // NumPy stores Unicode text as 4 bytes per character at a fixed width. A longest code of 6
    // characters gives 24 bytes per item, so 1000 rows take 24,000 bytes; shorter codes must be
    // padded with zeros in the table for this layout to hold.
    const int item_bytes = static_cast<int>(4 * codes.width());
    // The code points first become an ordinary array that owns the memory; the text array made
    // next is a second look at the same bytes and owns nothing itself.
    py::Object points = owned_array(std::move(codes.points()));
    void* data = PyArray_DATA(reinterpret_cast<PyArrayObject*>(points.get()));
    // The item size must be given because NPY_UNICODE has no fixed size of its own. Null strides
    // ask for a contiguous layout, which fits the table's rows of equal width.
    py::Object texts = py::Object::checked(
        PyArray_New(&PyArray_Type, 1, &dim, NPY_UNICODE, nullptr, data, item_bytes, NPY_ARRAY_CARRAY, nullptr));
    // The texts keep the array of code points, which owns the memory.
    py::check_status(PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(texts.get()), points.release()));
    // PyArray_SetBaseObject takes over the reference released by `points`, even when it fails, so
    // it must not be dropped a second time. The memory now lives as long as the text array.
    return texts;
}

// A matrix rows x width, or the flat array when either is 0.
py::Object factor_matrix(backup::ResultBuffer<double>&& values, size_t rows, size_t width) {
    // With 5 rows and no columns the result has shape (0,) and not (5, 0), so callers that index a
    // second axis must test for an empty result first.
    if (rows == 0 || width == 0) return owned_array(std::move(values));
    // 3 rows of 4 columns arrive as 12 values and leave with shape (3, 4), without a copy.
    return owned_array(std::move(values), {rows, width});
}

// "date", "code", "timestamp", "factors" of a whole-table query.
py::Object result_dict(QueryTable&& t) {
    // The empty result keeps the four keys, so callers can look them up without a test. Its arrays
    // are float64, "date" and "code" included, so a dtype is not to be relied on when there are no
    // rows.
    if (t.rows == 0)
        return py::Dict()
            .set("date", empty_array())
            .set("code", empty_array())
            .set("timestamp", empty_array())
            .set("factors", empty_array())
            .take();
    // Each column's memory is moved into its array, which leaves the table spent. The row count
    // and width are plain numbers and stay valid while the buffers are moved.
    return py::Dict()
        .set("date", owned_array(std::move(t.dates)))
        .set("code", unicode_array(std::move(t.codes)))
        .set("timestamp", owned_array(std::move(t.timestamps)))
        .set("factors", factor_matrix(std::move(t.factors), t.rows, t.width))
        .take();
}

// "date", "code" and the values of the column queries: one column as
// "factor" (1-D), a range as "factors" (2-D).
py::Object column_dict(QueryTable&& t, const char* factor_key) {
    // Compares the text and not the pointer, so the key works wherever the literal is stored. The
    // key decides the shape as well: "factors" gives a matrix, another key the flat column.
    const bool matrix = std::string_view(factor_key) == "factors";
    if (t.rows == 0)
        return py::Dict().set("date", empty_array()).set("code", empty_array()).set(factor_key, empty_array()).take();
    // Only the chosen branch of the conditional runs, so the factors are moved once.
    return py::Dict()
        .set("date", owned_array(std::move(t.dates)))
        .set("code", unicode_array(std::move(t.codes)))
        .set(factor_key, matrix ? factor_matrix(std::move(t.factors), t.rows, t.width) : owned_array(std::move(t.factors)))
        .take();
}

// A read of a whole backup, which Ctrl-C, SIGTERM and SIGHUP stop within
// moments: read(stop) runs on the calling thread and its pool, the thread
// keeping the interpreter lock, while the signals' watch sets `stop`; the
// arrays are made on the calling thread afterwards, by to_python(result),
// still inside the call's signals. A watch thread the system refuses is a
// RuntimeError with the read's pool text, naming the watch.
template <class Read, class ToPython>
py::Object stopped_by_interrupt(const char* pool_error, Read&& read, ToPython&& to_python) {
    // Created before the read and destroyed after the conversion, so a signal that arrives while
    // the arrays are being made still falls within this call. Calling to_python after this object
    // is gone would lose that cover.
    CallSignals signals("the read returned nothing");
    // The read gets the address of the flag and polls it; the flag belongs to the runner, so the
    // read must not keep the pointer after it returns. The lambdas capture by reference, which
    // holds because the runner returns before the caller's locals go.
    return to_python(run_on_the_calling_thread_stopped_by_interrupt(
        signals, {ErrorKind::Runtime, pool_error}, [&](const std::atomic<bool>& stop) { return read(&stop); }, [] {}));
}

// column_dict(table, factor_key) as a result's conversion.
auto column_dict_of(const char* factor_key) {
    // The returned lambda copies the pointer and not the text, so the key must outlive it; the
    // callers pass string literals, which do.
    return [factor_key](QueryTable&& t) { return column_dict(std::move(t), factor_key); };
}

// Gives the factor-only queries a function that can be passed as a conversion. owned_array is a
// template with a second parameter and cannot be passed by its bare name.
py::Object values_array(backup::ResultBuffer<double>&& values) { return owned_array(std::move(values)); }

// The two conditions are independent: a caller may give dates, codes, both or neither. An argument
// left out arrives as nullopt, which differs from an empty list.
RecordFilter filter_of(const py::Args& args) {
    return RecordFilter::from(args.get_or_none<std::optional<std::vector<int64_t>>>("dates", std::nullopt),
                              args.get_or_none<std::optional<std::vector<std::string>>>("codes", std::nullopt));
}

// ---- query_backup -------------------------------------------------------------

constexpr char kQueryBackupDoc[] = "query_backup(backup_file)\n--\n\n";

// Goes through the shared reader with both filters open, so its result takes the same forms: None,
// a dictionary or a matrix.
py::Object query_backup_impl(const py::Args& args) {
    return read_backup_results_with_filter(args.get<std::string>("backup_file"), std::nullopt, std::nullopt);
}

// ---- query_backup_fast --------------------------------------------------------

constexpr char kQueryBackupFastDoc[] =
    "query_backup_fast(backup_file, num_threads=..., dates=..., codes=...)\n--\n\n"
    "高速并行备份查询函数，专门优化大文件读取";

// The thread count is handed on as an optional, leaving the choice to the query when the caller
// gives none. Path, threads and filter are converted before the read starts, so a wrong argument
// fails without touching the backup.
py::Object query_backup_fast_impl(const py::Args& args) {
    const auto path = args.get<std::string>("backup_file");
    const auto threads = args.get_or_none<std::optional<size_t>>("num_threads", std::nullopt);
    const RecordFilter filter = filter_of(args);
    // Two kinds of nothing are kept apart: no table at all gives {}, while a table without rows
    // gives the four keys with empty arrays. Code that reads result["date"] must allow for the
    // first case.
    return stopped_by_interrupt(
        "Failed to create thread pool: ",
        [&](backup::ReadStop stop) { return backup::query_fast(path, filter, threads, stop); },
        [](std::optional<QueryTable>&& t) { return t ? result_dict(std::move(*t)) : py::Dict().take(); });
}

// ---- single-column queries ------------------------------------------------------

// Shared lines of the column queries' documentation.
#define KORVANTA_COLUMN_PARAMS        \
    "参数:\n"                        \
    "- backup_file: 备份文件路径\n"  \
    "- column_index: 要读取的因子列索引（0表示第一列因子值）\n"
// Macros and not constants, because adjacent string literals are joined at compile time and the
// joined text must be one array usable as a template argument.
#define KORVANTA_FILTER_PARAMS          \
    "- dates: 可选的日期过滤列表\n"   \
    "- codes: 可选的代码过滤列表\n"
// Has no line break at its end, so it belongs last in a text; the other two end with one and can
// be followed directly by more.
#define KORVANTA_SINGLE_COLUMN_RETURNS \
    "返回:\n包含三个numpy数组的字典: {\"date\": 日期数组, \"code\": 代码数组, \"factor\": 指定列的因子值数组}"

// The break between the signature and the description must stay as it is, or Python no longer
// recognises the signature.
constexpr char kSingleColumnDoc[] =
    "query_backup_single_column(backup_file, column_index, use_single_thread=...)\n--\n\n"
    "查询备份文件中的指定列\n\n" KORVANTA_COLUMN_PARAMS
    "- use_single_thread: 是否使用单线程读取\n\n" KORVANTA_SINGLE_COLUMN_RETURNS;

// Reads one column of every record; there is no filter here. use_single_thread is passed to the
// query and changes how the file is read, not the form of the result.
py::Object query_backup_single_column_impl(const py::Args& args) {
    const auto path = args.get<std::string>("backup_file");
    const auto column = args.get<size_t>("column_index");
    const bool single = args.get<bool>("use_single_thread", false);
    return stopped_by_interrupt(
        backup::kPoolErrorChinese,
        [&](backup::ReadStop stop) { return backup::query_single_column(path, column, single, stop); },
        column_dict_of("factor"));
}

constexpr char kSingleColumnFilterDoc[] =
    "query_backup_single_column_with_filter(backup_file, column_index, dates=..., codes=...)\n--\n\n"
    "查询备份文件中的指定列，支持过滤\n\n" KORVANTA_COLUMN_PARAMS KORVANTA_FILTER_PARAMS
    "\n" KORVANTA_SINGLE_COLUMN_RETURNS;

// The filtered counterpart, which has no thread switch. The lambda refers to the local filter,
// which lives until the read and the conversion are done.
py::Object query_backup_single_column_with_filter_impl(const py::Args& args) {
    const auto path = args.get<std::string>("backup_file");
    const auto column = args.get<size_t>("column_index");
    const RecordFilter filter = filter_of(args);
    return stopped_by_interrupt(
        backup::kPoolErrorChinese,
        [&](backup::ReadStop stop) { return backup::query_single_column_with_filter(path, column, filter, stop); },
        column_dict_of("factor"));
}

// ---- column range ------------------------------------------------------------------

constexpr char kColumnsRangeDoc[] =
    "query_backup_columns_range_with_filter(backup_file, column_start, column_end, dates=..., codes=...)\n--\n\n"
    "查询备份文件中的指定列范围，支持过滤\n\n"
    "参数:\n"
    "- backup_file: 备份文件路径\n"
    "- column_start: 开始列索引（包含）\n"
    "- column_end: 结束列索引（包含）\n"
    KORVANTA_FILTER_PARAMS "\n"
    "返回:\n"
    "包含numpy数组的字典: {\"date\": 日期数组, \"code\": 代码数组, \"factors\": 指定列范围的因子值数组}";

// Both ends are included, so columns 2 to 4 are three columns. A range of one column, such as 3 to
// 3, still comes back as a matrix under "factors", with shape (rows, 1), and not as the flat
// "factor" of the single-column queries.
py::Object query_backup_columns_range_with_filter_impl(const py::Args& args) {
    const auto path = args.get<std::string>("backup_file");
    const auto start = args.get<size_t>("column_start");
    const auto end = args.get<size_t>("column_end");
    const RecordFilter filter = filter_of(args);
    // Equal ends pass. The test stands after the conversions and before the read, so a reversed
    // range is refused without opening the backup.
    if (start > end) throw_value("column_start must be <= column_end");
    return stopped_by_interrupt(
        backup::kPoolErrorChinese,
        [&](backup::ReadStop stop) { return backup::query_columns_range(path, start, end, filter, stop); },
        column_dict_of("factors"));
}

// ---- factor-only queries --------------------------------------------------------------

constexpr char kFactorOnlyDoc[] =
    "query_backup_factor_only(backup_file, column_index)\n--\n\n"
    "查询备份文件中的指定列因子值（纯因子值数组）\n\n" KORVANTA_COLUMN_PARAMS
    "\n返回:\n只包含因子值的numpy数组";

// Without dates and codes in the result, the caller cannot tell which records a filter has kept;
// the column query with the same filter returns them beside the values.
constexpr char kFactorOnlyFilterDoc[] =
    "query_backup_factor_only_with_filter(backup_file, column_index, dates=..., codes=...)\n--\n\n"
    "查询备份文件中的指定列因子值（纯因子值数组），支持过滤\n\n" KORVANTA_COLUMN_PARAMS KORVANTA_FILTER_PARAMS
    "\n返回:\n只包含因子值的numpy数组";

constexpr char kFactorOnlyUltraFastDoc[] =
    "query_backup_factor_only_ultra_fast(backup_file, column_index)\n--\n\n"
    "超高速查询备份文件中的指定列因子值\n\n" KORVANTA_COLUMN_PARAMS
    "\n返回:\n只包含因子值的numpy数组";

// Uses the same query as the filtered version, with a default-made filter, so a change in
// query_factor_only reaches both entries.
py::Object query_backup_factor_only_impl(const py::Args& args) {
    const auto path = args.get<std::string>("backup_file");
    const auto column = args.get<size_t>("column_index");
    return stopped_by_interrupt(
        backup::kPoolErrorChinese,
        [&](backup::ReadStop stop) { return backup::query_factor_only(path, column, RecordFilter{}, stop); },
        values_array);
}

// The result is a bare array and not a dictionary. When no record matches, it has length 0.
py::Object query_backup_factor_only_with_filter_impl(const py::Args& args) {
    const auto path = args.get<std::string>("backup_file");
    const auto column = args.get<size_t>("column_index");
    const RecordFilter filter = filter_of(args);
    return stopped_by_interrupt(
        backup::kPoolErrorChinese,
        [&](backup::ReadStop stop) { return backup::query_factor_only(path, column, filter, stop); }, values_array);
}

// Takes a reading path of its own in the backup code, so a change in query_factor_only does not
// reach it. Arguments and the form of the result are those of query_backup_factor_only.
py::Object query_backup_factor_only_ultra_fast_impl(const py::Args& args) {
    const auto path = args.get<std::string>("backup_file");
    const auto column = args.get<size_t>("column_index");
    return stopped_by_interrupt(
        backup::kPoolErrorChinese,
        [&](backup::ReadStop stop) { return backup::query_factor_only_ultra_fast(path, column, stop); },
        values_array);
}

}  // namespace

// Stands outside the unnamed namespace because other C++ code may call it through the header;
// query_backup above is one caller. It returns a Python object and so needs the interpreter lock.
py::Object read_backup_results_with_filter(const std::string& backup_file,
                                           const std::optional<std::vector<int64_t>>& dates,
                                           const std::optional<std::vector<std::string>>& codes) {
    // The filter is a local that the read refers to; the call below ends before it goes out of
    // scope.
    const RecordFilter filter = RecordFilter::from(dates, codes);
    return stopped_by_interrupt(
        backup::kPoolErrorChinese,
        [&](backup::ReadStop stop) { return backup::read_result_array(backup_file, filter, stop); },
        [](backup::ResultArray&& r) {
            // Without a default label a compiler can warn when a new kind is added and not
            // handled. Array leaves the switch and is converted below, which also gives the lambda
            // a return on that path.
            switch (r.kind) {
                // A missing result becomes None, so callers must test for it before they index.
                case backup::ResultArray::Kind::Missing: return py::none();
                case backup::ResultArray::Kind::Legacy: return result_dict(std::move(r.legacy));
                case backup::ResultArray::Kind::Array: break;
            }
            // The shape is given outright, not through factor_matrix, so a result without rows
            // stays two-dimensional, for instance (0, 8).
            return owned_array(std::move(r.values), {r.rows, r.width});
        });
}

// The table of entries: each reference joins an implementation with its text. Swapping two texts
// would compile and merely show the wrong help, so the pairs need care when lines are copied.
const py::Function& query_backup = py::fastcall<query_backup_impl, kQueryBackupDoc>();
const py::Function& query_backup_fast = py::fastcall<query_backup_fast_impl, kQueryBackupFastDoc>();
const py::Function& query_backup_single_column =
    py::fastcall<query_backup_single_column_impl, kSingleColumnDoc>();
const py::Function& query_backup_single_column_with_filter =
    py::fastcall<query_backup_single_column_with_filter_impl, kSingleColumnFilterDoc>();
const py::Function& query_backup_columns_range_with_filter =
    py::fastcall<query_backup_columns_range_with_filter_impl, kColumnsRangeDoc>();
const py::Function& query_backup_factor_only = py::fastcall<query_backup_factor_only_impl, kFactorOnlyDoc>();
const py::Function& query_backup_factor_only_with_filter =
    py::fastcall<query_backup_factor_only_with_filter_impl, kFactorOnlyFilterDoc>();
// The last of the three factor-only entries; they share values_array as their conversion, so a
// change there alters the result of all three.
const py::Function& query_backup_factor_only_ultra_fast =
    py::fastcall<query_backup_factor_only_ultra_fast_impl, kFactorOnlyUltraFastDoc>();

}  // namespace korvanta::entries
