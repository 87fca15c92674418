// The append writer, checked through the shared decoders and the readers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "backup/backup_reader.hpp"
#include "backup/backup_reader/queries.hpp"
#include "backup/backup_writer.hpp"
#include "error.hpp"
#include "backup/test_backup_files.hpp"

namespace fs = std::filesystem;
using namespace korvanta::backup;
using namespace backup_test;

namespace {

TaskResult result(int64_t date, std::string code, std::vector<float> facs, int64_t ts = 1700000000000) {
    return TaskResult{date, std::move(code), ts, std::move(facs)};
}

std::vector<TaskResult> stored(const std::string& p, size_t n) {
    const std::vector<uint8_t> file = slurp(p);
    const DecodedChunks d = decompress_all_chunks_v4(file);
    std::vector<TaskResult> out;
    for (uint64_t i = 0; i < d.record_count; ++i) {
        std::span<const uint8_t> rec(d.records.data() + i * d.record_size, d.record_size);
        out.push_back({load_le<int64_t>(rec.data()), read_v3_code(rec), load_le<int64_t>(rec.data() + 24),
                       read_v3_all_factors(rec, n)});
    }
    return out;
}

}  // namespace

TEST(RecordChecksum, MatchesTheWorkedExample) {
    uint8_t code[kV3CodeWidth] = {'0', '0', '0', '0', '0', '1'};
    const float facs[] = {1.0f, 0.5f};
    EXPECT_EQ(record_checksum(20240102, code, 1700000000000, facs), 1335509394u);
}

TEST(EncodeRecord, PadsCutsAndChecksumsTheWholeFactorList) {
    std::vector<uint8_t> rec(v3_record_size(2));
    // More values than n: the first two are stored, all three are summed.
    encode_v4_record(result(20240102, "000001", {1.0f, 0.5f, 2.0f}), 2, rec.data());
    EXPECT_EQ(read_v3_all_factors(rec, 2), (std::vector<float>{1.0f, 0.5f}));
    EXPECT_EQ(load_le<uint32_t>(rec.data() + 40), 1335509394u + 0x40000000u);
    // Fewer values: 0.0, not NaN.
    encode_v4_record(result(20240102, "000001", {1.0f}), 2, rec.data());
    EXPECT_EQ(read_v3_all_factors(rec, 2), (std::vector<float>{1.0f, 0.0f}));
    // n = 0: the checksum sits at offset 32.
    std::vector<uint8_t> bare(v3_record_size(0));
    encode_v4_record(result(1, "", {}, 0), 0, bare.data());
    EXPECT_EQ(bare.size(), 36u);
    EXPECT_EQ(load_le<uint32_t>(bare.data() + 32), 1u);
}

using BackupAppend = TempDir;

TEST_F(BackupAppend, AppendsBatchesAsChunksInCallOrder) {
    const std::string p = path("b.bin");
    const std::vector<TaskResult> first = {result(20240101, "000001", {1, 2, 3}), result(20240101, "600000", {4, 5, 6}),
                                           result(20240102, "123456789012345", {7, 8, 9})};
    const std::vector<TaskResult> second = {result(20240102, "000001", {NAN, -0.0f, 1e-30f}),
                                            result(20240103, "300750", {1, 1, 1}, -5)};
    save_results_to_backup(first, p, 3);
    save_results_to_backup(second, p, 3);

    const Header h = parse_header(slurp(p));
    EXPECT_TRUE(h.has_magic);
    EXPECT_EQ(h.version, 4u);
    EXPECT_EQ(h.record_count, 5u);
    EXPECT_EQ(h.chunk_count, 2u);
    EXPECT_EQ(h.record_size, 48u);
    EXPECT_EQ(h.factor_count, 3u);

    std::vector<TaskResult> all = first;
    all.insert(all.end(), second.begin(), second.end());
    const std::vector<TaskResult> back = stored(p, 3);
    ASSERT_EQ(back.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(back[i].date, all[i].date);
        EXPECT_EQ(back[i].code, all[i].code);
        EXPECT_EQ(back[i].timestamp, all[i].timestamp);
        ASSERT_EQ(back[i].facs.size(), 3u);
        EXPECT_EQ(std::memcmp(back[i].facs.data(), all[i].facs.data(), 12), 0) << i;  // bit for bit
    }
    const TaskKeySet keys = read_existing_backup_with_filter(p, std::nullopt);
    EXPECT_EQ(keys.size(), 5u);
    EXPECT_TRUE(keys.contains(TaskKey{20240102, "123456789012345"}));
    EXPECT_EQ(read_existing_backup_with_filter(p, std::vector<int64_t>{20240101}).size(), 2u);
}

