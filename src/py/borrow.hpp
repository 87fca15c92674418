// Access discipline of a native class whose instances change: any number of
// readers at a time, or one writer alone. Under the interpreter lock the only
// way to meet a conflict is re-entry on the same thread (a finalizer run by
// an allocation inside a method, say), which fails at once with
// RuntimeError instead of seeing a half-changed object.
//
//   struct Obj { PyObject_HEAD  int64_t access; ... };   // zero-filled: free
//   py::SharedAccess reading(obj->access);      // "Already mutably borrowed"
//   py::ExclusiveAccess writing(obj->access);   // "Already borrowed"
//
// The state is a plain counter in the instance: 0 free, n > 0 readers, -1
// the writer. Each guard gives its access back when it ends, also on an
// exception.
#pragma once

#include <cstdint>

#include "error.hpp"

namespace korvanta::py {

class SharedAccess {
public:
    explicit SharedAccess(int64_t& state) : state_(state) {
        if (state_ < 0) throw_runtime("Already mutably borrowed");
        ++state_;
    }
    ~SharedAccess() { --state_; }
    SharedAccess(const SharedAccess&) = delete;
    SharedAccess& operator=(const SharedAccess&) = delete;

private:
    int64_t& state_;
};

class ExclusiveAccess {
public:
    explicit ExclusiveAccess(int64_t& state) : state_(state) {
        if (state_ != 0) throw_runtime("Already borrowed");
        state_ = -1;
    }
    ~ExclusiveAccess() { state_ = 0; }
    ExclusiveAccess(const ExclusiveAccess&) = delete;
    ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;

private:
    int64_t& state_;
};

}  // namespace korvanta::py
