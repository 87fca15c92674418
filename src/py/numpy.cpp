/*
 * Imports NumPy's API table; a failed import leaves `loaded` false, so later calls retry.
 */
#define KORVANTA_NUMPY_IMPORT
#include "py/numpy.hpp"

namespace korvanta::py {

void ensure_numpy() {
    static bool loaded = false;
    if (loaded) return;
    if (_import_array() < 0) throw PythonError{};
    loaded = true;
}

}  // namespace korvanta::py
