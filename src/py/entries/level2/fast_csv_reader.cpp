// Python readers of one stock-day of level-2 trades and snapshots.

#include <cstdint>
#include <string>
#include <vector>

#include "level2/fast_csv_reader.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

namespace {

namespace l2 = korvanta::level2;

// Reads one stock-day of trades or snapshots through the level-2 readers and packs the records
// into NumPy arrays. Each entry takes its arguments from Args, runs its reader inside
// read_or_io_error so that a failure carries the name of the entry, and then copies the records
// into flat vectors. Those vectors are moved into the arrays, trades as one matrix with a row per
// trade and snapshots as a dict of separate arrays.
constexpr char kReadTradeFastDoc[] =
    "read_trade_fast(code, date, with_retreat=..., with_afternoon_adjust=...)\n--\n\n"
    "Python 可调用：read_trade_fast(code, date, with_retreat=0, with_afternoon_adjust=False)\n"
    "\n"
    "返回 (n, 7) float64 numpy 数组，列顺序：\n"
    "  [time_sec, price, volume, turnover, flag, bid_order, ask_order]\n"
    "\n"
    "time_sec 为 epoch 秒（与 prepare() 中 exchtime.astype(int64)//1e9 一致）。\n"
    "\n"
    "与 read_trade 的差异：\n"
    "- flag!=32 过滤默认开启（with_retreat=0）\n"
    "- adjust_afternoon 可在读时一步完成（with_afternoon_adjust=True）\n"
    "- 不返回 DataFrame，直接返回 numpy 数组（供流水线内部使用或独立验证）";

constexpr char kReadMarketFastDoc[] =
    "read_market_fast(code, date, with_high_low_limited=..., with_afternoon_adjust=...)\n--\n\n"
    "Python 可调用：read_market_fast(code, date, with_high_low_limited=0, with_afternoon_adjust=False)\n"
    "\n"
    "返回 Python dict，含 time_sec/last_prc/volume/turnover 数组 + ask_prcs/ask_vols/bid_prcs/bid_vols\n"
    "的 (n, 10) 二维数组。供验证和独立调用使用。";

// Runs a reader; its file-level failures become IOError "{prefix}{text}",
// a memory refusal MemoryError and a folder on the way that is not one
// NotADirectoryError with the same text.
template <class Read>
auto read_or_io_error(const char* prefix, Read&& read) {
    try {
        return read();
    } catch (const Error& e) {
        // These two kinds keep their own type and gain just the prefix. The test has to come
        // before the one for file failures, whose bare throw would otherwise send them on without
        // the prefix.
        if (e.kind() == ErrorKind::Memory || e.kind() == ErrorKind::NotADirectory)
            throw Error(e.kind(), prefix + std::string(e.what()));
        // Any other kind goes on as it is, so an error that has nothing to do with the file is not
        // turned into an IOError.
        if (e.kind() != ErrorKind::FileNotFound && e.kind() != ErrorKind::IO) throw;
        throw Error(ErrorKind::IO, prefix + std::string(e.what()));
    } catch (const SystemError& e) {
        throw Error(ErrorKind::IO, prefix + std::string(e.what()));
    }
}

py::Object read_trade_fast_impl(const py::Args& args) {
    const auto code = args.get<std::string>("code");
    const auto date = args.get<int64_t>("date");
    // Read as an integer and tested against zero, so 1, 2 and -1 all switch it on.
    const bool with_retreat = args.get<int32_t>("with_retreat", 0) != 0;
    const bool afternoon = args.get<bool>("with_afternoon_adjust", false);
    const auto trades = read_or_io_error("read_trade_fast 失败: ", [&] {
        return l2::read_trade_fast_inner(code, date, with_retreat, afternoon, l2::kPythonMapThreshold);
    });
    // Sized in full up front, so `row` can step through it by 7 without a bounds check; trade i
    // starts at index 7 * i. A day with no trades gives an array of shape (0, 7).
    std::vector<double> matrix(trades.size() * 7);
    double* row = matrix.data();
    for (const auto& t : trades) {
        row[0] = t.time_sec;
        row[1] = t.price;
        row[2] = t.volume;
        row[3] = t.turnover;
        row[4] = t.flag;
        // A double holds whole numbers exactly up to 2^53, so order numbers up to that size come
        // through unchanged.
        row[5] = static_cast<double>(t.bid_order);
        row[6] = static_cast<double>(t.ask_order);
        row += 7;
    }
    return py::array(std::move(matrix), {trades.size(), 7});
}

py::Object read_market_fast_impl(const py::Args& args) {
    const auto code = args.get<std::string>("code");
    const auto date = args.get<int64_t>("date");
    const bool keep_limited = args.get<int32_t>("with_high_low_limited", 0) != 0;
    const bool afternoon = args.get<bool>("with_afternoon_adjust", false);
    const auto snapshots = read_or_io_error("read_market_fast 失败: ", [&] {
        return l2::read_market_fast_inner(code, date, keep_limited, afternoon, l2::kPythonMapThreshold);
    });
    const size_t n = snapshots.size();
    std::vector<double> time_sec, last_prc, volume, turnover;
    std::vector<float> ask_prcs, ask_vols, bid_prcs, bid_vols;
    // The four per-snapshot series are float64 and the four depth tables float32, hence two loops
    // over pointers of different types. The depth tables take ten values per snapshot.
    for (auto* v : {&time_sec, &last_prc, &volume, &turnover}) v->reserve(n);
    for (auto* v : {&ask_prcs, &ask_vols, &bid_prcs, &bid_vols}) v->reserve(n * 10);
    for (const auto& s : snapshots) {
        time_sec.push_back(s.time_sec);
        last_prc.push_back(s.last_prc);
        volume.push_back(s.volume);
        turnover.push_back(s.turnover);
        // Each snapshot must append exactly ten levels to each table, or the (n, 10) shapes given
        // below would not match the data. The third ask level of the snapshot at index 2 lands at
        // 2 * 10 + 2 = 22.
        ask_prcs.insert(ask_prcs.end(), s.ask_prcs.begin(), s.ask_prcs.end());
        ask_vols.insert(ask_vols.end(), s.ask_vols.begin(), s.ask_vols.end());
        bid_prcs.insert(bid_prcs.end(), s.bid_prcs.begin(), s.bid_prcs.end());
        bid_vols.insert(bid_vols.end(), s.bid_vols.begin(), s.bid_vols.end());
    }
    return py::Dict()
        .set("time_sec", py::array(std::move(time_sec)))
        .set("last_prc", py::array(std::move(last_prc)))
        .set("volume", py::array(std::move(volume)))
        .set("turnover", py::array(std::move(turnover)))
        .set("ask_prcs", py::array(std::move(ask_prcs), {n, 10}))
        .set("ask_vols", py::array(std::move(ask_vols), {n, 10}))
        .set("bid_prcs", py::array(std::move(bid_prcs), {n, 10}))
        .set("bid_vols", py::array(std::move(bid_vols), {n, 10}))
        .take();
}

}  // namespace

const py::Function& read_trade_fast = py::fastcall<read_trade_fast_impl, kReadTradeFastDoc>();
const py::Function& read_market_fast = py::fastcall<read_market_fast_impl, kReadMarketFastDoc>();

}  // namespace korvanta::entries
