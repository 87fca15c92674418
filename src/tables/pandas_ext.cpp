#include "tables/pandas_ext.hpp"

#include "error.hpp"

namespace korvanta::tables {

BitKeyTable::BitKeyTable(const TableView& table, std::span<const size_t> keys) : width_(keys.size()) {
    words_.resize(table.rows * width_);
    uint64_t* out = words_.data();
    for (size_t r = 0; r < table.rows; ++r) {
        for (size_t k : keys) {
            const double v = table.at(r, k);
            std::memcpy(out++, &v, sizeof v);
        }
    }
}

size_t BitKeyTable::hash(size_t row) const {
    // 64-bit mix per word (splitmix finaliser), combined in key order.
    uint64_t h = 0x9E3779B97F4A7C15ull ^ width_;
    const uint64_t* w = words(row);
    for (size_t i = 0; i < width_; ++i) {
        uint64_t x = w[i] + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        h ^= x ^ (x >> 31);
    }
    return static_cast<size_t>(h);
}

void check_key_ranges(size_t left_cols, size_t right_cols, std::span<const size_t> left_keys,
                      std::span<const size_t> right_keys) {
    for (size_t k : left_keys)
        if (k >= left_cols) throw_value("左表连接键索引超出范围");
    for (size_t k : right_keys)
        if (k >= right_cols) throw_value("右表连接键索引超出范围");
}

MergeHow check_merge(size_t left_cols, size_t right_cols, std::span<const size_t> left_keys,
                     std::span<const size_t> right_keys, const std::string& how) {
    if (left_keys.size() != right_keys.size()) throw_value("左表和右表的连接键数量必须相同");
    check_key_ranges(left_cols, right_cols, left_keys, right_keys);
    if (how == "inner") return MergeHow::Inner;
    if (how == "left") return MergeHow::Left;
    if (how == "right") return MergeHow::Right;
    if (how == "outer") return MergeHow::Outer;
    throw_value("不支持的连接类型: " + how);
}

RowPairs merge_rows(const TableView& left, const TableView& right, std::span<const size_t> left_keys,
                    std::span<const size_t> right_keys, MergeHow how) {
    const BitKeyTable left_index(left, left_keys);
    const BitKeyTable right_index(right, right_keys);
    switch (how) {
        case MergeHow::Inner: return join_rows(left_index, left.rows, right_index, right.rows, JoinMode::Inner);
        case MergeHow::Left: return join_rows(left_index, left.rows, right_index, right.rows, JoinMode::Left);
        case MergeHow::Right: return join_rows(right_index, right.rows, left_index, left.rows, JoinMode::Left);
        case MergeHow::Outer: return join_rows(left_index, left.rows, right_index, right.rows, JoinMode::Outer);
    }
    return {};
}

}  // namespace korvanta::tables
