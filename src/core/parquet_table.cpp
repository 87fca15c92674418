#include "core/parquet_table.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/file_paths.hpp"
#include "core/parquet_module.hpp"
#include "error.hpp"

namespace korvanta::pq {

namespace {

struct Module {
    module::OpenFn open = nullptr;
    module::ReadFn read = nullptr;
    module::CloseFn close = nullptr;
    module::WriteFn write = nullptr;
};

template <class Fn>
bool find_entry(void* handle, const char* name, Fn& fn, std::string& error) {
    fn = reinterpret_cast<Fn>(dlsym(handle, name));
    if (!fn) error = std::string("Parquet 模块缺少函数 ") + name + ": " + dlerror();
    return fn != nullptr;
}

// The Arrow half lives in libkorvanta_parquet.so beside the binary that holds
// this code (the extension module, or a test program in the build tree).
// Why it cannot be loaded now, or nothing once `m` holds every entry.
std::optional<std::string> load_into(Module& m) {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&load_into), &info) || !info.dli_fname) return "无法确定 Parquet 模块的位置";
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + kModuleFileName;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::string("无法加载 Parquet 模块: ") + dlerror();
    std::string error;
    if (find_entry(handle, module::kOpen, m.open, error) && find_entry(handle, module::kRead, m.read, error) &&
        find_entry(handle, module::kClose, m.close, error) && find_entry(handle, module::kWrite, m.write, error))
        return std::nullopt;
    return error;  // the module stays loaded; its entries are looked for again
}

// Kept once loaded: a load that failed (an address-space limit, a library
// missing for a moment) is tried again by the next call that needs it. No
// lock is held around the load (a fork child never waits on one of its
// parent's): loads side by side each get the same entries from dlopen, and
// the first to finish is kept, for the life of the process.
std::atomic<const Module*> g_module{nullptr};

// The loaded module; only after load_module() returned nothing.
const Module& parquet_module() { return *g_module.load(std::memory_order_acquire); }

// The text of a path that cannot be opened, worded as the Parquet library's.
std::string open_failure_text(const std::string& path, int error_number) {
    return "IOError: Failed to open local file '" + path + "'. Detail: [errno " + std::to_string(error_number) +
           "] " + std::strerror(error_number);
}

bool is_fixed_width(ColumnType t) {
    return t == ColumnType::Int32 || t == ColumnType::Int64 || t == ColumnType::Float32 || t == ColumnType::Float64;
}

// Why the module would refuse `table`, or nothing.
std::optional<std::string> table_problem(const WriteTable& table) {
    if (table.rows < 0) return "Invalid: negative row count " + std::to_string(table.rows);
    const auto rows = static_cast<size_t>(table.rows);
    for (const WriteColumn& c : table.columns) {
        if (c.length != rows)
            return "Invalid: column " + c.name + " holds " + std::to_string(c.length) + " cells, the table needs " +
                   std::to_string(rows);
        const bool text = c.type == ColumnType::Utf8 || c.type == ColumnType::LargeUtf8;
        if (!text && !is_fixed_width(c.type)) return "Invalid: column " + c.name + " has no writable type";
        if (rows > 0 && (text ? c.texts == nullptr : c.values == nullptr))
            return "Invalid: column " + c.name + " has no values";
    }
    return std::nullopt;
}

WriteColumn column_of(std::string name, ColumnType type, size_t length, const void* values, bool nullable,
                      const uint8_t* valid) {
    WriteColumn c;
    c.name = std::move(name);
    c.type = type;
    c.nullable = nullable;
    c.length = length;
    c.values = values;
    c.valid = valid;
    return c;
}

}  // namespace

std::optional<std::string> load_module() {
    if (g_module.load(std::memory_order_acquire)) return std::nullopt;
    Module m;
    if (auto error = load_into(m)) return error;
    const Module* none = nullptr;
    const auto* loaded = new Module(m);
    if (!g_module.compare_exchange_strong(none, loaded, std::memory_order_acq_rel)) delete loaded;
    return std::nullopt;
}

// ---- Reader --------------------------------------------------------------------------

Reader::Reader(Reader&& other) noexcept : handle_(other.handle_), schema_(std::move(other.schema_)) {
    other.handle_ = nullptr;
}

Reader& Reader::operator=(Reader&& other) noexcept {
    if (this != &other) {
        if (handle_) parquet_module().close(handle_);
        handle_ = other.handle_;
        schema_ = std::move(other.schema_);
        other.handle_ = nullptr;
    }
    return *this;
}

Reader::~Reader() {
    if (handle_) parquet_module().close(handle_);
}

