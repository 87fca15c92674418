/*
 * Chooses the stocks that form the universe around an anchor on one date. select_symbols lists the
 * trade and snapshot folders, keeps codes present in both and in the anchor's bucket, and then
 * either takes neighbours in code order or ranks candidates by similarity. For ranking,
 * select_symbols_by_method loads one SelectionPrepared per candidate, reading just the file kinds
 * its method needs, and scores each against the anchor. Higher scores mean more alike for every
 * method, so one descending sort serves them all. Results come back sorted by code, not by score.
 */
#include "meeting/selection.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <unordered_set>

#include "core/file_paths.hpp"
#include "core/numeric.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "meeting/day_rows.hpp"
#include "meeting/grid_series.hpp"
#include "meeting/header_csv.hpp"
#include "meeting/symbol_loader.hpp"

namespace korvanta::meeting {

namespace {

namespace fs = std::filesystem;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr size_t kRatioWindow = 5;
constexpr double kBurstRatio = 1.5;

using Field = std::vector<double> SelectionPrepared::*;

// Multidim stands apart from the others: its scores depend on all records at once, while the rest
// compare two series.
enum class Score { Correlation, CoMove, CoBurst, Granger, Multidim };

// The two flags decide which files are read, and must cover the file that fills the chosen field.
// A field whose file was not read holds zeros, which would yield meaningless scores without an
// error.
struct Method {
    std::string_view name;
    bool trades;
    bool snapshots;
    Score score;
    Field field;  // the series compared (unused by multidim)
};

constexpr std::array<Method, 10> kMethods{{
    {"ret_corr", false, true, Score::Correlation, &SelectionPrepared::returns},
    {"vol_corr", true, false, Score::Correlation, &SelectionPrepared::volume},
    {"turnover_corr", true, false, Score::Correlation, &SelectionPrepared::turnover_ratio},
    {"amplitude_corr", false, true, Score::Correlation, &SelectionPrepared::amplitude},
    {"book_tilt_corr", false, true, Score::Correlation, &SelectionPrepared::book_tilt},
    {"buy_ratio_corr", true, false, Score::Correlation, &SelectionPrepared::buy_ratio},
    {"co_move", false, true, Score::CoMove, &SelectionPrepared::returns},
    {"co_burst", true, false, Score::CoBurst, &SelectionPrepared::volume_ratio},
    {"granger", false, true, Score::Granger, &SelectionPrepared::returns},
    {"multidim", true, true, Score::Multidim, nullptr},
}};

// The pointer refers to the constant table and stays valid for the whole run; null means the name
// is unknown.
const Method* find_method(std::string_view name) {
    for (const Method& m : kMethods) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

bool finite(double v) { return std::isfinite(v); }

// ---- loading ---------------------------------------------------------------------

void read_trade_series(const std::string& path, SelectionPrepared& out) {
    std::vector<double> volume(kGridSlots, 0.0), turnover(kGridSlots, 0.0);
    std::vector<double> buy(kGridSlots, 0.0), sell(kGridSlots, 0.0);
    read_trade_rows(path, /*with_price=*/false, [&](const TradeRow& row) {
        // Rows with this flag add to neither volume nor turnover.
        if (row.flag == kCancellationFlag) return;
        const auto slot = grid_slot(minute_of_day(row.time));
        // Rows whose time has no slot on the grid are dropped.
        if (!slot) return;
        volume[*slot] += row.volume;
        turnover[*slot] += row.turnover;
        // A row with neither flag still counts towards turnover but not towards the buy ratio.
        if (row.flag == kBuyerInitiatedFlag) buy[*slot] += row.turnover;
        if (row.flag == kSellerInitiatedFlag) sell[*slot] += row.turnover;
    });
    const std::vector<double> volume_mean = trailing_mean(volume, kRatioWindow);
    const std::vector<double> turnover_mean = trailing_mean(turnover, kRatioWindow);
    for (int i = 0; i < kGridSlots; ++i) {
        out.volume_ratio[i] = volume[i] / (volume_mean[i] + 1e-6);
        out.turnover_ratio[i] = turnover[i] / (turnover_mean[i] + 1e-6);
        // The small term makes a minute without flagged turnover give 0 instead of 0 / 0. Turnover
        // of 300 bought and 100 sold gives 0.75.
        out.buy_ratio[i] = buy[i] / (buy[i] + sell[i] + 1e-6);
    }
    // The ratios above still read the local volume, so it is moved out last.
    out.volume = std::move(volume);
}

void read_snapshot_series(const std::string& path, SelectionPrepared& out) {
    // NaN marks a minute without a usable price, so that it can be told apart and filled later.
    // The book volumes start at 0 because they are summed.
    std::vector<double> open(kGridSlots, kNaN), high(kGridSlots, kNaN), low(kGridSlots, kNaN), close(kGridSlots, kNaN);
    std::vector<double> bid(kGridSlots, 0.0), ask(kGridSlots, 0.0);
    std::vector<uint64_t> count(kGridSlots, 0);
    read_snapshot_rows(path, /*with_level1=*/false, [&](const SnapshotRow& row) {
        const double price = row.last_prc;
        if (!(price > 0.0)) return;  // also refuses a NaN price
        const auto slot = grid_slot(minute_of_day(row.time));
        if (!slot) return;
        const int m = *slot;
        if (count[m] == 0) {
            open[m] = high[m] = low[m] = price;
        } else {
            high[m] = std::max(high[m], price);
            low[m] = std::min(low[m], price);
        }
        // Keeps overwriting, so the close is the last price in the order the rows arrive, as the
        // open is the first.
        close[m] = price;
        bid[m] += row.bid_vol10;
        ask[m] += row.ask_vol10;
        count[m] += 1;
    });
    for (int m = 0; m < kGridSlots; ++m) {
        const double n = static_cast<double>(count[m]);
        // Averages the book volume over the minute's rows. Minutes without rows become NaN,
        // because a 0 would pass for a real value and escape the filling below.
        bid[m] = count[m] > 0 ? bid[m] / n : kNaN;
        ask[m] = count[m] > 0 ? ask[m] / n : kNaN;
    }
    fill_missing(close);
    fill_missing(bid);
    fill_missing(ask);
    for (int m = 0; m < kGridSlots; ++m) {
        // Must follow the filling of close. An empty minute then has open, high and low equal to
        // the filled close, so it is flat with amplitude 0 and does not invent a price move.
        if (std::isnan(open[m])) open[m] = close[m];
        if (std::isnan(high[m])) high[m] = close[m];
        if (std::isnan(low[m])) low[m] = close[m];
    }
    for (int m = 0; m < kGridSlots; ++m) {
        const double prev = m == 0 ? close[0] : close[m - 1];
        // The return is measured within the minute, from open to close, while the amplitude is
        // relative to the previous close. With a previous close of 10, open 10, high 10.2, low 9.9
        // and close 10.1, the return is 0.01 and the amplitude about 0.03. The fallback base
        // avoids dividing by an open of zero.
        const double base = std::fabs(open[m]) > 1e-12 ? open[m] : std::fmax(prev, 1e-6);
        out.returns[m] = close[m] / base - 1.0;
        out.amplitude[m] = (high[m] - low[m]) / (std::fabs(prev) + 1e-6);
        // Positive when the bid side is heavier: an average bid volume of 300 against an ask
        // volume of 100 gives about 0.5.
        out.book_tilt[m] = (bid[m] - ask[m]) / (bid[m] + ask[m] + 1e-6);
    }
}

// ---- scores ----------------------------------------------------------------------

double co_move(std::span<const double> a, std::span<const double> c) {
    const size_t n = std::min(a.size(), c.size());
    double both = 0.0, same = 0.0;
    for (size_t i = 0; i < n; ++i) {
        if (!finite(a[i]) || !finite(c[i])) continue;
        both += 1.0;
        // A zero agrees with either sign. The pairs (0.01, 0.02), (-0.02, 0.01) and (0, -0.01)
        // give two matches of three.
        if ((a[i] >= 0.0 && c[i] >= 0.0) || (a[i] <= 0.0 && c[i] <= 0.0)) same += 1.0;
    }
    return both > 0.0 ? same / both : 0.0;
}

double co_burst(std::span<const double> a, std::span<const double> c) {
    const size_t n = std::min(a.size(), c.size());
    if (n == 0) return 0.0;
    double hits = 0.0;
    for (size_t i = 0; i < n; ++i) {
        if (finite(a[i]) && finite(c[i]) && a[i] >= kBurstRatio && c[i] >= kBurstRatio) hits += 1.0;
    }
    // Divides by all n minutes, not just the finite pairs as co_move does, so missing values lower
    // the score.
    return hits / static_cast<double>(n);
}

// Strongest absolute lagged correlation, either side leading by 1 to 3 minutes.
double granger(std::span<const double> a, std::span<const double> c) {
    double best = 0.0;
    for (size_t lag = 1; lag <= 3; ++lag) {
        double r1 = 0.0, r2 = 0.0;
        if (a.size() > lag && c.size() > lag) {
            // Pairs a[i + lag] with c[i], so here c leads. The next line swaps the roles. At lag
            // 1, a[1] is matched with c[0], a[2] with c[1], and so on.
            r1 = correlation(a.subspan(lag), c.first(c.size() - lag));
            r2 = correlation(c.subspan(lag), a.first(a.size() - lag));
        }
        for (const double r : {std::fabs(r1), std::fabs(r2)}) {
            // The absolute value makes a strong opposite reaction count as much as a parallel one,
            // so the score is never negative.
            if (!std::isnan(r) && r > best) best = r;
        }
    }
    return best;
}

struct Moments {
    double mean = 0.0, sd = 0.0;
};

// Mean and sample deviation over every value, finite or not.
Moments moments(std::span<const double> x) {
    const double n = static_cast<double>(x.size());
    double sum = 0.0;
    for (const double v : x) sum += v;
    const double m = sum / n;
    double squares = 0.0;
    for (const double v : x) squares += (v - m) * (v - m);
    return {m, std::sqrt(squares / (n - 1.0))};
}

double skewness(std::span<const double> x) {
    if (x.size() < 3) return 0.0;
    const Moments mo = moments(x);
    // A practically constant series has no shape to measure, and dividing by its deviation would
    // blow up rounding noise.
    if (mo.sd <= 1e-12) return 0.0;
    double sum = 0.0;
    for (const double v : x) {
        const double z = (v - mo.mean) / mo.sd;
        sum += z * z * z;
    }
    return sum / static_cast<double>(x.size());
}

double excess_kurtosis(std::span<const double> x) {
    if (x.size() < 4) return 0.0;
    const Moments mo = moments(x);
    if (mo.sd <= 1e-12) return 0.0;
    double sum = 0.0;
    for (const double v : x) {
        const double z = (v - mo.mean) / mo.sd;
        sum += (z * z) * (z * z);
    }
    // Subtracting 3 puts a normal distribution near 0.
    return sum / static_cast<double>(x.size()) - 3.0;
}

constexpr size_t kMultidimLength = 8;
using MultidimVector = std::array<double, kMultidimLength>;

MultidimVector multidim_vector(const SelectionPrepared& p) {
    // The logarithm keeps large volumes from spreading the scale, and the added 1 gives 0 for a
    // day without volume.
    return {std_finite(p.returns),          std::log(mean_finite(p.volume) + 1.0),
            mean_finite(p.turnover_ratio),  mean_finite(p.amplitude),
            mean_finite(p.buy_ratio),       mean_finite(p.book_tilt),
            skewness(p.returns),            excess_kurtosis(p.returns)};
}

// Minus the distance of the standardised feature vectors, one score per record.
std::vector<double> multidim_scores(const std::vector<SelectionPrepared>& records, size_t anchor) {
    std::vector<MultidimVector> vectors;
    vectors.reserve(records.size());
    for (const SelectionPrepared& r : records) vectors.push_back(multidim_vector(r));
    std::vector<double> column(records.size());
    for (size_t j = 0; j < kMultidimLength; ++j) {
        for (size_t i = 0; i < records.size(); ++i) column[i] = vectors[i][j];
        const double mean = mean_finite(column);
        // The floor avoids dividing by zero when a feature is identical in all records; it then
        // contributes no distance.
        const double sd = std::max(std_finite(column), 1e-6);
        for (MultidimVector& v : vectors) v[j] = (v[j] - mean) / sd;
    }
    std::vector<double> scores(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        double squares = 0.0;
        for (size_t j = 0; j < kMultidimLength; ++j) {
            const double d = vectors[anchor][j] - vectors[i][j];
            squares += d * d;
        }
        // Negated so that a nearer record scores higher, as with the other methods. Feature gaps
        // of 3 and 4 with the rest equal give -5.
        scores[i] = -std::sqrt(squares);
    }
    return scores;
}

double pair_score(const Method& method, const SelectionPrepared& a, const SelectionPrepared& c) {
    // The multidim entry has a null field, so this function must not be called with that method;
    // select_symbols_by_method branches before getting here.
    const std::vector<double>& x = a.*method.field;
    const std::vector<double>& y = c.*method.field;
    switch (method.score) {
        case Score::Correlation: return correlation(x, y);
        case Score::CoMove: return co_move(x, y);
        case Score::CoBurst: return co_burst(x, y);
        case Score::Granger: return granger(x, y);
        case Score::Multidim: break;
    }
    throw_internal("multidim scores are computed over all records");
}

// ---- folder listing -----------------------------------------------------------------

std::string date_folder(int32_t date, const char* kind) {
    return data_root() + "/" + std::to_string(date) + "/" + kind;
}

// The code of every readable, UTF-8 named entry of `dir`, in listing order.
template <class OnCode>
void list_codes(const std::string& dir, const char* message, OnCode&& on_code) {
    // A date folder that is something else cannot be listed either; the
    // refusal says what it is.
    try {
        (void)file_paths::folder_or_missing(dir, "");
    } catch (const Error& e) {
        // The original error is wrapped so that the message names both the listing step and the
        // folder.
        throw_runtime(std::string(message) + "dir=" + dir + ", err=" + e.what());
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) throw_runtime(std::string(message) + "dir=" + dir + ", err=" + ec.message());
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!utf8::is_valid(name)) continue;
        // The code is the part before the first underscore, and a name without one is taken whole.
        // "123456_a.csv" gives "123456".
        on_code(name.substr(0, name.find('_')));
    }
}

}  // namespace

