// The child programs are kept as Python files and embedded at build time:
// what a child receives must stay byte for byte what it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "text_hash.hpp"

#include "runner/parallel_computing/worker_script.hpp"
#include "runner/parallel_computing_date_only.hpp"
#include "runner/simple_parallel.hpp"

namespace {

struct Pinned {
    size_t size;
    uint64_t hash;
};

void expect_pinned(std::string_view text, Pinned pinned) {
    EXPECT_EQ(text.size(), pinned.size);
    EXPECT_EQ(fnv1a_64(text), pinned.hash) << std::hex << "0x" << fnv1a_64(text);
}

}  // namespace

TEST(ChildScripts, QueueWorkerKeepsItsBytesAndTimeOutPlaces) {
    expect_pinned(korvanta::parallel::persistent_worker_script(120), {21431, 0x2e96362116d5e8b2ull});
    expect_pinned(korvanta::parallel::persistent_worker_script(18446744073709551615ull), {21465, 0x826e557d4b560780ull});
}

TEST(ChildScripts, DateOnlyWorkerKeepsItsBytes) { expect_pinned(korvanta::date_only::child_script(), {19713, 0x72e858723e5e447dull}); }

TEST(ChildScripts, SimpleWorkerKeepsItsBytes) { expect_pinned(korvanta::simple_parallel::worker_script(), {8690, 0xbc64887184fc2ac7ull}); }
