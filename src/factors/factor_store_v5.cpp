#include "factors/factor_store_v5.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/child_process.hpp"
#include "core/little_endian.hpp"
#include "core/file_paths.hpp"
#include "core/parquet_writer.hpp"
#include "core/pool.hpp"

namespace korvanta::factors {

using backup::load_le;

StoreInfo store_info(const std::string& store_dir, const interruption::InterruptCheck& stopped) {
    const FactorStoreReader reader = FactorStoreReader::open(store_dir, stopped);
    return {reader.record_count(), reader.dict().factor_names, reader.has_projection_index()};
}

void open_store(const std::string& store_dir, std::span<const std::string> factor_names,
                const interruption::InterruptCheck& stopped) {
    FactorStoreWriter writer = FactorStoreWriter::open(store_dir, factor_names, stopped);
    writer.write_idx(0);
}

FlatFactor read_factor_flat(const std::string& store_dir, uint64_t col_idx, const interruption::InterruptCheck& stopped) {
    const FactorStoreReader reader = FactorStoreReader::open(store_dir, stopped);
    const size_t F = reader.dict().factor_names.size();
    if (col_idx >= F)
        throw_value("col_idx " + std::to_string(col_idx) + " 超出范围（共 " + std::to_string(F) + " 个因子）");
    const TemplateAxes axes = reader.template_axes();
    const std::vector<float> matrix = reader.read_factor_to_matrix(col_idx, axes.dates, axes.codes, stopped);
    FlatFactor out;
    const size_t cols = axes.codes.size();
    const size_t finite = static_cast<size_t>(
        std::count_if(matrix.begin(), matrix.end(), [](float v) { return std::isfinite(v); }));
    out.date_pos.resize(finite);
    out.code_pos.resize(finite);
    out.values.resize(finite);
    size_t at = 0;
    for (size_t i = 0; i < axes.dates.size(); ++i) {
        const float* row = matrix.data() + i * cols;
        for (size_t j = 0; j < cols; ++j) {
            if (!std::isfinite(row[j])) continue;
            out.date_pos[at] = static_cast<uint32_t>(i);
            out.code_pos[at] = static_cast<uint32_t>(j);
            out.values[at] = row[j];
            ++at;
        }
    }
    return out;
}

StoreTemplate store_template(const std::string& store_dir, const interruption::InterruptCheck& stopped) {
    TemplateAxes axes = FactorStoreReader::open(store_dir, stopped).template_axes();
    StoreTemplate out{std::move(axes.dates), {}};
    out.stocks.reserve(axes.codes.size());
    for (const auto& code : axes.codes) out.stocks.push_back(add_exchange_suffix(code));
    return out;
}

namespace {

// Runs `step`, putting `prefix` in front of a store failure's text; a store
// folder that is something else stays NotADirectoryError.
template <class Step>
decltype(auto) prefixed(const char* prefix, Step&& step) {
    try {
        return step();
    } catch (const StoreError& e) {
        const bool not_a_folder = e.kind() == ErrorKind::NotADirectory;
        throw StoreError(prefix + std::string(e.what()), not_a_folder ? e.kind() : ErrorKind::IO);
    }
}

}  // namespace

bool project_only(const std::string& store_dir, const interruption::InterruptCheck& stopped) {
    const std::string idx_path = join_path(store_dir, kIdxFileName);
    const FactorDict::Loaded loaded = prefixed("读取 idx 失败: ", [&] {
        refuse_store_dir_that_is_not_a_folder(store_dir);
        return FactorDict::read_idx(idx_path);
    });
    FactorStoreWriter writer =
        prefixed("打开存储失败: ", [&] { return FactorStoreWriter::open(store_dir, loaded.dict.factor_names, stopped); });
    // Nothing to do (projected already, or empty with an idx that says so): the call only reads.
    if (writer.idx_projected() && (writer.projection_offset() != 0 || writer.record_count() == 0)) return true;
    return prefixed("投影失败: ", [&] { return writer.finish_and_project(stopped); });
}

// ---- conversion of compressed chunks ---------------------------------------------------

namespace {

// A read the file cannot fill names the file: it ends where its header or
// chunks say more is.
void read_exactly_at(int fd, uint64_t offset, std::span<uint8_t> out, std::string_view path) {
    const int e = read_exact_at(fd, offset, out);
    if (e == kEndOfFile) fail_in(path, "failed to fill whole buffer");
    if (e != 0) fail(os_text(e));
}

void write_or_fail(int fd, std::span<const uint8_t> bytes) {
    std::string error;
    if (!proc::write_all(fd, bytes, error)) fail(error);
}

// The converted file, a locked temporary "{data file}.tmp.XXXXXX" beside the
// file it replaces (a data file that is a link: beside the file it names),
// until one rename puts it over that file. A conversion that stops removes
// its own; a killed one's is removed by the next, once unlocked.
class ConvertedFile {
public:
    explicit ConvertedFile(const std::string& data_output) : data_output_(data_output) {
        (void)file_paths::remove_stale_temporaries(data_output_, kConvertedTempInfix);
        try {
            temp_.emplace(data_output_, kConvertedTempInfix);
        } catch (const SystemError& e) {
            fail(os_text(e.error_number()));
        }
    }

