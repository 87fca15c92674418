/*
 * Checks that progress text stays unchanged for a terminal, and elsewhere loses one leading
 * carriage return and gains a newline.
 */
#include <gtest/gtest.h>

#include "core/progress_output.hpp"

using namespace korvanta;

TEST(ProgressOutput, RewritesItsLineOnATerminalAndIsALineOfItsOwnElsewhere) {
    EXPECT_EQ(text::progress_output("\r[T] Fulltest 进度 1/2", true), "\r[T] Fulltest 进度 1/2");
    EXPECT_EQ(text::progress_output("\r[T] Fulltest 进度 1/2", false), "[T] Fulltest 进度 1/2\n");
    EXPECT_EQ(text::progress_output("\r\r", false), "\r\n");  // only the leading return goes
}
