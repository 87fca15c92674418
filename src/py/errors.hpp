// The one place where native failures become Python exceptions.
#pragma once

#include <cxxabi.h>

#include <initializer_list>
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

// Where a thread the interpreter ends at its finalisation stays: it waits
// for the process to end, unwound no further (take_lock_back).
[[noreturn]] void wait_for_the_process_end();

// Runs `body` and converts any C++ exception into a Python exception: the
// handler then returns NULL. Nothing unwinds past this point: a thread the
// interpreter ends inside Python code the body ran (it finalizes) waits for
// the process to end here.
template <class Body>
PyObject* boundary(Body&& body) noexcept {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        wait_for_the_process_end();
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

// Raises a Python exception of `type` with `message` (UTF-8) as a C++ throw.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// The text of the pending Python exception (str(exc)); clears it. Where
// str() itself fails with an Exception, the text is empty; any other failure
// of it (KeyboardInterrupt, SystemExit) is raised as PythonError.
std::string fetch_error_text();

// Clears the pending exception when it is an instance of one of `expected`
// (the failures the caller answers itself: a missing attribute, a value of
// the wrong type, ...) and returns. Any other exception, KeyboardInterrupt
// and SystemExit above all, stays set and is raised as PythonError: a stop
// or a failure nobody foresaw is never lost. Nothing pending: nothing done.
void clear_expected(std::initializer_list<PyObject*> expected);
// The same without the raise: false when an exception other than `expected`
// stays pending (for a caller that must finish something before raising it).
bool cleared_if_expected(std::initializer_list<PyObject*> expected);

// Whether `o` has the attribute `name`. Unlike PyObject_HasAttrString, only
// AttributeError means no; any other failure of the lookup is raised.
bool has_attribute(PyObject* o, const char* name);

}  // namespace korvanta::py
