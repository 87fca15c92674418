// The argument layer for fast-call-with-keywords functions.
//
// A function's parameters are read from the text signature that opens its
// docstring ("name(a, b, c=None, *, d=1)"): the one declaration a function
// has. A parameter with "=" is optional; its native default is given where
// the implementation reads it. `Args` binds the positional and keyword
// arguments of one call to the parameters and raises the interpreter's
// TypeErrors for missing, surplus, duplicate and unknown arguments.
//
//   auto a = args.get<uint64_t>("a");                 // required
//   auto w = args.get<size_t>("window", 20);          // optional, refuses None
//   auto t = args.get<std::optional<double>>("timeout_seconds");  // None allowed
//
// A value of the wrong type raises TypeError "argument '{name}': {message}";
// other conversion errors (OverflowError for a negative count) keep their own
// exception, as the interpreter raised it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/numeric.hpp"
#include "py/convert.hpp"

namespace korvanta::py {

// The length checks of arrays meant to pair, in their one form (the guards of
// core/numeric.hpp): `require_equal_lengths({py::length("a", a), ...}, rule)`
// and `require_as_long_as(...)` for an array that others are read as far as.
using korvanta::NamedLength;
using korvanta::require_as_long_as;
using korvanta::require_equal_lengths;

// An argument's name and its length (the leading dimension of an array, the
// size of a span or a vector).
template <class Values>
NamedLength length(std::string_view name, const Values& values) {
    if constexpr (requires { values.shape(0); }) return {name, values.shape(0)};
    else return {name, values.size()};
}

struct Parameter {
    std::string name;
    bool optional = false;
    bool keyword_only = false;
    bool positional_only = false;
};

struct Signature {
    std::string function;  // name before "("
    std::vector<Parameter> params;
    size_t max_positional = 0;

    // Parses the first line of a docstring; throws the internal-failure error
    // on a malformed signature (a programming error caught by the tests).
    static Signature parse(std::string_view doc);
    int index_of(std::string_view name) const;
};

class Args {
public:
    Args(const Signature& sig, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames);

    // The object given for `name`, or nullptr when it was left out.
    PyObject* raw(std::string_view name) const { return slots_[slot(name)]; }
    bool has(std::string_view name) const { return raw(name) != nullptr; }
    // Given and not None.
    bool given(std::string_view name) const {
        PyObject* o = raw(name);
        return o && o != Py_None;
    }

    template <class T>
    T get(std::string_view name) const {
        PyObject* o = raw(name);
        if (!o) {
            if constexpr (is_optional<T>::value) return T{};
            throw_internal("no default given for parameter '" + std::string(name) + "'");
        }
        return convert<T>(name, o);
    }

    template <class T, class D>
    T get(std::string_view name, D&& fallback) const {
        PyObject* o = raw(name);
        if (!o) return T(std::forward<D>(fallback));
        return convert<T>(name, o);
    }

    // Optional parameter that accepts None as "left out".
    template <class T, class D>
    T get_or_none(std::string_view name, D&& fallback) const {
        PyObject* o = raw(name);
        if (!o || o == Py_None) return T(std::forward<D>(fallback));
        return convert<T>(name, o);
    }

    const Signature& signature() const { return sig_; }

private:
    template <class T>
    struct is_optional : std::false_type {};
    template <class T>
    struct is_optional<std::optional<T>> : std::true_type {};

    size_t slot(std::string_view name) const;

    template <class T>
    T convert(std::string_view name, PyObject* o) const {
        try {
            return from_python<T>(o);
        } catch (const Error& e) {
            if (e.kind() != ErrorKind::Type) throw;
            throw Error(ErrorKind::Type, "argument '" + std::string(name) + "': " + e.what());
        } catch (const PythonError&) {
            prefix_pending_type_error(name);
            throw;
        }
    }
    // Rewrites a pending TypeError as "argument '{name}': {message}".
    static void prefix_pending_type_error(std::string_view name);

    const Signature& sig_;
    std::vector<PyObject*> slots_;
};

}  // namespace korvanta::py
