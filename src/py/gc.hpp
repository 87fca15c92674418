// Pauses the cyclic garbage collector while a large result of acyclic
// objects (lists of floats, say) is built: every new list would otherwise
// count towards a collection that can find nothing to free. The earlier
// state is restored when the guard ends, also on an exception.
#pragma once

#include <Python.h>

namespace korvanta::py {

class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    bool was_enabled_;
};

}  // namespace korvanta::py