// ---- finite statistics ------------------------------------------------------------

void fill_missing(std::span<double> series) {
    // Filling comes first, so only NaN values it could not replace turn into 0. Afterwards the
    // series holds no NaN.
    fill_forward_backward(series);
    for (double& v : series) {
        if (std::isnan(v)) v = 0.0;
    }
}

double mean_finite(std::span<const double> values) {
    double sum = 0.0, n = 0.0;
    for (const double v : values) {
        if (!finite(v)) continue;
        sum += v;
        n += 1.0;
    }
    return n > 0.0 ? sum / n : 0.0;
}

double std_finite(std::span<const double> values) {
    double n = 0.0;
    for (const double v : values) n += finite(v) ? 1.0 : 0.0;
    // A sample deviation needs two finite values; fewer give 0, which multidim_scores then raises
    // to its floor.
    if (n < 2.0) return 0.0;
    const double m = mean_finite(values);
    double squares = 0.0;
    for (const double v : values) {
        if (finite(v)) squares += (v - m) * (v - m);
    }
    return std::sqrt(squares / (n - 1.0));
}

double correlation(std::span<const double> a, std::span<const double> b) {
    const size_t n = std::min(a.size(), b.size());
    double count = 0.0, sa = 0.0, sb = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // A pair is dropped if either side is not finite. The second loop must apply the same
        // test, or the sums would not match the means and the count.
        if (!finite(a[i]) || !finite(b[i])) continue;
        count += 1.0;
        sa += a[i];
        sb += b[i];
    }
    if (count < 2.0) return 0.0;
    const double ma = sa / count, mb = sb / count;
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (size_t i = 0; i < n; ++i) {
        if (!finite(a[i]) || !finite(b[i])) continue;
        const double da = a[i] - ma, db = b[i] - mb;
        sxx += da * da;
        syy += db * db;
        sxy += da * db;
    }
    const double d = std::sqrt(sxx * syy);
    // A flat series has no direction, so its correlation is taken as 0 instead of a division by
    // zero. For 1, 2, 3 against 2, 4, 6, sxy is 4 and d is sqrt(2 * 8) = 4, giving 1.
    return d <= 1e-12 ? 0.0 : sxy / d;
}

