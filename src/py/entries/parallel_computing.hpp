// Python-side helpers of the task runners that other runners' entries reuse.
#pragma once

#include <string>
#include <string_view>

#include "py/binding.hpp"

namespace korvanta::entries {

// The function's source text (inspect.getsource), or, when Python has none,
// a loader that rebuilds it from its pickled bytes as `user_function`.
std::string extract_python_function_code(PyObject* function);

// The loader text for the Base64 form of a pickled function.
std::string pickle_loader_code(std::string_view base64_text);

}  // namespace korvanta::entries
