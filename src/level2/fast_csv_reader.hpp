// Level-2 day files: one stock's trades and order-book snapshots of one day.
//
// Layout under the data root: {root}/{date}/transaction/{code}_{date}_transaction.csv
// and {root}/{date}/market_data/{code}_{date}_market_data.csv. The root is
// KORVANTA_LEVEL2_PATH when set, else the first built-in root holding the file.
//
// Lines are cut into fields by position (no quoting), numbers are read by
// small parsers, unwanted rows are dropped while parsing, and a large file is
// memory-mapped and parsed in line-aligned chunks on the data-parallel pool.
// Rows are never an error: unreadable numbers read as NaN (0 for integers and
// empty fields). Only file-level failures throw:
//   - korvanta::Error(FileNotFound) for a file that cannot be found,
//   - korvanta::Error(IO) "not a regular file: {path}" for a day file that is
//     something else (a pipe is never waited on, a device never read),
//   - korvanta::Error(NotADirectory) "not a directory: {path}" for a folder
//     on its way that is not one (the root included),
//   - korvanta::SystemError for a file that cannot be opened, sized or mapped,
//   - korvanta::Error(IO) "stream did not contain valid UTF-8" for a file that
//     is not UTF-8 text, whether it is read whole or mapped,
//   - korvanta::Error(Memory) for a file that cannot be held in memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvanta::level2 {

// One trade. `time_sec` is whole seconds since the epoch shifted to China
// Standard Time (exact in a double); the afternoon adjustment may subtract 5,400.
struct TradeRecord {
    double time_sec;
    float price;
    float volume;
    float turnover;
    int32_t flag;  // 66 buyer-initiated, 83 seller-initiated, 32 cancellation
    int64_t bid_order;
    int64_t ask_order;
};

// One ten-level snapshot; level 1 (the best price) first. `volume` and
// `turnover` are running totals of the day.
struct MarketRecord {
    std::array<float, 10> ask_prcs;
    std::array<float, 10> ask_vols;
    std::array<float, 10> bid_prcs;
    std::array<float, 10> bid_vols;
    double time_sec;
    float last_prc;
    float volume;
    float turnover;
    float ask_ref_vol;
    float bid_ref_vol;
};

inline constexpr std::string_view kTradeFolder = "transaction";
inline constexpr std::string_view kMarketFolder = "market_data";
inline constexpr const char* kRootVariable = "KORVANTA_LEVEL2_PATH";
// Threshold of the Python readers; the native callers pass kNeverMap.
inline constexpr uint64_t kPythonMapThreshold = 8'388'608;
inline constexpr uint64_t kNeverMap = std::numeric_limits<uint64_t>::max();
inline constexpr size_t kMaxChunks = 32;

// The built-in roots tried in order when KORVANTA_LEVEL2_PATH is unset. The
// second one (a network share) has no default; the build may set one with
// -DKORVANTA_LEVEL2_SHARE_ROOT="...".
std::vector<std::string> builtin_roots();

// True when `code` may name a day file: non-empty, ASCII letters, digits and ".".
bool is_valid_stock_code(std::string_view code);

// "{code}_{date}_transaction.csv" / "{code}_{date}_market_data.csv". A code
// that is not valid is refused with the not-found error of `folder`, so that
// no code can name a file outside the data root.
std::string trade_file_name(std::string_view code, int64_t date);
std::string market_file_name(std::string_view code, int64_t date);

// root / date / folder / file_name for the first root that has it, else the
// not-found error. Nothing is cached. The folder and the file name must be
// plain path components (no "/", not "." or "..").
std::string resolve_stock_path(int64_t date, std::string_view folder, std::string_view file_name);
// The same with the built-in roots given (for tests of the root order).
std::string resolve_stock_path_in(const std::vector<std::string>& roots, int64_t date,
                                  std::string_view folder, std::string_view file_name);

// ---- parsing -----------------------------------------------------------