TEST_F(BackupAppend, SkipsCodesOfSixteenBytesAndWritesNothingWhenNoneIsLeft) {
    const std::string p = path("b.bin");
    save_results_to_backup(std::vector<TaskResult>{result(1, "1234567890123456", {1})}, p, 1);
    EXPECT_FALSE(fs::exists(p));
    save_results_to_backup(std::vector<TaskResult>{}, p, 1);
    EXPECT_FALSE(fs::exists(p));
    save_results_to_backup(std::vector<TaskResult>{result(1, "1234567890123456", {1}), result(2, "ok", {2})}, p, 1);
    const auto back = stored(p, 1);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].code, "ok");
}

TEST_F(BackupAppend, ReplacesAnEmptyFile) {
    const std::string p = path("b.bin");
    spit(p, {});
    save_results_to_backup(std::vector<TaskResult>{result(1, "a", {1})}, p, 1);
    EXPECT_EQ(stored(p, 1).size(), 1u);
}

// ---- one writer at a time ------------------------------------------------------------------

std::string lock_error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const korvanta::Error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST_F(BackupAppend, ASecondWriterFailsAtOnceAndTheFirstGoesOn) {
    const std::string p = path("b.bin");
    {
        BackupWriter first(p, 1);
        first.append(std::vector<TaskResult>{result(1, "a", {1})});
        const std::vector<uint8_t> before = slurp(p);
        for (const auto& second : std::vector<std::function<void()>>{
                 [&] { BackupWriter other(p, 1); },
                 [&] { save_results_to_backup(std::vector<TaskResult>{result(2, "b", {2})}, p, 1); }}) {
            const std::string error = lock_error_of(second);
            EXPECT_NE(error.find("另一个运行正在写入 \"" + p + "\""), std::string::npos) << error;
            EXPECT_NE(error.find("another run is writing it"), std::string::npos) << error;
            EXPECT_EQ(slurp(p), before);
        }
        first.append(std::vector<TaskResult>{result(3, "c", {3})});
    }
    // The lock ended with the first writer.
    save_results_to_backup(std::vector<TaskResult>{result(4, "d", {4})}, p, 1);
    const auto back = stored(p, 1);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].code, "a");
    EXPECT_EQ(back[1].code, "c");
    EXPECT_EQ(back[2].code, "d");
}

TEST_F(BackupAppend, AWriterThatAppendsNothingLeavesNoFile) {
    const std::string p = path("b.bin");
    {
        BackupWriter w(p, 1);
        ASSERT_EQ(fs::file_size(p), 64u);  // created with its header, carrying the lock
        w.append(std::vector<TaskResult>{result(1, "1234567890123456", {1})});  // skipped: nothing written
    }
    EXPECT_FALSE(fs::exists(p));
    spit(p, {});
    { BackupWriter w(p, 1); }
    EXPECT_TRUE(fs::exists(p));  // an empty file it did not create stays
}

