// Python entry of the observable order metrics.

#include <cerrno>
#include <string>

#include "level2/observable_order_metrics.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

namespace {

namespace l2 = korvanta::level2;

// Computes the order metrics of one stock-day and returns them as a dict with one inner dict per
// group. Parameters are read leniently, a bad one falling back to its default, while read failures
// are strict and surface as errors whose text begins with a kind label. The result tables are cut
// down to the kept columns before they are handed to Python as flat row-major data with their row
// counts.
constexpr char kPyComputeObservableOrderMetricsDoc[] =
    "py_compute_observable_order_metrics(code, date, params=...)\n--\n\n"
    "计算可观测挂单指标，返回 dict：\n"
    "  {\"bid_A\" | \"bid_B\" | \"ask_A\" | \"ask_B\": {\n"
    "      \"seg_flat\": 段内指标, \"seg_rows\": 段数,\n"
    "      \"pre5_flat\": 段前窗口指标, \"pre5_rows\": 行数, \"ncols\": 71}}\n"
    "seg_flat 为 row-major 展平的 (seg_rows × NCOLS)，Python 端 reshape 即可。";

// params[key] converted to T, or `fallback` when the lookup or the
// conversion fails with any Exception; a stop (KeyboardInterrupt,
// SystemExit) is raised.
template <class T>
T lookup_or(PyObject* params, const char* key, T fallback) {
    py::Object k = py::to_python(key);
    // Goes through the general item protocol, so any object that supports params[key] will do, and
    // a missing key shows up as a raised exception.
    PyObject* value = PyObject_GetItem(params, k.get());
    if (!value) {
        // The pending exception has to be cleared before going on, since later Python calls must
        // not start with one set.
        py::clear_expected({PyExc_Exception});
        return fallback;
    }
    // PyObject_GetItem returns a new reference; `owned` releases it on every way out, the failed
    // conversions included.
    py::Object owned = py::Object::steal(value);
    try {
        if constexpr (std::is_floating_point_v<T>) {
            const double v = PyFloat_AsDouble(value);
            // -1.0 is both a valid value and the error mark of PyFloat_AsDouble, so the pending
            // exception tells them apart. A q of -1.0 is accepted, while a q of "abc" raises
            // TypeError and ends in the fallback.
            if (v == -1.0 && PyErr_Occurred()) throw py::PythonError{};
            return static_cast<T>(v);
        } else {
            return py::from_python<T>(value);
        }
    } catch (const py::PythonError&) {
        py::clear_expected({PyExc_Exception});
    } catch (const Error&) {
        py::clear_expected({PyExc_Exception});
    }
    return fallback;
}

l2::ObservableOrderParams read_params(PyObject* params) {
    // Starts from the defaults of the struct, and each lookup passes the current field as its
    // fallback, so one bad key leaves the others unaffected.
    l2::ObservableOrderParams p;
    if (!params || params == Py_None) return p;
    p.q = lookup_or<float>(params, "q", p.q);
    p.drop_min = lookup_or<uint64_t>(params, "drop_min", p.drop_min);
    p.forward_sec = lookup_or<float>(params, "forward_sec", p.forward_sec);
    p.pre_minutes = lookup_or<float>(params, "pre_minutes", p.pre_minutes);
    p.rolling_n = lookup_or<uint64_t>(params, "rolling_n", p.rolling_n);
    p.autocorr_lag = lookup_or<uint64_t>(params, "autocorr_lag", p.autocorr_lag);
    return p;
}

const char* errno_kind(int e) {
    switch (e) {
        // The label opens the error text: EACCES and EPERM both give "PermissionDenied: ...", and
        // a number not listed gives "Other: ...".
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EISDIR: return "IsADirectory";
        case ENOMEM: return "OutOfMemory";
        default: return "Other";
    }
}

// The diagnostic text of a read failure: its kind, then its message (which
// names the file).
std::string describe_read_failure(const Error& e) {
    const char* kind = e.kind() == ErrorKind::FileNotFound ? "NotFound" : "InvalidData";
    return std::string(kind) + ": " + e.what();
}
std::string describe_read_failure(const SystemError& e) {
    return std::string(errno_kind(e.error_number())) + ": " + e.what();
}

l2::ObservableOrderResult compute_or_io_error(const std::string& code, int64_t date,
                                              const l2::ObservableOrderParams& params) {
    try {
        return l2::compute_observable_order_metrics(code, date, params);
    } catch (const Error& e) {
        // A folder on the way that is not one stays NotADirectoryError.
        if (e.kind() == ErrorKind::NotADirectory) throw Error(e.kind(), describe_read_failure(e));
        // Other kinds, Memory among them, go on with their text unchanged and get no kind label.
        if (e.kind() != ErrorKind::FileNotFound && e.kind() != ErrorKind::IO) throw;
        throw Error(ErrorKind::IO, describe_read_failure(e));
    } catch (const SystemError& e) {
        throw Error(ErrorKind::IO, describe_read_failure(e));
    }
}

py::Object py_compute_observable_order_metrics_impl(const py::Args& args) {
    const auto code = args.get<std::string>("code");
    const auto date = args.get<int64_t>("date");
    const auto params = read_params(args.raw("params"));
    const auto result = compute_or_io_error(code, date, params);
    // One column list serves both tables of every group, so `ncols` is the row width of seg_flat
    // and of pre5_flat.
    const auto cols = l2::keep_cols();
    py::Dict out;
    for (size_t g = 0; g < result.size(); ++g) {
        const auto& group = result[g];
        // Results and names are paired by index, so kGroupNames must keep the order in which the
        // groups are computed.
        out.set(l2::kGroupNames[g],
                py::Dict()
                    .set("seg_flat", l2::filter_cols(group.segments, group.segment_rows, cols))
                    .set("seg_rows", group.segment_rows)
                    .set("pre5_flat", l2::filter_cols(group.pre_windows, group.pre_window_rows, cols))
                    .set("pre5_rows", group.pre_window_rows)
                    .set("ncols", cols.size())
                    .take());
    }
    return out.take();
}

}  // namespace

const py::Function& py_compute_observable_order_metrics =
    py::fastcall<py_compute_observable_order_metrics_impl, kPyComputeObservableOrderMetricsDoc>();

}  // namespace korvanta::entries
