// Cross products of the columns of a row-major matrix, G[a][b] = sum over
// rows r of z[r][a] * z[r][b], for the upper triangle only, in vector
// registers chosen for the CPU at run time.
//
// Every entry is summed in one fixed order, whatever the instruction set,
// tile sizes or thread count: rows in consecutive blocks of `block_rows`,
// each block summed from 0.0 in row order and the block totals added in
// order; a block size of 0 is one plain sum in row order from 0.0. Products
// are rounded before they are added (no fused multiply-add), so every
// variant gives the same bits as the plain loop.
#pragma once

#include <cstddef>
#include <memory>

namespace korvanta::stats {

enum class GramKernel { Plain, Avx2, Avx512 };

// The widest variant this CPU runs.
GramKernel best_gram_kernel();
bool gram_kernel_runs(GramKernel kernel);

// Row length the kernels read: the column count rounded up to a multiple of
// 16, plus 8. The columns beyond `cols` must hold zeros.
size_t gram_stride(size_t cols);

// Buffers of `count` doubles aligned to 64 bytes, uninitialised or
// zero-filled; a large one in memory::allocate_large's memory (kept for the
// next call's buffer of about its size).
struct FreeAligned {
    size_t bytes = 0;
    void operator()(double* p) const;
};
using AlignedDoubles = std::unique_ptr<double[], FreeAligned>;
AlignedDoubles aligned_doubles(size_t count);
AlignedDoubles aligned_zeros(size_t count);

struct GramInput {
    const double* z = nullptr;  // rows x stride, row-major, zeros past cols
    size_t rows = 0;
    size_t cols = 0;
    size_t stride = 0;  // gram_stride(cols)
};

// Adds G[a][b] for b >= a into gram[a * stride + b] (cols x stride doubles,
// zeros on entry); entries below the diagonal end up unspecified. Runs its
// tiles on the pool of the calling thread.
void column_gram(const GramInput& in, size_t block_rows, double* gram, GramKernel kernel);

}  // namespace korvanta::stats
