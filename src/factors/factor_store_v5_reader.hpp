// Read access to one factor store: its dictionaries, its sorted axes and one
// factor at a time as a dates x stocks float32 matrix, from the factor's
// projection segment or, in an unprojected store, from the chunks.
//
// A reader maps the data file as it was at `open` and is not changed by its
// reads, so several reads may run on one reader at once.
//
// `open` and a read walk every chunk of an unprojected store (decoding the
// compressed ones): a large one takes seconds. Both take `stopped` (none: they
// go to their end), asked before each chunk, each piece of a segment and
// every few tens of thousands of records, on the thread that reads; once it
// says yes, they throw backup::ReadStopped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/interruption.hpp"
#include "factors/factor_store_v5_format.hpp"

namespace korvanta::factors {

struct SegmentEntry {
    uint64_t offset = 0;
    uint64_t length = 0;
};

struct TemplateAxes {
    std::vector<int32_t> dates;      // ascending, without repeats
    std::vector<std::string> codes;  // byte-wise ascending, without repeats
};

class FactorStoreReader {
public:
    static FactorStoreReader open(const std::string& store_dir, const interruption::InterruptCheck& stopped = nullptr);

    FactorStoreReader(FactorStoreReader&&) = default;
    FactorStoreReader& operator=(FactorStoreReader&&) = default;

    TemplateAxes template_axes() const;

    // len(dates) x len(codes), row-major; NaN wherever no finite value is
    // stored. Codes match by their part before the first "."; a date or key
    // given twice receives values in its last place only.
    std::vector<float> read_factor_to_matrix(uint64_t factor, std::span<const int32_t> dates,
                                             std::span<const std::string> codes,
                                             const interruption::InterruptCheck& stopped = nullptr) const;

    const FactorDict& dict() const { return dict_; }
    const ColblkHeader& header() const { return header_; }
    // True when the store's reads go through its projection area: the
    // header names one and it is not a projection left unfinished (read
    // through the chunks instead, `open` having refused an area that is not
    // whole where the idx says projected).
    bool has_projection_index() const { return has_projection_; }
    // Whether the idx this reader read marks the store as projected.
    bool idx_says_projected() const { return idx_projected_; }
    const std::vector<SegmentEntry>& segments() const { return segments_; }
    // The records of the chunks the store holds, by the rule every resume
    // applies (a projection area holds the same records).
    uint64_t record_count() const { return stored_.record_count; }
    uint64_t file_size() const { return map_.bytes().size(); }
    // The chunks the store holds (the rule above), and f(the mapped data
    // file) run as a read of the map.
    const std::vector<ChunkEntry>& chunks() const { return stored_.chunks; }
    template <class F>
    auto read_mapped(F&& f) const {
        return map_.read([&] { return f(map_.bytes()); });
    }
    std::string data_path() const { return join_path(store_dir_, kDataFileName); }

private:
    FactorStoreReader() = default;
    template <class Cell>
    void read_projected(const SegmentEntry& segment, Cell&& cell, const interruption::InterruptCheck& stopped) const;
    template <class Cell>
    void read_chunks(uint64_t factor, Cell&& cell, const interruption::InterruptCheck& stopped) const;

    std::string store_dir_;
    FactorDict dict_;
    files::MappedFile map_;
    ColblkHeader header_;
    bool has_projection_ = false;
    bool idx_projected_ = false;
    std::vector<SegmentEntry> segments_;
    StoredChunks stored_;
};

}  // namespace korvanta::factors
