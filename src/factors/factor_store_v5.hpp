// Operations on one factor-store directory behind the Python functions:
// metadata, flat and template reads, a late projection, the conversion of
// compressed chunks into raw ones and the per-factor Parquet export.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "factors/factor_store_v5_format.hpp"
#include "factors/factor_store_v5_reader.hpp"
#include "factors/factor_store_v5_writer.hpp"

namespace korvanta::factors {

struct StoreInfo {
    uint64_t record_count = 0;
    std::vector<std::string> factor_names;
    bool is_projected = false;  // the reader holds a projection index
};
// `stopped` as for FactorStoreReader::open (the opening walks every chunk).
StoreInfo store_info(const std::string& store_dir, const interruption::InterruptCheck& stopped = nullptr);

// Creates or resumes the store and writes its idx with `is_projected` 0.
// `stopped` as for FactorStoreWriter::open (the opening walks every chunk):
// backup::ReadStopped with the store as it was.
void open_store(const std::string& store_dir, std::span<const std::string> factor_names,
                const interruption::InterruptCheck& stopped = nullptr);

// The finite values of one factor, with positions in the sorted axes.
struct FlatFactor {
    std::vector<uint32_t> date_pos;
    std::vector<uint32_t> code_pos;
    std::vector<float> values;
};
// ValueError "col_idx {} 超出范围（共 {} 个因子）" for a factor the store does not name.
// `stopped` as for FactorStoreReader: the read throws backup::ReadStopped.
FlatFactor read_factor_flat(const std::string& store_dir, uint64_t col_idx,
                            const interruption::InterruptCheck& stopped = nullptr);

struct StoreTemplate {
    std::vector<int32_t> dates;
    std::vector<std::string> stocks;  // codes with their exchange suffix, in code order
};
StoreTemplate store_template(const std::string& store_dir, const interruption::InterruptCheck& stopped = nullptr);

// Projects a store whose data file carries no projection area yet. False
// once `stopped` said yes (FactorStoreWriter::finish_and_project): the
// store is left unprojected.
bool project_only(const std::string& store_dir, const interruption::InterruptCheck& stopped = nullptr);

// Rewrites the data file with every chunk the store holds raw (by the rule of
// `stored_chunks`: what a killed append left at the tail is dropped, as
// `open` drops it), into a locked temporary "factors.colblk.tmp.XXXXXX" and
// then one rename over the data file (a data file that is a link: beside the
// file it names, renamed over that file, the link kept); progress lines go to
// `out`. The new file goes again when the conversion fails. Once the store is
// found sound, the temporaries of the data file and the idx that earlier
// killed conversions left are removed (live ones, locked, stay; so does every
// other name, a user's "factors.colblk.new" too). `stopped` is asked
// between the chunks (those of the first walk over the store too) and once
// more when the new file is synced, before it is put in place: once it says
// yes, the new file goes, the store stays as it was, and false is returned.
// `published` (none: nothing) is called once the new file and the idx are in
// place, before the closing line: the conversion is done and is not asked
// again.
bool decompress_inplace(const std::string& store_dir, std::FILE* out,
                        const interruption::InterruptCheck& stopped = nullptr,
                        const std::function<void()>& published = nullptr);

// Writes "{output_dir}/{name}.parquet" for every requested name the store
// holds, on the process-wide pool; returns the number of requested names
// found (a name asked twice counts twice, its file is written once). The
// temporaries killed exports left in the output folder go first. Once
// `stop` is set no further file starts and the factors being read are left
// (backup::ReadStopped, when the store's own opening is left); the files
// being written are finished, whole.
size_t export_factors_parquet(const std::string& store_dir, const std::string& output_dir,
                              std::span<const std::string> factor_names, const std::atomic<bool>* stop = nullptr);

}  // namespace korvanta::factors