// ---- loading -------------------------------------------------------------------------

SelectionPrepared load_selection_prepared(int32_t date, std::string_view symbol, bool need_trades,
                                          bool need_snapshots) {
    const std::string trade_path = file_path(FileKind::Trade, date, symbol);
    const std::string snapshot_path = file_path(FileKind::Snapshot, date, symbol);
    SelectionPrepared p;
    p.symbol = std::string(symbol);
    for (std::vector<double>* s : {&p.returns, &p.volume, &p.volume_ratio, &p.turnover_ratio, &p.buy_ratio,
                                   &p.amplitude, &p.book_tilt}) {
        // Every series gets its full length before reading, because the readers write most of them
        // by index. Series whose file is not needed stay at zero.
        s->assign(kGridSlots, 0.0);
    }
    if (need_trades) read_trade_series(trade_path, p);
    if (need_snapshots) read_snapshot_series(snapshot_path, p);
    return p;
}

// ---- selection ----------------------------------------------------------------------

std::string symbol_bucket(std::string_view code) {
    if (code.empty()) return {};
    // Codes starting with 68 form their own group, apart from other codes starting with 6:
    // "688001" falls into "68" and "600001" into "6".
    if (code.size() >= 2 && code.substr(0, 2) == "68") return "68";
    const size_t n = utf8::sequence_length(code, 0);
    // Takes the whole first UTF-8 character, so a multi-byte one is not cut; if its length cannot
    // be told, a single byte is used.
    return std::string(code.substr(0, n > 0 ? n : 1));
}

