// Conversions between Python objects and native values.
//
// `from_python<T>(obj)` converts an argument; a value of the wrong type
// throws korvanta::Error(Type) (the argument layer puts "argument 'name': "
// in front), other failures keep their own exception (an unsigned count
// given as -1 raises the interpreter's OverflowError as it stands).
// `to_python(value)` builds a new Python object from a native result.
#pragma once

#include <climits>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "py/errors.hpp"
#include "py/object.hpp"

namespace korvanta::py {

// UTF-8 of a str object; throws PythonError on failure.
const char* check_utf8(PyObject* s, Py_ssize_t* n);

// "'list' object cannot be converted to 'X'"
[[noreturn]] void throw_cannot_convert(PyObject* obj, const char* target);

template <class T>
struct Convert;  // specialised below and in array.hpp

template <class T>
T from_python(PyObject* obj) {
    return Convert<T>::from(obj);
}

// ---- arguments ------------------------------------------------------------

// Any object, borrowed for the call.
template <>
struct Convert<PyObject*> {
    static PyObject* from(PyObject* o) { return o; }
};

template <>
struct Convert<bool> {
    static bool from(PyObject* o) {
        if (o == Py_True) return true;
        if (o == Py_False) return false;
        throw_cannot_convert(o, "bool");
    }
};

// Converts through __index__ with the interpreter's messages: a non-integer
// is a TypeError ("'str' object cannot be interpreted as an integer").
Object index_of(PyObject* o);
[[noreturn]] void throw_out_of_range_integral();

template <std::integral T>
    requires(!std::same_as<T, bool>)
struct Convert<T> {
    static T from(PyObject* o) {
        Object idx = index_of(o);
        if constexpr (std::is_signed_v<T>) {
            long long v = PyLong_AsLongLong(idx.get());
            if (v == -1 && PyErr_Occurred()) throw PythonError{};
            if constexpr (sizeof(T) < sizeof(long long)) {
                if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
                    throw_out_of_range_integral();
            }
            return static_cast<T>(v);
        } else if constexpr (sizeof(T) == sizeof(unsigned long long)) {
            unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
            if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
            return static_cast<T>(v);
        } else {
            // Small unsigned types: read as a C long, then range-check.
            long v = PyLong_AsLong(idx.get());
            if (v == -1 && PyErr_Occurred()) throw PythonError{};
            if (v < 0 || static_cast<unsigned long>(v) > std::numeric_limits<T>::max())
                throw_out_of_range_integral();
            return static_cast<T>(v);
        }
    }
};

template <>
struct Convert<double> {
    static double from(PyObject* o) {
        if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
        double v = PyFloat_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) throw PythonError{};
        return v;
    }
};

template <>
struct Convert<float> {
    static float from(PyObject* o) { return static_cast<float>(Convert<double>::from(o)); }
};

// Text of a data item (a word, a sentence): every character is content, NUL
// included.
struct DataText {
    std::string text;
};
template <>
struct Convert<DataText> {
    static DataText from(PyObject* o) {
        if (!PyUnicode_Check(o)) throw_cannot_convert(o, "str");
        Py_ssize_t n = 0;
        const char* u = PyUnicode_AsUTF8AndSize(o, &n);
        if (!u) throw PythonError{};
        return DataText{std::string(u, static_cast<size_t>(n))};
    }
};

inline std::vector<std::string> texts(std::vector<DataText>&& items) {
    std::vector<std::string> out;
    out.reserve(items.size());
    for (DataText& item : items) out.push_back(std::move(item.text));
    return out;
}

// Paths, option words, names and codes: native code and the file system read
// them up to the first NUL, so a text holding one would name something else.
// It is refused with the interpreter's own message before anything is opened.
template <>
struct Convert<std::string> {
    static std::string from(PyObject* o) {
        std::string s = Convert<DataText>::from(o).text;
        if (s.find('\0') != std::string::npos) throw_value("embedded null byte");
        return s;
    }
};

// Bytes, copied.
struct Bytes {
    std::string data;
};
template <>
struct Convert<Bytes> {
    static Bytes from(PyObject* o) {
        if (!PyBytes_Check(o)) throw_cannot_convert(o, "bytes");
        return Bytes{std::string(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)))};
    }
};

template <class T>
struct Convert<std::optional<T>> {
    static std::optional<T> from(PyObject* o) {
        if (o == Py_None) return std::nullopt;
        return Convert<T>::from(o);
    }
};

