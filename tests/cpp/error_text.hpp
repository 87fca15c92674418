// The text of the error a call throws, for tests of error messages.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "error.hpp"

// The text of the korvanta::Error that `f` throws, which must be of `kind`;
// a test failure (and "") when it throws none.
inline std::string error_text(korvanta::ErrorKind kind, const std::function<void()>& f) {
    try {
        f();
    } catch (const korvanta::Error& e) {
        EXPECT_EQ(e.kind(), kind);
        return e.what();
    }
    ADD_FAILURE() << "no error";
    return {};
}
