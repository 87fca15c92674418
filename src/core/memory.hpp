// The machine's physical memory, for refusing a table that could never be
// held before anything is allocated: with overcommit such an allocation
// would succeed and fail only when its pages are touched.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "core/file_paths.hpp"
#include "error.hpp"

namespace korvanta {

// Bytes of physical memory; the largest size_t when the system cannot tell.
inline size_t physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return std::numeric_limits<size_t>::max();
    const auto p = static_cast<size_t>(pages), s = static_cast<size_t>(page);
    return p > std::numeric_limits<size_t>::max() / s ? std::numeric_limits<size_t>::max() : p * s;
}

// The system's memory as /proc/meminfo states it (MemTotal), in KiB; none
// when it cannot be read.
inline std::optional<uint64_t> meminfo_total_kib() {
    std::istringstream in(file_paths::read_small_file("/proc/meminfo").value_or(""));
    std::string key, rest;
    uint64_t kib = 0;
    while (in >> key >> kib) {
        if (key == "MemTotal:") return kib;
        std::getline(in, rest);
    }
    return std::nullopt;
}

// True when `count` items of `item_bytes` bytes each fit in physical memory.
inline bool fits_in_physical_memory(size_t count, size_t item_bytes) {
    return item_bytes == 0 || count <= physical_memory_bytes() / item_bytes;
}

// rows x cols cells of `cell_bytes` each: the count, or `kind` with `what`
// when it overflows or the table would not fit in physical memory.
inline size_t table_cells_in_memory(size_t rows, size_t cols, size_t cell_bytes, const char* what,
                                    ErrorKind kind) {
    size_t cells = 0;
    if (__builtin_mul_overflow(rows, cols, &cells) || !fits_in_physical_memory(cells, cell_bytes))
        throw Error(kind, what);
    return cells;
}

}  // namespace korvanta
