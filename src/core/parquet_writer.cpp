#include "core/parquet_writer.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/child_process.hpp"

namespace korvanta::parquet_out {

namespace {

using WriteFn = int (*)(int, const int64_t*, size_t, const std::string*, size_t, const double*, std::string*);

struct Module {
    WriteFn write = nullptr;
    std::string error;
};

// The Arrow half lives in libkorvanta_parquet.so beside the binary that holds
// this code (the extension module, or a test program in the build tree).
const Module& parquet_module() {
    static const Module module = [] {
        Module m;
        Dl_info info{};
        if (!dladdr(reinterpret_cast<void*>(&parquet_module), &info) || !info.dli_fname) {
            m.error = "无法确定 Parquet 模块的位置";
            return m;
        }
        std::string path = info.dli_fname;
        const size_t slash = path.rfind('/');
        path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + kModuleFileName;
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            m.error = std::string("无法加载 Parquet 模块: ") + dlerror();
            return m;
        }
        m.write = reinterpret_cast<WriteFn>(dlsym(handle, "korvanta_parquet_write_wide_table"));
        if (!m.write) m.error = std::string("Parquet 模块缺少写入函数: ") + dlerror();
        return m;
    }();
    return module;
}

}  // namespace

std::optional<WriteFailure> write_wide_table(const std::string& path, std::span<const int64_t> dates,
                                             std::span<const std::string> column_names,
                                             std::span<const double> values) {
    const size_t rows = dates.size();
    if (values.size() != rows * column_names.size())
        return WriteFailure{WriteStep::Batch, "Invalid: values hold " + std::to_string(values.size()) +
                                                  " cells, the table needs " +
                                                  std::to_string(rows * column_names.size())};
    const Module& module = parquet_module();
    if (!module.write) return WriteFailure{WriteStep::Batch, module.error};
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return WriteFailure{WriteStep::Create, proc::os_error_text(errno)};
    std::string detail;
    const int failed = module.write(fd, dates.data(), rows, column_names.data(), column_names.size(), values.data(),
                                    &detail);
    if (failed == 0) return std::nullopt;
    return WriteFailure{static_cast<WriteStep>(failed - 1), std::move(detail)};
}

std::optional<std::string> file_name_problem(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return "因子名不能用作文件名（不得为空、\".\"、\"..\"，不得含 \"/\" 或 NUL）";
    return std::nullopt;
}

}  // namespace korvanta::parquet_out
