// The factor store's writer: creates or resumes a store, appends batches of
// task results as raw chunks and projects the store into one zstd segment
// per factor.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "backup/backup_reader.hpp"
#include "core/child_process.hpp"
#include "core/interruption.hpp"
#include "factors/factor_store_v5_format.hpp"

namespace korvanta::factors {

class FactorStoreWriter {
public:
    // Creates the store when neither file exists (or when the data file is
    // alone and holds no more than its header, or the idx is alone and names
    // no record), otherwise resumes it. A store missing one of its files is
    // refused and left untouched. A creation that fails leaves neither file
    // (nor the store folder, when it made it).
    //
    // The writer holds the store's writer lock (on its directory) until it
    // is destroyed: a second writer of the same store fails at once with an
    // IOError naming the directory. Opening repairs what a killed run left:
    // the stale idx temporaries, the data file's torn tail, a header that
    // counts records the idx does not name and a projection left unfinished
    // (an area that is not whole, the idx saying not projected: cut off, and
    // the header names no area, so the store is projected again); the repair
    // is synced before anything is appended. Damage (core/torn_tail.hpp), a
    // projection area that is not whole where the idx says projected, and an
    // idx that is not the data file's are refused with nothing changed. A
    // store that a full disk kept from being made or opened is refused with
    // "; the disk is full: make room on it, then run the call again" at the
    // end of its text. `stopped` is asked before each chunk of a store the
    // opening walks (as `stored_chunks`); once it says yes, the opening
    // throws backup::ReadStopped with the store as it was.
    static FactorStoreWriter open(const std::string& store_dir, std::span<const std::string> factor_names,
                                  const interruption::InterruptCheck& stopped = nullptr);
    static FactorStoreWriter resume(const std::string& store_dir, std::span<const std::string> factor_names,
                                    proc::Fd lock = {}, const interruption::InterruptCheck& stopped = nullptr);
    // Refuses (StoreError), before anything is made, what `open` would:
    // a store directory (or a folder on its way) that is not a directory and
    // store files that are not regular files; with `projecting`, also a
    // projection scratch file that is not one (a link to a regular file
    // passes: the projection replaces the link, see finish_and_project).
    static void refuse_unusable_paths(const std::string& store_dir, bool projecting = false);

    // Refuses (StoreError), as the appends and the projection would, a store
    // this writer cannot write: a data file open for reading only, a writer
    // that takes no further appends, a folder of the idx or of the
    // projection's scratch file that takes no new file. Each folder is probed
    // with a temporary file made in it and removed at once: the store is left
    // as it was.
    void check_writable() const;

    FactorStoreWriter(FactorStoreWriter&&) = default;
    FactorStoreWriter& operator=(FactorStoreWriter&&) = default;

    // One chunk per non-empty batch; refused once the store is projected. A
    // batch whose chunk, header or idx is not written is taken back: the
    // store holds what it held before (see take_back_last_chunk).
    void append_batch(std::span<const backup::TaskResult> batch);
    // Appends the projection area; a store that already has one only gets
    // `is_projected` 1 in its idx. The scratch file "factors.proj_tmp" stays
    // in the store folder afterwards; each projection makes it anew, removing
    // what stands at its name first (a link itself, never the file it names).
    // `stopped` is asked between the chunks read and the segments written:
    // once it says yes, the area written so far is cut off again and the idx
    // left saying not projected (the store as a kill leaves it, which the
    // next projection makes whole), and false is returned.
    bool finish_and_project(const interruption::InterruptCheck& stopped = nullptr);

    // Writes "factors.idx" from the writer's dictionary, the data file synced
    // first: an idx never names chunks or a projection area that are not on
    // disk yet. Every idx the writer writes goes through here.
    void write_idx(uint64_t is_projected);

    const FactorDict& dict() const { return dict_; }
    const std::vector<ChunkEntry>& chunks() const { return chunks_; }
    uint32_t factor_count() const { return factor_count_; }
    uint64_t record_count() const { return record_count_; }
    uint32_t chunk_count() const { return chunk_count_; }
    // The chunks the store held when this writer opened it.
    uint32_t opened_chunk_count() const { return opened_chunk_count_; }
    uint64_t projection_offset() const { return projection_offset_; }
    // Whether the idx says projected: the store is finished. A header naming
    // a whole area under an idx that does not (a projection whose last idx
    // could not be written) awaits only that idx.
    bool idx_projected() const { return idx_projected_; }
    // Whether the store holds records and is not finished: what a run's end
    // (or project_only) projects.
    bool awaits_projection() const { return record_count_ != 0 && !idx_projected_; }
    const std::string& store_dir() const { return store_dir_; }
    const std::string& data_path() const { return data_path_; }
    const std::string& idx_path() const { return idx_path_; }

private:
    FactorStoreWriter() = default;
    static FactorStoreWriter create(const std::string& store_dir, std::span<const std::string> factor_names,
                                    proc::Fd lock);
    // Fails with the error of the open when the data file is open for reading only.
    void require_writable() const;
    void write_header() const;
    void sync_data_file() const;
    void take_back_last_chunk(uint64_t head, size_t dates, size_t codes, bool idx_replaced);
    void rewrite_idx_in_place();
    bool project_records(const interruption::InterruptCheck& stopped);

    std::string store_dir_, data_path_, idx_path_;
    FactorDict dict_;
    std::vector<ChunkEntry> chunks_;
    uint32_t factor_count_ = 0;
    uint64_t record_count_ = 0;
    uint64_t projection_offset_ = 0;
    uint32_t chunk_count_ = 0;
    uint32_t opened_chunk_count_ = 0;
    proc::Fd lock_;  // the store directory, locked
    proc::Fd file_;
    int read_only_error_ = 0;  // why the data file could only be opened for reading; 0: it is writable
    std::string unusable_;     // why a failed append could not be taken back; empty: it was
    bool idx_projected_ = false;  // whether the idx says projected
};

// Another run holds the store's writer lock ("另一个运行正在写入 ..."): a
// call that finds nothing to write can do without it.
class StoreBusyError : public StoreError {
public:
    using StoreError::StoreError;
};

// The writer lock of a store directory (StoreBusyError when another run holds it).
proc::Fd lock_store(const std::string& store_dir);

// Path of a file beside the data file, its extension replaced ("proj_tmp").
std::string beside_data_file(const std::string& data_path, std::string_view extension);

}  // namespace korvanta::factors
