// Where the factor pipeline puts finished batches: a backup file, one factor
// store behind a shared lock, or eight stores sharded by date.
//
// Every failure is a StoreError (or the backup writer's korvanta::Error);
// the caller takes its text.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "backup/backup_reader.hpp"
#include "backup/backup_writer.hpp"
#include "factors/factor_store_v5_reader.hpp"
#include "factors/factor_store_v5_writer.hpp"

namespace korvanta::factors {

inline constexpr size_t kShardCount = 8;
inline constexpr char kPoisonedLockText[] = "poisoned lock: another task failed inside";

// One writer and the lock that serialises its users. A failure other than a
// store error that escapes while the lock is held poisons it for good.
class SharedWriter {
public:
    explicit SharedWriter(FactorStoreWriter writer) : writer_(std::move(writer)) {}

    // Runs f(writer) under the lock ("锁 writer 失败: {}" once poisoned).
    template <class F>
    decltype(auto) with_writer(F&& f) {
        std::lock_guard lock(mutex_);
        if (poisoned_) fail(std::string("锁 writer 失败: ") + kPoisonedLockText);
        try {
            return f(writer_);
        } catch (const Error&) {
            throw;  // a reported failure, not an abnormal end
        } catch (const backup::ReadStopped&) {
            throw;  // a read left for the call's stop: the writer is as it was
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    FactorStoreWriter writer_;
};

class BackupSink {
public:
    // Holds the backup file's writer lock until the last handle ends.
    static BackupSink backup_file(std::string path, size_t factor_count);
    // The same over a writer already made (and holding that lock).
    static BackupSink backup_file(std::shared_ptr<backup::BackupWriter> writer);
    static BackupSink store(FactorStoreWriter writer);

    void append_batch(std::span<const backup::TaskResult> batch) const;
    // A second handle: the same writer and lock for a store sink.
    BackupSink clone_handle() const { return *this; }
    backup::TaskKeySet check_completed(const interruption::InterruptCheck& stopped = nullptr) const;
    // The keys of the records this sink's writer added (none for a backup
    // file: a failed append there leaves nothing behind, and a successful
    // one is never asked about).
    backup::TaskKeySet keys_written() const;
    // The store's projection (FactorStoreWriter::finish_and_project, false
    // once `stopped` said yes); nothing for a backup file.
    bool finish_and_project(const interruption::InterruptCheck& stopped = nullptr) const;
    // A backup file's writer refuses now what it cannot append to
    // (`BackupWriter::check_writable`); a store takes every append here.
    void check_writable() const;
    // A backup file's appends made durable (`BackupWriter::sync`); a store
    // syncs its data file before each idx it writes.
    void sync() const;
    // Whether the sink is a store that holds a projection area, and so takes
    // no further appends (never for a backup file).
    bool is_projected() const;
    // Whether the sink is a store that holds records and is not finished
    // (no projection area yet, or one its idx does not name as finished):
    // one its run's end would project.
    bool awaits_projection() const;

    // The backup file's path (empty for a store).
    std::string file_path() const;
    bool is_store() const { return std::holds_alternative<std::shared_ptr<SharedWriter>>(target_); }
    const std::shared_ptr<SharedWriter>& shared_writer() const;

private:
    explicit BackupSink(std::variant<std::shared_ptr<backup::BackupWriter>, std::shared_ptr<SharedWriter>> t)
        : target_(std::move(t)) {}
    // The writer is shared by the handles; its appends are serialised by the
    // run (one appending thread at a time).
    std::variant<std::shared_ptr<backup::BackupWriter>, std::shared_ptr<SharedWriter>> target_;
};

// Calls `visit(chunk, payload)` with each of a writer's chunks from
// `first_chunk` on, decoded, until it returns true (then true). A chunk the
// file no longer holds whole is passed over; one that does not decode is the
// writer's error naming its data file.
bool visit_chunk_payloads(const FactorStoreWriter& writer, size_t first_chunk,
                          const std::function<bool(const ChunkEntry&, std::span<const uint8_t>)>& visit);

// The (date, code) keys of a writer's chunks from `first_chunk` on, from its
// in-memory dictionaries. `stopped` is asked before each chunk: once it says
// yes the read throws backup::ReadStopped.
backup::TaskKeySet stored_keys(const FactorStoreWriter& writer, size_t first_chunk = 0,
                               const interruption::InterruptCheck& stopped = nullptr);

// The same keys of the chunks a reader holds.
backup::TaskKeySet stored_keys(const FactorStoreReader& reader, const interruption::InterruptCheck& stopped = nullptr);

// What the shards of a store hold, read as a reader reads them, without
// their writer locks (a run writing them meanwhile is no obstacle): the
// keys, and whether some shard holds records its idx does not name as
// projected. A shard that is not made yet holds nothing.
struct StoreReadWithoutLock {
    backup::TaskKeySet keys;
    bool awaits_projection = false;
};
StoreReadWithoutLock read_sharded_store_without_lock(const std::string& store_dir,
                                                     const interruption::InterruptCheck& stopped = nullptr);

// Shard of a result: its date taken as an unsigned number, modulo 8.
inline size_t shard_of(int64_t date) { return static_cast<size_t>(static_cast<uint64_t>(date) % kShardCount); }
// "shard_{k}" inside the store directory.
std::string shard_dir(const std::string& store_dir, size_t shard);

class ShardedBackupSink {
public:
    // Sink k writes the store in "shard_{k}".
    explicit ShardedBackupSink(std::vector<BackupSink> shards);
    // Opens the writers of the eight shard stores of `store_dir`; `stopped`
    // as for FactorStoreWriter::open (backup::ReadStopped).
    static ShardedBackupSink open(const std::string& store_dir, std::span<const std::string> factor_names,
                                  const interruption::InterruptCheck& stopped = nullptr);

    // Appends each shard's part on the data-parallel pool; the lowest failing
    // shard's error is raised after all of them ran.
    void append_batch(std::span<const backup::TaskResult> batch) const;
    backup::TaskKeySet check_completed(const interruption::InterruptCheck& stopped = nullptr) const;
    backup::TaskKeySet keys_written() const;
    // Projects shards 0 to 7 in turn; the first failure stops. False once
    // `stopped` said yes: the shards before are projected, the one being
    // projected and those after are not.
    bool finish_and_project(const interruption::InterruptCheck& stopped = nullptr) const;
    // Shard k's `is_projected`, for k = 0 to 7.
    std::array<bool, kShardCount> projected_shards() const;
    // Refuses (StoreError), before a run computes anything, a shard whose
    // writer could not take the run's appends or its projection
    // (FactorStoreWriter::check_writable).
    void check_writable() const;
    // Whether some shard awaits its projection (BackupSink::awaits_projection).
    bool awaits_projection() const;

    const std::vector<BackupSink>& shards() const { return shards_; }

private:
    std::vector<BackupSink> shards_;
};

}  // namespace korvanta::factors