TEST_F(BackupAppend, AForkChildsCopyOfAWriterThatEndsThereLeavesTheFile) {
    // The copy of a call that goes on in a fork child and ends there: the
    // file its writer made is the parent's, which goes on writing it.
    const std::string p = path("b.bin");
    auto w = std::make_unique<BackupWriter>(p, 1);
    ASSERT_EQ(fs::file_size(p), 64u);
    const pid_t child = ::fork();
    if (child == 0) {
        w.reset();
        ::_exit(fs::exists(p) ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    w->append(std::vector<TaskResult>{result(1, "a", {1})});
    w.reset();
    EXPECT_EQ(stored(p, 1).size(), 1u);
}

TEST_F(BackupAppend, AWriterOfAnUnwritablePathFailsAtItsAppends) {
    const std::string dir = path("folder");
    fs::create_directories(dir);
    BackupWriter w(dir, 1);  // a directory: no lock, no error yet
    try {
        w.append(std::vector<TaskResult>{result(1, "a", {1})});
        ADD_FAILURE() << "appended to a directory";
    } catch (const korvanta::Error& e) {
        EXPECT_NE(std::string(e.what()).find("not a regular file: " + dir), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // no temporary left
}

// Writers racing to create the same missing file: the file appears with its
// header, exactly one of them holds it, and every other either fails with
// the lock's text or (once the winner is gone) writes on the winner's file.
TEST_F(BackupAppend, WritersRacingToCreateTheFileLeaveOneWinner) {
    constexpr int kWriters = 4;
    for (int round = 0; round < 20; ++round) {
        const std::string p = path(("race" + std::to_string(round) + ".bin").c_str());
        std::atomic<bool> go{false}, stop{false};
        std::atomic<int> winners{0}, refused{0}, torn{0};
        std::thread observer([&] {
            while (!stop) {
                std::ifstream in(p, std::ios::binary);
                if (!in) continue;
                const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
                if (bytes.size() < 64 || std::memcmp(bytes.data(), kMagic, 8) != 0) ++torn;
            }
        });
        std::vector<std::thread> writers;
        std::vector<std::unique_ptr<BackupWriter>> held(kWriters);
        for (int i = 0; i < kWriters; ++i)
            writers.emplace_back([&, i] {
                while (!go) {
                }
                try {
                    held[i] = std::make_unique<BackupWriter>(p, 1);
                    held[i]->check_writable();
                    ++winners;
                } catch (const korvanta::Error& e) {
                    held[i].reset();
                    if (std::string(e.what()).find("another run is writing it") != std::string::npos) ++refused;
                }
            });
        go = true;
        for (auto& t : writers) t.join();
        ASSERT_EQ(winners.load(), 1) << "round " << round;
        EXPECT_EQ(refused.load(), kWriters - 1);
        for (auto& w : held)
            if (w) w->append(std::vector<TaskResult>{result(1, "a", {1})});
        held.clear();
        stop = true;
        observer.join();
        EXPECT_EQ(torn.load(), 0) << "a reader saw the file without its header";
        EXPECT_EQ(stored(p, 1).size(), 1u);
        // Only the file: no temporary of the losers is left.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), round + 1);
    }
}

struct Refusal {
    const char* name;
    std::vector<uint8_t> (*make)();
    size_t n;
    const char* message;
};

std::vector<uint8_t> v3_header_file() {
    std::vector<uint8_t> f(64 + 44, 0);
    std::memcpy(f.data(), kMagic, 8);
    f[8] = 3;
    f[12] = 1;
    f[20] = 44;
    f[24] = 2;
    return f;
}
std::vector<uint8_t> v4_eight_factors() {
    std::vector<uint8_t> f(64, 0);
    std::memcpy(f.data(), kMagic, 8);
    f[8] = 4;
    f[20] = 68;
    f[24] = 8;
    return f;
}
std::vector<uint8_t> legacy_file() {
    std::vector<uint8_t> f;
    std::vector<TaskResult> rs = {result(20240101, "000001", {1, 2})};
    encode_result_list(rs, f);
    f.resize(std::max<size_t>(f.size(), 80), 0);
    return f;
}
std::vector<uint8_t> short_legacy_file() { return std::vector<uint8_t>(40, 7); }

class WriterRefusal : public TempDir, public ::testing::WithParamInterface<Refusal> {};

TEST_P(WriterRefusal, LeavesTheFileAsItWas) {
    const Refusal& c = GetParam();
    const std::string p = path("b.bin");
    const std::vector<uint8_t> before = c.make();
    spit(p, before);
    try {
        save_results_to_backup(std::vector<TaskResult>{result(1, "a", std::vector<float>(c.n, 1.0f))}, p, c.n);
        FAIL() << "no error";
    } catch (const korvanta::Error& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind(c.message, 0), 0u) << what;
        EXPECT_NE(what.find(p), std::string::npos) << what;
    }
    // The check a run makes before it computes anything refuses the same
    // file with the same text, as a ValueError.
    try {
        refuse_unappendable_backup(p, c.n);
        FAIL() << "no error";
    } catch (const korvanta::Error& e) {
        EXPECT_EQ(e.kind(), korvanta::ErrorKind::Value);
        EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
    EXPECT_EQ(slurp(p), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriterRefusal,
    ::testing::Values(Refusal{"version3", v3_header_file, 2, "不支持的备份文件版本 3，仅支持 v4 格式写入"},
                      Refusal{"factor_count", v4_eight_factors, 10, "Factor count mismatch: file has 8, expected 10"},
                      Refusal{"legacy", legacy_file, 2, "备份文件缺少 KVBACKUP 文件头，拒绝写入: "},
                      Refusal{"short_legacy", short_legacy_file, 2, "File too small: 40 < 64"}),
    [](const auto& info) { return std::string(info.param.name); });

// A run refuses a flat backup from its header, before it reads a key, when
// the header counts fewer records than the run's distinct tasks; one that
// may hold every task, or that its resume read refuses (whose text comes
// first), passes.
TEST_F(BackupAppend, FlatBackupsAreRefusedFromTheirHeader) {
    const std::string p = path("b.bin");
    uint64_t tasks = 4;
    const auto refusal = [&] {
        try {
            refuse_flat_backup(p, [&] { return tasks; });
        } catch (const korvanta::Error& e) {
            EXPECT_EQ(e.kind(), korvanta::ErrorKind::Value);
            return std::string(e.what());
        }
        return std::string("<passes>");
    };
    const auto flat = [&](uint32_t version, uint64_t count, uint32_t record_size, uint64_t body) {
        std::vector<uint8_t> bytes(kHeaderSize + body, 0);
        std::memcpy(bytes.data(), kMagic, 8);
        std::memcpy(bytes.data() + kOffsetVersion, &version, 4);
        std::memcpy(bytes.data() + kOffsetRecordCount, &count, 8);
        std::memcpy(bytes.data() + kOffsetRecordSize, &record_size, 4);
        const uint32_t n = 2;
        std::memcpy(bytes.data() + kOffsetFactorCount, &n, 4);
        spit(p, bytes);
    };
    flat(3, 3, 44, 3 * 44);
    EXPECT_EQ(refusal(), "不支持的备份文件版本 3，仅支持 v4 格式写入, file=" + p +
                             "; to append to it, convert it first: convert_backup_v3_to_v4(backup_file, output_file), "
                             "then write to the output file");
    flat(2, 3, 84, 3 * 84);
    EXPECT_EQ(refusal().rfind("不支持的备份文件版本 2，仅支持 v4 格式写入, file=" + p +
                                  "; to append to it, convert it first: convert_backup_v2_to_v3_inplace",
                              0),
              0u);
    flat(3, 0, 44, 0);
    EXPECT_NE(refusal(), "<passes>");
    flat(3, 4, 44, 4 * 44);  // may hold every task: read back
    EXPECT_EQ(refusal(), "<passes>");
    tasks = 5;
    EXPECT_NE(refusal(), "<passes>");
    flat(3, 3, 48, 3 * 48);  // another record size: the resume read's refusal
    EXPECT_EQ(refusal(), "<passes>");
    flat(3, 3, 44, 2 * 44);  // records missing: the resume read's refusal
    EXPECT_EQ(refusal(), "<passes>");
    save_results_to_backup(std::vector<TaskResult>{result(1, "a", {1, 2})}, path("v4.bin"), 2);
    EXPECT_NO_THROW(refuse_flat_backup(path("v4.bin"), [] { return uint64_t{9}; }));
    EXPECT_NO_THROW(refuse_flat_backup(path("missing.bin"), [] { return uint64_t{9}; }));
}

TEST_F(BackupAppend, AppendAfterAnInterruptedOneOverwritesTheStaleTail) {
    const std::string p = path("b.bin");
    save_results_to_backup(std::vector<TaskResult>{result(1, "a", {1})}, p, 1);
    std::vector<uint8_t> bytes = slurp(p);
    bytes.insert(bytes.end(), {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});  // a chunk half written
    spit(p, bytes);
    save_results_to_backup(std::vector<TaskResult>{result(2, "b", {2})}, p, 1);
    const auto back = stored(p, 1);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].code, "b");
}

TEST_F(BackupAppend, AppendReplacesATornLastChunkAndRefusesDamage) {
    const std::string p = path("b.bin");
    save_results_to_backup(std::vector<TaskResult>{result(1, "a", {1})}, p, 1);
    save_results_to_backup(std::vector<TaskResult>{result(2, "b", {2}), result(3, "c", {3})}, p, 1);
    const std::vector<uint8_t> whole = slurp(p);

    // The header counts the second chunk, whose bytes never reached the disk whole.
    std::vector<uint8_t> torn(whole.begin(), whole.end() - 5);
    spit(p, torn);
    save_results_to_backup(std::vector<TaskResult>{result(4, "d", {4})}, p, 1);
    const auto back = stored(p, 1);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].code, "a");
    EXPECT_EQ(back[1].code, "d");
    const Header h = parse_header(slurp(p));
    EXPECT_EQ(h.record_count, 2u);
    EXPECT_EQ(h.chunk_count, 2u);

    // A first chunk whose size runs past the end while its frame is whole:
    // damage, refused before anything is written.
    std::vector<uint8_t> damaged = whole;
    damaged[64 + 1] = 0x10;
    spit(p, damaged);
    const std::string refused =
        lock_error_of([&] { save_results_to_backup(std::vector<TaskResult>{result(5, "e", {5})}, p, 1); });
    EXPECT_EQ(refused.rfind("chunk 已损坏: offset=64, compressed_size=" +
                                std::to_string(load_le<uint32_t>(damaged.data() + 64)) + ", chunk_record_count=1, len=" +
                                std::to_string(whole.size()) + ", file=" + p + ": ",
                            0),
              0u)
        << refused;
    EXPECT_EQ(slurp(p), damaged);
    // The header counting two chunks more than the file holds whole.
    std::vector<uint8_t> overcounted = whole;
    overcounted[kOffsetChunkCount] = 4;
    spit(p, overcounted);
    EXPECT_EQ(lock_error_of([&] { save_results_to_backup(std::vector<TaskResult>{result(5, "e", {5})}, p, 1); }),
              "chunk 头部越界: offset=" + std::to_string(whole.size()) + ", len=" + std::to_string(whole.size()) +
                  ", file=" + p);
    EXPECT_EQ(slurp(p), overcounted);
}

// Files may grow to `limit` bytes only while it lives: a write past it fails
// with EFBIG, as on a full disk, and nothing past it reaches the file.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit capped = old_;
        capped.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &capped);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_signal_);
    }