    int fd() const { return temp_->fd(); }
    // Syncs the file, so that placing it is short.
    void sync() {
        if (const int err = file_paths::sync_fd(temp_->fd())) fail(os_text(err));
    }
    // One rename replaces the data file: there is never a moment without one.
    // The file is synced first and the folder after.
    void place() {
        try {
            temp_->replace(data_output_);
        } catch (const SystemError& e) {
            fail(os_text(e.error_number()));
        }
    }

private:
    std::string data_output_;
    std::optional<file_paths::TempFile> temp_;
};

// The data file, opened for reading; the failure's text names it (the system
// text alone of a missing file does not).
proc::Fd open_data_file(const std::string& path) {
    try {
        return open_store_file(path, "");
    } catch (const StoreError& e) {
        const std::string text = e.what();
        if (text.find(path) != std::string::npos) throw;
        fail_in(path, text);
    }
}

// What the store holds, by the rule of every reader and `open`: a torn tail
// (what an append or a projection killed midway left) is left out. As for
// `open`, a projected store's area is checked whole: damage is refused, never
// converted away. The map serves the walk alone and is dropped before the
// chunks are read.
StoredChunks chunks_held(int source, const ColblkHeader& header, const FactorDict::Loaded& idx,
                         const std::string& path, const interruption::InterruptCheck& stopped) {
    const files::MappedFile map = map_open_file(source, "", path);
    return map.read([&] {
        return stored_chunks(map.bytes(), header, idx.dict, path, idx.is_projected, AreaCheck::Whole, stopped);
    });
}

// Reads one chunk with positioned reads and writes it raw.
class ChunkConverter {
public:
    ChunkConverter(int source, std::string_view source_path, int target, uint64_t factor_count)
        : source_(source), source_path_(source_path), target_(target), F_(factor_count) {
        struct stat st {};
        if (::fstat(source, &st) != 0) fail(os_text(errno));
        file_length_ = static_cast<uint64_t>(st.st_size);
    }

