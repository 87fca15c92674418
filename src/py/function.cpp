#include "py/function.hpp"

#include <cxxabi.h>

namespace korvanta::py {

Object Function::create(PyObject* module) const {
    Object module_name = Object::checked(PyModule_GetNameObject(module));
    return Object::checked(PyCFunction_NewEx(&def_, module, module_name.get()));
}

void add_to_module(PyObject* module, const char* name, Object value) {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    PyObject* all = PyDict_GetItemString(dict, "__all__");
    if (!all) {
        Object fresh = Object::checked(PyList_New(0));
        check_status(PyDict_SetItemString(dict, "__all__", fresh.get()));
        all = fresh.get();
    }
    if (!PyList_Check(all)) raise(PyExc_TypeError, "`__all__` must be a list");
    Object key = to_python(name);
    check_status(PyList_Append(all, key.get()));
    check_status(PyObject_SetAttr(module, key.get(), value.get()));
}

void take_lock_back(PyThreadState* state) {
    if (_Py_IsFinalizing()) wait_for_the_process_end();
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        // The interpreter ends this thread: it finalizes. The handler is
        // never left, so the unwind goes no further and nothing above runs.
        wait_for_the_process_end();
    }
}

}  // namespace korvanta::py