std::vector<std::string> same_bucket_symbols(const std::vector<std::string>& codes, std::string_view bucket) {
    std::vector<std::string> kept;
    for (const std::string& code : codes) {
        if (symbol_bucket(code) == bucket) kept.push_back(code);
    }
    // The order matters to select_code_neighbors, which treats nearby positions as nearby codes.
    std::sort(kept.begin(), kept.end());
    return kept;
}

std::vector<std::string> select_code_neighbors(const std::vector<std::string>& codes, std::string_view anchor,
                                               uint64_t universe_size) {
    if (codes.empty()) throw_value("同组股票列表为空");
    const size_t n = codes.size();
    // The window holds at least the anchor and at most the entire list.
    const size_t w = static_cast<size_t>(std::min<uint64_t>(n, std::max<uint64_t>(universe_size, 1)));
    const auto found = std::find(codes.begin(), codes.end(), anchor);
    if (found == codes.end()) throw_value("未在候选股票中找到锚点股票: " + std::string(anchor));
    const size_t j = static_cast<size_t>(found - codes.begin());
    // Centres the window on the anchor, with the extra place after it when w is even: w = 4 and j
    // = 5 give positions 4 to 7. The inner min stops the unsigned subtraction at 0.
    size_t start = j - std::min(j, (w - 1) / 2);
    const size_t end = std::min(start + w, n);
    // Near the end of the list the window is moved back to keep its size. With n = 10, w = 5 and j
    // = 9, start is first 7 and end 10, so start becomes 5.
    if (end - start < w) start = end >= w ? end - w : 0;
    return {codes.begin() + static_cast<std::ptrdiff_t>(start), codes.begin() + static_cast<std::ptrdiff_t>(end)};
}