// Integer rule: leading spaces, optional sign, digits up to the first other
// byte, wrapping at 64 bits; no digits read 0.
int64_t parse_i64_fast(std::string_view field) noexcept;
// The same, wrapping at 32 bits.
int32_t parse_i32_fast(std::string_view field) noexcept;
// Number rule for prices, volumes and turnovers.
double parse_f64_fast(std::string_view field) noexcept;

// The second of the China-clock day of an exchange time in microseconds, and
// the record time in whole seconds of a microsecond time.
int64_t second_of_day(int64_t exchange_us) noexcept;
double time_sec_of(int64_t exchange_us) noexcept;

// One line without its line end -> a record, or nothing when filtered out.
std::optional<TradeRecord> parse_line(std::string_view line, bool with_retreat,
                                      bool with_afternoon_adjust) noexcept;
std::optional<MarketRecord> parse_market_line(std::string_view line, bool with_high_low_limited,
                                              bool with_afternoon_adjust) noexcept;

// A byte range of whole lines (the last may lack its LF) -> its records.
std::vector<TradeRecord> parse_chunk(std::string_view text, bool with_retreat,
                                     bool with_afternoon_adjust);
std::vector<MarketRecord> parse_market_chunk(std::string_view text, bool with_high_low_limited,
                                             bool with_afternoon_adjust);

// Where the data begin: just after the first LF, or 0 when there is none.
size_t data_start(std::string_view text) noexcept;

// The line-aligned [begin, end) chunks of text[start, size) for a chunk count
// of n; empty chunks are left out. Neighbours meet exactly.
std::vector<std::pair<size_t, size_t>> chunk_bounds(std::string_view text, size_t start, size_t n);

// The chunk count of a mapped read: the thread count of the pool the caller
// runs in (the process-wide one outside any pool), between 1 and 32.
size_t chunk_count();

// The records of a whole file text (header included), parsed in `n` chunks
// on the current pool; the same records for every n.
std::vector<TradeRecord> parse_trade_text(std::string_view text, size_t n, bool with_retreat,
                                          bool with_afternoon_adjust);
std::vector<MarketRecord> parse_market_text(std::string_view text, size_t n,
                                            bool with_high_low_limited, bool with_afternoon_adjust);

// ---- readers -----------------------------------------------------------
//
// Every failure of a read names its file: ", file={path}" follows the text
// (an operating-system error as "{text} (os error {code})") unless the text
// names it already; an allocation that cannot be made is Error(Memory).

// The resolved path of a stock-day's trade or snapshot file (the
// not-found errors of resolve_stock_path).
std::string trade_file_path(std::string_view code, int64_t date);
std::string market_file_path(std::string_view code, int64_t date);

// One day file at a resolved path, in file order.
std::vector<TradeRecord> read_trade_file(const std::string& path, bool with_retreat,
                                         bool with_afternoon_adjust, uint64_t map_threshold);
std::vector<MarketRecord> read_market_file(const std::string& path, bool with_high_low_limited,
                                           bool with_afternoon_adjust, uint64_t map_threshold);

// One stock-day in file order. A file of at least `map_threshold` bytes is
// memory-mapped and parsed in parallel; a smaller one is read whole on the
// calling thread.
std::vector<TradeRecord> read_trade_fast_inner(std::string_view code, int64_t date,
                                               bool with_retreat, bool with_afternoon_adjust,
                                               uint64_t map_threshold);
std::vector<MarketRecord> read_market_fast_inner(std::string_view code, int64_t date,
                                                 bool with_high_low_limited,
                                                 bool with_afternoon_adjust,
                                                 uint64_t map_threshold);

// Refuses records that run back in time (a record earlier than the one
// before it; equal times are in order), read from `path` with these
// filters: ValueError naming the file and the lines of the two records.
// Searches by time rely on it; one pass over the records.
void require_time_order(std::span<const TradeRecord> trades, const std::string& path, bool with_retreat,
                        bool with_afternoon_adjust);
void require_time_order(std::span<const MarketRecord> snapshots, const std::string& path,
                        bool with_high_low_limited, bool with_afternoon_adjust);

}  // namespace korvanta::level2
