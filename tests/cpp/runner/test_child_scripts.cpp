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
    expect_pinned(korvanta::parallel::persistent_worker_script(120), {20491, 0x81ad87b3ebbc11dcull});
    expect_pinned(korvanta::parallel::persistent_worker_script(18446744073709551615ull), {20525, 0x783d46dc338f47d0ull});
}

TEST(ChildScripts, DateOnlyWorkerKeepsItsBytes) { expect_pinned(korvanta::date_only::child_script(), {18999, 0x1cbd265072224cacull}); }

TEST(ChildScripts, SimpleWorkerKeepsItsBytes) { expect_pinned(korvanta::simple_parallel::worker_script(), {8458, 0x36d852c823b806cfull}); }
