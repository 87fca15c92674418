// Pearson correlation matrices of the columns of a table with NaN skipped
// pair by pair, in two parallel stages (one record per column, then one
// coefficient per column pair) on the pool the caller is running on.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/large_vector.hpp"
#include "stats/matrix.hpp"

namespace korvanta::stats {

// How the column stage summarises a column and how a pair with NaN is
// computed. Index lists: the rows present in a column, merged per pair, means
// by plain sums. Compacted values: the present values, means by compensated
// sums over the rows present in both columns.
enum class CorrelationLayout { IndexLists, CompactedValues };

// Checks `method` ("pearson" only) and the row count against min_periods.
void check_correlation_request(std::string_view method, size_t rows, uint64_t min_periods);

// The n x n matrix, row-major: NaN where undefined, 1.0 on the diagonal.
// Pairs of columns without NaN share one blocked product of the centred
// columns. Runs its parallel stages on the pool of the calling thread.
memory::LargeVector<double> fast_correlation_matrix(MatrixView data, uint64_t min_periods,
                                                    CorrelationLayout layout);

}  // namespace korvanta::stats