std::vector<std::string> select_symbols_by_method(const std::vector<std::string>& candidates,
                                                  std::string_view method_name, int32_t date,
                                                  std::string_view anchor, uint64_t universe_size) {
    const Method* method = find_method(method_name);
    if (method == nullptr) throw_value("不支持的selection_method: " + std::string(method_name));
    std::vector<SelectionPrepared> records;
    records.reserve(candidates.size());
    for (const std::string& code : candidates) {
        // All candidates are loaded before anything is decided, so a load that throws ends the
        // selection even if every candidate would have been kept.
        records.push_back(load_selection_prepared(date, code, method->trades, method->snapshots));
    }
    const size_t target = static_cast<size_t>(std::min<uint64_t>(candidates.size(), universe_size));
    // Nothing has to be left out, so no scores are computed, and the anchor is not looked up on
    // this path.
    if (target == candidates.size()) {
        std::vector<std::string> all = candidates;
        std::sort(all.begin(), all.end());
        return all;
    }
    // The one-past-the-end index stands for "not found" until the search succeeds.
    size_t a = records.size();
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].symbol == anchor) {
            a = i;
            break;
        }
    }
    if (a == records.size()) throw_value("未找到锚点股票: " + std::string(anchor));

    const std::vector<double> multidim =
        method->score == Score::Multidim ? multidim_scores(records, a) : std::vector<double>{};
    std::map<std::string, double> by_code;  // a later record of the same code replaces the score
    for (size_t i = 0; i < records.size(); ++i) {
        if (i == a) continue;
        by_code[records[i].symbol] =
            method->score == Score::Multidim ? multidim[i] : pair_score(*method, records[a], records[i]);
    }
    std::vector<std::pair<std::string, double>> ranked(by_code.begin(), by_code.end());
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) {
        // Highest score first, with equal scores settled by ascending code. Comparing by total
        // order gives even NaN scores a fixed place, which the sort needs for a consistent
        // ordering.
        if (total_order_key(x.second) != total_order_key(y.second)) return TotalOrderLess{}(y.second, x.second);
        return x.first < y.first;
    });
    std::vector<std::string> chosen;
    // One place is reserved for the anchor, so a target of 5 takes four peers. Writing the test as
    // k + 1 < target avoids the wrap of target - 1 at zero.
    for (size_t k = 0; k + 1 < target && k < ranked.size(); ++k) chosen.push_back(ranked[k].first);
    chosen.emplace_back(anchor);
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

