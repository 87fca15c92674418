#include "py/function.hpp"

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

}  // namespace korvanta::py
