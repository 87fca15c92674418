/*
 * Turns the key columns of two tables into one key per row and joins the rows through the shared
 * hash index, yielding row pairs instead of cells. Both merge_rows overloads end in merge_by_how,
 * which maps the merge mode onto a join_rows call. Key indices and the mode text are checked by
 * check_merge or its two parts before that; merge_rows does not repeat those checks.
 */
#include "tables/pandas_ext.hpp"

#include <functional>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::tables {

BitKeyTable::BitKeyTable(const View2<double>& table, std::span<const size_t> keys) : width_(keys.size()) {
    // Row-major, width_ words per row, which is the layout words(row) computes its offset from.
    words_.resize(table.rows * width_);
    uint64_t* out = words_.data();
    for (size_t r = 0; r < table.rows; ++r) {
        for (size_t k : keys) {
            const double v = table(r, k);
            std::memcpy(out++, &v, sizeof v);
        }
    }
}

namespace {

// Folds one 64-bit word into a running hash (splitmix finaliser).
uint64_t mix(uint64_t h, uint64_t word) {
    // The shifted h makes the position of a word count, so the keys (1, 2) and (2, 1) get
    // different chains.
    uint64_t x = word + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return h ^ x ^ (x >> 31);
}

template <class KeyTable>
RowPairs merge_by_how(const KeyTable& left, size_t left_rows, const KeyTable& right, size_t right_rows,
                      MergeHow how) {
    switch (how) {
        case MergeHow::Inner: return join_rows(left, left_rows, right, right_rows, JoinMode::Inner);
        case MergeHow::Left: return join_rows(left, left_rows, right, right_rows, JoinMode::Left);
        // A right merge is a left join with the tables exchanged: the right table is probed, so
        // pairs follow its row order and `first` holds right rows.
        case MergeHow::Right: return join_rows(right, right_rows, left, left_rows, JoinMode::Left);
        case MergeHow::Outer: return join_rows(left, left_rows, right, right_rows, JoinMode::Outer);
    }
    return {};
}

}  // namespace

size_t BitKeyTable::hash(size_t row) const {
    // With no key columns every row has this same hash and compares equal, so an inner merge of 2
    // and 3 rows gives 6 pairs.
    uint64_t h = 0x9E3779B97F4A7C15ull ^ width_;
    const uint64_t* w = words(row);
    for (size_t i = 0; i < width_; ++i) h = mix(h, w[i]);
    return static_cast<size_t>(h);
}

size_t MergeKeyTable::hash(size_t row) const {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ width_;
    for (size_t i = 0; i < width_; ++i) {
        const MergeKey& k = keys_[row * width_ + i];
        // Hashing the kind first spreads an Int 5 and a Timestamp 5 apart; equal() still decides.
        h = mix(h, static_cast<uint64_t>(k.kind));
        if (k.kind == KeyKind::Text) h = mix(h, std::hash<std::string>{}(k.text));
        else h = mix(h, k.bits);
    }
    return static_cast<size_t>(h);
}

bool MergeKeyTable::equal(size_t row, const MergeKeyTable& other, size_t other_row) const {
    if (width_ != other.width_) return false;
    for (size_t i = 0; i < width_; ++i) {
        const MergeKey& a = keys_[row * width_ + i];
        const MergeKey& b = other.keys_[other_row * width_ + i];
        if (a.kind != b.kind) return false;
        // Compares the same field that hash() reads for the kind, so equal rows have equal hashes.
        if (a.kind == KeyKind::Text ? a.text != b.text : a.bits != b.bits) return false;
    }
    return true;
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
    // The order decides which error is reported: lengths, then left indices, right indices and the
    // mode.
    require_equal_lengths({named("left_keys", left_keys), named("right_keys", right_keys)}, "左表和右表的连接键数量必须相同");
    check_key_ranges(left_cols, right_cols, left_keys, right_keys);
    return parse_how(how);
}

MergeHow parse_how(const std::string& how) {
    if (how == "inner") return MergeHow::Inner;
    if (how == "left") return MergeHow::Left;
    if (how == "right") return MergeHow::Right;
    if (how == "outer") return MergeHow::Outer;
    throw_value("不支持的连接类型: " + how);
}

RowPairs merge_rows(const View2<double>& left, const View2<double>& right, std::span<const size_t> left_keys,
                    std::span<const size_t> right_keys, MergeHow how) {
    return merge_by_how(BitKeyTable(left, left_keys), left.rows, BitKeyTable(right, right_keys), right.rows, how);
}

RowPairs merge_rows(const MergeKeyTable& left, size_t left_rows, const MergeKeyTable& right, size_t right_rows,
                    MergeHow how) {
    return merge_by_how(left, left_rows, right, right_rows, how);
}

}  // namespace korvanta::tables
