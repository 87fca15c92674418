/*
 * Checks Python objects on their way into native code and wraps native buffers as NumPy arrays on
 * the way out. Argument checks throw on a mismatch and otherwise return borrowed views. For
 * results, array_from_buffer ties the buffer's release function to a capsule and makes that
 * capsule the array's base, so the memory lives as long as the array needs it.
 */
#include "py/array.hpp"

#include <algorithm>

namespace korvanta::py {

void throw_cannot_convert(PyObject* obj, const char* target) {
    throw_type(std::string("'") + Py_TYPE(obj)->tp_name + "' object cannot be converted to '" + target + "'");
}

// Python ints, including bool, pass through unchanged; other objects must support __index__, so a
// float raises TypeError instead of being truncated.
Object index_of(PyObject* o) {
    if (PyLong_Check(o)) return Object::borrow(o);
    return Object::checked(PyNumber_Index(o));
}

void throw_out_of_range_integral() {
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
}

namespace {

std::string str_of(PyObject* o) {
    Object s = Object::checked(PyObject_Str(o));
    Py_ssize_t n = 0;
    const char* u = check_utf8(s.get(), &n);
    return std::string(u, static_cast<size_t>(n));
}

}  // namespace

// The text is cached inside the str object, so the pointer is valid only while s is alive.
const char* check_utf8(PyObject* s, Py_ssize_t* n) {
    const char* u = PyUnicode_AsUTF8AndSize(s, n);
    if (!u) throw PythonError{};
    return u;
}

PyArrayObject* check_array(PyObject* o, int ndim, int type_num) {
    // The NumPy C API table must be loaded before PyArray_Check can use it.
    ensure_numpy();
    if (!PyArray_Check(o)) throw_cannot_convert(o, "ndarray");
    auto* arr = reinterpret_cast<PyArrayObject*>(o);
    if (ndim > 0 && PyArray_NDIM(arr) != ndim)
        throw_type("dimensionality mismatch:\n from=" + std::to_string(PyArray_NDIM(arr)) +
                   ", to=" + std::to_string(ndim));
    PyArray_Descr* want = PyArray_DescrFromType(type_num);
    const bool same = PyArray_EquivTypes(PyArray_DESCR(arr), want);
    // PyArray_DescrFromType returned a new reference; owning it before the throw below releases it
    // on both paths.
    Object want_ref = Object::steal(reinterpret_cast<PyObject*>(want));
    if (!same)
        throw_type("type mismatch:\n from=" + str_of(reinterpret_cast<PyObject*>(PyArray_DESCR(arr))) +
                   ", to=" + str_of(want_ref.get()));
    // No reference is added, so the caller must keep the object alive.
    return arr;
}

namespace {

struct BufferOwner {
    void (*release)(void*);
    void* owner;
};

void release_capsule(PyObject* capsule) {
    // The name must equal the one given to PyCapsule_New, or no pointer comes back and the buffer
    // is never released.
    auto* b = static_cast<BufferOwner*>(PyCapsule_GetPointer(capsule, "korvanta.buffer"));
    if (b) {
        b->release(b->owner);
        delete b;
    }
}

}  // namespace

Object array_from_buffer(void* data, size_t elements, int type_num, std::span<const npy_intp> shape,
                         void (*release)(void*), void* owner) {
    auto* keeper = new BufferOwner{release, owner};
    Object capsule = Object::steal(PyCapsule_New(keeper, "korvanta.buffer", release_capsule));
    // Without a capsule nothing else would free the buffer, so it is released here. Later failures
    // free it through the capsule's destructor.
    if (!capsule) {
        release(owner);
        delete keeper;
        throw PythonError{};
    }
    npy_intp product = 1;
    for (npy_intp d : shape) product *= d;
    if (static_cast<size_t>(product) != elements) throw_internal("array shape does not match its buffer");
    // An empty buffer may have a null data pointer; NumPy wants a valid one.
    static char empty_slot[16];
    void* p = elements ? data : empty_slot;
    Object arr = Object::checked(PyArray_New(&PyArray_Type, static_cast<int>(shape.size()),
                                             const_cast<npy_intp*>(shape.data()), type_num, nullptr, p, 0,
                                             NPY_ARRAY_CARRAY, nullptr));
    // PyArray_SetBaseObject steals the reference even when it fails, hence release() rather than
    // get().
    check_status(PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), capsule.release()));
    return arr;
}

// The width is passed separately so that an empty list of rows still gives a 0 x width array.
Object array_2d(const std::vector<std::vector<double>>& rows, size_t width) {
    std::vector<double> flat;
    flat.reserve(rows.size() * width);
    for (const auto& r : rows) {
        if (r.size() != width) throw_internal("rows of unequal width");
        flat.insert(flat.end(), r.begin(), r.end());
    }
    const size_t n = rows.size();
    return array(std::move(flat), {n, width});
}

}  // namespace korvanta::py
