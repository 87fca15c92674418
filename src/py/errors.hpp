// The one place where native failures become Python exceptions.
#pragma once

#include <string>

#include "py/object.hpp"

namespace korvanta::py {

// The exception type for failures inside a function that are not a user
// error: it derives from BaseException, not Exception, and carries the
// failure's text. Created on first use; exposed as korvanta.InternalFailure.
PyObject* internal_failure_type();

// Sets the Python error for the exception being handled (call inside a catch
// block). Never throws.
void set_python_error_from_current_exception() noexcept;

// Runs `body` and converts any C++ exception into a Python exception: the
// handler then returns NULL. Nothing unwinds past this point.
template <class Body>
PyObject* boundary(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

// Raises a Python exception of `type` with `message` (UTF-8) as a C++ throw.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// The text of the pending Python exception (str(exc)); clears it.
std::string fetch_error_text();

}  // namespace korvanta::py
