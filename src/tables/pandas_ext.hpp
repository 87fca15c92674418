// Table merges and joins over float64 tables keyed by the bit patterns of
// chosen key columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/view.hpp"
#include "tables/join_core.hpp"

namespace korvanta::tables {

// The keys of every row of one table: the 64-bit patterns of its key cells
// in key-list order. Rows match when all words are equal (NaN matches a NaN
// of the same pattern; 0.0 and -0.0 differ).
class BitKeyTable {
public:
    BitKeyTable(const View2<double>& table, std::span<const size_t> keys);
    size_t hash(size_t row) const;
    bool equal(size_t row, const BitKeyTable& other, size_t other_row) const {
        return width_ == other.width_ &&
               (width_ == 0 || std::memcmp(words(row), other.words(other_row), width_ * sizeof(uint64_t)) == 0);
    }

private:
    const uint64_t* words(size_t row) const { return words_.data() + row * width_; }
    size_t width_;
    std::vector<uint64_t> words_;
};

// One key cell of a mixed-type table. Cells of different kinds never match;
// numbers compare by bit pattern, texts by their bytes.
enum class KeyKind : uint8_t { Text, Float, Int, Timestamp };

struct MergeKey {
    KeyKind kind = KeyKind::Float;
    uint64_t bits = 0;  // Float: the double's pattern; Int, Timestamp: the integer
    std::string text;   // Text only: UTF-8 bytes
};

// The keys of every row of a mixed-type table, `width` per row, appended
// row by row.
class MergeKeyTable {
public:
    explicit MergeKeyTable(size_t width) : width_(width) {}
    void push(MergeKey key) { keys_.push_back(std::move(key)); }
    size_t hash(size_t row) const;
    bool equal(size_t row, const MergeKeyTable& other, size_t other_row) const;

private:
    size_t width_;
    std::vector<MergeKey> keys_;
};

enum class MergeHow { Inner, Left, Right, Outer };

// Checks the key lists of a merge in the documented order and parses `how`;
// ValueError for the first failing check.
MergeHow check_merge(size_t left_cols, size_t right_cols, std::span<const size_t> left_keys,
                     std::span<const size_t> right_keys, const std::string& how);

// Checks each key against its table's column count (left first).
void check_key_ranges(size_t left_cols, size_t right_cols, std::span<const size_t> left_keys,
                      std::span<const size_t> right_keys);

// Parses a merge mode text; ValueError "不支持的连接类型: {}" otherwise.
MergeHow parse_how(const std::string& how);

// Row pairs of a mixed-key merge over key tables already built (for "right"
// the first side is the right table).
RowPairs merge_rows(const MergeKeyTable& left, size_t left_rows, const MergeKeyTable& right, size_t right_rows,
                    MergeHow how);

// Row pairs of a float64 merge. For "right" the first side is the right
// table (the left join with the tables exchanged); otherwise it is the left.
RowPairs merge_rows(const View2<double>& left, const View2<double>& right, std::span<const size_t> left_keys,
                    std::span<const size_t> right_keys, MergeHow how);

}  // namespace korvanta::tables
