/*
 * Translates failures between C++ and Python in both directions. Native code raises a Python error
 * by setting the interpreter's error indicator and throwing PythonError, which carries no details
 * itself; at the boundary the indicator is left as it stands. Other C++ exceptions are mapped
 * there to a Python type and message. The remaining helpers read or clear a pending error, and let
 * unexpected ones travel on as PythonError. Apart from the endless wait, the functions use the
 * Python C API and need the interpreter lock held.
 */
#include "py/errors.hpp"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <system_error>

#include "error.hpp"

namespace korvanta::py {

void wait_for_the_process_end() {
    // pause returns after a signal handler has run, so a single call would not be enough to keep
    // the thread here.
    for (;;) ::pause();
}

PyObject* internal_failure_type() {
    static PyObject* type = nullptr;
    // If creation fails, the pointer stays null with a Python error pending, and the next call
    // tries again. On success the static keeps its reference, so callers get a borrowed one.
    if (!type) {
        type = PyErr_NewExceptionWithDoc(
            "korvanta.InternalFailure",
            "A failure inside a korvanta function that is not caused by its arguments' types.",
            PyExc_BaseException, nullptr);
    }
    return type;
}

namespace {

PyObject* exception_type(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Value: return PyExc_ValueError;
        case ErrorKind::Type: return PyExc_TypeError;
        case ErrorKind::Runtime: return PyExc_RuntimeError;
        case ErrorKind::IO: return PyExc_OSError;
        case ErrorKind::FileNotFound: return PyExc_FileNotFoundError;
        case ErrorKind::Overflow: return PyExc_OverflowError;
        case ErrorKind::Index: return PyExc_IndexError;
        case ErrorKind::Key: return PyExc_KeyError;
        case ErrorKind::Memory: return PyExc_MemoryError;
        case ErrorKind::Import: return PyExc_ImportError;
        case ErrorKind::NotADirectory: return PyExc_NotADirectoryError;
        // Internal leaves the switch because its type is created at run time and may be
        // unavailable; SystemError then takes its place.
        case ErrorKind::Internal: break;
    }
    PyObject* t = internal_failure_type();
    return t ? t : PyExc_SystemError;
}

// Messages are UTF-8; invalid bytes are replaced rather than failing.
PyObject* message_object(const char* text) noexcept {
    return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::char_traits<char>::length(text)), "replace");
}

void set_message(PyObject* type, const char* text) noexcept {
    PyObject* msg = message_object(text);
    // A failed decode has already set its own Python error, so returning here still leaves an
    // exception pending.
    if (!msg) return;
    PyErr_SetObject(type, msg);
    Py_DECREF(msg);
}

// NotADirectoryError carrying errno ENOTDIR, as the system's own does, with
// `text` alone as its str(): OSError(ENOTDIR, text) would put "[Errno 20] "
// in front of it.
void set_not_a_directory(const char* text) noexcept {
    PyObject* msg = message_object(text);
    if (!msg) return;
    // Built with one argument, the exception has the bare text as its str() but no errno, which is
    // therefore set as an attribute afterwards.
    PyObject* exc = PyObject_CallOneArg(PyExc_NotADirectoryError, msg);
    Py_DECREF(msg);
    if (!exc) return;
    PyObject* number = PyLong_FromLong(ENOTDIR);
    // Should making the number or setting the attribute fail, that failure's own error stays
    // pending instead.
    if (number && PyObject_SetAttrString(exc, "errno", number) == 0) PyErr_SetObject(PyExc_NotADirectoryError, exc);
    Py_XDECREF(number);
    Py_DECREF(exc);
}

void set_os_error(int error_number, const char* text) noexcept {
    PyObject* args = Py_BuildValue("(is)", error_number, text);
    if (!args) return;
    PyObject* exc = PyObject_Call(PyExc_OSError, args, nullptr);  // picks the subclass
    Py_DECREF(args);
    if (!exc) return;
    // The type is taken from the object made: for error number ENOENT, calling OSError yields a
    // FileNotFoundError, and the indicator should name that class.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
}

}  // namespace

// What a MemoryError of an allocation the system refused says (never an
// empty message).
constexpr char kMemoryRefused[] = "the system refused the memory the call asked for (Cannot allocate memory)";

void set_python_error_from_current_exception() noexcept {
    try {
        // Rethrows the exception being handled so that the clauses below can sort it by type.
        // Outside a catch block this would end the process. Clauses for derived types must stay
        // ahead of std::exception, or bad_alloc and system_error would be reported as internal
        // failures.
        throw;
    } catch (const PythonError&) {
        // A PythonError should come with a pending Python error. If there is none, one is set
        // here, since returning NULL without an exception breaks the interpreter's calling rules.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    } catch (const Error& e) {
        if (e.kind() == ErrorKind::NotADirectory) set_not_a_directory(e.what());
        else set_message(exception_type(e.kind()), e.what());
    } catch (const SystemError& e) {
        set_os_error(e.error_number(), e.what());
    } catch (const TimeoutError& e) {
        set_message(PyExc_RuntimeError, e.text().c_str());
    } catch (const std::bad_alloc&) {
        set_message(PyExc_MemoryError, kMemoryRefused);
    } catch (const std::system_error& e) {
        // The system refused a resource (a thread, most often): no input's fault.
        set_message(PyExc_RuntimeError, e.what());
    } catch (const std::exception& e) {
        set_message(exception_type(ErrorKind::Internal), e.what());
    } catch (...) {
        set_message(exception_type(ErrorKind::Internal), "unknown native failure");
    }
}

void raise(PyObject* type, const std::string& message) {
    // The text passes as a C string, so a message with an embedded zero byte ends there.
    set_message(type, message.c_str());
    throw PythonError{};
}

std::string fetch_error_text() {
    PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
    // Takes the three references and clears the indicator, so that str() below runs without a
    // pending error.
    PyErr_Fetch(&type, &exc, &tb);
    if (!type) return {};
    // The fetched value may be null or a bare argument rather than an exception object;
    // normalizing makes it an instance whose str() is the message.
    PyErr_NormalizeException(&type, &exc, &tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    const Object owned = Object::steal(exc);
    std::string text;
    if (PyObject* s = exc ? PyObject_Str(exc) : nullptr) {
        Py_ssize_t n = 0;
        // Text with a lone surrogate cannot be encoded as UTF-8: the pointer is null, `text` stays
        // empty, and the encoding error is cleared below.
        if (const char* u = PyUnicode_AsUTF8AndSize(s, &n)) text.assign(u, static_cast<size_t>(n));
        Py_DECREF(s);
    }
    clear_expected({PyExc_Exception});  // str() of a broken exception gives no text
    return text;
}

bool cleared_if_expected(std::initializer_list<PyObject*> expected) {
    if (!PyErr_Occurred()) return true;
    for (PyObject* type : expected) {
        // Subclasses match as well: with OSError expected, a pending FileNotFoundError is cleared.
        if (PyErr_ExceptionMatches(type)) {
            PyErr_Clear();
            return true;
        }
    }
    return false;
}

void clear_expected(std::initializer_list<PyObject*> expected) {
    if (!cleared_if_expected(expected)) throw PythonError{};
}

bool has_attribute(PyObject* o, const char* name) {
    // The lookup may run Python code, such as a property or __getattr__, which is why errors other
    // than AttributeError can arise. A value found is a new reference and must be released.
    PyObject* value = PyObject_GetAttrString(o, name);
    if (value) {
        Py_DECREF(value);
        return true;
    }
    clear_expected({PyExc_AttributeError});
    return false;
}

}  // namespace korvanta::py
