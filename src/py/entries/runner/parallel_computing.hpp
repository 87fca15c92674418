// Python-side helpers of the task runners that other runner entries reuse.
#pragma once

#include <string>
#include <string_view>

#include "py/binding.hpp"

namespace korvanta::entries {

// The text every request carries as "python_code": the function's source
// (inspect.getsource), or a loader that unpickles it as `user_function`.
// Raises the Python exception of inspect, pickle or base64, or ValueError
// when the function has no source and cannot be pickled.
std::string extract_python_function_code(PyObject* function);

// Raises TypeError "argument '{argument}': ..." unless `value` is a list.
void require_list(PyObject* value, const char* argument);

// The loader text for a function pickled to the bytes object `pickled`.
std::string pickle_loader_code(PyObject* pickled);

// The runs' interrupt check: the calling thread holds the interpreter lock
// and runs the pending signal handlers; true once one raised (Ctrl-C gives
// KeyboardInterrupt), with the exception left set for the caller to raise.
bool python_signal_pending();

}  // namespace korvanta::entries
