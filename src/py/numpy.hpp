// NumPy C API access. The API table is loaded on first use, not at import.
#pragma once

#include "py/object.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL korvanta_ARRAY_API
#ifndef KORVANTA_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace korvanta::py {

// Loads NumPy's C API table once; throws PythonError when numpy is missing.
void ensure_numpy();

}  // namespace korvanta::py