    // `index` numbers the chunk in messages.
    void convert(const ChunkEntry& c, size_t index) {
        const uint64_t expected = raw_payload_length(c.n, F_);
        const uint64_t length = stored_length(c, F_);
        // Nothing is allocated for bytes the file does not hold.
        if (c.payload_offset > file_length_ || length > file_length_ - c.payload_offset)
            fail_in(source_path_, "failed to fill whole buffer");
        stored_.resize(static_cast<size_t>(length));
        read_exactly_at(source_, c.payload_offset, stored_, source_path_);
        std::string error;
        if (!decode_payload(stored_, c.compressed_size != 0, expected, payload_, &error))
            fail_in(source_path_, "解压失败: " + error);
        // A chunk of another length would shift every later chunk.
        if (auto problem = payload_length_problem(payload_, expected))
            fail_in(source_path_, "解压失败: 第 " + std::to_string(index) + " 个 chunk " + *problem);
        uint8_t head[kChunkHeadSize];
        le::store(head, uint32_t{0});
        le::store(head + 4, c.n);
        write_or_fail(target_, {head, kChunkHeadSize});
        write_or_fail(target_, payload_.view);
    }

private:
    int source_;
    std::string_view source_path_;
    int target_;
    uint64_t F_;
    uint64_t file_length_ = 0;
    std::vector<uint8_t> stored_;
    Payload payload_;
};

}  // namespace

bool decompress_inplace(const std::string& store_dir, std::FILE* out, const interruption::InterruptCheck& stopped,
                        const std::function<void()>& published) {
    // The rewrite holds the store's writer lock: no run appends to the chunks
    // being converted.
    refuse_store_dir_that_is_not_a_folder(store_dir);
    const proc::Fd lock = lock_store(store_dir);
    const std::string data_path = join_path(store_dir, kDataFileName);
    const std::string idx_path = join_path(store_dir, kIdxFileName);
    // A data file that is a link is converted beside the file it names.
    const std::string data_output = store_output_name(data_path, "");
    std::optional<ConvertedFile> converted_file;
    size_t converted = 0;
    FactorDict::Loaded idx;
    bool was_projected = false;
    {
        const proc::Fd source = open_data_file(data_path);
        std::array<uint8_t, kHeaderSize> raw{};
        read_exactly_at(source.get(), 0, raw, data_path);
        const ColblkHeader header = ColblkHeader::parse(raw);
        header.check_identity(data_path);
        idx = FactorDict::read_idx(idx_path);
        was_projected = header.projection_offset != 0;
        std::optional<StoredChunks> walked;
        try {
            walked = chunks_held(source.get(), header, idx, data_path, stopped);
        } catch (const backup::ReadStopped&) {
            return false;  // nothing made yet
        }
        const StoredChunks& held = *walked;
        // A sound store: what a killed conversion left of the idx and of the
        // converted file goes (the idx is this call's output too).
        remove_stale_idx_temporaries(idx_path);
        converted_file.emplace(data_output);
        const int target = converted_file->fd();
        // The header counts what the converted file holds. The projection area
        // is not carried over: the converted store reads through its chunks and
        // can be projected again.
        write_or_fail(target, make_header(held.record_count, header.factor_count,
                                          static_cast<uint32_t>(held.chunks.size()),
                                          static_cast<uint32_t>(idx.dict.dates.size()),
                                          static_cast<uint32_t>(idx.dict.codes.size()), 0)
                                  .encode());
        ChunkConverter converter(source.get(), data_path, target, header.factor_count);
        for (const ChunkEntry& c : held.chunks) {
            if (stopped && stopped()) return false;  // the new file goes with converted_file
            converter.convert(c, converted);
            ++converted;
            if (converted % 10000 == 0) {
                std::fprintf(out, "已转换 %zu chunks...\n", converted);
                std::fflush(out);
            }
        }
    }
    // The last look: until the converted file is put in place, a stop leaves
    // the store as it was; after it the conversion is done and says so.
    converted_file->sync();
    if (stopped && stopped()) return false;
    converted_file->place();
    // The converted file carries no projection area: the idx says so too.
    if (was_projected) idx.dict.write_idx(idx_path, 0);
    if (published) published();
    std::fprintf(out, "✅ 转换完成，%zu chunks 已转为不压缩格式\n", converted);
    std::fflush(out);
    return true;
}

// ---- Parquet export --------------------------------------------------------------------

namespace {

struct ExportJob {
    std::string name;
    uint64_t factor = 0;
};

std::string export_failure_text(const parquet_out::WriteFailure& f, const std::string& path) {
    using parquet_out::WriteStep;
    switch (f.step) {
        case WriteStep::Batch: return "构造 RecordBatch 失败: " + f.detail;
        case WriteStep::Create: return "创建 parquet 失败 " + debug_quoted(path) + ": " + f.detail;
        case WriteStep::Writer: return "创建 ArrowWriter 失败: " + f.detail;
        case WriteStep::Write: return "写 parquet 失败: " + f.detail;
        case WriteStep::Close: return "关闭 parquet 失败: " + f.detail;
    }
    return f.detail;
}

// Row-major float matrix -> value columns of doubles, in cache-sized tiles.
std::vector<double> columns_of(std::span<const float> matrix, size_t rows, size_t cols) {
    std::vector<double> out(rows * cols);
    constexpr size_t kTile = 64;
    for (size_t i0 = 0; i0 < rows; i0 += kTile)
        for (size_t j0 = 0; j0 < cols; j0 += kTile) {
            const size_t i1 = std::min(rows, i0 + kTile), j1 = std::min(cols, j0 + kTile);
            for (size_t j = j0; j < j1; ++j)
                for (size_t i = i0; i < i1; ++i) out[j * rows + i] = matrix[i * cols + j];
        }
    return out;
}

// One line on standard error naming, once each and in the order asked, the
// requested factors the store does not hold.
void say_unknown_factors(std::span<const std::string_view> names) {
    std::string line = "⚠️ 因子库中没有以下 " + std::to_string(names.size()) + " 个因子，已跳过:";
    for (const std::string_view name : names) line += " " + debug_quoted(name);
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

size_t export_factors_parquet(const std::string& store_dir, const std::string& output_dir,
                              std::span<const std::string> factor_names, const std::atomic<bool>* stop) {
    const interruption::InterruptCheck stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };
    const FactorStoreReader reader = FactorStoreReader::open(store_dir, stopped);
    boost::unordered_flat_map<std::string, uint64_t, text::StringHash, std::equal_to<>> position;
    const auto& names = reader.dict().factor_names;
    for (size_t k = 0; k < names.size(); ++k) position[names[k]] = k;

    const TemplateAxes axes = reader.template_axes();
    const std::vector<int64_t> dates(axes.dates.begin(), axes.dates.end());
    std::vector<std::string> stocks;
    stocks.reserve(axes.codes.size());
    for (const auto& code : axes.codes) stocks.push_back(add_exchange_suffix(code));

    // Every requested name the store holds counts; each is written once, so
    // two tasks never write one file at the same time.
    size_t count = 0;
    std::vector<ExportJob> jobs;
    boost::unordered_flat_set<std::string_view> seen;
    std::vector<std::string_view> unknown;
    for (const auto& name : factor_names) {
        const auto it = position.find(name);
        if (it == position.end()) {
            if (!seen.insert(name).second) continue;
            unknown.push_back(name);
            continue;
        }
        ++count;
        if (!seen.insert(name).second) continue;
        // The name becomes a file name: it must not leave the output directory.
        if (auto problem = parquet_out::file_name_problem(name)) fail(*problem + ": " + debug_quoted(name));
        jobs.push_back({name, it->second});
    }
    // A name the store does not hold is left out, and said, so that a
    // misspelt name is not taken for an exported factor.
    if (!unknown.empty()) say_unknown_factors(unknown);

    // Every output is looked at before the folder or any file is made: a
    // refused one leaves nothing written.
    (void)file_paths::folder_or_missing(output_dir, "创建输出目录失败: ");
    for (const ExportJob& job : jobs) {
        const std::string path = join_path(output_dir, job.name + ".parquet");
        try {
            (void)file_paths::output_name(path, "");
        } catch (const std::exception& e) {
            fail("创建 parquet 失败 " + debug_quoted(path) + ": " + e.what());
        }
    }
    const std::string folder = output_dir.empty() ? "." : output_dir;
    try {
        file_paths::make_folders_or_fail(folder, "创建输出目录失败: ");
    } catch (const Error& e) {
        fail(e.what());
    }
    // One pass over the folder for the leftovers of the files written into it.
    std::vector<std::string> outputs;
    for (const ExportJob& job : jobs) outputs.push_back(job.name + ".parquet");
    const file_paths::SweptFolder swept(folder, pq::kReplacingInfix, outputs);

    std::mutex first_failure_lock;
    std::optional<std::string> first_failure;
    std::atomic<bool> failed{false};
    pool::parallel_for_global(jobs.size(), 1, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            if (failed.load() || (stop && stop->load(std::memory_order_relaxed))) return;
            const ExportJob& job = jobs[i];
            std::optional<std::string> failure;
            try {
                std::vector<double> values;
                {
                    const FactorStoreReader own = FactorStoreReader::open(store_dir, stopped);
                    const std::vector<float> matrix =
                        own.read_factor_to_matrix(job.factor, axes.dates, axes.codes, stopped);
                    values = columns_of(matrix, dates.size(), stocks.size());
                }
                const std::string path = join_path(output_dir, job.name + ".parquet");
                if (auto f = parquet_out::write_wide_table(path, dates, stocks, values, &swept))
                    failure = export_failure_text(*f, path);
            } catch (const StoreError& e) {
                failure = e.what();
            } catch (const backup::ReadStopped&) {
                return;  // the stop: this factor's file is not written
            }
            if (failure) {
                std::lock_guard lock(first_failure_lock);
                if (!first_failure) first_failure = std::move(failure);
                failed.store(true);
            }
        }
    });
    if (first_failure) fail(*first_failure);
    return count;
}

}  // namespace korvanta::factors
