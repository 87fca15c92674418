// The torn-tail rule over a toy format: a frame is one length byte L >= 2
// followed by L - 1 bytes; a length byte below 2 is not a frame.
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
    std::vector<bool> last;  // what the probe was told, per probe
};

Walked walk(const std::vector<uint8_t>& file, uint64_t counted) {
    const uint64_t end = file.size();
    Walked out;
    const auto probe = [&](uint64_t p, bool last) {
        out.last.push_back(last);
        const uint8_t length = file[p];
        if (length < 2) return Probe{Probe::Bad};
        if (end - p < length) return Probe{Probe::Cut};
        return Probe{Probe::Whole, length};
    };
    out.outcome = korvanta::torn_tail::walk(0, end, counted, probe,
                                            [&](uint64_t p, uint64_t) { out.visited.push_back(p); });
    return out;
}

struct Case {
    const char* name;
    std::vector<uint8_t> file;
    uint64_t counted;
    Outcome::State state;
    uint64_t offset;
    size_t whole;
    bool last_cut;
};

class TornTail : public testing::TestWithParam<Case> {};

TEST_P(TornTail, EndsWhereTheRuleSays) {
    const Case& c = GetParam();
    const Walked w = walk(c.file, c.counted);
    EXPECT_EQ(w.outcome.state, c.state);
    EXPECT_EQ(w.outcome.offset, c.offset);
    EXPECT_EQ(w.visited.size(), c.whole);
    EXPECT_EQ(w.outcome.frames, c.whole);
    EXPECT_EQ(w.outcome.last_cut, c.last_cut);
    // Only the last counted frame is probed as the last one.
    for (size_t i = 0; i < w.last.size(); ++i) EXPECT_EQ(w.last[i], i + 1 == c.counted) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TornTail,
    testing::Values(
        Case{"whole", {2, 0, 3, 0, 0}, 2, Outcome::Complete, 5, 2, false},
        Case{"empty", {}, 0, Outcome::Complete, 0, 0, false},
        // An append killed before it counted its frame: whole or half written.
        Case{"uncounted_whole_frame", {2, 0, 3, 0, 0}, 1, Outcome::Torn, 2, 1, false},
        Case{"uncounted_half_frame", {2, 0, 4, 0}, 1, Outcome::Torn, 2, 1, false},
        Case{"uncounted_bytes_not_a_frame", {2, 0, 0}, 1, Outcome::Torn, 2, 1, false},
        // The header counted the last frame before its bytes were all there.
        Case{"last_counted_cut", {2, 0, 4, 0}, 2, Outcome::Torn, 2, 1, true},
        Case{"last_counted_missing", {2, 0}, 2, Outcome::Torn, 2, 1, true},
        // Two counted frames past the whole ones: no single append leaves that.
        Case{"two_counted_missing", {2, 0}, 3, Outcome::Damaged, 2, 1, false},
        Case{"cut_before_the_last_counted", {2, 0, 9, 0, 3, 0, 0}, 3, Outcome::Damaged, 2, 1, false},
        Case{"bad_in_the_middle", {2, 0, 0, 0, 2, 0}, 3, Outcome::Damaged, 2, 1, false},
        Case{"bad_last_counted", {2, 0, 1, 0}, 2, Outcome::Damaged, 2, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
