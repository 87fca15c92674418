// The one join core of the table merges: a hash index over the keys of one
// table, probed row by row by the other. It is generic over the row key: a
// `KeyTable` holds the keys of every row of one table and offers
//   size_t hash(size_t row) const;
//   bool equal(size_t row, const KeyTable& other, size_t other_row) const;
// Results are plain row pairs; the caller turns them into cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

namespace korvanta::tables {

// A missing side of a row pair.
inline constexpr size_t kNoRow = SIZE_MAX;

enum class JoinMode { Inner, Left, Outer };

// Row pairs in result order: `first[i]` from the probed table, `second[i]`
// from the indexed table; kNoRow where a side is missing (outer mode only for
// the first side).
struct RowPairs {
    std::vector<size_t> first;
    std::vector<size_t> second;
    void add(size_t a, size_t b) {
        first.push_back(a);
        second.push_back(b);
    }
};

namespace detail {

// Lookup handle of a probed row (heterogeneous lookup into the index).
struct ProbeRow {
    size_t row;
};

template <class KeyTable>
struct IndexHash {
    using is_transparent = void;
    const KeyTable* indexed;
    const KeyTable* probed;
    size_t operator()(size_t row) const { return indexed->hash(row); }
    size_t operator()(ProbeRow p) const { return probed->hash(p.row); }
};

template <class KeyTable>
struct IndexEqual {
    using is_transparent = void;
    const KeyTable* indexed;
    const KeyTable* probed;
    bool operator()(size_t a, size_t b) const { return indexed->equal(a, *indexed, b); }
    bool operator()(ProbeRow p, size_t b) const { return probed->equal(p.row, *indexed, b); }
    bool operator()(size_t a, ProbeRow p) const { return probed->equal(p.row, *indexed, a); }
};

}  // namespace detail

// Joins `probed` against `indexed`. Result order: probed rows ascending and,
// within one, the matching indexed rows ascending; in outer mode the indexed
// rows no probed row matched follow, grouped by key in the order of the key's
// first appearance in the indexed table, ascending within a group.
template <class KeyTable>
RowPairs join_rows(const KeyTable& probed, size_t probed_rows, const KeyTable& indexed, size_t indexed_rows,
                   JoinMode mode) {
    // Groups of equal keys in first-seen order; rows chained ascending.
    std::vector<size_t> group_head, group_tail;
    std::vector<size_t> next_row(indexed_rows, kNoRow);
    boost::unordered_flat_map<size_t, size_t, detail::IndexHash<KeyTable>, detail::IndexEqual<KeyTable>> index(
        0, detail::IndexHash<KeyTable>{&indexed, &probed}, detail::IndexEqual<KeyTable>{&indexed, &probed});
    index.reserve(indexed_rows);
    for (size_t r = 0; r < indexed_rows; ++r) {
        auto [it, inserted] = index.try_emplace(r, group_head.size());
        if (inserted) {
            group_head.push_back(r);
            group_tail.push_back(r);
        } else {
            const size_t g = it->second;
            next_row[group_tail[g]] = r;
            group_tail[g] = r;
        }
    }

    RowPairs out;
    out.first.reserve(probed_rows);
    out.second.reserve(probed_rows);
    std::vector<bool> matched(mode == JoinMode::Outer ? group_head.size() : 0, false);
    for (size_t p = 0; p < probed_rows; ++p) {
        auto it = index.empty() ? index.end() : index.find(detail::ProbeRow{p});
        if (it == index.end()) {
            if (mode != JoinMode::Inner) out.add(p, kNoRow);
            continue;
        }
        if (mode == JoinMode::Outer) matched[it->second] = true;
        for (size_t r = group_head[it->second]; r != kNoRow; r = next_row[r]) out.add(p, r);
    }
    if (mode == JoinMode::Outer) {
        for (size_t g = 0; g < group_head.size(); ++g) {
            if (matched[g]) continue;
            for (size_t r = group_head[g]; r != kNoRow; r = next_row[r]) out.add(kNoRow, r);
        }
    }
    return out;
}

}  // namespace korvanta::tables
