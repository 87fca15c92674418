// The Arrow and Parquet half of the per-factor writer, built as a module of
// its own (libkorvanta_parquet.so) that parquet_writer.cpp loads on first use:
// loading the Arrow libraries starts their allocator's background thread,
// which must not happen when korvanta is imported.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include "core/parquet_writer.hpp"

namespace {

using korvanta::parquet_out::WriteStep;

template <class T>
std::shared_ptr<arrow::Buffer> wrap(const T* data, size_t count) {
    return std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(data),
                                           static_cast<int64_t>(count * sizeof(T)));
}

int fail(WriteStep step, const arrow::Status& status, std::string* detail) {
    *detail = status.ToString();
    return static_cast<int>(step) + 1;
}

}  // namespace

// Writes the table to the open descriptor `fd`, which it owns from here on.
// Returns 0, or 1 + the WriteStep that failed with its text in `detail`.
extern "C" __attribute__((visibility("default"))) int korvanta_parquet_write_wide_table(
    int fd, const int64_t* dates, size_t rows, const std::string* names, size_t cols, const double* values,
    std::string* detail) {
    auto sink = arrow::io::FileOutputStream::Open(fd);
    if (!sink.ok()) {
        ::close(fd);
        return fail(WriteStep::Create, sink.status(), detail);
    }
    arrow::FieldVector fields;
    fields.reserve(cols + 1);
    fields.push_back(arrow::field("date", arrow::int64(), /*nullable=*/false));
    for (size_t j = 0; j < cols; ++j) fields.push_back(arrow::field(names[j], arrow::float64(), /*nullable=*/true));
    auto schema = arrow::schema(std::move(fields));
    // The arrays borrow the caller's memory, which outlives the write; they
    // carry no validity bitmap: every value is present, NaN included.
    std::vector<std::shared_ptr<arrow::Array>> columns;
    columns.reserve(cols + 1);
    columns.push_back(std::make_shared<arrow::Int64Array>(static_cast<int64_t>(rows), wrap(dates, rows)));
    for (size_t j = 0; j < cols; ++j)
        columns.push_back(
            std::make_shared<arrow::DoubleArray>(static_cast<int64_t>(rows), wrap(values + j * rows, rows)));
    auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(rows), std::move(columns));
    if (auto st = batch->Validate(); !st.ok()) return fail(WriteStep::Batch, st, detail);

    auto arrow_properties = parquet::ArrowWriterProperties::Builder().store_schema()->build();
    auto writer = parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), *sink,
                                                   parquet::default_writer_properties(), arrow_properties);
    if (!writer.ok()) return fail(WriteStep::Writer, writer.status(), detail);
    if (auto st = (*writer)->WriteRecordBatch(*batch); !st.ok()) return fail(WriteStep::Write, st, detail);
    if (auto st = (*writer)->Close(); !st.ok()) return fail(WriteStep::Close, st, detail);
    if (auto st = (*sink)->Close(); !st.ok()) return fail(WriteStep::Close, st, detail);
    return 0;
}
