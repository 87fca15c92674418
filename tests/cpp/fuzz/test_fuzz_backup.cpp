// Mutation fuzzing of the backup readers: every version, the legacy lists
// and the version converters, through the files they read.
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "backup/backup_column_cache.hpp"
#include "backup/backup_converter.hpp"
#include "backup/backup_reader.hpp"
#include "backup/backup_reader/queries.hpp"
#include "backup/backup_writer.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using namespace korvanta::backup;
using fuzz::Bytes;

constexpr uint32_t kFactors = 3;

std::vector<TaskResult> results(size_t count, int64_t first_date) {
    std::vector<TaskResult> out;
    const char* codes[] = {"000001", "600000", "300750"};
    for (size_t i = 0; i < count; ++i)
        out.push_back({first_date + static_cast<int64_t>(i % 2), codes[i % 3], 1700000000000 + static_cast<int64_t>(i),
                       {1.5f * static_cast<float>(i), -2.0f, 0.25f}});
    return out;
}

template <class T>
void put(Bytes& b, size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

Bytes header(uint32_t version, uint64_t count, uint32_t record_size, uint32_t chunks) {
    Bytes h(kHeaderSize, 0);
    std::memcpy(h.data(), kMagic, 8);
    put(h, kOffsetVersion, version);
    put(h, kOffsetRecordCount, count);
    put(h, kOffsetRecordSize, record_size);
    put(h, kOffsetFactorCount, kFactors);
    put(h, kOffsetChunkCount, chunks);
    return h;
}

const std::vector<size_t> kHeaderFields = {kOffsetVersion, kOffsetRecordCount, kOffsetRecordSize, kOffsetFactorCount,
                                           kOffsetChunkCount};

// Version 1 and 2 records share their first 64 bytes.
void v2_prefix(Bytes& b, size_t at, const TaskResult& r, uint32_t stored) {
    put(b, at, r.date);
    put(b, at + kV2NumericCodeOffset, std::stod(r.code));
    put(b, at + kV2TimestampOffset, r.timestamp);
    put(b, at + kV2StoredCountOffset, stored);
    put(b, at + kV2CodeLenOffset, static_cast<uint32_t>(r.code.size()));
    std::memcpy(b.data() + at + kV2CodeOffset, r.code.data(), r.code.size());
}

// Versions 1 and 2: f64 factors after the shared 64-byte prefix.
Bytes v1_v2_file(uint32_t version, const std::vector<TaskResult>& rs) {
    const size_t size = version == 1 ? kV1RecordSize : v2_record_size(kFactors);
    Bytes b = header(version, rs.size(), static_cast<uint32_t>(size), 0);
    for (const TaskResult& r : rs) {
        const size_t at = b.size();
        b.resize(at + size);
        v2_prefix(b, at, r, kFactors);
        for (size_t k = 0; k < r.facs.size(); ++k) put(b, at + kV2FactorOffset + 8 * k, double{r.facs[k]});
    }
    return b;
}

Bytes v3_file(const std::vector<TaskResult>& rs) {
    const size_t size = v3_record_size(kFactors);
    Bytes b = header(3, rs.size(), static_cast<uint32_t>(size), 0);
    for (const TaskResult& r : rs) {
        const size_t at = b.size();
        b.resize(at + size);
        encode_v4_record(r, kFactors, b.data() + at);
    }
    return b;
}

Bytes legacy_file(const std::vector<TaskResult>& rs) {
    Bytes batch;
    encode_result_list(std::span(rs).first(2), batch);
    Bytes b(8 + batch.size());
    put(b, 0, static_cast<uint64_t>(batch.size()));
    std::copy(batch.begin(), batch.end(), b.begin() + 8);
    encode_result_list(std::span(rs).subspan(2), b);  // a bare list after the batch
    return b;
}

// A version 4 file of one chunk whose frame states no content size, as
// another zstd tool may write it, its header and chunk head stating
// `stated` records (the records it holds, or a count a damaged disk left).
Bytes v4_without_content_size(const std::vector<TaskResult>& rs, uint32_t stated) {
    const size_t size = v3_record_size(kFactors);
    Bytes raw(rs.size() * size);
    for (size_t i = 0; i < rs.size(); ++i) encode_v4_record(rs[i], kFactors, raw.data() + i * size);
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    Bytes frame(ZSTD_compressBound(raw.size()));
    const size_t got = ZSTD_compress2(cctx, frame.data(), frame.size(), raw.data(), raw.size());
    ZSTD_freeCCtx(cctx);
    if (ZSTD_isError(got)) return {};
    frame.resize(got);
    Bytes b = header(4, stated, static_cast<uint32_t>(size), 1);
    const size_t at = b.size();
    b.resize(at + kChunkHeaderSize);
    put(b, at, static_cast<uint32_t>(frame.size()));
    put(b, at + 4, stated);
    b.insert(b.end(), frame.begin(), frame.end());
    return b;
}

std::vector<fuzz::Sample> backup_samples(const fuzz::TempDir& dir) {
    const std::vector<TaskResult> rs = results(4, 20240101);
    const std::string v4 = dir.file("writer.bin");
    save_results_to_backup(std::span(rs).first(3), v4, kFactors);
    save_results_to_backup(std::span(rs).subspan(3), v4, kFactors);
    std::vector<size_t> v4_fields = kHeaderFields;
    v4_fields.push_back(kHeaderSize);      // first chunk: compressed size
    v4_fields.push_back(kHeaderSize + 4);  // and record count
    std::vector<size_t> v2_fields = kHeaderFields;
    for (size_t at : {kV2StoredCountOffset, kV2CodeLenOffset}) v2_fields.push_back(kHeaderSize + at);
    return {
        {"v1", v1_v2_file(1, std::vector<TaskResult>(rs.begin(), rs.begin() + 1)), v2_fields},
        {"v2", v1_v2_file(2, rs), v2_fields},
        {"v3", v3_file(rs), kHeaderFields},
        {"v4", fuzz::read_file(v4), v4_fields},
        {"v4 without content size", v4_without_content_size(rs, 4), v4_fields},
        {"legacy", legacy_file(rs), {0, 8, 16, 24, 32}},
    };
}

// The same records under counts a damaged disk may leave in the header and
// the chunk head alike: far beyond what the frame can decode to, and within
// it but beyond what a query sizes its result for. Their truncations are
// those of "v4 without content size".
std::vector<fuzz::Sample> lying_count_samples() {
    const std::vector<TaskResult> rs = results(4, 20240101);
    const std::vector<size_t> fields = {kOffsetRecordCount, kHeaderSize, kHeaderSize + 4};
    return {
        {"v4 stating 2^32-1 records", v4_without_content_size(rs, UINT32_MAX), fields},
        {"v4 stating 10^6 records", v4_without_content_size(rs, 1000000), fields},
        {"v4 stating 50000 records", v4_without_content_size(rs, 50000), fields},
    };
}

void read_every_way(const std::string& path, const Bytes& bytes) {
    const RecordFilter none;
    const RecordFilter some = RecordFilter::from(std::vector<int64_t>{20240101}, std::vector<std::string>{"000001"});
    fuzz::attempt("read_existing_backup_with_filter", [&] { read_existing_backup_with_filter(path, std::nullopt); });
    fuzz::attempt("read_existing_backup_with_filter", [&] { read_existing_backup_with_filter(path, std::vector<int64_t>{20240102}); });
    fuzz::attempt("read_existing_backup_legacy_with_filter", [&] { read_existing_backup_legacy_with_filter(path, std::nullopt); });
    {
        // A version 1 table is as wide as the header's factor count says,
        // whatever the file holds (refused only beyond the machine's
        // memory): such tables are allowed for, up to 256 MiB.
        // (The result-array reader takes every version other than 2 to 4 for 1.)
        const uint32_t version = bytes.size() >= kHeaderSize ? load_le<uint32_t>(bytes.data() + kOffsetVersion) : 0;
        const bool v1 = bytes.size() >= kHeaderSize && std::memcmp(bytes.data(), kMagic, 8) == 0 &&
                        (version < 2 || version > 4);
        const uint64_t rows = bytes.size() / kV1RecordSize + 1;
        const uint64_t width = v1 ? uint64_t{load_le<uint32_t>(bytes.data() + kOffsetFactorCount)} + 3 : 0;
        if (rows * width * 8 <= (uint64_t{256} << 20)) {
            fuzz::AllocationCap wide(fuzz::cap_for(bytes.size()) + rows * width * 8);
            fuzz::attempt("read_result_array", [&] { read_result_array(path, none); });
            fuzz::attempt("read_result_array", [&] { read_result_array(path, some); });
        }
    }
    fuzz::attempt("read_legacy_result_table", [&] { read_legacy_result_table(path, none); });
    fuzz::attempt("query_fast", [&] { query_fast(path, none, std::nullopt); });
    fuzz::attempt("query_fast", [&] { query_fast(path, some, size_t{1}); });
    fuzz::attempt("query_single_column", [&] { query_single_column(path, 0, true); });
    fuzz::attempt("query_single_column", [&] { query_single_column(path, 2, false); });
    fuzz::attempt("query_single_column_with_filter", [&] { query_single_column_with_filter(path, 1, some); });
    fuzz::attempt("query_factor_only", [&] { query_factor_only(path, 2, none); });
    fuzz::attempt("query_factor_only_ultra_fast", [&] { query_factor_only_ultra_fast(path, 0); });
    fuzz::attempt("query_columns_range", [&] { query_columns_range(path, 0, 2, none); });
    fuzz::attempt("query_columns_range", [&] { query_columns_range(path, 1, 1, some); });
    fuzz::attempt("scan_legacy_backup", [&] { scan_legacy_backup(bytes); });
    if (bytes.size() >= kHeaderSize) fuzz::attempt("decompress_all_chunks_v4", [&] { decompress_all_chunks_v4(bytes); });
}

TEST(FuzzBackup, EveryReaderOfEveryVersionGivesAResultOrItsError) {
    const fuzz::TempDir dir;
    const std::string path = dir.file("b.bin");
    // Two threads: the parallel paths run, without waking a thread per CPU
    // for every tiny file.
    const auto read = [&](const Bytes& input) {
        fuzz::write_file(path, input);
        read_every_way(path, input);
    };
    const fuzz::Totals t = on_dedicated_pool(2, "fuzz pool: ", [&] {
        fuzz::fuzz_samples(lying_count_samples(), fuzz::iterations(200), read, fuzz::Truncations::None);
        return fuzz::fuzz_samples(backup_samples(dir), fuzz::iterations(200), read);
    });
    EXPECT_GT(t.runs, 0u);
}

// The column-block cache built from a damaged version 4 backup: each
// sample and its mutations (a build writes and syncs a folder of files, so
// the truncations, which the readers above cover, are left out).
TEST(FuzzBackup, CacheBuildOfAVersion4BackupGivesACacheOrItsError) {
    const fuzz::TempDir dir;
    const std::string path = dir.file("b.bin");
    std::vector<fuzz::Sample> samples = backup_samples(dir);
    std::erase_if(samples, [](const fuzz::Sample& s) { return !s.name.starts_with("v4"); });
    for (fuzz::Sample& s : lying_count_samples()) samples.push_back(std::move(s));
    const fuzz::Totals t = fuzz::fuzz_samples(
        samples, fuzz::iterations(200) / 4,
        [&](const Bytes& input) {
            fuzz::write_file(path, input);
            (void)build_cache_internal(path, 2, true, std::nullopt);
        },
        fuzz::Truncations::None);
    EXPECT_GT(t.results, 0u);
}

TEST(FuzzBackup, ConvertersGiveAResultOrTheirError) {
    const fuzz::TempDir dir;
    const std::string path = dir.file("b.bin"), out = dir.file("out.bin");
    std::FILE* quiet = std::fopen("/dev/null", "w");
    ASSERT_NE(quiet, nullptr);
    std::vector<fuzz::Sample> samples = backup_samples(dir);
    samples.erase(samples.begin());  // the converters read versions 2 and 3
    samples.resize(2);
    fuzz::fuzz_samples(samples, fuzz::iterations(300) / 3, [&](const Bytes& input) {
        fuzz::write_file(path, input);
        fuzz::attempt("convert_backup_v3_to_v4", [&] { convert_backup_v3_to_v4(path, out, 2, quiet); });
        fuzz::attempt("convert_backup_v2_to_v3_inplace", [&] { convert_backup_v2_to_v3_inplace(path, 2, quiet); });
    });
    std::fclose(quiet);
}

}  // namespace