// Three forms of method are accepted: "code" takes the nearest codes without loading any series, a
// plain method name ranks the whole bucket, and "code_" plus a method name ranks only a pool of
// nearby codes.
std::vector<std::string> select_symbols(int32_t date, std::string_view symbol, uint64_t universe_size,
                                        std::string_view selection_method) {
    if (universe_size == 0) throw_value("universe_size 必须大于0");
    const std::string bucket = symbol_bucket(symbol);

    const std::string trade_dir = date_folder(date, "transaction");
    const std::string snapshot_dir = date_folder(date, "market_data");
    std::unordered_set<std::string> trade_codes;
    // The trade codes must be complete before the snapshot listing runs, since that listing keeps
    // only codes found among them.
    list_codes(trade_dir, "读取交易目录失败: ", [&](std::string code) { trade_codes.insert(std::move(code)); });
    std::vector<std::string> both;
    list_codes(snapshot_dir, "读取盘口目录失败: ", [&](std::string code) {
        if (trade_codes.contains(code)) both.push_back(std::move(code));
    });
    std::sort(both.begin(), both.end());
    const std::vector<std::string> same = same_bucket_symbols(both, bucket);
    if (same.empty()) throw_value("未找到与锚点同分组的股票: " + std::string(symbol));

    constexpr std::string_view kCodePrefix = "code_";
    if (selection_method == "code") return select_code_neighbors(same, symbol, universe_size);
    std::vector<std::string> candidates;
    std::string_view method = selection_method;
    if (selection_method.starts_with(kCodePrefix)) {
        // The pool is three times the requested size but at least 300, capped at the bucket. A
        // request for 50 gives a pool of 300 and one for 200 gives 600, if the bucket is large
        // enough. Should the tripling overflow, the entire bucket is used.
        uint64_t tripled = 0;
        const uint64_t pool = mul_overflows<uint64_t>(universe_size, 3, &tripled)
                                  ? same.size()
                                  : std::min<uint64_t>(std::max<uint64_t>(tripled, 300), same.size());
        // Also guarantees that the anchor is among the candidates, as the call throws when it is
        // not in the bucket.
        candidates = select_code_neighbors(same, symbol, pool);
        method.remove_prefix(kCodePrefix.size());
    } else {
        candidates = same;
    }
    // Checked here after the prefix is removed, so "code_granger" is looked up as "granger" and a
    // bare "code_" is refused before any candidate is loaded.
    if (find_method(method) == nullptr) throw_value("不支持的selection_method: " + std::string(method));
    return select_symbols_by_method(candidates, method, date, symbol, universe_size);
}

}  // namespace korvanta::meeting
