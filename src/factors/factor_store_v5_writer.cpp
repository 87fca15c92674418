#include "factors/factor_store_v5_writer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include <zstd.h>

#include "core/file_paths.hpp"
#include "core/little_endian.hpp"
#include "core/rerun_advice.hpp"
#include "core/writer_lock.hpp"

namespace korvanta::factors {

using backup::load_le;

namespace {

constexpr size_t kScratchBufferSize = 8388608;

bool path_exists(const std::string& path, uint64_t* size = nullptr) {
    struct stat st {};
    if (!store_file_exists(path) || ::stat(path.c_str(), &st) != 0) return false;
    if (size) *size = static_cast<uint64_t>(st.st_size);
    return true;
}

void create_directories(const std::string& dir) {
    try {
        file_paths::make_folders_or_fail(dir, "创建 store_dir 失败: ");
    } catch (const Error& e) {
        fail(e.what());
    }
}

// A failed write names the file written (the system's reason, then ", file={path}").
void write_or_fail(int fd, std::span<const uint8_t> bytes, const char* prefix, const std::string& path) {
    std::string error;
    if (!proc::write_all(fd, bytes, error)) fail_in(path, std::string(prefix) + ": " + error);
}

// The scratch file of a projection behind one large write buffer.
class BufferedWriter {
public:
    BufferedWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) { buffer_.reserve(kScratchBufferSize); }
    void write(std::span<const uint8_t> bytes) {
        if (buffer_.size() + bytes.size() > kScratchBufferSize) flush("写临时文件失败");
        if (bytes.size() >= kScratchBufferSize) {
            write_or_fail(fd_, bytes, "写临时文件失败", path_);
            return;
        }
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    }
    void flush(const char* prefix) {
        write_or_fail(fd_, buffer_, prefix, path_);
        buffer_.clear();
    }

private:
    int fd_;
    std::string path_;
    std::vector<uint8_t> buffer_;
};

}  // namespace

