// The entries of libkorvanta_parquet.so, shared by the module and its loader
// (core/parquet_table.cpp). Both sides are built together by one compiler,
// so the entries pass this project's plain types by pointer. Each returns 0,
// or 1 + the step that failed with the library's text in `detail`.
#pragma once

#include <functional>
#include <string>

#include "core/parquet_table.hpp"

namespace korvanta::pq::module {

// Reads the footer of the open file `fd` into `schema`; `*handle` is the open
// file, which owns `fd` (closed on a failure too).
using OpenFn = int (*)(int fd, Schema* schema, void** handle, std::string* detail);
// Reads the chosen columns of an open file, batch by batch, into `on_batch`.
using ReadFn = int (*)(void* handle, const ReadOptions* options, const std::function<void(Batch&&)>* on_batch,
                       std::string* detail);
// Closes an open file.
using CloseFn = void (*)(void* handle);
// Writes a checked table to `fd`, which it closes.
using WriteFn = int (*)(int fd, const WriteTable* table, const WriteOptions* options, std::string* detail);

inline constexpr char kOpen[] = "korvanta_parquet_open";
inline constexpr char kRead[] = "korvanta_parquet_read";
inline constexpr char kClose[] = "korvanta_parquet_close";
inline constexpr char kWrite[] = "korvanta_parquet_write";

}  // namespace korvanta::pq::module
