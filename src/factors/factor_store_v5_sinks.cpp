/*
 * Routes batches of task results either to a backup file or to factor stores, and reads back which
 * (date, code) keys are already held. A sink is a variant of two shared pointers, so copied
 * handles work on the same writer. Store calls pass through SharedWriter's lock, while backup file
 * calls go to the writer directly. Key reading decodes chunk payloads from a mapped data file and
 * turns ids into dates and codes through the dictionaries. The sharded sink splits a batch by date
 * over eight such stores and combines their answers.
 */
#include "factors/factor_store_v5_sinks.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include "core/pool.hpp"

namespace korvanta::factors {

using backup::load_le;

BackupSink BackupSink::backup_file(std::string path, size_t factor_count) {
    return BackupSink(std::make_shared<backup::BackupWriter>(std::move(path), factor_count));
}

BackupSink BackupSink::backup_file(std::shared_ptr<backup::BackupWriter> writer) {
    return BackupSink(std::move(writer));
}

// The writer is moved behind a new lock, so from here on it is reached through with_writer, and
// copies of the sink share both.
BackupSink BackupSink::store(FactorStoreWriter writer) {
    return BackupSink(std::make_shared<SharedWriter>(std::move(writer)));
}

// Valid for a store sink only: on a backup file sink std::get throws std::bad_variant_access.
// Callers therefore test the variant or is_store() first, or, as the sharded sink does, hold
// stores by construction.
const std::shared_ptr<SharedWriter>& BackupSink::shared_writer() const {
    return std::get<std::shared_ptr<SharedWriter>>(target_);
}

void BackupSink::append_batch(std::span<const backup::TaskResult> batch) const {
    if (const auto* file = std::get_if<std::shared_ptr<backup::BackupWriter>>(&target_)) {
        (*file)->append(batch);
        return;
    }
    shared_writer()->with_writer([&](FactorStoreWriter& w) { w.append_batch(batch); });
}

std::string BackupSink::file_path() const {
    if (const auto* file = std::get_if<std::shared_ptr<backup::BackupWriter>>(&target_)) return (*file)->path();
    return {};
}

namespace {

using PayloadVisit = std::function<bool(const ChunkEntry&, std::span<const uint8_t>)>;

// The payload buffer is reused from chunk to chunk, so the span handed to `visit` holds good only
// during that call; a visitor copies what it wants to keep.
bool visit_mapped_payloads(std::span<const uint8_t> file, std::span<const ChunkEntry> chunks, uint64_t factor_count,
                           const std::string& data_path, const PayloadVisit& visit) {
    Payload payload;
    for (const ChunkEntry& c : chunks) {
        const uint64_t stored = stored_length(c, factor_count);
        // The length is compared with what remains after the offset, because adding the two could
        // wrap around. With a file of 1000 bytes, offset 900 and stored length 200, 200 > 100 and
        // the chunk is skipped. The first test keeps the subtraction from going below zero.
        if (c.payload_offset > file.size() || stored > file.size() - c.payload_offset) continue;
        std::string error;
        if (!decode_payload(file.subspan(c.payload_offset, stored), c.compressed_size != 0,
                            raw_payload_length(c.n, factor_count), payload, &error))
            fail_in(data_path, "解压 chunk 失败: " + error);
        // True from the visitor ends the walk early; the chunks after this one are not decoded.
        if (visit(c, payload.view)) return true;
    }
    return false;
}

// Throws backup::ReadStopped once `stopped` says yes.
void look_at(const interruption::InterruptCheck& stopped) {
    // An empty check, which is the default, is not called, so the read goes to its end.
    if (stopped && stopped()) throw backup::ReadStopped{};
}

// Adds the (date, code) keys of one decoded chunk.
void add_chunk_keys(const FactorDict& dict, const std::string& data_path, const ChunkEntry& c,
                    std::span<const uint8_t> p, backup::TaskKeySet& keys) {
    const uint64_t n = std::min<uint64_t>(c.n, p.size() / 8);  // ids lie in the first 8n bytes
    for (uint64_t r = 0; r < n; ++r) {
        const uint32_t date_id = load_le<uint32_t>(p.data() + 4 * r);
        // The payload holds all c.n date ids first and then all code ids, 4 bytes each. With c.n =
        // 3, record 1 has its date id at byte 4 and its code id at byte 16.
        const uint32_t code_id = load_le<uint32_t>(p.data() + 4 * (c.n + r));
        // Ids index the dictionaries directly below, so one out of range ends the read with an
        // error instead of dropping the record.
        if (date_id >= dict.dates.size()) fail_in(data_path, "date_id " + std::to_string(date_id) + " 超出字典范围");
        if (code_id >= dict.codes.size()) fail_in(data_path, "code_id " + std::to_string(code_id) + " 超出字典范围");
        // The keys form a set: a date and code stored in several chunks count once.
        keys.emplace(dict.dates[date_id], dict.codes[code_id]);
    }
}

}  // namespace

bool visit_chunk_payloads(const FactorStoreWriter& writer, size_t first_chunk, const PayloadVisit& visit) {
    // The file is mapped anew on each call, so the map is taken after the appends that filled the
    // writer's chunk list. The span below points into that list, so the writer must not append
    // during the visit; sinks ensure this by calling under the writer's lock.
    const files::MappedFile map = map_whole_file(writer.data_path(), "", "mmap colblk 失败");
    const std::span<const ChunkEntry> chunks(writer.chunks());
    return map.read([&] {
        // A start past the end is cut back to the chunk count, since subspan requires an offset
        // within the span. With 5 chunks, 7 becomes 5 and nothing is visited.
        return visit_mapped_payloads(map.bytes(), chunks.subspan(std::min(first_chunk, chunks.size())),
                                     writer.factor_count(), writer.data_path(), visit);
    });
}

backup::TaskKeySet stored_keys(const FactorStoreWriter& writer, size_t first_chunk,
                               const interruption::InterruptCheck& stopped) {
    backup::TaskKeySet keys;
    visit_chunk_payloads(writer, first_chunk, [&](const ChunkEntry& c, std::span<const uint8_t> p) {
        // The visitor runs once its chunk is decoded, so a stop is noticed between the decoding
        // and the adding of keys. The exception discards the keys gathered so far.
        look_at(stopped);
        add_chunk_keys(writer.dict(), writer.data_path(), c, p, keys);
        return false;
    });
    return keys;
}

backup::TaskKeySet stored_keys(const FactorStoreReader& reader, const interruption::InterruptCheck& stopped) {
    backup::TaskKeySet keys;
    reader.read_mapped([&](std::span<const uint8_t> file) {
        // Chunks, factor count and dictionaries all come from the reader, so they match the map it
        // took at open, even if a writer has appended since.
        return visit_mapped_payloads(file, reader.chunks(), reader.header().factor_count, reader.data_path(),
                                     [&](const ChunkEntry& c, std::span<const uint8_t> p) {
                                         look_at(stopped);
                                         add_chunk_keys(reader.dict(), reader.data_path(), c, p, keys);
                                         return false;
                                     });
    });
    return keys;
}

StoreReadWithoutLock read_sharded_store_without_lock(const std::string& store_dir,
                                                     const interruption::InterruptCheck& stopped) {
    StoreReadWithoutLock out;
    for (size_t k = 0; k < kShardCount; ++k) {
        std::optional<FactorStoreReader> reader;
        try {
            reader.emplace(FactorStoreReader::open(shard_dir(store_dir, k), stopped));
        } catch (const StoreError& e) {
            // Only a missing store counts as empty. Any other failure must surface, or records
            // that are really there would look as if they still had to be computed.
            if (e.kind() != ErrorKind::FileNotFound) throw;
            continue;  // a shard not made yet holds nothing
        }
        backup::TaskKeySet keys = stored_keys(*reader, stopped);
        out.keys.insert(keys.begin(), keys.end());
        // Records that no projection names as finished, by the idx the reader read.
        if (reader->record_count() != 0 && !reader->idx_says_projected()) out.awaits_projection = true;
    }
    return out;
}

backup::TaskKeySet BackupSink::check_completed(const interruption::InterruptCheck& stopped) const {
    if (const auto* file = std::get_if<std::shared_ptr<backup::BackupWriter>>(&target_))
        return backup::read_existing_backup_with_filter((*file)->path(), std::nullopt, stopped);
    // Decodes every chunk with the lock held, so appends through other handles wait. A stop leaves
    // the lock usable, as with_writer does not poison it for ReadStopped.
    return shared_writer()->with_writer([&](FactorStoreWriter& w) { return stored_keys(w, 0, stopped); });
}

backup::TaskKeySet BackupSink::keys_written() const {
    if (!is_store()) return {};
    // Starts at the chunk count the writer had when opened: opened with 5 chunks and now holding
    // 8, it reads chunks 5 to 7.
    return shared_writer()->with_writer(
        [](FactorStoreWriter& w) { return stored_keys(w, w.opened_chunk_count()); });
}

bool BackupSink::finish_and_project(const interruption::InterruptCheck& stopped) const {
    // A backup file has nothing to project and reports success, because false is kept for a stop.
    if (!is_store()) return true;
    return shared_writer()->with_writer([&](FactorStoreWriter& w) { return w.finish_and_project(stopped); });
}

void BackupSink::check_writable() const {
    if (const auto* file = std::get_if<std::shared_ptr<backup::BackupWriter>>(&target_)) (*file)->check_writable();
}

void BackupSink::sync() const {
    if (const auto* file = std::get_if<std::shared_ptr<backup::BackupWriter>>(&target_)) (*file)->sync();
}

bool BackupSink::is_projected() const {
    if (!is_store()) return false;
    return shared_writer()->with_writer([](FactorStoreWriter& w) { return w.projection_offset() != 0; });
}

bool BackupSink::awaits_projection() const {
    if (!is_store()) return false;
    return shared_writer()->with_writer([](FactorStoreWriter& w) { return w.awaits_projection(); });
}

// Writing and reading both find shards by this name. Under a changed name, existing shards would
// be taken for ones not made yet.
std::string shard_dir(const std::string& store_dir, size_t shard) {
    return join_path(store_dir, "shard_" + std::to_string(shard));
}

// append_batch indexes shards 0 to 7 without a check, so the count is settled here. The order
// matters too: position k must hold the store for dates whose remainder is k.
ShardedBackupSink::ShardedBackupSink(std::vector<BackupSink> shards) : shards_(std::move(shards)) {
    if (shards_.size() != kShardCount) throw_internal("a sharded sink needs 8 shards");
}

ShardedBackupSink ShardedBackupSink::open(const std::string& store_dir, std::span<const std::string> factor_names,
                                          const interruption::InterruptCheck& stopped) {
    // Every shard's paths are looked at before the first shard is made.
    for (size_t k = 0; k < kShardCount; ++k) FactorStoreWriter::refuse_unusable_paths(shard_dir(store_dir, k), true);
    std::vector<BackupSink> shards;
    for (size_t k = 0; k < kShardCount; ++k)
        shards.push_back(BackupSink::store(FactorStoreWriter::open(shard_dir(store_dir, k), factor_names, stopped)));
    return ShardedBackupSink(std::move(shards));
}

void ShardedBackupSink::append_batch(std::span<const backup::TaskResult> batch) const {
    std::array<std::vector<backup::TaskResult>, kShardCount> buckets;
    // Results keep their batch order within a shard. Date 20240102 leaves remainder 6 when divided
    // by 8 and goes to shard 6.
    for (const auto& r : batch) buckets[shard_of(r.date)].push_back(r);
    std::array<std::exception_ptr, kShardCount> failures;
    pool::parallel_for_global(kShardCount, 1, [&](size_t begin, size_t end) {
        for (size_t k = begin; k < end; ++k) {
            // A shard with no results is left alone, so its lock is not taken.
            if (buckets[k].empty()) continue;
            try {
                shards_[k].append_batch(buckets[k]);
            } catch (...) {
                // Each k touches only its own bucket, shard and failure slot, so the parallel
                // parts need no lock between them. Catching here lets the other shards finish
                // their appends.
                failures[k] = std::current_exception();
            }
        }
    });
    // Raising an error does not undo what other shards stored; keys_written can show which records
    // went in.
    for (const auto& f : failures)
        if (f) std::rethrow_exception(f);
}

namespace {

// The union of one key set per shard.
template <class Keys>
backup::TaskKeySet united_keys(const std::vector<BackupSink>& shards, Keys&& keys_of) {
    // Shards are asked one after another, each under its own lock, so the union is not a snapshot
    // of one moment if appends are running.
    backup::TaskKeySet keys;
    for (const auto& shard : shards) {
        backup::TaskKeySet part = keys_of(shard);
        keys.insert(part.begin(), part.end());
    }
    return keys;
}

}  // namespace

backup::TaskKeySet ShardedBackupSink::check_completed(const interruption::InterruptCheck& stopped) const {
    return united_keys(shards_, [&](const BackupSink& shard) { return shard.check_completed(stopped); });
}

backup::TaskKeySet ShardedBackupSink::keys_written() const {
    return united_keys(shards_, [](const BackupSink& shard) { return shard.keys_written(); });
}

bool ShardedBackupSink::finish_and_project(const interruption::InterruptCheck& stopped) const {
    for (const auto& shard : shards_)
        if (!shard.finish_and_project(stopped)) return false;
    return true;
}

std::array<bool, kShardCount> ShardedBackupSink::projected_shards() const {
    std::array<bool, kShardCount> projected{};
    for (size_t k = 0; k < kShardCount; ++k) projected[k] = shards_[k].is_projected();
    return projected;
}

// Goes to each writer itself, because BackupSink::check_writable does nothing for a store.
void ShardedBackupSink::check_writable() const {
    // Every shard: the projection at the run's end writes each one's idx.
    for (const auto& shard : shards_)
        shard.shared_writer()->with_writer([](FactorStoreWriter& w) { w.check_writable(); });
}

bool ShardedBackupSink::awaits_projection() const {
    return std::any_of(shards_.begin(), shards_.end(), [](const BackupSink& shard) { return shard.awaits_projection(); });
}

}  // namespace korvanta::factors
