/*
 * Checks how error output is sorted and condensed: one predicate picks out lines that report an
 * exhausted resource, and a collector fed line by line keeps the recent ones. The collector holds
 * the limit line apart from the joined text, so a cause printed early outlasts the lines that
 * follow it.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/error_tail.hpp"

using namespace korvanta;

TEST(ErrorTail, TellsTheLinesOfARefusalFromThoseOfAMissingPackage) {
    for (const char* limit :
         {"ImportError: libopenblas.so: failed to map segment from shared object",
          "MemoryError", "OpenBLAS blas_thread_init: pthread_create failed for thread 3 of 8: Resource temporarily unavailable",
          "OpenBLAS error: Memory allocation still failed after 10 retries, giving up.",
          "RuntimeError: can't start new thread", "python: cannot allocate memory for thread-local data: ABORT",
          "OSError: [Errno 12] Cannot allocate memory", "OSError: [Errno 24] Too many open files"})
        EXPECT_TRUE(proc::names_a_limit(limit)) << limit;
    // An empty line names no limit, and neither does an ordinary exception.
    for (const char* other : {"ModuleNotFoundError: No module named 'pandas'", "KeyboardInterrupt",
                              "ValueError: no data for 20240101", ""})
        EXPECT_FALSE(proc::names_a_limit(other)) << other;
}

TEST(ErrorTail, KeepsTheLastLinesAndTheLastThatNamedALimit) {
    proc::ErrorTail tail;
    EXPECT_TRUE(tail.empty());
    EXPECT_EQ(tail.last(), "");
    for (const char* line : {"OpenBLAS blas_thread_init: pthread_create failed for thread 1 of 4: Resource temporarily "
                             "unavailable",
                             "Traceback (most recent call last):", "  File \"w.py\", line 12, in <module>", "   ",
                             "    import numpy", "KeyboardInterrupt"})
        tail.note(line);
    // Blank lines are passed over; the indentation goes from the joined text only.
    EXPECT_EQ(tail.text(), "File \"w.py\", line 12, in <module> | import numpy | KeyboardInterrupt");
    EXPECT_EQ(tail.last(), "KeyboardInterrupt");
    // Five non-blank lines were noted and the text holds the last three, so this first one has
    // already left it and is found only here.
    EXPECT_EQ(tail.limit_line(),
              "OpenBLAS blas_thread_init: pthread_create failed for thread 1 of 4: Resource temporarily unavailable");
    tail.clear();
    EXPECT_TRUE(tail.empty());
    // Clearing must drop the limit line too, or an old cause would be reported for later output.
    EXPECT_EQ(tail.limit_line(), "");
}
