// The readers of mapped files, each with its file cut short at a known
// point: right after the read mapped it (the map observer), or between a
// reader's open and its read. Every read raises OSError naming the file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "backup/backup_column_cache.hpp"
#include "backup/backup_reader/queries.hpp"
#include "backup/backup_writer.hpp"
#include "core/mapped_file.hpp"
#include "error.hpp"
#include "factors/factor_store_v5_reader.hpp"
#include "factors/factor_store_v5_writer.hpp"
#include "level2/fast_csv_reader.hpp"

namespace fs = std::filesystem;
using namespace korvanta;

namespace {

// The file the observer cuts, once, to `g_cut_to` bytes.
std::string g_target;
off_t g_cut_to = 0;
// Makes the cut one-shot: the first map of `g_target` sets it and later maps of the same path
// leave the file alone. SetUp clears it for each test, while `g_target` keeps its last value.
bool g_cut_done = false;

// Called with the path of a mapping just made. Other paths pass untouched, so a read that maps
// several files loses only the one under test.
void cut_target(const std::string& path) {
    if (g_cut_done || path != g_target) return;
    g_cut_done = true;
    ASSERT_EQ(::truncate(path.c_str(), g_cut_to), 0);
}

// Cuts to 0 bytes and to one page (the header kept).
class MappedReaders : public ::testing::TestWithParam<off_t> {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kv_mapped_readers_" + std::to_string(::getpid()) + "_" +
                                            std::to_string(GetParam()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        // The name of a parameterized test holds a slash, as in "Test/ToNothing", so `dir_` is two
        // levels deep and needs the plural call.
        fs::create_directories(dir_);
        g_cut_to = GetParam();
        g_cut_done = false;
    }
    void TearDown() override {
        // The observer is global to the process, so it must be cleared or it would outlive this
        // test.
        files::mapping_guard::set_map_observer(nullptr);
        fs::remove_all(dir_);
    }

    // Cuts `path` right after the next read maps it.
    void cut_when_mapped(const std::string& path) {
        g_target = path;
        files::mapping_guard::set_map_observer(&cut_target);
    }

    // Passes only when `read` throws an Error of kind IO whose text holds both the path and the
    // change message. FAIL returns from the function, so a read that ends normally skips the
    // checks below.
    template <class Read>
    void expect_changed(const std::string& path, Read&& read) {
        try {
            read();
            FAIL() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::IO) << e.what();
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("changed during the read"), std::string::npos) << e.what();
        }
        // A test that armed the observer must also have seen it fire. One that truncates the file
        // itself never set `g_target` to this path, so the check is skipped.
        if (g_target == path) {
            EXPECT_TRUE(g_cut_done);
        }
    }

    // Row i gets date 20240102 + i % 20 and code 600000 + i / 20, so no pair repeats within a
    // call: row 45 is 20240107 and 600002. The fixed seed gives equal calls equal values.
    static std::vector<backup::TaskResult> results(size_t count, size_t factors) {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> value(-1, 1);
        std::vector<backup::TaskResult> out;
        for (size_t i = 0; i < count; ++i) {
            backup::TaskResult r{20240102 + int64_t(i % 20), std::to_string(600000 + i / 20), 1, {}};
            for (size_t k = 0; k < factors; ++k) r.facs.push_back(value(rng));
            out.push_back(std::move(r));
        }
        return out;
    }

    std::string backup_file() const {
        const std::string path = (dir_ / "backup_cut.bin").string();
        backup::BackupWriter writer(path, 8);
        const auto rs = results(20000, 8);
        // The 20000 rows go in as ten slices. The count must stay a multiple of 2000, since
        // subspan may not reach past the end.
        for (size_t at = 0; at < rs.size(); at += 2000)
            writer.append(std::span(rs).subspan(at, 2000));
        return path;
    }

    fs::path dir_;
};

TEST_P(MappedReaders, ALevel2DayFileCutRightAfterItsMap) {
    const std::string root = dir_.string();
    const fs::path file = dir_ / "20240105" / "transaction" / "000001_20240105_transaction.csv";
    fs::create_directories(file.parent_path());
    {
        std::ofstream out(file);
        out << "h0,h1,h2,h3,h4,h5,h6,h7,h8,h9,h10,h11,h12,h13,h14\n";
        // Each row takes at least 51 bytes, so the file is over 1 MB and a cut to 4096 bytes loses
        // nearly all rows.
        for (int i = 0; i < 20000; ++i)
            out << "a,b,c,d," << 1704418200000000LL + i << ",x,y,10.5,100,1050,66,z,w," << i << "," << i + 1 << "\n";
    }
    ::setenv(level2::kRootVariable, root.c_str(), 1);
    // The reader builds its own path from the root, code and date. It must match this string
    // exactly, or the cut never happens.
    cut_when_mapped(file.string());
    expect_changed(file.string(), [&] { (void)level2::read_trade_fast_inner("000001", 20240105, true, false, 0); });
    ::unsetenv(level2::kRootVariable);
}

TEST_P(MappedReaders, AVersion4BackupCutRightAfterItsMap) {
    // The backup is written before the observer is armed, so the cut can only hit the read.
    const std::string path = backup_file();
    cut_when_mapped(path);
    expect_changed(path, [&] { (void)backup::query_factor_only_ultra_fast(path, 3); });
}

TEST_P(MappedReaders, ABackupCutWhileItsColumnCacheIsBuilt) {
    const std::string path = backup_file();
    cut_when_mapped(path);
    // This build uses up the single cut, and the file is still short when `ensure_cache` runs
    // below.
    expect_changed(path, [&] { (void)backup::build_cache_internal(path, 4, true, std::nullopt); });
    // No manifest names what was built from zeros: the cache is not there.
    EXPECT_THROW((void)backup::ensure_cache(path, false), Error);
}

TEST_P(MappedReaders, AStoreCutBetweenItsOpenAndItsRead) {
    const std::string store = (dir_ / "store").string();
    const std::vector<std::string> names{"a", "b", "c"};
    {
        auto w = factors::FactorStoreWriter::open(store, names);
        for (size_t at = 0; at < 4; ++at) w.append_batch(results(3000, 3));
        // Without this step, as in the plain store below, the reader is expected to report no
        // projection index.
        w.finish_and_project();
    }
    for (const bool projected : {true, false}) {
        if (!projected) {
            const std::string plain = (dir_ / "plain").string();
            auto w = factors::FactorStoreWriter::open(plain, names);
            w.append_batch(results(30000, 3));
        }
        const std::string dir = projected ? store : (dir_ / "plain").string();
        const auto reader = factors::FactorStoreReader::open(dir);
        // Makes sure the two rounds really take different routes, with the index and without it.
        ASSERT_EQ(reader.has_projection_index(), projected);
        const std::vector<int32_t> dates{20240102, 20240103};
        const std::vector<std::string> codes{"600000", "600001"};
        // The reader was opened on the whole file, so the damage can only show up in the read that
        // follows.
        ASSERT_EQ(::truncate(reader.data_path().c_str(), GetParam()), 0);
        expect_changed(reader.data_path(), [&] { (void)reader.read_factor_to_matrix(2, dates, codes); });
    }
}

// Every test runs once per size. Another nonzero size would also be named ToOnePage, and the names
// must be unique.
INSTANTIATE_TEST_SUITE_P(Cuts, MappedReaders, ::testing::Values(off_t{0}, off_t{4096}),
                         [](const auto& info) { return info.param == 0 ? std::string("ToNothing") : std::string("ToOnePage"); });

}  // namespace