private:
    rlimit old_{};
    void (*old_signal_)(int) = SIG_DFL;
};

// A header that counts a torn last chunk is made to count only the whole
// chunks, before the new chunk is written: an append stopped at the chunk's
// write leaves a header a reader takes as it is, never one counting the
// torn chunk above a new whole one.
TEST_F(BackupAppend, AHeaderCountingATornLastChunkIsRewrittenBeforeTheNextChunk) {
    const std::string p = path("b.bin");
    save_results_to_backup(std::vector<TaskResult>{result(1, "a", {0})}, p, 1);
    save_results_to_backup(std::vector<TaskResult>{result(2, "b", {0}), result(3, "c", {0})}, p, 1);
    const std::vector<uint8_t> whole = slurp(p);
    const size_t first_end = 64 + 8 + load_le<uint32_t>(whole.data() + 64);
    const std::vector<TaskResult> next{result(4, "d", {0}), result(5, "e", {0}), result(6, "f", {0})};
    struct Case {
        std::vector<uint8_t> torn;  // what kills left
        uint64_t records;           // what the header counts after the stopped append
        uint32_t chunks;
        size_t length;
    };
    std::vector<uint8_t> header_only(whole.begin(), whole.begin() + 64);  // a first chunk counted, not written
    header_only[kOffsetRecordCount] = 1;
    header_only[kOffsetChunkCount] = 1;
    for (const Case& c : {Case{std::vector<uint8_t>(whole.begin(), whole.end() - 5), 1, 1, first_end},
                          Case{std::vector<uint8_t>(whole.begin(), whole.begin() + first_end + 3), 1, 1, first_end},
                          Case{header_only, 0, 0, 64}}) {
        spit(p, c.torn);
        {
            const FileSizeLimit limit(c.length + 4);  // the chunk cannot be written
            EXPECT_NE(lock_error_of([&] { save_results_to_backup(next, p, 1); }), "(no error)");
        }
        const std::vector<uint8_t> left = slurp(p);
        ASSERT_EQ(left.size(), c.length);
        const Header h = parse_header(left);
        EXPECT_EQ(h.record_count, c.records);
        EXPECT_EQ(h.chunk_count, c.chunks);
        EXPECT_EQ(stored(p, 1).size(), c.records);
        // The next append goes on from there.
        save_results_to_backup(next, p, 1);
        const auto back = stored(p, 1);
        ASSERT_EQ(back.size(), c.records + 3);
        EXPECT_EQ(back.back().code, "f");
    }
}

