// The torn-tail rule over a toy format: a frame is one length byte L >= 2
// followed by L - 1 bytes; a length byte 0 is not a frame, 0xEE marks the
// remains of an unfinished write.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/torn_tail.hpp"

namespace {

using korvanta::torn_tail::Outcome;
using korvanta::torn_tail::Probe;

struct Walked {
    Outcome outcome;
    std::vector<uint64_t> visited;
};

Walked walk(const std::vector<uint8_t>& file, uint64_t limit, uint64_t counted) {
    const uint64_t end = file.size();
    const auto probe = [&](uint64_t p) {
        const uint8_t length = file[p];
        if (length == 0xEE) return Probe{Probe::Tail};
        if (length < 2) return Probe{Probe::Bad};
        if (end - p < length) return Probe{Probe::Cut};
        return Probe{Probe::Whole, length};
    };
    const auto resync = [](uint64_t, uint64_t after) { return after + 1; };
    const auto strict = [&](uint64_t p) -> std::optional<uint64_t> {
        const Probe f = probe(p);
        if (f.kind != Probe::Whole) return std::nullopt;
        return f.length;
    };
    Walked out;
    out.outcome = korvanta::torn_tail::walk(0, end, limit, counted, probe, resync, strict,
                                            [&](uint64_t p, uint64_t) { out.visited.push_back(p); });
    return out;
}

struct Case {
    const char* name;
    std::vector<uint8_t> file;
    uint64_t limit, counted;
    Outcome::State state;
    uint64_t offset;
    size_t whole;
};

class TornTail : public testing::TestWithParam<Case> {};

TEST_P(TornTail, EndsWhereTheRuleSays) {
    const Case& c = GetParam();
    const Walked w = walk(c.file, c.limit, c.counted);
    EXPECT_EQ(w.outcome.state, c.state);
    EXPECT_EQ(w.outcome.offset, c.offset);
    EXPECT_EQ(w.visited.size(), c.whole);
    EXPECT_EQ(w.outcome.frames, c.whole);
}

constexpr uint64_t kAll = UINT64_MAX;

INSTANTIATE_TEST_SUITE_P(
    Cases, TornTail,
    testing::Values(
        Case{"whole", {2, 0, 3, 0, 0}, kAll, 2, Outcome::Complete, 5, 2},
        Case{"empty", {}, kAll, 0, Outcome::Complete, 0, 0},
        Case{"last_cut", {2, 0, 4, 0}, kAll, 2, Outcome::Torn, 2, 1},
        // The second frame's length grew: the third follows it whole, and the header counts it.
        Case{"cut_before_whole", {2, 0, 9, 0, 3, 0, 0}, kAll, 3, Outcome::Damaged, 2, 1},
        // The same bytes with only two frames counted: what follows was never counted.
        Case{"cut_before_uncounted", {2, 0, 9, 0, 3, 0, 0}, kAll, 2, Outcome::Torn, 2, 1},
        Case{"bad_in_the_middle", {2, 0, 0, 0, 2, 0}, kAll, 3, Outcome::Damaged, 2, 1},
        Case{"bad_last", {2, 0, 0}, kAll, 2, Outcome::Damaged, 2, 1},
        Case{"unfinished_write", {2, 0, 0xEE, 5, 5}, kAll, 1, Outcome::Torn, 2, 1},
        // A header counting three frames over a file that holds two of them.
        Case{"counted_not_yet_written", {2, 0, 2, 0}, 3, 3, Outcome::Torn, 4, 2},
        // Bytes after the counted frames are not read.
        Case{"limit", {2, 0, 2, 0, 9}, 2, 2, Outcome::Complete, 4, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