std::string beside_data_file(const std::string& data_path, std::string_view extension) {
    const size_t slash = data_path.rfind('/');
    const size_t dot = data_path.rfind('.');
    std::string stem = (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
                           ? data_path.substr(0, dot)
                           : data_path;
    return stem + "." + std::string(extension);
}

// The store's writer lock: a second run writing the same store fails here,
// before it changes anything.
proc::Fd lock_store(const std::string& store_dir) {
    try {
        return writer_lock::lock_directory(store_dir.empty() ? "." : store_dir);
    } catch (const SystemError& e) {
        fail_errno_in(store_dir.empty() ? "." : store_dir, "锁定存储目录失败", e.error_number());
    } catch (const writer_lock::HeldElsewhere& e) {
        throw StoreBusyError(e.what());
    } catch (const Error& e) {
        fail(e.what());
    }
}

namespace {

// Whether the idx at `idx_path` names no date and no code: a store that
// holds no record, such as one whose creation stopped after publishing its
// idx and before its data file.
bool idx_of_no_records(const std::string& idx_path) {
    try {
        const FactorDict::Loaded loaded = FactorDict::read_idx(idx_path);
        return loaded.dict.dates.empty() && loaded.dict.codes.empty();
    } catch (const StoreError&) {
        return false;
    }
}

// A store that could not be made or opened for a full disk: its text ends
// with what to do (disk_full_advice). Any other failure goes on as it is.
[[noreturn]] void rethrow_advising_on_full_disk(const StoreError& e) {
    const std::string what = e.what();
    const std::string advice = text::disk_full_advice(what, "");
    if (advice.empty()) throw;
    throw StoreError(what + advice, e.kind());
}

}  // namespace

void FactorStoreWriter::refuse_unusable_paths(const std::string& store_dir, bool projecting) {
    refuse_unusable_store_paths(store_dir, "创建 store_dir 失败: ");
    if (projecting) (void)store_file_exists(join_path(store_dir, kScratchFileName));
}

FactorStoreWriter FactorStoreWriter::open(const std::string& store_dir, std::span<const std::string> names,
                                          const interruption::InterruptCheck& stopped) try {
    check_factor_names(names);
    refuse_unusable_paths(store_dir);
    const bool folder_was_there = file_paths::folder_or_missing(store_dir, "");
    // A folder made for a store that could not be made goes with it (one
    // made but not synced into its parent included).
    const auto remove_made_folder = [&] {
        if (!folder_was_there) ::rmdir(store_dir.c_str());
    };
    try {
        create_directories(store_dir);
    } catch (...) {
        remove_made_folder();
        throw;
    }
    proc::Fd lock = lock_store(store_dir);
    const std::string data_path = join_path(store_dir, kDataFileName);
    const std::string idx_path = join_path(store_dir, kIdxFileName);
    uint64_t data_size = 0;
    const bool has_data = path_exists(data_path, &data_size);
    const bool has_idx = path_exists(idx_path);
    if (has_data && has_idx) return resume(store_dir, names, std::move(lock), stopped);
    // A store that lost one of its files is not replaced by an empty one: that
    // would cut a data file full of records. Only a data file that never got
    // past its header (an interrupted creation) is created again.
    // So is an idx alone that names no record (a creation stopped between
    // its two renames).
    if (has_idx && !idx_of_no_records(idx_path))
        fail("存储目录不完整: 缺少 " + debug_quoted(data_path) + "，不会用空存储覆盖现有的 idx");
    if (has_data && data_size > kHeaderSize)
        fail("存储目录不完整: 缺少 " + debug_quoted(idx_path) + "，不会用空存储覆盖现有的数据文件");
    try {
        return create(store_dir, names, std::move(lock));
    } catch (...) {
        remove_made_folder();
        throw;
    }
} catch (const StoreError& e) {
    rethrow_advising_on_full_disk(e);
}

// The two files are made under temporary names, synced, and published idx
// first, data file last: the data file is the mark of a made store. A
// failure leaves neither name (an idx this call published is taken away
// again); a power cut between the two renames leaves at most an idx of no
// record alone, which the next opening makes anew.
FactorStoreWriter FactorStoreWriter::create(const std::string& store_dir, std::span<const std::string> names,
                                            proc::Fd lock) {
    FactorStoreWriter w;
    w.lock_ = std::move(lock);
    w.store_dir_ = store_dir;
    w.data_path_ = join_path(store_dir, kDataFileName);
    w.idx_path_ = join_path(store_dir, kIdxFileName);
    remove_stale_idx_temporaries(w.idx_path_);
    const std::string data_output = store_output_name(w.data_path_, "创建 colblk 失败");
    (void)file_paths::remove_stale_temporaries(data_output, kConvertedTempInfix);
    w.dict_ = FactorDict(std::vector<std::string>(names.begin(), names.end()));
    w.factor_count_ = static_cast<uint32_t>(names.size());

    std::optional<file_paths::TempFile> data;
    try {
        data.emplace(data_output, kConvertedTempInfix);
    } catch (const SystemError& e) {
        fail_errno_in(w.data_path_, "创建 colblk 失败", e.error_number());
    }
    // The writer's own descriptor of the file; the temporary's lock is let go
    // once the file is under its name. Close-on-exec, as dup would not keep it.
    w.file_ = proc::Fd(::fcntl(data->fd(), F_DUPFD_CLOEXEC, 0));
    if (!w.file_) fail_errno_in(w.data_path_, "创建 colblk 失败", errno);
    const std::string idx_output = idx_output_name(w.idx_path_);
    bool idx_published = false;
    try {
        w.write_header();
        w.sync_data_file();
        try {
            w.dict_.write_idx(w.idx_path_, 0);
        } catch (const UnsyncedIdxError&) {
            idx_published = true;
            throw;
        }
        idx_published = true;
        try {
            data->replace_or_withdraw(data_output);
        } catch (const file_paths::FolderSyncError& e) {
            fail_in(w.data_path_, std::string("创建 colblk 失败: ") + e.what());
        } catch (const SystemError& e) {
            fail_errno_in(w.data_path_, "创建 colblk 失败", e.error_number());
        }
    } catch (...) {
        if (idx_published) ::unlink(idx_output.c_str());
        throw;
    }
    (void)::flock(w.file_.get(), LOCK_UN);
    if (::lseek(w.file_.get(), static_cast<off_t>(kHeaderSize), SEEK_SET) < 0)
        fail_errno_in(w.data_path_, "seek 起始位置失败", errno);
    return w;
}

FactorStoreWriter FactorStoreWriter::resume(const std::string& store_dir, std::span<const std::string> names,
                                            proc::Fd lock, const interruption::InterruptCheck& stopped) {
    FactorStoreWriter w;
    w.lock_ = lock ? std::move(lock) : lock_store(store_dir);
    w.data_path_ = join_path(store_dir, kDataFileName);
    w.idx_path_ = join_path(store_dir, kIdxFileName);
    w.store_dir_ = parent_dir(w.data_path_);
    FactorDict::Loaded loaded = FactorDict::read_idx(w.idx_path_);
    if (loaded.dict.factor_names.size() != names.size())
        fail_in(w.idx_path_, "断点续算因子数不匹配: idx=" + std::to_string(loaded.dict.factor_names.size()) +
                                 ", 期望=" + std::to_string(names.size()));
    w.dict_ = std::move(loaded.dict);
    const uint64_t idx_is_projected = loaded.is_projected;
    w.idx_projected_ = idx_is_projected != 0;

    w.file_ = proc::Fd(::open(w.data_path_.c_str(), O_RDWR | O_CLOEXEC));
    // A store on a read-only filesystem (or a data file the user may only
    // read) is opened for reading: a resume that finds nothing to do only
    // reads, and the first write refuses with the error of the open.
    if (!w.file_ && (errno == EROFS || errno == EACCES || errno == EPERM)) {
        w.read_only_error_ = errno;
        w.file_ = proc::Fd(::open(w.data_path_.c_str(), O_RDONLY | O_CLOEXEC));
    }
    if (!w.file_) fail_errno_in(w.data_path_, "打开 colblk 失败", errno);
    std::array<uint8_t, kHeaderSize> raw{};
    {
        std::string error;
        if (!proc::read_exact(w.file_.get(), raw, error)) fail_in(w.data_path_, "读 colblk header 失败: " + error);
    }
    const ColblkHeader header = ColblkHeader::parse(raw);
    header.check_identity(w.data_path_);
    check_factor_count(header, names.size(), w.data_path_);
    w.factor_count_ = header.factor_count;
    w.projection_offset_ = header.projection_offset;

    const int fd = w.file_.get();
    uint64_t length = 0;
    uint64_t complete_end = 0;
    {
        const files::MappedFile map = map_whole_file(w.data_path_, "打开 colblk 失败", "mmap colblk 失败");
        length = map.bytes().size();
        // A writer checks a projected store's area whole: no call reports a
        // store finished (project_only, a resume finding every task stored)
        // while a segment of it cannot be read.
        StoredChunks stored = map.read([&] {
            return stored_chunks(map.bytes(), header, w.dict_, w.data_path_, idx_is_projected, AreaCheck::Whole,
                                 stopped);
        });
        w.chunks_ = std::move(stored.chunks);
        w.record_count_ = stored.record_count;
        complete_end = stored.end;
        if (stored.unfinished_projection) w.projection_offset_ = 0;
    }
    w.chunk_count_ = static_cast<uint32_t>(w.chunks_.size());
    w.opened_chunk_count_ = w.chunk_count_;
    // A sound store: what killed runs left goes before anything is written.
    remove_stale_idx_temporaries(w.idx_path_);
    // Without a projection area everything after the chunks kept is a torn
    // tail, what an interrupted append (or projection) left: cut off before
    // anything is appended behind it, and the header made to count what the
    // store holds. So is a projection left unfinished: its area goes, and the
    // header names none, so that the store can be projected again. Damage
    // never gets here: `stored_chunks` refuses it.
    // The repair is synced before anything is appended: a power cut never
    // brings back the old header over the chunks appended after it.
    const bool unprojected = w.projection_offset_ == 0;
    const bool cut = unprojected && length > complete_end;
    const bool recount = unprojected && (header.record_count != w.record_count_ || header.chunk_count != w.chunk_count_ ||
                                         header.date_count != w.dict_.dates.size() ||
                                         header.code_count != w.dict_.codes.size() ||
                                         header.projection_offset != 0);
    if (cut || recount) w.require_writable();
    if (cut && ::ftruncate(fd, static_cast<off_t>(complete_end)) != 0)
        fail_errno_in(w.data_path_, "截断 colblk 残缺尾部失败", errno);
    if (recount) w.write_header();
    if (cut || recount) w.sync_data_file();
    if (::lseek(fd, 0, SEEK_END) < 0) fail_errno_in(w.data_path_, "seek 末尾失败", errno);
    return w;
}

void FactorStoreWriter::check_writable() const {
    require_writable();
    // Every append writes the idx, and the projection its scratch file, as
    // new files in their folders: one that takes none is refused now (the
    // probe goes again at once).
    const std::string idx_output = idx_output_name(idx_path_);
    std::optional<file_paths::TempFile> probe;
    make_idx_temporary(idx_output, probe);
    if (parent_dir(idx_output) == store_dir_) return;
    probe.reset();
    const std::string scratch = beside_data_file(data_path_, "proj_tmp");
    try {
        probe.emplace(scratch, kIdxTempInfix);
    } catch (const SystemError& e) {
        fail_errno_in(scratch, "创建临时文件失败", e.error_number());
    }
}

void FactorStoreWriter::require_writable() const {
    if (read_only_error_ != 0) fail_errno_in(data_path_, "打开 colblk 失败", read_only_error_);
    if (!unusable_.empty())
        fail_in(data_path_, "存储不再接受写入: 一次失败的追加未能撤回 (" + unusable_ + ")，重新打开存储即可修复");
}

void FactorStoreWriter::write_header() const {
    try {
        write_colblk_header_fields(file_.get(), record_count_, factor_count_, chunk_count_,
                                   static_cast<uint32_t>(dict_.dates.size()),
                                   static_cast<uint32_t>(dict_.codes.size()), projection_offset_);
    } catch (const StoreError& e) {
        fail_in(data_path_, e.what());
    }
    note_store_write_step(StoreWriteStep::HeaderWritten, data_path_);
}

void FactorStoreWriter::sync_data_file() const {
    if (const int e = file_paths::sync_fd(file_.get())) fail_errno_in(data_path_, "同步 colblk 失败", e);
    note_store_write_step(StoreWriteStep::DataSynced, data_path_);
}

void FactorStoreWriter::write_idx(uint64_t is_projected) {
    sync_data_file();
    dict_.write_idx(idx_path_, is_projected);
    idx_projected_ = is_projected != 0;
}

void FactorStoreWriter::append_batch(std::span<const backup::TaskResult> batch) {
    if (batch.empty()) return;
    require_writable();
    if (projection_offset_ != 0) fail_in(data_path_, "存储已投影，不能再追加数据");
    if (batch.size() > std::numeric_limits<uint32_t>::max()) fail("一批记录数超过 4294967295");
    const size_t n = batch.size();
    const size_t F = factor_count_;
    // A batch whose chunk never reaches the file leaves the dictionaries as
    // they were: the idx never names what the data file's header does not count.
    struct ForgetOnFailure {
        FactorDict& dict;
        size_t dates, codes;
        bool armed = true;
        ~ForgetOnFailure() {
            if (armed) dict.forget_after(dates, codes);
        }
    } forget{dict_, dict_.dates.size(), dict_.codes.size()};
    std::vector<uint8_t> chunk(kChunkHeadSize + raw_payload_length(n, F));
    le::store(chunk.data(), uint32_t{0});
    le::store(chunk.data() + 4, static_cast<uint32_t>(n));
    uint8_t* payload = chunk.data() + kChunkHeadSize;
    for (size_t r = 0; r < n; ++r) {
        le::store(payload + 4 * r, dict_.date_id(batch[r].date));
        le::store(payload + 4 * (n + r), dict_.code_id(batch[r].code));
    }
    uint8_t* values = payload + 8 * n;
    for (size_t k = 0; k < F; ++k)
        for (size_t r = 0; r < n; ++r) {
            const auto& facs = batch[r].facs;
            if (k < facs.size()) le::store(values + 4 * (k * n + r), facs[k]);
            else le::store(values + 4 * (k * n + r), kNaNBits);
        }

    const off_t head = ::lseek(file_.get(), 0, SEEK_END);
    if (head < 0) fail_errno_in(data_path_, "seek End 失败", errno);
    std::string error;
    if (!proc::write_all(file_.get(), chunk, error)) {
        // A partial chunk would be taken for the head of the next one.
        if (::ftruncate(file_.get(), head) == 0) ::lseek(file_.get(), head, SEEK_SET);
        fail_in(data_path_, "写 chunk 数据失败: " + error);
    }
    chunks_.push_back({static_cast<uint64_t>(head) + kChunkHeadSize, 0, static_cast<uint32_t>(n)});
    ++chunk_count_;
    record_count_ += n;
    try {
        write_header();
        write_idx(0);
    } catch (const UnsyncedIdxError&) {
        take_back_last_chunk(static_cast<uint64_t>(head), forget.dates, forget.codes, true);
        throw;
    } catch (const StoreError&) {
        take_back_last_chunk(static_cast<uint64_t>(head), forget.dates, forget.codes, false);
        throw;
    }
    forget.armed = false;
}

// An append whose header, sync or idx failed (a full disk, most often) is
// taken back whole: its chunk cut off, its dictionary entries forgotten and
// the header made to count what the store held before. So no chunk ever
// names dictionary entries the idx lacks but the last counted one that an
// append stopped before its idx leaves (the torn tail every opening cuts).
// An idx already renamed into place (its folder's sync failed) is put back
// as it was, so that it names no entry the header does not count. Where even
// that fails, the writer takes no further appends: one more chunk would put
// that one before the last.
void FactorStoreWriter::take_back_last_chunk(uint64_t head, size_t dates, size_t codes, bool idx_replaced) {
    record_count_ -= chunks_.back().n;
    chunks_.pop_back();
    --chunk_count_;
    dict_.forget_after(dates, codes);
    try {
        if (::ftruncate(file_.get(), static_cast<off_t>(head)) != 0) fail_errno_in(data_path_, "截断 colblk 失败", errno);
        write_header();
        sync_data_file();
        if (::lseek(file_.get(), static_cast<off_t>(head), SEEK_SET) < 0) fail_errno_in(data_path_, "seek 末尾失败", errno);
        if (idx_replaced) rewrite_idx_in_place();
    } catch (const StoreError& e) {
        unusable_ = e.what();
    }
}

// The idx written again from the dictionaries; one renamed into place whose
// folder's sync fails again holds what it should, and the failure is the
// append's own, already raised.
void FactorStoreWriter::rewrite_idx_in_place() {
    try {
        dict_.write_idx(idx_path_, idx_projected_ ? 1 : 0);
    } catch (const UnsyncedIdxError&) {
    }
}

bool FactorStoreWriter::finish_and_project(const interruption::InterruptCheck& stopped) {
    // A store that already carries a projection area (or holds nothing) gets
    // no new one: a second area would sit where the next resume looks for chunks.
    require_writable();
    if (projection_offset_ == 0 && record_count_ != 0 && !project_records(stopped)) return false;
    write_idx(1);
    return true;
}

bool FactorStoreWriter::project_records(const interruption::InterruptCheck& stopped) {
    const auto asked_to_stop = [&] { return stopped && stopped(); };
    const uint64_t N = record_count_;
    const size_t F = factor_count_;
    const files::MappedFile data = map_whole_file(data_path_, "", "mmap colblk 失败");
    const std::span<const uint8_t> file = data.bytes();

    // First pass: the ids in record order, the value blocks to the scratch file.
    std::vector<uint32_t> date_ids, code_ids;
    date_ids.reserve(static_cast<size_t>(N));
    code_ids.reserve(static_cast<size_t>(N));
    std::vector<uint32_t> kept_counts;  // record counts of the chunks taken, in order
    const std::string scratch_path = beside_data_file(data_path_, "proj_tmp");
    // Made anew: a link at its name is replaced, never written through.
    proc::Fd scratch;
    try {
        scratch = file_paths::create_afresh(scratch_path, "创建临时文件失败: ");
    } catch (const std::exception& e) {
        const std::string text = e.what();
        if (text.find(scratch_path) != std::string::npos) fail(text);  // a refusal names it already
        fail_in(scratch_path, text);
    }
    const bool read_whole = data.read([&] {
        BufferedWriter out(scratch.get(), scratch_path);
        Payload payload;
        for (const ChunkEntry& c : chunks_) {
            if (asked_to_stop()) return false;
            const uint64_t stored = stored_length(c, F);
            if (c.payload_offset > file.size() || stored > file.size() - c.payload_offset) continue;
            std::string error;
            const uint64_t expected = raw_payload_length(c.n, F);
            if (!decode_payload(file.subspan(c.payload_offset, stored), c.compressed_size != 0, expected, payload,
                                &error))
                fail_in(data_path_, "投影解压 chunk 失败: " + error);
            if (auto problem = payload_length_problem(payload, expected))
                fail_in(data_path_, "投影解压 chunk 失败: " + *problem);
            const uint8_t* p = payload.view.data();
            for (uint32_t r = 0; r < c.n; ++r) {
                date_ids.push_back(load_le<uint32_t>(p + 4 * r));
                code_ids.push_back(load_le<uint32_t>(p + 4 * (size_t{c.n} + r)));
            }
            out.write(payload.view.subspan(8 * size_t{c.n}));
            kept_counts.push_back(c.n);
        }
        out.flush("flush临时文件失败");
        return true;
    });
    if (!read_whole) return false;
    // Read back through the descriptor written: the name is never opened again.
    files::MappedFile scratch_map = map_open_file(scratch.get(), "mmap临时文件失败", scratch_path);
    const std::span<const uint8_t> blocks = scratch_map.bytes();

    const off_t start = ::lseek(file_.get(), 0, SEEK_END);
    if (start < 0) fail_errno_in(data_path_, "seek 投影起点失败", errno);
    const uint64_t P = static_cast<uint64_t>(start);
    // Bytes of an unfinished area are cut off again, so that the chunk walk of
    // the next resume never meets them.
    struct CutOnFailure {
        int fd;
        uint64_t at;
        bool armed = true;
        ~CutOnFailure() {
            if (armed && ::ftruncate(fd, static_cast<off_t>(at)) == 0) ::lseek(fd, static_cast<off_t>(at), SEEK_SET);
        }
    } cut{file_.get(), P};

    std::vector<uint8_t> head(kProjectionHeadSize + kSegmentEntrySize * F, 0);
    le::store(head.data(), static_cast<uint32_t>(F));
    le::store(head.data() + 4, N);
    write_or_fail(file_.get(), head, "写投影 header 失败", data_path_);

    // Second pass, one segment at a time: build, compress, write.
    std::vector<uint8_t> segment, frame;
    uint64_t offset = P + kProjectionHeadSize + kSegmentEntrySize * F;
    for (size_t k = 0; k < F; ++k) {
        if (asked_to_stop()) return false;  // the area goes again (CutOnFailure)
        segment.resize(static_cast<size_t>(N) * kTripletSize);
        uint8_t* t = segment.data();
        uint64_t block_start = 0;
        size_t record = 0;
        for (uint32_t n : kept_counts) {
            const uint64_t run = block_start + 4 * k * n;
            // The rest of a chunk is left out where the scratch file ends.
            const uint64_t whole = run >= blocks.size() ? 0 : std::min<uint64_t>(n, (blocks.size() - run) / 4);
            for (uint32_t r = 0; r < whole; ++r, t += kTripletSize) {
                le::store(t, date_ids[record + r]);
                le::store(t + 4, code_ids[record + r]);
                std::memcpy(t + 8, blocks.data() + run + 4 * r, 4);
            }
            record += n;
            block_start += 4 * F * uint64_t{n};
        }
        segment.resize(static_cast<size_t>(t - segment.data()));
        frame.resize(ZSTD_compressBound(segment.size()));
        const size_t size = ZSTD_compress(frame.data(), frame.size(), segment.data(), segment.size(), kSegmentZstdLevel);
        if (ZSTD_isError(size)) fail(std::string("投影段压缩失败: ") + ZSTD_getErrorName(size));
        write_or_fail(file_.get(), {frame.data(), size}, "写投影段失败", data_path_);
        le::store(head.data() + kProjectionHeadSize + kSegmentEntrySize * k, offset);
        le::store(head.data() + kProjectionHeadSize + kSegmentEntrySize * k + 8, uint64_t{size});
        offset += size;
    }
    // Segments built from a scratch file cut short under them are never named.
    scratch_map.check_unchanged();
    const std::span<const uint8_t> index(head.data() + kProjectionHeadSize, kSegmentEntrySize * F);
    size_t done = 0;
    while (done < index.size()) {
        const ssize_t n = ::pwrite(file_.get(), index.data() + done, index.size() - done,
                                   static_cast<off_t>(P + kProjectionHeadSize + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail_errno_in(data_path_, "回填投影索引失败", n < 0 ? errno : EIO);
        done += static_cast<size_t>(n);
    }
    // The area is on disk before the header names it: a power cut leaves
    // either no projection or a whole one.
    sync_data_file();
    projection_offset_ = P;
    try {
        write_header();
    } catch (...) {
        projection_offset_ = 0;
        throw;
    }
    cut.armed = false;
    ::lseek(file_.get(), 0, SEEK_END);
    return true;
}

}  // namespace korvanta::factors
