// Python entries of the candidate run and of the exact legacy style
// neutralisation (both generations share one implementation of the
// neutralisation; only the names differ).

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "neutralization/factor_neutralization_io_optimized.hpp"
#include "py/binding.hpp"
#include "py/entries/call_signals.hpp"
#include "py/entries/stopped_by_interrupt.hpp"
#include "py/view.hpp"
#include "screening/tail_v4_pipeline/neutralize.hpp"
#include "screening/tail_v4_pipeline/run.hpp"
#include "screening/tail_v5_pipeline_run.hpp"

namespace korvanta::entries {

namespace {


// ---- the candidate run --------------------------------------------------

// Both generations take the same arguments and return the same dict.
#define KORVANTA_RUN_CANDIDATES_DOC(name) \
    name "(factor_names, factor_paths, dates, stocks, windows, fold, n_jobs, min_valid, " \
    "cache_root, style_data_path, ret_gap1_path, ret_sum_gap1_path, ret_gap5_path, ret_sum_gap5_path, " \
    "restrict_path, index_ret_path, backtest_start, cover_rate=..., ret_point_neu_gap5=..., " \
    "ret_point_neu_gap1=..., ic_point_neu_gap5=..., ic_point_neu_gap1=..., ret_point_gap5=..., " \
    "ret_point_gap1=..., ic_point_gap5=..., ic_point_gap1=..., ic_more_important_gap5=..., " \
    "ic_more_important_gap1=..., majority_count_threshold=..., zero_max_threshold=..., " \
    "nan_max_threshold=...)\n--\n\n"
// Exposes two jobs to Python: the candidate screening run and the exact style neutralisation of a
// factor block. A screening call fills one request, validates it and runs it under a stop flag.
// Neutralisation converts the block arguments, obtains the style data and calls the kernel without
// the interpreter lock. The style data is either loaded for a single call or held by a class
// instance and shared between calls. Each job is registered under a V4 and a V5 name.
constexpr char kRunCandidatesV4Doc[] = KORVANTA_RUN_CANDIDATES_DOC("tail_v4_run_candidates");
constexpr char kRunCandidatesV5Doc[] = KORVANTA_RUN_CANDIDATES_DOC("tail_v5_run_candidates");
#undef KORVANTA_RUN_CANDIDATES_DOC

// Used only as a template argument, so the generation is fixed when an entry is registered and
// never travels as a runtime value.
enum class Generation { V4, V5 };

// Reads the arguments in signature order, validates them together, then runs the screening of
// generation G. Both instances share all the code except the one call that picks the runner.
template <Generation G>
py::Object run_candidates_impl(const py::Args& args) {
    CallSignals signals("the sources screened before it are saved, and the next call resumes from them");
    screening::CandidateRunRequest r;
    r.factor_names = args.get<std::vector<std::string>>("factor_names");
    r.factor_paths = args.get<std::vector<std::string>>("factor_paths");
    // An alias into r: what is written through s, and through t below, lands in the request
    // itself.
    screening::SharedInputs& s = r.settings;
    s.dates = args.get<std::vector<int32_t>>("dates");
    s.stocks = args.get<std::vector<std::string>>("stocks");
    s.windows = args.get<std::vector<uint64_t>>("windows");
    s.fold = args.get<bool>("fold");
    // Held at its full 64-bit width until validation has seen it; only then is it narrowed into
    // the request.
    const auto n_jobs = args.get<uint64_t>("n_jobs");
    s.min_valid = args.get<uint64_t>("min_valid");
    r.cache_root = args.get<std::string>("cache_root");
    r.inputs.style_data = args.get<std::string>("style_data_path");
    r.inputs.ret_gap1 = args.get<std::string>("ret_gap1_path");
    r.inputs.ret_sum_gap1 = args.get<std::string>("ret_sum_gap1_path");
    r.inputs.ret_gap5 = args.get<std::string>("ret_gap5_path");
    r.inputs.ret_sum_gap5 = args.get<std::string>("ret_sum_gap5_path");
    r.inputs.restrict_mask = args.get<std::string>("restrict_path");
    r.inputs.index_ret = args.get<std::string>("index_ret_path");
    s.backtest_start = args.get<int32_t>("backtest_start");
    // Each threshold falls back to the value it already has in the struct, so an omitted argument
    // leaves the struct's default standing.
    screening::ScreeningThresholds& t = s.thresholds;
    t.cover_rate = args.get<double>("cover_rate", t.cover_rate);
    t.ret_point_neu_gap5 = args.get<double>("ret_point_neu_gap5", t.ret_point_neu_gap5);
    t.ret_point_neu_gap1 = args.get<double>("ret_point_neu_gap1", t.ret_point_neu_gap1);
    t.ic_point_neu_gap5 = args.get<double>("ic_point_neu_gap5", t.ic_point_neu_gap5);
    t.ic_point_neu_gap1 = args.get<double>("ic_point_neu_gap1", t.ic_point_neu_gap1);
    t.ret_point_gap5 = args.get<double>("ret_point_gap5", t.ret_point_gap5);
    t.ret_point_gap1 = args.get<double>("ret_point_gap1", t.ret_point_gap1);
    t.ic_point_gap5 = args.get<double>("ic_point_gap5", t.ic_point_gap5);
    t.ic_point_gap1 = args.get<double>("ic_point_gap1", t.ic_point_gap1);
    // Optional, because having no value differs from having 0.0. Validation below is told only
    // whether the two values are present, not what they are.
    t.ic_more_important_gap5 = args.get<std::optional<double>>("ic_more_important_gap5", t.ic_more_important_gap5);
    t.ic_more_important_gap1 = args.get<std::optional<double>>("ic_more_important_gap1", t.ic_more_important_gap1);
    t.majority_count_threshold = args.get<double>("majority_count_threshold", t.majority_count_threshold);
    t.zero_max_threshold = args.get<double>("zero_max_threshold", t.zero_max_threshold);
    t.nan_max_threshold = args.get<double>("nan_max_threshold", t.nan_max_threshold);

    // Runs once every argument is converted and before the run starts, so a refused combination
    // costs no screening work. An empty result means the arguments are accepted.
    if (auto err = screening::validate_candidate_arguments(r.factor_names, r.factor_paths, n_jobs,
                                                           t.ic_more_important_gap5.has_value(),
                                                           t.ic_more_important_gap1.has_value()))
        throw_value(*err);
    r.n_jobs = static_cast<size_t>(n_jobs);
    // Ctrl-C, SIGTERM, SIGHUP and the interpreter's exit stop the run within
    // moments; the sources saved by then are restored by the next call.
    const screening::CandidateCounts c =
        run_until_stopped(signals, {ErrorKind::Runtime, "无法启动候选筛选的运行线程: "},
                          [&](const std::atomic<bool>& stop) -> std::optional<screening::CandidateCounts> {
            // The flag belongs to run_until_stopped and is first available here; it must be in the
            // request before the runner reads it.
            r.stop = &stop;
            try {
                // G is a compile-time constant, so each instance always takes the same branch.
                // Both runners must return the same count type.
                return G == Generation::V4 ? screening::run_candidates_v4(r) : screening::run_candidates_v5(r);
            } catch (const screening::ScreeningStopped&) {
                // The empty optional reports a stopped run, which has no counts to return; other
                // exceptions pass through.
                return std::nullopt;
            }
        });
    // The source counts sit at the top level, while the four candidate counts are nested in a dict
    // of their own. These keys are what Python callers read, so renaming one breaks them.
    return py::Dict()
        .set("processed_sources", c.processed)
        .set("restored_sources", c.restored)
        .set("candidate_counts", py::Dict()
                                     .set("rolled_gap1", c.rolled_gap1)
                                     .set("rolled_gap5", c.rolled_gap5)
                                     .set("neu_gap1", c.neu_gap1)
                                     .set("neu_gap5", c.neu_gap5)
                                     .take())
        .take();
}

// ---- the exact neutralisation -------------------------------------------

// The arguments after the style data, converted before anything is loaded.
struct BlockCall {
    std::vector<int32_t> dates;
    std::vector<std::string> stocks;
    // Keeps hold of the array for as long as this object lives; run() only takes a view of it.
    py::Array<float, 3> factor;
    bool rank_before;
    size_t min_valid;