TEST_F(BackupAppend, ReadsBackThroughTheResultArray) {
    const std::string p = path("b.bin");
    std::vector<TaskResult> batch;
    for (int i = 0; i < 300; ++i) batch.push_back(result(20240000 + i % 7, std::to_string(100000 + i), {float(i), 0.25f}, i));
    save_results_to_backup(std::span(batch).first(100), p, 2);
    save_results_to_backup(std::span(batch).subspan(100), p, 2);
    const ResultArray a = read_result_array(p, RecordFilter{});
    ASSERT_EQ(a.kind, ResultArray::Kind::Array);
    ASSERT_EQ(a.rows, 300u);
    ASSERT_EQ(a.width, 5u);
    for (size_t i = 0; i < 300; ++i) {
        EXPECT_EQ(a.values[i * 5 + 0], double(batch[i].date));
        EXPECT_EQ(a.values[i * 5 + 1], double(100000 + i));
        EXPECT_EQ(a.values[i * 5 + 2], double(i));
        EXPECT_EQ(a.values[i * 5 + 3], double(i));
    }
}

// Writes the files that tests/test_backup_writer.py reads through the Python
// queries: "appends.bin" (three appends of the writer) and "expected.bin",
// the stored results in the compact serialisation. Written into
// KORVANTA_BACKUP_FIXTURE_DIR when set, else into a temporary directory.
TEST_F(BackupAppend, WritesTheRoundTripFiles) {
    const char* target = std::getenv("KORVANTA_BACKUP_FIXTURE_DIR");
    const std::string dir = target ? std::string(target) : dir_.string();
    const size_t n = 3;
    std::vector<TaskResult> batches[3];
    for (int i = 0; i < 1206; ++i) {
        const float v = static_cast<float>(std::sin(i * 0.37) * 1e3);
        TaskResult r = result(20240101 + i % 17, std::to_string(i * 7919 % 1000000), {v, -v / 7, float(i)}, 1700000000000 + i);
        if (i % 97 == 0) r.facs[1] = std::nanf("");
        if (i % 101 == 0) r.facs[2] = -0.0f;
        if (i == 3) r.code = "ABCDEFGHIJKLMNO";  // 15 bytes: stored
        if (i == 4) r.facs.resize(1);          // padded with 0.0
        if (i == 5) r.facs.push_back(9.0f);    // cut to n
        batches[i < 5 ? 0 : i < 6 ? 1 : 2].push_back(r);
    }
    batches[2].push_back(result(1, "0123456789ABCDEF", {1, 2, 3}));  // 16 bytes: skipped
    const std::string backup = dir + "/appends.bin";
    fs::remove(backup);
    std::vector<TaskResult> stored_results;
    for (const auto& b : batches) {
        save_results_to_backup(b, backup, n);
        for (TaskResult r : b) {
            if (r.code.size() > 15) continue;
            r.facs.resize(n, 0.0f);
            stored_results.push_back(r);
        }
    }
    std::vector<uint8_t> expected;
    encode_result_list(stored_results, expected);
    spit(dir + "/expected.bin", expected);
    EXPECT_EQ(parse_header(slurp(backup)).chunk_count, 3u);
    EXPECT_EQ(read_existing_backup_with_filter(backup, std::nullopt).size(), stored_results.size());
}
