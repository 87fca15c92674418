/*
 * Writes small .npy files into a temporary folder and checks what the float32 reader and the
 * shared-input loader make of them. Both return a variant holding either the loaded data or an
 * error text, so the tests check which side they got before using the data. The loader tests start
 * from RunFiles, a complete input set for 3 dates and 4 stocks, and the failure test spoils one
 * path of it per case. The error wording is checked too, so rewording a message means changing the
 * expected strings here.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "screening/screening_files.hpp"
#include "screening/tail_v4_pipeline/inputs.hpp"

namespace {
using namespace korvanta::screening;
using namespace screening_files;
}  // namespace

TEST(TailInputs, ReadsFloat32NpyVariants) {
    TempDir dir;
    const std::vector<float> c_order{1, 2, 3, 4, 5, 6};  // 2 x 3
    // All four files hold the same matrix, so each must read back as shape {2, 3} with the values
    // 1 to 6 row by row. In the column-stored file the value 2 is the third number, yet it must
    // land at index 1.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"c", npy_bytes(f4("(2, 3)"), c_order)},
        {"big", npy_bytes(f4("(2, 3)", ">f4"), c_order, 1, true)},
        {"v2", npy_bytes(f4("(2, 3)"), c_order, 2)},
        // the same matrix stored column by column
        {"fortran", npy_bytes(f4("(2, 3)", "<f4", "True"), {1, 4, 2, 5, 3, 6})},
    };
    for (const auto& c : cases) {
        write(dir / c.name, c.bytes);
        auto got = read_npy_f32(dir / c.name);
        // The streamed text is evaluated only when the assertion fails, so std::get<std::string>
        // cannot throw after a successful read.
        ASSERT_TRUE(std::holds_alternative<NpyArrayF32>(got)) << c.name << ": " << std::get<std::string>(got);
        EXPECT_EQ(std::get<NpyArrayF32>(got).shape, (std::vector<size_t>{2, 3})) << c.name;
        EXPECT_EQ(std::get<NpyArrayF32>(got).values, c_order) << c.name;
    }
    write(dir / "vec", npy_bytes(f4("(3,)"), {7, 8, 9}));
    EXPECT_EQ(std::get<NpyArrayF32>(read_npy_f32(dir / "vec")).shape, (std::vector<size_t>{3}));
}

TEST(TailInputs, RefusesBrokenNpyFiles) {
    TempDir dir;
    // In "huge" the element count 2^32 * 2^32 wraps to 0 in 64 bits. In "huge_bytes" the count
    // 2^62 still fits, but times 4 bytes it wraps to 0, so an unchecked size would accept the
    // empty data part. "f8" carries 16 data bytes, exactly two doubles, which leaves the dtype as
    // the only reason to refuse it.
    const struct {
        const char* name;
        std::string bytes;
        const char* text;
    } cases[] = {
        {"short", npy_bytes(f4("(4, 5)"), std::vector<float>(15)), "少于形状 (4, 5) 所需"},
        // a shape whose byte count overflows is refused before any allocation
        {"huge", npy_bytes(f4("(4294967296, 4294967296)"), {}), "过大"},
        {"huge_bytes", npy_bytes(f4("(4611686018427387904,)"), {}), "所需"},
        {"f8", npy_bytes(f4("(2,)", "<f8"), {1, 2, 3, 4}), "不支持的 dtype <f8"},
        {"magic", "NUMPY not really", "魔数错误"},
        {"tiny", "\x93NUM", "文件过短"},
        {"version", npy_bytes(f4("(1,)"), {1}, 9), "不支持的 .npy 版本 9.0"},
        {"header", npy_bytes("{'descr': '<f4', 'shape': (1,), }", {1}), "头部缺少"},
        {"shape", npy_bytes(f4("(2, -1)"), {1, 2}), "shape 不是整数元组"},
    };
    for (const auto& c : cases) {
        write(dir / c.name, c.bytes);
        auto got = read_npy_f32(dir / c.name);
        ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.name;
        EXPECT_NE(std::get<std::string>(got).find(c.text), std::string::npos) << c.name << ": " << std::get<std::string>(got);
    }
    const std::string missing = dir / "missing.npy";
    EXPECT_EQ(std::get<std::string>(read_npy_f32(missing)), "打开 " + missing + " 失败: No such file or directory");
}

namespace {

// The file names a.npy to f.npy differ on purpose from names such as restrict.npy in the expected
// errors: those must come from the role of the input, not from its path.
struct RunFiles {
    TempDir dir;
    InputPaths paths;
    SharedInputs settings;

    RunFiles() {
        settings.dates = {20220104, 20220105, 20220106};
        settings.stocks = {"600000.SH", "600001.SH", "600002.SH", "600003.SH"};
        settings.windows = {5};
        settings.fold = true;
        paths.style_data = dir / "style.parquet";
        // The style file covers two of the three run dates, which the loader has to accept;
        // LoadsAndShares then expects two style days.
        write_style(paths.style_data, {20220104, 20220105});
        // Each return matrix gets its own constant, so a loader that mixed up two files would show
        // a wrong value.
        paths.ret_gap1 = matrix("a.npy", 3, 4, 1.0f);
        paths.ret_sum_gap1 = matrix("b.npy", 3, 4, 2.0f);
        paths.ret_gap5 = matrix("c.npy", 3, 4, 3.0f);
        paths.ret_sum_gap5 = matrix("d.npy", 3, 4, 4.0f);
        paths.restrict_mask = matrix("e.npy", 3, 4, 0.0f);
        paths.index_ret = dir / "f.npy";
        write(paths.index_ret, npy_bytes(f4("(3,)"), {0.1f, 0.2f, 0.3f}));
    }
    std::string matrix(const std::string& name, size_t rows, size_t cols, float v) {
        const std::string p = dir / name;
        write(p, npy_bytes(f4("(" + std::to_string(rows) + ", " + std::to_string(cols) + ")"),
                           std::vector<float>(rows * cols, v)));
        return p;
    }
};

}  // namespace

TEST(TailInputs, LoadsAndShares) {
    RunFiles f;
    auto got = load_shared_inputs(f.settings, f.paths);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const SharedInputs>>(got)) << std::get<std::string>(got);
    const SharedInputs& in = *std::get<0>(got);
    EXPECT_EQ(in.dates, f.settings.dates);
    EXPECT_TRUE(in.fold);
    EXPECT_EQ(in.style->days.size(), 2u);
    EXPECT_EQ(in.ret_sum_gap5, std::vector<float>(12, 4.0f));
    EXPECT_EQ(in.index_ret, (std::vector<float>{0.1f, 0.2f, 0.3f}));
}

TEST(TailInputs, ShapeAndLoadFailuresNameTheInput) {
    const struct {
        const char* what;
        const char* expected;
    } cases[] = {
        {"short restrict", "读取 restrict.npy 失败: 形状 (2, 4) 与 (len(dates), len(stocks)) = (3, 4) 不符"},
        {"narrow ret_gap5", "读取 ret_gap5.npy 失败: 形状 (3, 3) 与 (len(dates), len(stocks)) = (3, 4) 不符"},
        {"2-D index", "读取 index_ret.npy 失败: 形状 (3, 1) 与 (len(dates),) = (3,) 不符"},
        {"missing ret_sum_gap1", "读取 ret_sum_gap1.npy 失败: 打开 "},
        {"missing style", "RuntimeError: 获取文件元数据失败"},
    };
    for (const auto& c : cases) {
        // A fresh set per case keeps the damage of one case out of the next.
        RunFiles f;
        const std::string what = c.what;
        if (what == "short restrict") f.paths.restrict_mask = f.matrix("e2.npy", 2, 4, 0.0f);
        if (what == "narrow ret_gap5") f.paths.ret_gap5 = f.matrix("c2.npy", 3, 3, 0.0f);
        // Shape (3, 1) has the right number of values, so only a check of the rank can refuse it.
        if (what == "2-D index") f.paths.index_ret = f.matrix("f2.npy", 3, 1, 0.0f);
        if (what == "missing ret_sum_gap1") f.paths.ret_sum_gap1 = f.dir / "nothing.npy";
        if (what == "missing style") f.paths.style_data = f.dir / "nothing.parquet";
        auto got = load_shared_inputs(f.settings, f.paths);
        ASSERT_TRUE(std::holds_alternative<std::string>(got)) << what;
        // rfind with position 0 is a prefix test; the rest of some messages holds the temporary
        // path, which changes.
        EXPECT_EQ(std::get<std::string>(got).rfind(c.expected, 0), 0u) << what << ": " << std::get<std::string>(got);
    }
}