    // Members are initialised in the order they are declared, so that order also decides which bad
    // argument is reported first. Reordering the fields would change it.
    explicit BlockCall(const py::Args& args)
        : dates(args.get<std::vector<int32_t>>("dates")),
          stocks(args.get<std::vector<std::string>>("stocks")),
          factor(args.get<py::Array<float, 3>>("factor_block")),
          rank_before(args.get<bool>("rank_before", true)),
          min_valid(args.get<size_t>("min_valid", 12)) {}

    // Runs the kernel without the interpreter lock and wraps the result.
    py::Object run(const io_neutralization::IOOptimizedStyleData& style) const {
        // Taken while the interpreter lock is still held. The lambda below then works on C++ data
        // only, which it must, since no Python object may be touched without the lock.
        const View3<float> block = py::view(factor);
        auto out = py::without_gil([&] {
            return screening::neutralize_block_legacy_exact(style, block, dates, stocks, rank_before, min_valid);
        });
        // The kernel reports failure as a string in the variant. It is turned into an exception
        // here, after the lock has been taken back.
        if (auto* err = std::get_if<std::string>(&out)) throw_runtime(*err);
        // The output is a flat vector given the shape of the input, so a block of 2 x 3 x 4 needs
        // exactly 24 values. The vector is moved, not copied.
        return py::array(std::move(std::get<std::vector<float>>(out)), {block.shape[0], block.shape[1], block.shape[2]});
    }
};

// The style file read whole: Ctrl-C, SIGTERM and SIGHUP stop the load within
// moments, on any thread, and the call returns nothing.
std::shared_ptr<const io_neutralization::IOOptimizedStyleData> load_style_stopped_by_interrupt(
    const std::string& path) {
    // The loader receives the address of the stop flag, so a signal can end a long read part way.
    // The last text says what the interrupted call left undone.
    return run_stopped_by_interrupt(
        {ErrorKind::Runtime, "无法启动风格数据的加载线程: "},
        [&](const std::atomic<bool>& stop) { return io_neutralization::load_from_parquet_io_optimized(path, &stop); },
        [] {}, "the style data was not loaded");
}

// Loads the style file anew on every call, which suits a single block. For many blocks over one
// file the classes below avoid the repeated load.
py::Object neutralize_exact_impl(const py::Args& args) {
    const auto path = args.get<std::string>("style_data_path");
    const BlockCall call(args);
    const auto style = load_style_stopped_by_interrupt(path);
    return call.run(*style);
}

#define KORVANTA_EXACT_DOC(name) \
    name "(style_data_path, dates, stocks, factor_block, rank_before=..., min_valid=...)\n--\n\n"
constexpr char kV4Doc[] = KORVANTA_EXACT_DOC("tail_v4_neutralize_block_exact");
constexpr char kV5Doc[] = KORVANTA_EXACT_DOC("tail_v5_neutralize_block_exact");
#undef KORVANTA_EXACT_DOC

// ---- the style data classes ---------------------------------------------
//
// An instance holds one loaded style file, shared read-only by every call of
// its method (several threads may call it at once).

struct StyleDataObject {
    // Must stay first, because CPython treats a pointer to the instance as a PyObject pointer. The
    // field after it is a plain pointer since tp_alloc returns zeroed memory and runs no C++
    // constructor: it is null until style_data_new sets it.
    PyObject_HEAD
    std::shared_ptr<const io_neutralization::IOOptimizedStyleData>* style;
};

// "$self" marks the bound instance in CPython's text signature, so help() leaves it out of the
// parameters shown for a bound method.
constexpr char kMethodDoc[] =
    "neutralize_block_exact($self, dates, stocks, factor_block, rank_before=..., min_valid=...)\n--\n\n";
// The same parameters without the instance, for the argument layer.
constexpr char kMethodParams[] = "neutralize_block_exact(dates, stocks, factor_block, rank_before=..., min_valid=...)";

// Loads the file before allocating the instance, so a failed or interrupted load leaves no
// half-built object. Being noexcept, it relies on py::boundary to turn C++ exceptions into Python
// errors.
PyObject* style_data_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return py::boundary([&]() -> PyObject* {
        static const char* names[] = {"style_data_path", nullptr};
        PyObject* path_obj = nullptr;
        // The parsed object is a borrowed reference. On failure CPython has already set the error,
        // so the exception thrown here carries no message.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O", const_cast<char**>(names), &path_obj))
            throw py::PythonError();
        // Only str and its subclasses pass; a pathlib path has to be converted by the caller.
        if (!PyUnicode_Check(path_obj)) throw_type("argument 'style_data_path': 'str' object expected");
        const auto path = py::from_python<std::string>(path_obj);
        auto style = load_style_stopped_by_interrupt(path);
        py::Object self = py::Object::checked(type->tp_alloc(type, 0));
        // If this allocation throws, self still owns the instance and its dealloc deletes a null
        // pointer, which does nothing.
        reinterpret_cast<StyleDataObject*>(self.get())->style =
            new std::shared_ptr<const io_neutralization::IOOptimizedStyleData>(std::move(style));
        return self.release();
    });
}

// Deletes the instance's share of the style data. A neutralisation still running holds its own
// shared_ptr, so the data outlives the instance until that call ends.
void style_data_dealloc(PyObject* self) {
    auto* obj = reinterpret_cast<StyleDataObject*>(self);
    delete obj->style;
    // The type is read before tp_free, after which the instance memory is gone. Instances of a
    // heap type own a reference to their type, so it is dropped last.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* style_data_neutralize(PyObject* self, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::boundary([&]() -> PyObject* {
        // Parsed on the first call and reused afterwards; C++ makes the initialisation of a local
        // static safe across threads.
        static const py::Signature sig = py::Signature::parse(kMethodParams);
        py::Args args(sig, argv, nargs, kwnames);
        const BlockCall call(args);
        // Keep the data alive for the call even if the instance goes away meanwhile.
        const auto style = *reinterpret_cast<StyleDataObject*>(self)->style;
        return call.run(*style).release();
    });
}

