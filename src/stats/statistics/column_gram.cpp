#include "stats/statistics/column_gram.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "core/large_vector.hpp"
#include "core/pool.hpp"

namespace korvanta::stats {

namespace {

// Square tiles of the column range handed to the pool, and the rows of one
// pass over a tile (a multiple of every block size in use, so passes never
// cut a block). A pass reads 64 rows x 128 columns, 64 KB: one register
// block's first operand (4 KB) and the tile's four second operands (32 KB)
// stay in the first-level cache while the register blocks sweep the tile.
constexpr size_t kTile = 64;
constexpr size_t kPassRows = 64;
constexpr size_t kStrideMultiple = 16;

// One instruction set: vectors of W doubles, register blocks of M columns
// (broadcast) by NV vectors of columns.
using Vec2 = double __attribute__((vector_size(2 * sizeof(double))));
using Vec4 = double __attribute__((vector_size(4 * sizeof(double))));
using Vec8 = double __attribute__((vector_size(8 * sizeof(double))));
template <class V, size_t M_, size_t NV_>
struct Shape {
    using Vec = V;
    static constexpr size_t W = sizeof(V) / sizeof(double), M = M_, NV = NV_, N = W * NV_;
};
using PlainShape = Shape<Vec2, 4, 2>;   // 16 xmm registers: 8 sums
using Avx2Shape = Shape<Vec4, 6, 2>;    // 16 ymm registers: 12 sums
using Avx512Shape = Shape<Vec8, 8, 2>;  // 32 zmm registers: 16 sums

struct TileTask {
    size_t a0, a1, b0, b1;
};

size_t round_up(size_t v, size_t m) { return (v + m - 1) / m * m; }

#pragma GCC push_options
#pragma GCC target("avx512f")
namespace avx512 {
#include "stats/statistics/column_gram_kernel.inc"
}  // namespace avx512
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
#include "stats/statistics/column_gram_kernel.inc"
}  // namespace avx2
#pragma GCC pop_options

namespace plain {
#include "stats/statistics/column_gram_kernel.inc"
}  // namespace plain

void run_tile_avx512(const GramInput& in, const TileTask& t, size_t block, double* gram) {
    avx512::run_tile<Avx512Shape>(in, t, block, gram);
}
void run_tile_avx2(const GramInput& in, const TileTask& t, size_t block, double* gram) {
    avx2::run_tile<Avx2Shape>(in, t, block, gram);
}
void run_tile_plain(const GramInput& in, const TileTask& t, size_t block, double* gram) {
    plain::run_tile<PlainShape>(in, t, block, gram);
}

// Tiles of the upper triangle, those crossing the diagonal (half the work)
// last so that the pool's final pieces are small.
std::vector<TileTask> upper_tiles(size_t cols) {
    const size_t width = round_up(cols, kStrideMultiple);
    std::vector<TileTask> off, on;
    for (size_t a0 = 0; a0 < cols; a0 += kTile) {
        for (size_t b0 = a0; b0 < width; b0 += kTile) {
            const TileTask t{a0, std::min(cols, a0 + kTile), b0, std::min(width, b0 + kTile)};
            (b0 == a0 ? on : off).push_back(t);
        }
    }
    off.insert(off.end(), on.begin(), on.end());
    return off;
}

}  // namespace

bool gram_kernel_runs(GramKernel kernel) {
    switch (kernel) {
        case GramKernel::Avx512: return __builtin_cpu_supports("avx512f");
        case GramKernel::Avx2: return __builtin_cpu_supports("avx2");
        case GramKernel::Plain: return true;
    }
    return false;
}

GramKernel best_gram_kernel() {
    static const GramKernel best = gram_kernel_runs(GramKernel::Avx512) ? GramKernel::Avx512
                                   : gram_kernel_runs(GramKernel::Avx2) ? GramKernel::Avx2
                                                                        : GramKernel::Plain;
    return best;
}

// An odd number of 64-byte lines per row: rows a power of two apart in bytes
// would all fall into the same few sets of the first-level cache.
size_t gram_stride(size_t cols) { return round_up(cols, kStrideMultiple) + kStrideMultiple / 2; }

void FreeAligned::operator()(double* p) const { memory::free_large(p, bytes); }

AlignedDoubles aligned_doubles(size_t count) {
    const size_t bytes = round_up(std::max<size_t>(count, 1) * sizeof(double), 64);
    return AlignedDoubles(static_cast<double*>(memory::allocate_large(bytes)), FreeAligned{bytes});
}

AlignedDoubles aligned_zeros(size_t count) {
    AlignedDoubles out = aligned_doubles(count);
    std::memset(out.get(), 0, count * sizeof(double));
    return out;
}

void column_gram(const GramInput& in, size_t block_rows, double* gram, GramKernel kernel) {
    if (in.cols == 0 || in.rows == 0) return;
    const auto run = kernel == GramKernel::Avx512 ? run_tile_avx512
                     : kernel == GramKernel::Avx2 ? run_tile_avx2
                                                  : run_tile_plain;
    const std::vector<TileTask> tiles = upper_tiles(in.cols);
    pool::parallel_for(tiles.size(), 1, [&](size_t b, size_t e) {
        for (size_t t = b; t < e; ++t) run(in, tiles[t], block_rows, gram);
    });
}

}  // namespace korvanta::stats
