/*
 * Lays each loaded stock's minute records on the 239-slot grid, then derives stock-by-minute
 * feature matrices from them. precompute_universe first runs fill_role_data for each stock, so
 * that the ratios work on gap-filled prices and book means, and then locates the anchor. Row i of
 * a matrix belongs to members[i], in the order of the input.
 */
#include "meeting/universe.hpp"

#include <cmath>
#include <limits>

#include "error.hpp"
#include "meeting/grid_series.hpp"

namespace korvanta::meeting {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double book_mean(double sum, uint64_t count) {
    return sum / static_cast<double>(count > 0 ? count : 1);
}

Matrix zero_matrix(size_t rows) { return Matrix(rows, Series(kGridSlots, 0.0)); }

}  // namespace

FilledRoleData fill_role_data(const SymbolData& data) {
    FilledRoleData f;
    f.symbol = data.symbol;
    for (Series* s : {&f.open, &f.high, &f.low, &f.close, &f.bid_vol1, &f.ask_vol1, &f.bid_vol10, &f.ask_vol10}) {
        // NaN marks a slot without data for the later fill, whereas the flow series below start at
        // zero, since a minute without trades has no turnover.
        s->assign(kGridSlots, kNaN);
    }
    for (Series* s : {&f.turnover, &f.volume, &f.trade_count, &f.buy_turnover, &f.sell_turnover, &f.up_ticks,
                      &f.down_ticks}) {
        s->assign(kGridSlots, 0.0);
    }
    for (int m = 0; m < kGridSlots; ++m) {
        const int64_t minute = slot_minute(m);
        const auto market = data.market_minutes.find(minute);
        // A minute with trades but no snapshot is skipped whole: its turnover and counts stay zero
        // and its prices come from the fill.
        if (market == data.market_minutes.end()) continue;
        const RoleMarketAgg& book = market->second;
        const auto trade = data.trade_minutes.find(minute);
        if (trade != data.trade_minutes.end()) {
            const RoleTradeAgg& t = trade->second;
            f.open[m] = t.open;
            f.high[m] = t.high;
            f.low[m] = t.low;
            f.close[m] = t.close;
            f.turnover[m] = t.turnover;
            f.volume[m] = t.volume;
            f.trade_count[m] = t.trade_count;
            f.buy_turnover[m] = t.buy_turnover;
            f.sell_turnover[m] = t.sell_turnover;
            f.up_ticks[m] = t.up_ticks;
            f.down_ticks[m] = t.down_ticks;
        } else {
            f.open[m] = book.open;
            f.high[m] = book.high;
            f.low[m] = book.low;
            f.close[m] = book.last;
        }
        f.bid_vol1[m] = book_mean(book.bid_vol1_sum, book.snapshot_count);
        f.ask_vol1[m] = book_mean(book.ask_vol1_sum, book.snapshot_count);
        f.bid_vol10[m] = book_mean(book.bid_vol10_sum, book.snapshot_count);
        f.ask_vol10[m] = book_mean(book.ask_vol10_sum, book.snapshot_count);
    }
    for (Series* s : {&f.close, &f.bid_vol1, &f.ask_vol1, &f.bid_vol10, &f.ask_vol10}) fill_forward_backward(*s);
    for (int m = 0; m < kGridSlots; ++m) {
        // Has to follow the filling of close: an empty slot then becomes a flat bar, so a close of
        // 10.2 carried forward gives open, high and low of 10.2 and an amplitude of 0.
        if (std::isnan(f.open[m])) f.open[m] = f.close[m];
        if (std::isnan(f.high[m])) f.high[m] = f.close[m];
        if (std::isnan(f.low[m])) f.low[m] = f.close[m];
    }
    return f;
}

PrecomputedUniverse precompute_universe(const std::vector<SymbolData>& loaded, std::string_view anchor) {
    PrecomputedUniverse u;
    u.members.reserve(loaded.size());
    for (const SymbolData& data : loaded) u.members.push_back(fill_role_data(data));
    size_t anchor_index = u.members.size();
    for (size_t i = 0; i < u.members.size(); ++i) {
        // The first match wins if the code occurs twice.
        if (u.members[i].symbol == anchor) {
            anchor_index = i;
            break;
        }
    }
    if (anchor_index == u.members.size()) throw_value("未找到锚点股票: " + std::string(anchor));
    u.anchor_index = anchor_index;
    u.member_count = u.members.size();

    const size_t n = u.member_count;
    for (Matrix* mat : {&u.minute_return, &u.minute_amplitude, &u.active_buy_share, &u.tick_bias,
                        &u.level1_imbalance, &u.level10_imbalance}) {
        *mat = zero_matrix(n);
    }
    for (const size_t w : kBurstWindows) {
        u.turnover_burst[w] = zero_matrix(n);
        u.trade_burst[w] = zero_matrix(n);
    }
    for (size_t i = 0; i < n; ++i) {
        const FilledRoleData& f = u.members[i];
        for (size_t m = 0; m < kGridSlots; ++m) {
            // Slot 0 has no predecessor and uses its own close; slot 121 (13:00) takes slot 120
            // (11:30), across the midday break.
            const double prev = m == 0 ? f.close[0] : f.close[m - 1];
            // A near-zero or NaN open falls back to the previous close, floored at 1e-6. With open
            // 10.0 and close 10.1 the return is 0.01.
            const double base = std::fabs(f.open[m]) > 1e-12 ? f.open[m] : std::fmax(prev, 1e-6);
            u.minute_return[i][m] = f.close[m] / base - 1.0;
            u.minute_amplitude[i][m] = (f.high[m] - f.low[m]) / (std::fabs(prev) + 1e-6);
            u.active_buy_share[i][m] = f.buy_turnover[m] / (f.buy_turnover[m] + f.sell_turnover[m] + 1e-6);
            // The 1.0 damps minutes with few ticks: one up tick alone gives 0.5, nine up and none
            // down give 0.9.
            u.tick_bias[i][m] = (f.up_ticks[m] - f.down_ticks[m]) / (f.up_ticks[m] + f.down_ticks[m] + 1.0);
            u.level1_imbalance[i][m] = (f.bid_vol1[m] - f.ask_vol1[m]) / (f.bid_vol1[m] + f.ask_vol1[m] + 1e-6);
            u.level10_imbalance[i][m] =
                (f.bid_vol10[m] - f.ask_vol10[m]) / (f.bid_vol10[m] + f.ask_vol10[m] + 1e-6);
        }
        for (const size_t w : kBurstWindows) {
            const Series turnover_mean = trailing_mean(f.turnover, w);
            const Series count_mean = trailing_mean(f.trade_count, w);
            for (size_t m = 0; m < kGridSlots; ++m) {
                // Activity relative to its trailing mean for window w: turnover 300 against a mean
                // of 200 gives about 1.5.
                u.turnover_burst[w][i][m] = f.turnover[m] / (turnover_mean[m] + 1e-6);
                u.trade_burst[w][i][m] = f.trade_count[m] / (count_mean[m] + 1e-6);
            }
        }
    }
    return u;
}

}  // namespace korvanta::meeting
