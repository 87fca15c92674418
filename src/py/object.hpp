// Owned and borrowed Python object references.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace korvanta::py {

// Thrown when a Python error is already set and the call must unwind to the
// boundary, which returns NULL and leaves the error in place.
struct PythonError {};

// Throws PythonError if `p` is NULL (a CPython call failed), else returns it.
inline PyObject* check(PyObject* p) {
    if (!p) throw PythonError{};
    return p;
}
inline void check_status(int status) {
    if (status < 0) throw PythonError{};
}

// An owned reference.
class Object {
public:
    Object() = default;
    static Object steal(PyObject* p) { return Object(p); }
    // Steals a new reference from a CPython call, throwing if it failed.
    static Object checked(PyObject* p) { return Object(check(p)); }
    static Object borrow(PyObject* p) {
        Py_XINCREF(p);
        return Object(p);
    }
    Object(const Object& o) : p_(o.p_) { Py_XINCREF(p_); }
    Object(Object&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Object& operator=(Object o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Object() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Object(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

inline Object none() { return Object::borrow(Py_None); }

}  // namespace korvanta::py
