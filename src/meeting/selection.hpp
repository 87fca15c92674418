// Peer group selection: the codes with both level-2 files on a date, the
// anchor's bucket, and either the code window around the anchor or the
// candidates most similar to it by one of ten intraday measures.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::meeting {

// "68" for codes beginning with 68, else the code's first character; empty
// for an empty code.
std::string symbol_bucket(std::string_view code);

// The codes whose bucket is `bucket`, ascending (duplicates kept).
std::vector<std::string> same_bucket_symbols(const std::vector<std::string>& codes, std::string_view bucket);

// The window of min(n, max(universe_size, 1)) ascending codes around the
// anchor: floor((w - 1) / 2) before it where the list allows.
std::vector<std::string> select_code_neighbors(const std::vector<std::string>& codes, std::string_view anchor,
                                               uint64_t universe_size);

// One stock's intraday series over the 239 grid slots; a series whose file
// was not read stays zeros.
struct SelectionPrepared {
    std::string symbol;
    std::vector<double> returns, volume, volume_ratio, turnover_ratio, buy_ratio, amplitude, book_tilt;
};

SelectionPrepared load_selection_prepared(int32_t date, std::string_view symbol, bool need_trades,
                                          bool need_snapshots);

// Forward fill, then backward fill, then 0.0 for a series without values.
void fill_missing(std::span<double> series);

// Statistics over the finite values (pairs) only.
double mean_finite(std::span<const double> values);
double std_finite(std::span<const double> values);
double correlation(std::span<const double> a, std::span<const double> b);

// Similarity selection over `candidates` (ascending): the anchor and the
// universe_size - 1 best-scoring other candidates, ascending.
std::vector<std::string> select_symbols_by_method(const std::vector<std::string>& candidates,
                                                  std::string_view method, int32_t date, std::string_view anchor,
                                                  uint64_t universe_size);

// The peer group of `symbol` on `date`, ascending.
std::vector<std::string> select_symbols(int32_t date, std::string_view symbol, uint64_t universe_size,
                                        std::string_view selection_method);

}  // namespace korvanta::meeting
