// Read-only record classes: a Python type whose instances carry one native
// value and expose its fields as read-only attributes (and, optionally, a
// repr of their own).
//
//   const py::RecordClass<Options>& options_class() {
//       static const py::RecordClass<Options> cls("korvanta.Options", {
//           {"window", [](const Options& o) { return py::to_python(o.window); }},
//       });
//       return cls;
//   }
//   py::Object obj = options_class().wrap(Options{});        // new instance
//   const Options* o = options_class().unwrap(obj.get());    // nullptr: not one
//
// The type object is built on first use (`wrap`), is not added to any
// module and has no constructor; it cannot be subclassed. Assigning an
// attribute raises the interpreter's AttributeError for read-only
// attributes. Each read calls the field's getter, so a getter that builds a
// list returns a new list on every read.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "py/errors.hpp"
#include "py/object.hpp"

namespace korvanta::py {

template <class T>
class RecordClass {
public:
    using Getter = Object (*)(const T&);
    struct Field {
        const char* name;
        Getter get;
    };

    using Repr = std::string (*)(const T&);

    // `repr`, when given, is the text of repr(instance); otherwise the
    // interpreter's default.
    RecordClass(const char* qualified_name, std::vector<Field> fields, Repr repr = nullptr)
        : name_(qualified_name), fields_(std::move(fields)), repr_(repr) {}
    RecordClass(const RecordClass&) = delete;
    RecordClass& operator=(const RecordClass&) = delete;

    // A new instance holding `value`.
    Object wrap(T value) const {
        PyTypeObject* type = type_object();
        Object self = Object::checked(type->tp_alloc(type, 0));
        new (&reinterpret_cast<Instance*>(self.get())->value) T(std::move(value));
        reinterpret_cast<Instance*>(self.get())->constructed = true;
        return self;
    }

    // The value of an instance of this class, or nullptr for any other object.
    const T* unwrap(PyObject* o) const {
        if (!type_ || Py_TYPE(o) != type_) return nullptr;
        return &reinterpret_cast<Instance*>(o)->value;
    }

private:
    struct Instance {
        PyObject_HEAD
        bool constructed;
        T value;
    };

    static void dealloc(PyObject* self) {
        PyTypeObject* type = Py_TYPE(self);
        auto* inst = reinterpret_cast<Instance*>(self);
        if (inst->constructed) inst->value.~T();
        type->tp_free(self);
        Py_DECREF(type);  // instances of heap types own a reference to their type
    }

    static PyObject* get_field(PyObject* self, void* closure) noexcept {
        const Field* field = static_cast<const Field*>(closure);
        return boundary([&]() -> PyObject* { return field->get(reinterpret_cast<Instance*>(self)->value).release(); });
    }

    static PyObject* repr(PyObject* self) noexcept {
        return boundary([&]() -> PyObject* {
            const std::string text = owner_->repr_(reinterpret_cast<Instance*>(self)->value);
            return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        });
    }

    PyTypeObject* type_object() const {
        if (type_) return type_;
        owner_ = this;
        getset_.clear();
        for (const Field& f : fields_)
            getset_.push_back({f.name, &get_field, nullptr, nullptr, const_cast<Field*>(&f)});
        getset_.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
        slots_ = {
            {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
            {Py_tp_getset, getset_.data()},
        };
        if (repr_) slots_.push_back({Py_tp_repr, reinterpret_cast<void*>(&repr)});
        slots_.push_back({0, nullptr});
        spec_ = {name_, static_cast<int>(sizeof(Instance)), 0,
                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots_.data()};
        type_ = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec_)));
        return type_;
    }

    const char* name_;
    std::vector<Field> fields_;
    Repr repr_;
    static inline const RecordClass* owner_ = nullptr;  // one record class per T
    // Kept alive with the type object, which refers to them.
    mutable std::vector<PyGetSetDef> getset_;
    mutable std::vector<PyType_Slot> slots_;
    mutable PyType_Spec spec_{};
    mutable PyTypeObject* type_ = nullptr;
};

}  // namespace korvanta::py
