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

#include <unistd.h>

#include <string>
#include <string_view>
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
// asks for it once the interpreter has begun to finalize is ended where it
// stands, its native frames unwound: through a noexcept one, or past a
// thread of its own not yet joined, that is std::terminate, an abort of the
// exiting process. Such a thread waits for the process to end instead, as
// the interpreter's own daemon threads do once they are stopped.
inline void take_lock_back(PyThreadState* state) {
    while (_Py_IsFinalizing()) ::pause();
    PyEval_RestoreThread(state);
}

// Releases the interpreter lock while `work` runs. `work` must not touch
// Python objects; array views keep their arrays alive meanwhile. A C++
// exception thrown by `work` is carried across and rethrown with the lock held.
template <class Work>
decltype(auto) without_gil(Work&& work) {
    struct Reacquire {
        PyThreadState* state;
        ~Reacquire() { take_lock_back(state); }
    } guard{PyEval_SaveThread()};
    return work();
}

}  // namespace korvanta::py