std::optional<ReadFailure> Reader::open(const std::string& path) {
    if (auto error = load_module()) return ReadFailure{ReadStep::Open, std::move(*error)};
    const Module& m = parquet_module();
    if (handle_) {
        m.close(handle_);
        handle_ = nullptr;
    }
    schema_ = Schema{};
    proc::Fd fd;
    try {
        // A pipe or a device is never opened, and a pipe put at the name
        // after this check is refused by the open, never waited on.
        (void)file_paths::regular_or_missing(path, "");
        fd = file_paths::open_without_waiting(path, O_RDONLY, "");
    } catch (const std::exception& e) {
        return ReadFailure{ReadStep::Open, e.what()};
    }
    if (!fd) return ReadFailure{ReadStep::Open, open_failure_text(path, errno)};
    std::string detail;
    const int failed = m.open(fd.release(), &schema_, &handle_, &detail);
    if (failed == 0) return std::nullopt;
    handle_ = nullptr;
    return ReadFailure{static_cast<ReadStep>(failed - 1), std::move(detail)};
}

std::optional<ReadFailure> Reader::read(const ReadOptions& options, const std::function<void(Batch&&)>& on_batch) {
    if (!handle_) return ReadFailure{ReadStep::Open, "no file is open"};
    for (int c : options.columns)
        if (c < 0 || static_cast<size_t>(c) >= schema_.fields.size())
            return ReadFailure{ReadStep::BatchReader, "Invalid: no field " + std::to_string(c)};
    if (options.batch_rows < 1)
        return ReadFailure{ReadStep::Reader, "Invalid: batch size " + std::to_string(options.batch_rows)};
    std::string detail;
    const int failed = parquet_module().read(handle_, &options, &on_batch, &detail);
    if (failed == 0) return std::nullopt;
    return ReadFailure{static_cast<ReadStep>(failed - 1), std::move(detail)};
}

std::optional<ReadFailure> Reader::read_all(const ReadOptions& options, std::vector<Batch>& batches) {
    return read(options, [&](Batch&& b) { batches.push_back(std::move(b)); });
}

// ---- Writing -------------------------------------------------------------------------

WriteColumn int32_column(std::string name, std::span<const int32_t> values, bool nullable, const uint8_t* valid) {
    return column_of(std::move(name), ColumnType::Int32, values.size(), values.data(), nullable, valid);
}
WriteColumn int64_column(std::string name, std::span<const int64_t> values, bool nullable, const uint8_t* valid) {
    return column_of(std::move(name), ColumnType::Int64, values.size(), values.data(), nullable, valid);
}
WriteColumn float32_column(std::string name, std::span<const float> values, bool nullable, const uint8_t* valid) {
    return column_of(std::move(name), ColumnType::Float32, values.size(), values.data(), nullable, valid);
}
WriteColumn float64_column(std::string name, std::span<const double> values, bool nullable, const uint8_t* valid) {
    return column_of(std::move(name), ColumnType::Float64, values.size(), values.data(), nullable, valid);
}
WriteColumn utf8_column(std::string name, std::span<const std::string> values, bool nullable, const uint8_t* valid,
                        bool large) {
    WriteColumn c = column_of(std::move(name), large ? ColumnType::LargeUtf8 : ColumnType::Utf8, values.size(),
                              nullptr, nullable, valid);
    c.texts = values.data();
    return c;
}

std::optional<WriteFailure> write_file(int fd, const WriteTable& table, const WriteOptions& options) {
    std::optional<std::string> problem = load_module();
    if (!problem) problem = table_problem(table);
    if (problem) {
        ::close(fd);
        return WriteFailure{WriteStep::Batch, std::move(*problem)};
    }
    std::string detail;
    const int failed = parquet_module().write(fd, &table, &options, &detail);
    if (failed == 0) return std::nullopt;
    return WriteFailure{static_cast<WriteStep>(failed - 1), std::move(detail)};
}

std::optional<WriteFailure> write_file_replacing(const std::string& target, const WriteTable& table,
                                                 const WriteOptions& options, const file_paths::SweptFolder* swept) {
    std::optional<std::string> problem = load_module();
    if (!problem) problem = table_problem(table);
    if (problem) return WriteFailure{WriteStep::Batch, std::move(*problem)};
    std::string output;
    try {
        output = file_paths::output_name(target, "");
    } catch (const std::exception& e) {
        return WriteFailure{WriteStep::Create, e.what()};
    }
    try {
        file_paths::remove_stale_temporaries_for(output, kReplacingInfix, swept);
        file_paths::TempFile temp(output, kReplacingInfix);
        // write_file closes the descriptor it is given; close-on-exec, as dup
        // would not keep it.
        const int fd = ::fcntl(temp.fd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return WriteFailure{WriteStep::Create, std::strerror(errno)};
        if (auto failure = write_file(fd, table, options)) return failure;
        temp.replace_or_withdraw(output);
    } catch (const file_paths::FolderSyncError& e) {
        return WriteFailure{WriteStep::Create, e.what()};  // names the folder
    } catch (const SystemError& e) {
        return WriteFailure{WriteStep::Create, std::strerror(e.error_number())};
    }
    return std::nullopt;
}

}  // namespace korvanta::pq
