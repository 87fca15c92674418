// The full-test child program is a Python file embedded at build time: the
// text a child receives stays byte for byte what it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "text_hash.hpp"

#include "screening/tail_v4_fulltest_worker.hpp"

namespace {

}  // namespace

TEST(FulltestScript, KeepsItsBytesWithTheRootWrittenAsHex) {
    const std::string script = korvanta::fulltest::fulltest_worker_script("/opt/项目 root");
    EXPECT_EQ(script.size(), 353u);
    EXPECT_EQ(fnv1a_64(script), 0x6dd065ada76d9d24ull) << std::hex << "0x" << fnv1a_64(script);
}
