// What the runners' children can run, and the text that tells them the
// function. Shared by the three runner entries.
#pragma once

#include <Python.h>

#include <string>

namespace korvanta::entries {

// The function as the children get it: `text`, the "python_code" of every
// request, and, for a functools.partial, its bound values pickled, which go
// with each child's first request only (empty otherwise).
struct FunctionCode {
    std::string text;
    std::string bound_values;
};

// The text every request carries as "python_code": the function's source
// (inspect.getsource; indented source runs inside "if True:", a lambda its
// source line does not name is named `user_function`, annotations are left
// unevaluated by a future import), or a loader that unpickles it as
// `user_function`. A functools.partial is sent as its function's text, run
// in a namespace of its own, and its bound values pickled (ValueError when
// they pickle to more than parallel::kMaxBoundValuesBytes). A function whose
// decorators or default values use more than the built-ins is sent pickled
// (decorators applied) when the children can load the pickle. Raises
// TypeError, saying why and what to write instead, for a function the
// children cannot run: a lambda whose source line holds more than the
// lambda, a function of __main__ without a source file, a pickle that
// refers to __main__ (the children's __main__ is their worker program), a
// name beginning with "_" (the children skip such names), a bound or class
// method, a closure (one over only the name a nested function calls itself
// by is run: the children bind it), an async def.
// ValueError when the function has no source and cannot be pickled (or the
// values a partial binds cannot), or the Python exception of inspect, ast,
// pickle or base64.
FunctionCode extract_python_function_code(PyObject* function);

// What run_pools_simple's children get: the function pickled (ValueError
// "Cannot pickle the Python function: {type}: {text}" when it cannot be),
// a partial as its function pickled and its bound values. A pickle that
// refers to __main__ is refused with TypeError, as above.
FunctionCode pickled_function_code(PyObject* function);

// The loader text for a function pickled to the bytes object `pickled`.
std::string pickle_loader_code(PyObject* pickled);

// TypeError unless `function` is callable and, where inspect.signature can
// read it, takes `arguments` positional arguments.
void require_task_function(PyObject* function, int arguments, const char* call_text);

}  // namespace korvanta::entries
