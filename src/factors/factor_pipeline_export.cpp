// Export of chosen factor columns of a backup file as per-factor Parquet
// files, through the backup's column-block cache.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "backup/backup_column_cache.hpp"
#include "backup/backup_parquet_export.hpp"
#include "core/file_paths.hpp"
#include "core/pool.hpp"
#include "core/rerun_advice.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "factors/factor_pipeline.hpp"

namespace korvanta::factors {

namespace {

[[noreturn]] void io_error(const std::string& text) { throw Error(ErrorKind::IO, text); }

bool path_entry_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

const char* exception_name(ErrorKind k) {
    switch (k) {
        case ErrorKind::Value: return "ValueError";
        case ErrorKind::Type: return "TypeError";
        case ErrorKind::IO: return "OSError";
        case ErrorKind::FileNotFound: return "FileNotFoundError";
        case ErrorKind::NotADirectory: return "NotADirectoryError";
        case ErrorKind::Overflow: return "OverflowError";
        case ErrorKind::Memory: return "MemoryError";
        default: return "RuntimeError";
    }
}

// The debug rendering of the exception the cache builder raised.
std::string debug_rendering(const char* type, const std::string& text) {
    return std::string("PyErr { type: <class '") + type + "'>, value: " + type + "('" + text +
           "'), traceback: None }";
}

// The code texts of a checked cache, by code id.
backup::CodeTexts code_texts(const backup::CheckedCache& cache) {
    backup::CodeTexts codes;
    for (size_t id = 0; id < cache.codes.size(); ++id) codes.emplace(static_cast<uint16_t>(id), cache.codes[id]);
    return codes;
}

}  // namespace

size_t export_threads(size_t export_n_jobs) {
    // More threads than the process-wide pool has, or than the CPUs the
    // process may run on, would only be refused by the thread library, with a
    // warning on the terminal.
    const size_t limit = std::min(pool::global_thread_count(), pool::available_cpus());
    return export_n_jobs == 0 ? limit : std::min(export_n_jobs, limit);
}

bool is_safe_export_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string default_export_dir(const std::string& root, const std::string& backup_file) {
    std::string trimmed = backup_file;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::filesystem::path last = std::filesystem::path(trimmed).filename();
    std::string stem;
    const std::string file = last.string();
    if (!file.empty() && file != "." && file != ".." && file != "/") stem = utf8::lossy(last.stem().string());
    const std::string name = stem.size() >= 7 && stem.starts_with("backup_") ? stem.substr(7) : "factors";
    if (root.empty()) return name;
    return root.back() == '/' ? root + name : root + "/" + name;
}

void refuse_unusable_backup_run_paths(const std::string& backup_file, const std::optional<std::string>& export_dir) {
    if (!file_paths::regular_or_missing(backup_file, "无法写入备份文件: "))
        (void)file_paths::folder_or_missing(std::filesystem::path(backup_file).parent_path().string(),
                                            "无法写入备份文件: ");
    if (!export_dir) return;
    // No folder can be made under an empty name: refused before the run, not after it.
    if (export_dir->empty()) io_error("创建输出目录失败: export_dir is empty (\".\" names the working directory)");
    (void)file_paths::folder_or_missing(*export_dir, "创建输出目录失败: ");
    backup::refuse_cache_dir_that_is_not_a_folder(backup::cache_dir_of(backup_file));
}

std::string export_file_of(const std::string& export_dir, const std::string& name) {
    return export_dir + "/" + name + ".parquet";
}

bool export_files_missing(std::span<const std::string> export_names, const std::string& export_dir) {
    return std::any_of(export_names.begin(), export_names.end(), [&](const std::string& name) {
        return is_safe_export_name(name) && !path_entry_exists(export_file_of(export_dir, name));
    });
}

bool export_backup_to_parquet_py(const std::string& backup_file, std::span<const std::string> export_names,
                                 const std::string& export_dir, size_t export_n_jobs, const std::atomic<bool>* stop) {
    refuse_unusable_backup_run_paths(backup_file, export_dir);
    file_paths::make_folders_or_fail(export_dir, "创建输出目录失败: ");

    backup::BuildResult built;
    try {
        built = backup::build_cache_internal(backup_file, backup::kDefaultBlockCols, false, std::nullopt, stop);
    } catch (const Error& e) {
        io_error("构建缓存失败: " + debug_rendering(exception_name(e.kind()), e.what()));
    } catch (const SystemError& e) {
        io_error("构建缓存失败: " + debug_rendering("OSError", e.what()));
    }

    if (built.stopped) return false;

    // Names that would leave the export folder are failures of their own.
    std::vector<std::string> failures;
    std::vector<backup::ExportItem> work;
    std::optional<file_paths::SweptFolder> swept;
    std::optional<pool::DedicatedPool> pool;
    std::vector<std::string> exported;
    bool nothing_to_export = false;
    // The cache is checked and exported from under a share of its readers'
    // lock: a rebuild beside the export switches it only once the export is
    // over. A reused cache that contradicts itself is built again, and so is
    // one whose block only its decoding shows damaged: the factors still
    // without a file are then exported from the new one (those written came
    // from sound blocks); one that still does is refused (its ValueError
    // names the file), never exported.
    const auto export_from = [&](const backup::CheckedCache& cache) {
        if (swept) {
            std::erase_if(work, [&](const backup::ExportItem& item) {
                return path_entry_exists(export_file_of(export_dir, item.name));
            });
        } else {
            for (size_t i = 0; i < export_names.size(); ++i) {
                const std::string& name = export_names[i];
                if (!is_safe_export_name(name)) {
                    failures.push_back(name + ": 因子名不能作为文件名（空、\".\"、\"..\"，或含 \"/\" 或 NUL）");
                    continue;
                }
                if (!path_entry_exists(export_file_of(export_dir, name))) work.push_back({i, name});
            }
            // The leftovers of killed exports of these names go, whether or not
            // their files are written now.
            swept.emplace(backup::sweep_export_folder(export_dir, export_names));
            if (work.empty() && failures.empty()) {
                std::printf("📋 全部 %zu 个因子已存在，跳过导出\n", export_names.size());
                std::fflush(stdout);
                nothing_to_export = true;
                return;
            }
            std::printf("📋 导出 %zu/%zu 个因子到 %s\n", work.size(), export_names.size(), export_dir.c_str());
            std::fflush(stdout);
            try {
                // A thread per factor at most: each writes whole files.
                pool.emplace(pool::threads_for_work(export_threads(export_n_jobs), work.size(), 1), "创建线程池失败: ");
            } catch (const Error& e) {
                io_error(e.what());
            }
        }
        const backup::CodeTexts codes = code_texts(cache);
        exported = pool->run([&] { return backup::export_columns(work, cache, codes, export_dir, *swept, stop); });
    };
    try {
        if (backup::read_checked_cache_of(backup_file, true, stop, export_from).stopped) return false;
    } catch (const backup::ReadStopped&) {
        return false;
    }
    if (nothing_to_export) return true;
    if (stop && stop->load()) return false;
    // A factor whose file the full disk refused is written by a rerun once there is room.
    for (std::string& failure : exported)
        failure += text::disk_full_advice(failure, " with update_mode=True to export the missing factors");
    failures.insert(failures.end(), exported.begin(), exported.end());

    // A failed factor has no file under its name, so the next export writes it.
    if (!failures.empty()) {
        std::fprintf(stderr, "⚠️ %zu 个因子导出失败:\n", failures.size());
        for (size_t i = 0; i < failures.size() && i < 10; ++i) std::fprintf(stderr, "  %s\n", failures[i].c_str());
        std::fflush(stderr);
        std::printf("⚠️ 导出结束: %s，%zu/%zu 个因子导出失败\n", export_dir.c_str(), failures.size(),
                    export_names.size());
    } else {
        std::printf("✅ 导出完成: %s\n", export_dir.c_str());
    }
    std::fflush(stdout);
    return true;
}

}  // namespace korvanta::factors