// Any sequence except str; each element converted in order.
template <class T>
struct Convert<std::vector<T>> {
    static std::vector<T> from(PyObject* o) {
        if (PyUnicode_Check(o)) throw_type("Can't extract `str` to `Vec`");
        if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
            const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
            PyObject** items = PySequence_Fast_ITEMS(o);
            std::vector<T> out;
            out.reserve(static_cast<size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) out.push_back(Convert<T>::from(items[i]));
            return out;
        }
        if (!PySequence_Check(o)) throw_cannot_convert(o, "Sequence");
        Object it = Object::checked(PyObject_GetIter(o));
        std::vector<T> out;
        const Py_ssize_t hint = PySequence_Size(o);
        if (hint < 0) clear_expected({PyExc_TypeError});  // a sequence without a length
        else out.reserve(static_cast<size_t>(hint));
        while (PyObject* raw = PyIter_Next(it.get())) {
            Object item = Object::steal(raw);
            out.push_back(Convert<T>::from(item.get()));
        }
        if (PyErr_Occurred()) throw PythonError{};
        return out;
    }
};

// ---- results --------------------------------------------------------------

inline Object to_python(Object o) { return o; }
inline Object to_python(bool v) { return Object::borrow(v ? Py_True : Py_False); }
inline Object to_python(double v) { return Object::checked(PyFloat_FromDouble(v)); }
inline Object to_python(float v) { return Object::checked(PyFloat_FromDouble(v)); }
inline Object to_python(std::string_view s) {
    return Object::checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline Object to_python(const std::string& s) { return to_python(std::string_view(s)); }
inline Object to_python(const char* s) { return to_python(std::string_view(s)); }
inline Object to_python(std::nullopt_t) { return none(); }
inline Object to_python(std::monostate) { return none(); }

template <std::integral T>
    requires(!std::same_as<T, bool>)
Object to_python(T v) {
    if constexpr (std::is_signed_v<T>) return Object::checked(PyLong_FromLongLong(v));
    else return Object::checked(PyLong_FromUnsignedLongLong(v));
}

// Declared together so that containers of containers find each other.
template <class T> Object to_python(const std::optional<T>& v);
template <class T> Object to_python(const std::vector<T>& items);
template <class... Ts> Object to_python(const std::tuple<Ts...>& items);
template <class A, class B> Object to_python(const std::pair<A, B>& p);
template <class K, class V> Object to_python(const std::map<K, V>& m);

inline Object bytes(std::string_view data) {
    return Object::checked(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

template <class T>
Object to_python(const std::optional<T>& v) {
    return v ? to_python(*v) : none();
}

// std::vector -> list (use py::array for NumPy results).
template <class T>
Object to_python(const std::vector<T>& items) {
    Object list = Object::checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_python(items[i]).release());
    return list;
}
inline Object to_python(const std::vector<bool>& items) {
    Object list = Object::checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_python(bool(items[i])).release());
    return list;
}

template <class... Ts>
Object to_python(const std::tuple<Ts...>& items) {
    Object tuple = Object::checked(PyTuple_New(sizeof...(Ts)));
    std::apply(
        [&](const auto&... item) {
            Py_ssize_t i = 0;
            ((PyTuple_SET_ITEM(tuple.get(), i++, to_python(item).release())), ...);
        },
        items);
    return tuple;
}
template <class A, class B>
Object to_python(const std::pair<A, B>& p) {
    return to_python(std::tie(p.first, p.second));
}

// Builds a tuple from already converted or convertible values.
template <class... Ts>
Object tuple(Ts&&... items) {
    Object t = Object::checked(PyTuple_New(sizeof...(Ts)));
    Py_ssize_t i = 0;
    ((PyTuple_SET_ITEM(t.get(), i++, to_python(std::forward<Ts>(items)).release())), ...);
    return t;
}

// An insertion-ordered dict built from (key, value) pairs.
class Dict {
public:
    Dict() : d_(Object::checked(PyDict_New())) {}
    template <class V>
    Dict& set(std::string_view key, V&& value) {
        Object k = to_python(key);
        Object v = to_python(std::forward<V>(value));
        check_status(PyDict_SetItem(d_.get(), k.get(), v.get()));
        return *this;
    }
    Object take() { return std::move(d_); }

private:
    Object d_;
};

template <class K, class V>
Object to_python(const std::map<K, V>& m) {
    Object d = Object::checked(PyDict_New());
    for (const auto& [k, v] : m) {
        Object pk = to_python(k), pv = to_python(v);
        check_status(PyDict_SetItem(d.get(), pk.get(), pv.get()));
    }
    return d;
}

}  // namespace korvanta::py
