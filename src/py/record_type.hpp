// Python classes over native records, built on first use.
//
// A `RecordType<T>` is a class whose instances hold one native T and offer
// read-only attributes computed from it; it has no constructor (instances
// come only from the functions that return them) and is not added to the
// module. The type object is created the first time an instance is made.
//
//   static py::RecordType<Result> type("korvanta.Result",
//       {{"values", [](const Result& r) { return py::to_python(r.values); }}},
//       [](const Result& r) { return "Result(n=" + std::to_string(r.values.size()) + ")"; });
//   return type.wrap(std::move(result));
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "py/errors.hpp"
#include "py/object.hpp"

namespace korvanta::py {

template <class T>
class RecordType {
public:
    struct Attribute {
        const char* name;
        Object (*get)(const T&);
    };

    RecordType(const char* qualified_name, std::vector<Attribute> attributes, std::string (*repr)(const T&))
        : name_(qualified_name), attributes_(std::move(attributes)), repr_(repr) {}
    RecordType(const RecordType&) = delete;
    RecordType& operator=(const RecordType&) = delete;

    // A new instance holding `value`.
    Object wrap(T value) {
        PyTypeObject* type = ensure_type();
        Object self = Object::checked(type->tp_alloc(type, 0));
        reinterpret_cast<Instance*>(self.get())->value = new T(std::move(value));
        return self;
    }

private:
    struct Instance {
        PyObject_HEAD
        T* value;
    };

    static const T& value_of(PyObject* self) { return *reinterpret_cast<Instance*>(self)->value; }

    static PyObject* get_attribute(PyObject* self, void* closure) noexcept {
        const auto* attribute = static_cast<const Attribute*>(closure);
        return boundary([&]() -> PyObject* { return attribute->get(value_of(self)).release(); });
    }

    static PyObject* repr(PyObject* self) noexcept {
        return boundary([&]() -> PyObject* {
            const std::string text = owner_->repr_(value_of(self));
            return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        });
    }

    static void dealloc(PyObject* self) noexcept {
        PyTypeObject* type = Py_TYPE(self);
        delete reinterpret_cast<Instance*>(self)->value;
        type->tp_free(self);
        Py_DECREF(type);
    }

    PyTypeObject* ensure_type() {
        if (type_) return type_;
        owner_ = this;
        getset_.clear();
        for (const Attribute& a : attributes_)
            getset_.push_back({a.name, &get_attribute, nullptr, nullptr, const_cast<Attribute*>(&a)});
        getset_.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
        slots_ = {
            {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
            {Py_tp_repr, reinterpret_cast<void*>(&repr)},
            {Py_tp_getset, getset_.data()},
            {0, nullptr},
        };
        spec_ = {name_, static_cast<int>(sizeof(Instance)), 0,
                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots_.data()};
        type_ = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec_)));
        return type_;  // kept for the life of the process
    }

    const char* name_;
    std::vector<Attribute> attributes_;
    std::string (*repr_)(const T&);
    std::vector<PyGetSetDef> getset_;
    std::vector<PyType_Slot> slots_;
    PyType_Spec spec_{};
    PyTypeObject* type_ = nullptr;
    static inline RecordType* owner_ = nullptr;  // one record type per T
};

}  // namespace korvanta::py