// The flags tell CPython to call with an argument array, a count and keyword names, which is why
// the function pointer is cast through a generic type. The table must have static lifetime, since
// the type's method descriptors point into it, and the null entry ends it.
PyMethodDef kStyleDataMethods[] = {
    {"neutralize_block_exact",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&style_data_neutralize)),
     METH_FASTCALL | METH_KEYWORDS, kMethodDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Builds a heap type from the shared slots and adds it to the module. Called once per name, it
// yields two distinct Python types with the same behaviour.
void add_style_data_class(PyObject* module, const char* qualified, const char* name) {
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&style_data_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&style_data_dealloc)},
        {Py_tp_methods, kStyleDataMethods},
        {0, nullptr},
    };
    // The part of the qualified name before the last dot becomes __module__. Without
    // Py_TPFLAGS_BASETYPE the class cannot be subclassed from Python.
    PyType_Spec type_spec{qualified, sizeof(StyleDataObject), 0, Py_TPFLAGS_DEFAULT, slots};
    py::Object type = py::Object::checked(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
    py::add_to_module(module, name, std::move(type));
}

}  // namespace

// The two class names are separate types, so isinstance against one does not accept an instance of
// the other.
void add_TailV4LegacyStyleData(PyObject* module) {
    add_style_data_class(module, "korvanta.TailV4LegacyStyleData", "TailV4LegacyStyleData");
}
void add_TailV5LegacyStyleData(PyObject* module) {
    add_style_data_class(module, "korvanta.TailV5LegacyStyleData", "TailV5LegacyStyleData");
}

// The template argument alone decides which runner is called; the docstring has to name the same
// generation.
const py::Function& tail_v4_run_candidates =
    py::fastcall<run_candidates_impl<Generation::V4>, kRunCandidatesV4Doc>();
const py::Function& tail_v5_run_candidates =
    py::fastcall<run_candidates_impl<Generation::V5>, kRunCandidatesV5Doc>();
// Both names are bound to the same function, so they give the same result for the same input.
const py::Function& tail_v4_neutralize_block_exact = py::fastcall<neutralize_exact_impl, kV4Doc>();
const py::Function& tail_v5_neutralize_block_exact = py::fastcall<neutralize_exact_impl, kV5Doc>();

}  // namespace korvanta::entries
