// Python entries of the columnar factor store. Every function holds the
// interpreter lock for its whole call but the export; the long ones (the
// export, the read of a factor, the projection, the conversion) stop for
// Ctrl-C. Store failures become IOError.

#include <cstdio>

#include "core/pool.hpp"
#include "factors/factor_store_v5.hpp"
#include "py/binding.hpp"
#include "py/entries/stopped_by_interrupt.hpp"

namespace korvanta::entries {

namespace {

using factors::StoreError;

constexpr char kOpenDoc[] =
    "factor_store_v5_open(store_dir, factor_names)\n--\n\n"
    "创建或打开一个列式因子存储写入器（Python 端主要用于测试，正式流程在 run_factor_pipeline 内部调用）。";

// The opening of a large unprojected store walks all its chunks: Ctrl-C,
// SIGTERM and SIGHUP stop it within moments, the store as it was. A store
// whose idx is written returns, as every call that finished.
py::Object open_impl(const py::Args& args) {
    return run_holding_the_lock_until_stopped(
        [&](const InterruptLook& interrupted, const PublishedMark& published) -> std::optional<py::Object> {
            const auto store_dir = args.get<std::string>("store_dir");
            const auto names = args.get<std::vector<std::string>>("factor_names");
            factors::open_store(store_dir, names, interrupted);
            published();
            return py::none();
        },
        "the store is left as it was");
}

constexpr char kInfoDoc[] =
    "factor_store_v5_info(store_dir)\n--\n\n"
    "查询因子存储的元信息（因子名、记录数、是否已投影）。";

// What a stopped read keeps.
constexpr char kReadKept[] = "the read returned nothing";

// The opening of a large unprojected store walks all its chunks: Ctrl-C,
// SIGTERM and SIGHUP stop it within moments, as the read of a factor.
py::Object info_impl(const py::Args& args) {
    return run_holding_the_lock_stopped_by_interrupt(
        [&](const InterruptLook& interrupted) {
            const factors::StoreInfo info = factors::store_info(args.get<std::string>("store_dir"), interrupted);
            return py::Dict()
                .set("record_count", info.record_count)
                .set("factor_count", info.factor_names.size())
                .set("is_projected", info.is_projected)
                .set("factor_names", info.factor_names)
                .take();
        },
        kReadKept);
}

constexpr char kReadFactorDoc[] =
    "factor_store_v5_read_factor(store_dir, col_idx)\n--\n\n"
    "读取第 col_idx 个因子，返回扁平数组 (date_id[], code_id[], factor[])，用于测试和调试。";

// Ctrl-C, SIGTERM and SIGHUP stop the read of a large unprojected store
// within moments (between its chunks): the call returns nothing.
py::Object read_factor_impl(const py::Args& args) {
    return run_holding_the_lock_stopped_by_interrupt(
        [&](const InterruptLook& interrupted) {
            const auto store_dir = args.get<std::string>("store_dir");
            const auto col_idx = args.get<uint64_t>("col_idx");
            factors::FlatFactor flat = factors::read_factor_flat(store_dir, col_idx, interrupted);
            return py::Dict()
                .set("date_id", py::array(std::move(flat.date_pos)))
                .set("code_id", py::array(std::move(flat.code_pos)))
                .set("factor", py::array(std::move(flat.values)))
                .take();
        },
        kReadKept);
}

constexpr char kTemplateDoc[] =
    "factor_store_v5_template(store_dir)\n--\n\n"
    "从因子存储推断回测模板坐标轴（去重排序的日期 int 数组和带交易所后缀的股票列表），"
    "供 quorvane 第五代筛选使用，代替读取 Parquet 文件推断模板。";

py::Object template_impl(const py::Args& args) {
    return run_holding_the_lock_stopped_by_interrupt(
        [&](const InterruptLook& interrupted) {
            factors::StoreTemplate t = factors::store_template(args.get<std::string>("store_dir"), interrupted);
            return py::Dict().set("dates", py::array(std::move(t.dates))).set("stocks", t.stocks).take();
        },
        kReadKept);
}

constexpr char kExportDoc[] =
    "factor_store_v5_export_factors_parquet(store_dir, output_dir, factor_names, n_jobs=...)\n--\n\n"
    "从因子存储批量导出指定因子为 Parquet 文件，每个因子一个文件，schema 为 date (Int64) "
    "加每只股票一列 Float64，与备份文件导出的格式相同，保持后处理兼容；"
    "quorvane 第五代筛选用它导出选中的因子，供全量测试和落盘使用。";

uint64_t export_impl(const py::Args& args) {
    const auto store_dir = args.get<std::string>("store_dir");
    const auto output_dir = args.get<std::string>("output_dir");
    const auto names = args.get<std::vector<std::string>>("factor_names");
    const auto n_jobs = args.get<uint64_t>("n_jobs", 0);
    // Starts the process-wide pool at this size only when it does not run yet;
    // a pool that cannot start is left to start with its default size later.
    if (n_jobs > 0) {
        try {
            pool::start_global_pool(static_cast<size_t>(n_jobs));
        } catch (const std::exception&) {
        }
    }
    return run_stopped_by_interrupt(
        {ErrorKind::IO, "无法启动导出线程: "},
        [&](const std::atomic<bool>& stop) { return factors::export_factors_parquet(store_dir, output_dir, names, &stop); },
        [] {
            std::printf("⚠️ 导出已中断: 已写出的 Parquet 文件完整保留，重新调用可导出全部因子\n");
            std::fflush(stdout);
        },
        "the Parquet files written before it are kept");
}

constexpr char kProjectOnlyDoc[] =
    "factor_store_v5_project_only(store_dir, n_jobs=...)\n--\n\n"
    "对已有存储触发投影而不重新计算，用于计算已完成但投影失败或被中断的情况。";

// Ctrl-C, SIGTERM and SIGHUP stop the projection within moments: the store
// is left unprojected, and the next call projects it.
py::Object project_only_impl(const py::Args& args) {
    return run_holding_the_lock_stopped_by_interrupt(
        [&](const InterruptLook& interrupted) {
            const auto store_dir = args.get<std::string>("store_dir");
            (void)args.get<uint64_t>("n_jobs", 0);  // checked, without effect
            if (!factors::project_only(store_dir, interrupted)) {
                std::printf("⚠️ 投影已中断: 存储保持未投影，再次调用即可完成投影\n");
                std::fflush(stdout);
            }
            return py::none();
        },
        "the store is left unprojected");
}

constexpr char kDecompressDoc[] =
    "factor_store_v5_decompress_inplace(store_dir)\n--\n\n"
    "把含压缩 chunk 的数据文件原地转换为不压缩格式（压缩省空间有限，却让每次遍历都付出长时间解压，"
    "不压缩的 chunk 可直接从内存映射读取）；每个压缩 chunk 解压后以 compressed_size 0 重新写入。";

// Ctrl-C, SIGTERM and SIGHUP stop the conversion between its chunks, up to
// the moment the new file is put in place: the store stays as it was. A
// conversion in place returns, as every call that finished.
py::Object decompress_impl(const py::Args& args) {
    return run_holding_the_lock_until_stopped(
        [&](const InterruptLook& interrupted, const PublishedMark& published) -> std::optional<py::Object> {
            if (factors::decompress_inplace(args.get<std::string>("store_dir"), stdout, interrupted, published))
                return py::none();
            std::printf("⚠️ 转换已中断: 存储保持原样\n");
            std::fflush(stdout);
            return std::nullopt;
        },
        "the store is left as it was");
}

}  // namespace

const py::Function& factor_store_v5_open = py::fastcall<open_impl, kOpenDoc>();
const py::Function& factor_store_v5_info = py::fastcall<info_impl, kInfoDoc>();
const py::Function& factor_store_v5_read_factor = py::fastcall<read_factor_impl, kReadFactorDoc>();
const py::Function& factor_store_v5_template = py::fastcall<template_impl, kTemplateDoc>();
const py::Function& factor_store_v5_export_factors_parquet = py::fastcall<export_impl, kExportDoc>();
const py::Function& factor_store_v5_project_only = py::fastcall<project_only_impl, kProjectOnlyDoc>();
const py::Function& factor_store_v5_decompress_inplace = py::fastcall<decompress_impl, kDecompressDoc>();

}  // namespace korvanta::entries
