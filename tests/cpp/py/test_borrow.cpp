// The access guards of mutable native classes: readers share, a writer is
// alone, and every guard gives its access back, also on an exception.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "py/borrow.hpp"

namespace {

using korvanta::Error;
using korvanta::py::ExclusiveAccess;
using korvanta::py::SharedAccess;

std::string refusal(auto&& take) {
    try {
        take();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), korvanta::ErrorKind::Runtime);
        return e.what();
    }
    return "";
}

TEST(Borrow, ReadersShareAndKeepTheWriterOut) {
    int64_t state = 0;
    {
        SharedAccess first(state);
        SharedAccess second(state);
        EXPECT_EQ(refusal([&] { ExclusiveAccess w(state); }), "Already borrowed");
    }
    EXPECT_EQ(state, 0);
    ExclusiveAccess writer(state);
}

TEST(Borrow, TheWriterKeepsReadersAndWritersOut) {
    int64_t state = 0;
    ExclusiveAccess writer(state);
    EXPECT_EQ(refusal([&] { SharedAccess r(state); }), "Already mutably borrowed");
    EXPECT_EQ(refusal([&] { ExclusiveAccess w(state); }), "Already borrowed");
    EXPECT_EQ(state, -1);  // a refused guard changes nothing
}

TEST(Borrow, AccessIsGivenBackWhenTheBodyThrows) {
    int64_t state = 0;
    EXPECT_THROW(
        {
            ExclusiveAccess writer(state);
            throw std::runtime_error("body failed");
        },
        std::runtime_error);
    EXPECT_EQ(state, 0);
    SharedAccess reader(state);
    EXPECT_EQ(state, 1);
}

}  // namespace
