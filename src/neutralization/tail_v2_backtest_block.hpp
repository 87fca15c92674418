// Long-short group back-test of a (dates x stocks x factors) block: per
// factor, `portf_num` groups by average rank at the start of every holding
// period of `gap` dates, the daily long-short and hedge series, one rank IC
// per period, and ten summary statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/view.hpp"

namespace korvanta::backtest_block {

inline constexpr size_t kStatCount = 10;  // IC_mean ... hedge_max_drawdown

template <class T>
struct BacktestInput {
    View3<T> factor_block;  // (T, N, F)
    View2<T> ret;           // (T, N)
    View2<T> ret_sum;       // (T, N)
    View2<T> restricted;    // (T, N), tradable where exactly 0
    View1<T> index_ret;     // (T)
};

struct BacktestResult {
    std::vector<double> stats;  // F x 10, row-major
    std::vector<double> ic;     // W x F, row-major
    size_t factors = 0, periods = 0;
};

// ValueError on gap 0, portf_num 0 or mismatched shapes (tested in that
// order). Factors run in parallel on the process-wide pool.
template <class T>
BacktestResult backtest_block(const BacktestInput<T>& input, uint64_t gap, uint64_t portf_num);

extern template BacktestResult backtest_block<double>(const BacktestInput<double>&, uint64_t, uint64_t);
extern template BacktestResult backtest_block<float>(const BacktestInput<float>&, uint64_t, uint64_t);

}  // namespace korvanta::backtest_block
