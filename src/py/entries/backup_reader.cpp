// Python entries of the backup readers: the result-array reader and the
// query family.
#include "py/entries/backup_reader.hpp"

#include <cstring>

#include "backup_reader/queries.hpp"

namespace korvanta::entries {
namespace {

using backup::QueryTable;
using backup::RecordFilter;

// ---- NumPy results ------------------------------------------------------------

// numpy.array([]) of the readers' empty results: float64 of shape (0,).
py::Object empty_array() { return py::array(std::vector<double>{}); }

// Code points of valid UTF-8 text.
void append_code_points(std::string_view s, std::vector<uint32_t>& out) {
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<uint8_t>(s[i]);
        uint32_t cp;
        size_t len;
        if (b < 0x80) cp = b, len = 1;
        else if (b < 0xE0) cp = b & 0x1F, len = 2;
        else if (b < 0xF0) cp = b & 0x0F, len = 3;
        else cp = b & 0x07, len = 4;
        for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += len;
    }
}

// A fixed-width Unicode array as numpy.array(list of str) makes it: the width
// of the longest text, at least 1.
py::Object unicode_array(const std::vector<std::string>& texts) {
    py::ensure_numpy();
    std::vector<std::vector<uint32_t>> points(texts.size());
    size_t width = 1;
    for (size_t i = 0; i < texts.size(); ++i) {
        append_code_points(texts[i], points[i]);
        width = std::max(width, points[i].size());
    }
    npy_intp dim = static_cast<npy_intp>(texts.size());
    py::Object arr = py::Object::checked(
        PyArray_New(&PyArray_Type, 1, &dim, NPY_UNICODE, nullptr, nullptr, static_cast<int>(4 * width), 0, nullptr));
    auto* data = static_cast<uint32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
    std::memset(data, 0, 4 * width * texts.size());
    for (size_t i = 0; i < points.size(); ++i)
        std::memcpy(data + i * width, points[i].data(), 4 * points[i].size());
    return arr;
}

// A matrix rows x width, or the flat array when either is 0.
py::Object factor_matrix(std::vector<double>&& values, size_t rows, size_t width) {
    if (rows == 0 || width == 0) return py::array(std::move(values));
    return py::array(std::move(values), {rows, width});
}

// "date", "code", "timestamp", "factors" of a whole-table query.
py::Object result_dict(QueryTable&& t) {
    if (t.rows == 0)
        return py::Dict()
            .set("date", empty_array())
            .set("code", empty_array())
            .set("timestamp", empty_array())
            .set("factors", empty_array())
            .take();
    return py::Dict()
        .set("date", py::array(std::move(t.dates)))
        .set("code", unicode_array(t.codes))
        .set("timestamp", py::array(std::move(t.timestamps)))
        .set("factors", factor_matrix(std::move(t.factors), t.rows, t.width))
        .take();
}

// ---- query_backup -------------------------------------------------------------

constexpr char kQueryBackupDoc[] = "query_backup(backup_file)\n--\n\n";

py::Object query_backup_impl(const py::Args& args) {
    return read_backup_results_with_filter(args.get<std::string>("backup_file"), std::nullopt, std::nullopt);
}

}  // namespace

py::Object read_backup_results_with_filter(const std::string& backup_file,
                                           const std::optional<std::vector<int64_t>>& dates,
                                           const std::optional<std::vector<std::string>>& codes) {
    backup::ResultArray r = backup::read_result_array(backup_file, RecordFilter::from(dates, codes));
    switch (r.kind) {
        case backup::ResultArray::Kind::Missing: return py::none();
        case backup::ResultArray::Kind::Legacy: return result_dict(std::move(r.legacy));
        case backup::ResultArray::Kind::Array: break;
    }
    return py::array(std::move(r.values), {r.rows, r.width});
}

const py::Function& query_backup = py::fastcall<query_backup_impl, kQueryBackupDoc>();

}  // namespace korvanta::entries
