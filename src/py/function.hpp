// Function records: one declaration per Python function.
//
//   constexpr char kSumAsStringDoc[] =
//       "sum_as_string(a, b)\n--\n\nFormats the sum of two numbers as string.";
//   py::Object sum_as_string(const py::Args& args) { ... }
//   namespace korvanta::entries {
//   const py::Function& sum_as_string = py::fastcall<impl::sum_as_string, kSumAsStringDoc>();
//   }
//
// and the module's registration table lists `sum_as_string` at its place.
//
// The docstring's first line is the text signature (read by
// inspect.signature and by the argument layer), then "--" and a blank line.
// The implementation may return py::Object or any value that to_python
// converts. C++ exceptions become Python exceptions at the boundary.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "py/args.hpp"
#include "py/errors.hpp"

namespace korvanta::py {

class Function {
public:
    Function(const char* doc, PyCFunction handler, int flags)
        : name_(std::string_view(doc).substr(0, std::string_view(doc).find('('))) {
        def_.ml_name = name_.c_str();
        def_.ml_meth = handler;
        def_.ml_flags = flags;
        def_.ml_doc = doc;
    }
    Function(const Function&) = delete;
    Function& operator=(const Function&) = delete;

    const std::string& name() const { return name_; }
    // Creates the built-in function object bound to `module`.
    Object create(PyObject* module) const;

private:
    std::string name_;
    mutable PyMethodDef def_{};
};

template <class R>
Object as_result(R&& r) {
    return to_python(std::forward<R>(r));
}

template <auto Impl, const char* Doc>
PyObject* fastcall_entry(PyObject*, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return boundary([&]() -> PyObject* {
        static const Signature sig = Signature::parse(Doc);
        Args args(sig, argv, nargs, kwnames);
        return as_result(Impl(args)).release();
    });
}

template <auto Impl, const char* Doc>
PyObject* noargs_entry(PyObject*, PyObject*) noexcept {
    return boundary([&]() -> PyObject* { return as_result(Impl()).release(); });
}

// A function with the fast-call-with-keywords convention; Impl(const Args&).
template <auto Impl, const char* Doc>
const Function& fastcall() {
    return *new Function(Doc, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<Impl, Doc>)),
                        METH_FASTCALL | METH_KEYWORDS);
}

// A function without arguments; Impl().
template <auto Impl, const char* Doc>
const Function& noargs() {
    return *new Function(Doc, &noargs_entry<Impl, Doc>, METH_NOARGS);
}

// Adds `value` to the module under `name`: sets the attribute and appends
// the name to __all__ (created empty when missing).
void add_to_module(PyObject* module, const char* name, Object value);

// Takes the interpreter lock back after work done without it. A thread that
// asks for it once the interpreter has begun to finalize is ended by the
// interpreter where it waits (pthread_exit, a forced unwind through every
// native frame above it): through a noexcept frame, or past a thread of its
// own not yet joined, that is std::terminate, an abort of the exiting
// process, and the destructors on the way would touch Python objects
// without the lock. Looking at the finalisation first narrows that window
// but cannot close it, as it may begin while the thread waits. So such a
// thread is never unwound: it waits for the process to end, as the
// interpreter's own daemon threads do once they are stopped, holding
// nothing of the interpreter's (it lets go of the lock before it ends a
// thread). Never called from a destructor; without_gil calls it in plain code.
[[gnu::noinline]] void take_lock_back(PyThreadState* state);

// Releases the interpreter lock while `work` runs. `work` must not touch
// Python objects; array views keep their arrays alive meanwhile. A C++
// exception thrown by `work` is carried across and rethrown with the lock
// held. The lock is taken back outside any destructor and handler.
template <class Work>
auto without_gil(Work&& work) {
    using Result = decltype(work());
    static_assert(!std::is_reference_v<Result>, "without_gil returns what the work returns by value");
    if constexpr (std::is_void_v<Result>) {
        without_gil([&] {
            work();
            return true;
        });
    } else {
        PyThreadState* const state = PyEval_SaveThread();
        std::optional<Result> result;
        std::exception_ptr failure;
        try {
            result.emplace(work());
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        take_lock_back(state);
        if (failure) std::rethrow_exception(failure);
        return Result(std::move(*result));
    }
}

// Takes the interpreter lock back on a thread that let go of it in
// without_gil, runs `work` with it and lets go of it again (a look at the
// Python signal handlers in the middle of a run without the lock).
template <class Work>
decltype(auto) with_lock_meanwhile(Work&& work) {
    PyThreadState* const state = PyGILState_GetThisThreadState();
    take_lock_back(state);
    struct LetGoAgain {
        ~LetGoAgain() { PyEval_SaveThread(); }
    } let_go;
    return work();
}

}  // namespace korvanta::py
