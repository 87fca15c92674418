// The Arrow and Parquet half of core/parquet_table, built as a module of its
// own (libkorvanta_parquet.so) that parquet_table.cpp loads on first use:
// loading the Arrow libraries starts their allocator's background thread,
// which must not happen when korvanta is imported. Every call of Arrow in
// this project lives here.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/util/bit_util.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include "core/parquet_module.hpp"

namespace {

namespace pq = korvanta::pq;
using pq::ColumnType;

template <class Step>
int fail(Step step, const std::string& text, std::string* detail) {
    *detail = text;
    // The added one keeps a step whose value is 0 apart from the 0 that the entry points return
    // for success.
    return static_cast<int>(step) + 1;
}

// The Parquet layer reports some failures by throwing.
template <class Call>
arrow::Status guarded(Call&& call) {
    // Turning a std::exception into a failed Status lets one ok() check cover both ways a call can
    // fail. A Status the call returns itself passes through unchanged.
    try {
        return call();
    } catch (const std::exception& e) {
        return arrow::Status::IOError(e.what());
    }
}

// ---- Reading ---------------------------------------------------------------------------

struct OpenFile {
    // Lives on the heap behind the opaque handle, from korvanta_parquet_open until
    // korvanta_parquet_close deletes it.
    std::unique_ptr<parquet::arrow::FileReader> reader;
};

ColumnType column_type(const arrow::DataType& type) {
    switch (type.id()) {
        case arrow::Type::INT32: return ColumnType::Int32;
        case arrow::Type::INT64: return ColumnType::Int64;
        case arrow::Type::FLOAT: return ColumnType::Float32;
        case arrow::Type::DOUBLE: return ColumnType::Float64;
        case arrow::Type::STRING: return ColumnType::Utf8;
        case arrow::Type::LARGE_STRING: return ColumnType::LargeUtf8;
        case arrow::Type::TIMESTAMP: return ColumnType::Timestamp;
        // A type without a case, a date for instance, becomes Other: column_of then delivers its
        // length and validity but no values.
        default: return ColumnType::Other;
    }
}

pq::TimeUnit time_unit_of(const arrow::DataType& type) {
    // Nano is only a filler for types that have no unit; it means something only beside
    // ColumnType::Timestamp.
    if (type.id() != arrow::Type::TIMESTAMP) return pq::TimeUnit::Nano;
    switch (static_cast<const arrow::TimestampType&>(type).unit()) {
        case arrow::TimeUnit::SECOND: return pq::TimeUnit::Second;
        case arrow::TimeUnit::MILLI: return pq::TimeUnit::Milli;
        case arrow::TimeUnit::MICRO: return pq::TimeUnit::Micro;
        case arrow::TimeUnit::NANO: return pq::TimeUnit::Nano;
    }
    return pq::TimeUnit::Nano;
}

template <class T, class ArrayT>
std::vector<T> values_of(const arrow::Array& array) {
    // The cast is unchecked, so ArrayT must match the array's type id, as the switch in column_of
    // ensures. raw_values already starts at the array's own first element, also when the array is
    // a slice. Null cells are copied with whatever bytes they hold, so a reader must consult
    // `valid` first.
    const auto& a = static_cast<const ArrayT&>(array);
    const T* raw = a.raw_values();
    return std::vector<T>(raw, raw + a.length());
}

template <class ArrayT>
void texts_of(const arrow::Array& array, pq::Column& out) {
    const auto& a = static_cast<const ArrayT&>(array);
    const auto* offsets = a.raw_value_offsets();
    const int64_t n = a.length();
    out.offsets.resize(static_cast<size_t>(n) + 1);
    // Offsets are rebased to start at 0, because a slice's offsets count from the start of the
    // shared character buffer. For three texts with offsets 5, 8, 8, 12 the result is 0, 3, 3, 7,
    // and `chars` receives the 7 bytes from position 5. The loop runs to n inclusive, since n
    // texts need n + 1 bounds.
    for (int64_t i = 0; i <= n; ++i) out.offsets[static_cast<size_t>(i)] = offsets[i] - offsets[0];
    // An array without characters may have no data buffer; `chars` then stays empty.
    const uint8_t* data = a.value_data() ? a.value_data()->data() : nullptr;
    if (data) out.chars.assign(reinterpret_cast<const char*>(data) + offsets[0], static_cast<size_t>(offsets[n] - offsets[0]));
}

pq::Column column_of(const arrow::Array& array) {
    pq::Column c;
    c.type = column_type(*array.type());
    c.time_unit = time_unit_of(*array.type());
    c.length = array.length();
    // `valid` is filled only when a null exists, so an empty `valid` means that every cell is
    // present.
    if (array.null_count() > 0) {
        c.valid.resize(static_cast<size_t>(c.length));
        for (int64_t i = 0; i < c.length; ++i) c.valid[static_cast<size_t>(i)] = array.IsValid(i);
    }
    switch (c.type) {
        case ColumnType::Int32: c.int32s = values_of<int32_t, arrow::Int32Array>(array); break;
        case ColumnType::Int64: c.int64s = values_of<int64_t, arrow::Int64Array>(array); break;
        case ColumnType::Float32: c.float32s = values_of<float, arrow::FloatArray>(array); break;
        case ColumnType::Float64: c.float64s = values_of<double, arrow::DoubleArray>(array); break;
        case ColumnType::Utf8: texts_of<arrow::StringArray>(array, c); break;
        case ColumnType::LargeUtf8: texts_of<arrow::LargeStringArray>(array, c); break;
        // Timestamps travel as plain 64-bit counts, to be read in the unit stored in c.time_unit.
        case ColumnType::Timestamp: c.int64s = values_of<int64_t, arrow::TimestampArray>(array); break;
        case ColumnType::Other: break;
    }
    return c;
}

}  // namespace

// Opens the file, parses its footer, fills `schema` and hands out a reader, in that order.
// `*handle` is set only on success, when the return is 0; on failure there is nothing for the
// caller to close, the descriptor included.
extern "C" __attribute__((visibility("default"))) int korvanta_parquet_open(int fd, pq::Schema* schema,
                                                                            void** handle, std::string* detail) {
    using pq::ReadStep;
    // The descriptor is opened by the caller as every file of the module is
    // (Arrow would open a path without close-on-exec, and wait on a pipe);
    // the file owns it once it is open (a failed Open leaves it to us).
    auto file = arrow::io::ReadableFile::Open(fd);
    if (!file.ok()) {
        ::close(fd);
        return fail(ReadStep::Open, file.status().ToString(), detail);
    }
    parquet::arrow::FileReaderBuilder builder;
    arrow::Status st = guarded([&] { return builder.Open(*file); });
    if (!st.ok()) return fail(ReadStep::Reader, st.ToString(), detail);
    // The row count is taken before Build, which moves the raw reader out of the builder.
    schema->rows = builder.raw_reader()->metadata()->num_rows();
    auto reader = builder.Build();
    if (!reader.ok()) return fail(ReadStep::Reader, reader.status().ToString(), detail);
    std::shared_ptr<arrow::Schema> arrow_schema;
    st = guarded([&] { return (*reader)->GetSchema(&arrow_schema); });
    if (!st.ok()) return fail(ReadStep::Reader, st.ToString(), detail);
    // Cleared first so that a reused Schema does not keep old fields. The position of a field in
    // this list is the number by which ReadOptions::columns selects it.
    schema->fields.clear();
    for (const auto& f : arrow_schema->fields())
        schema->fields.push_back(
            {f->name(), column_type(*f->type()), f->type()->ToString(), f->nullable(), time_unit_of(*f->type())});
    *handle = new OpenFile{std::move(*reader)};
    return 0;
}

namespace {

// One row group's `fields` (described by `chosen`), decoded a field at a
// time with the caller's look before each, as one table; null with `detail`
// set when a field could not be read.
std::shared_ptr<arrow::Table> read_row_group(parquet::arrow::FileReader& reader, int group,
                                             const std::vector<int>& fields,
                                             const std::shared_ptr<arrow::Schema>& chosen,
                                             const pq::ReadOptions& options, std::string& detail) {
    const std::shared_ptr<parquet::arrow::RowGroupReader> row_group = reader.RowGroup(group);
    std::vector<std::shared_ptr<arrow::ChunkedArray>> columns;
    for (int field : fields) {
        // Called outside `guarded`, so an exception from the caller's look travels up to the
        // caller instead of being reported as a failed read.
        if (options.before_each_column) options.before_each_column();
        std::shared_ptr<arrow::ChunkedArray> column;
        const arrow::Status read = guarded([&] { return row_group->Column(field)->Read(&column); });
        if (!read.ok()) {
            detail = read.ToString();
            return nullptr;
        }
        columns.push_back(std::move(column));
    }
    // Fields whose lengths disagree with the row group's (a damaged file)
    // would be read past their ends.
    std::shared_ptr<arrow::Table> table;
    // If the metadata gives 100 rows and a column decoded to 90, Validate fails here, before
    // batches are cut from the table.
    const arrow::Status valid = guarded([&] {
        const int64_t rows = reader.parquet_reader()->metadata()->RowGroup(group)->num_rows();
        table = arrow::Table::Make(chosen, std::move(columns), rows);
        return table->Validate();
    });
    if (!valid.ok()) {
        detail = valid.ToString();
        return nullptr;
    }
    return table;
}

}  // namespace

// Decodes the chosen fields and passes them to `on_batch` as copies. Batches handed over before a
// failure are not taken back, so a nonzero return can follow rows already delivered. The handle
// stays open either way, and its owner still has to close it.
extern "C" __attribute__((visibility("default"))) int korvanta_parquet_read(
    void* handle, const pq::ReadOptions* options, const std::function<void(pq::Batch&&)>* on_batch,
    std::string* detail) {
    using pq::ReadStep;
    parquet::arrow::FileReader& reader = *static_cast<OpenFile*>(handle)->reader;
    std::shared_ptr<arrow::Schema> schema;
    const arrow::Status got = guarded([&] { return reader.GetSchema(&schema); });
    if (!got.ok()) return fail(ReadStep::BatchReader, got.ToString(), detail);
    // The output columns follow the order given in `columns`, and an empty list selects every
    // field. The positions must be valid in the file's schema, since they index it directly below.
    std::vector<int> fields = options->columns;
    if (fields.empty())
        for (int f = 0; f < schema->num_fields(); ++f) fields.push_back(f);
    std::vector<std::shared_ptr<arrow::Field>> chosen_fields;
    for (int f : fields) chosen_fields.push_back(schema->field(f));
    const std::shared_ptr<arrow::Schema> chosen = arrow::schema(std::move(chosen_fields));
    // Row group by row group, each decoded field by field and handed on in
    // batches of batch_rows (a batch never spans two row groups).
    for (int group = 0; group < reader.num_row_groups(); ++group) {
        // `table` lives for one turn of the loop, so a decoded row group is released before the
        // next is read.
        const std::shared_ptr<arrow::Table> table = read_row_group(reader, group, fields, chosen, *options, *detail);
        // read_row_group has already written the text into `detail`; fail assigns the string to
        // itself, which std::string permits.
        if (!table) return fail(ReadStep::Batch, *detail, detail);
        arrow::TableBatchReader batches(*table);
        // The chunk size is an upper limit. With batch_rows 1000, a group of 2500 rows held in
        // single chunks gives batches of 1000, 1000 and 500; a column split into several chunks
        // can make them shorter. Each batch is a slice of the table, not a copy, which is why
        // texts_of has to rebase offsets.
        batches.set_chunksize(options->batch_rows);
        while (true) {
            std::shared_ptr<arrow::RecordBatch> batch;
            const arrow::Status next = guarded([&] { return batches.ReadNext(&batch); });
            if (!next.ok()) return fail(ReadStep::Batch, next.ToString(), detail);
            // A null batch with an ok status marks the end of this row group's table.
            if (!batch) break;
            pq::Batch out;
            out.rows = batch->num_rows();
            out.columns.reserve(static_cast<size_t>(batch->num_columns()));
            for (const auto& column : batch->columns()) out.columns.push_back(column_of(*column));
            // `out` holds copies made by column_of, so the slice can be dropped before the
            // callback takes over.
            batch.reset();
            (*on_batch)(std::move(out));
        }
    }
    return 0;
}

extern "C" __attribute__((visibility("default"))) void korvanta_parquet_close(void* handle) {
    // Deleting the reader also releases the file and its descriptor. A null handle does nothing.
    delete static_cast<OpenFile*>(handle);
}

// ---- Writing ---------------------------------------------------------------------------

namespace {

// Gives the Arrow type a column is written as. Timestamp and Other have none and yield null, so a
// WriteColumn must carry one of the six types above them.
std::shared_ptr<arrow::DataType> arrow_type(ColumnType type) {
    switch (type) {
        case ColumnType::Int32: return arrow::int32();
        case ColumnType::Int64: return arrow::int64();
        case ColumnType::Float32: return arrow::float32();
        case ColumnType::Float64: return arrow::float64();
        case ColumnType::Utf8: return arrow::utf8();
        case ColumnType::LargeUtf8: return arrow::large_utf8();
        case ColumnType::Timestamp:
        case ColumnType::Other: break;
    }
    return nullptr;
}

size_t width_of(ColumnType type) {
    // Bytes per value, meaningful for the fixed-width types only; array_of sends both text types
    // elsewhere before it asks.
    return type == ColumnType::Int64 || type == ColumnType::Float64 ? 8 : 4;
}

// The validity bitmap of `valid` bytes, or none when every cell is present.
arrow::Result<std::shared_ptr<arrow::Buffer>> bitmap_of(const uint8_t* valid, int64_t rows, int64_t& nulls) {
    nulls = 0;
    if (!valid) return nullptr;
    // Counting comes first, so a column whose flags are all nonzero needs no bitmap and is treated
    // like one without flags.
    for (int64_t i = 0; i < rows; ++i) nulls += valid[i] == 0;
    if (nulls == 0) return nullptr;
    // The bitmap starts with every bit clear, meaning null, so only present cells are set. Flags
    // 1, 0, 1 give nulls = 1 and bits 0 and 2, a first byte of 5.
    ARROW_ASSIGN_OR_RAISE(auto bitmap, arrow::AllocateEmptyBitmap(rows));
    for (int64_t i = 0; i < rows; ++i)
        if (valid[i]) arrow::bit_util::SetBit(bitmap->mutable_data(), i);
    return std::shared_ptr<arrow::Buffer>(std::move(bitmap));
}

template <class Builder>
arrow::Result<std::shared_ptr<arrow::Array>> text_array(const pq::WriteColumn& c) {
    Builder b;
    ARROW_RETURN_NOT_OK(b.Reserve(static_cast<int64_t>(c.length)));
    // Append copies each text into the builder, so the array does not depend on the caller's
    // strings. The text of a null cell is not read.
    for (size_t i = 0; i < c.length; ++i) {
        if (c.valid && !c.valid[i]) ARROW_RETURN_NOT_OK(b.AppendNull());
        else ARROW_RETURN_NOT_OK(b.Append(c.texts[i]));
    }
    return b.Finish();
}

// Fixed-width values are borrowed from the caller, whose memory outlives the write.
arrow::Result<std::shared_ptr<arrow::Array>> array_of(const pq::WriteColumn& c, int64_t rows) {
    if (c.type == ColumnType::Utf8) return text_array<arrow::StringBuilder>(c);
    if (c.type == ColumnType::LargeUtf8) return text_array<arrow::LargeStringBuilder>(c);
    int64_t nulls = 0;
    ARROW_ASSIGN_OR_RAISE(auto bitmap, bitmap_of(c.valid, rows, nulls));
    // The buffer only points at c.values, which must therefore hold at least `rows` values: 1000
    // rows of Float64 cover 8000 bytes.
    auto values = std::make_shared<arrow::Buffer>(static_cast<const uint8_t*>(c.values),
                                                  rows * static_cast<int64_t>(width_of(c.type)));
    // Arrow expects the validity bitmap first and the values second; a null bitmap together with
    // nulls = 0 means no cell is missing.
    return arrow::MakeArray(arrow::ArrayData::Make(arrow_type(c.type), rows, {bitmap, values}, nulls));
}

// Options left unset are not passed to the builder, so the Parquet library's own defaults apply to
// them.
std::shared_ptr<parquet::WriterProperties> writer_properties(const pq::WriteOptions& o) {
    parquet::WriterProperties::Builder b;
    if (o.compression) {
        switch (*o.compression) {
            case pq::Compression::Uncompressed: b.compression(arrow::Compression::UNCOMPRESSED); break;
            case pq::Compression::Snappy: b.compression(arrow::Compression::SNAPPY); break;
            case pq::Compression::Gzip: b.compression(arrow::Compression::GZIP); break;
            case pq::Compression::Lz4Hadoop: b.compression(arrow::Compression::LZ4_HADOOP); break;
            // Arrow's plain LZ4 is what Parquet records as LZ4_RAW; the older Hadoop-framed form
            // has the separate name used above.
            case pq::Compression::Lz4Raw: b.compression(arrow::Compression::LZ4); break;
            case pq::Compression::Zstd: b.compression(arrow::Compression::ZSTD); break;
            case pq::Compression::Brotli: b.compression(arrow::Compression::BROTLI); break;
        }
    }
    if (o.encoding) {
        switch (*o.encoding) {
            case pq::Encoding::Plain: b.encoding(parquet::Encoding::PLAIN); break;
            case pq::Encoding::DeltaBinaryPacked: b.encoding(parquet::Encoding::DELTA_BINARY_PACKED); break;
            case pq::Encoding::ByteStreamSplit: b.encoding(parquet::Encoding::BYTE_STREAM_SPLIT); break;
        }
    }
    if (o.write_batch_size) b.write_batch_size(*o.write_batch_size);
    if (o.max_row_group_length) b.max_row_group_length(*o.max_row_group_length);
    return b.build();
}

}  // namespace

// Builds Arrow arrays for all columns, checks them as one batch, and writes them to `fd`, which is
// taken over whatever the outcome. A failure after writing has begun can leave a partial file,
// which is not removed here.
extern "C" __attribute__((visibility("default"))) int korvanta_parquet_write(int fd, const pq::WriteTable* table,
                                                                             const pq::WriteOptions* options,
                                                                             std::string* detail) {
    using pq::WriteStep;
    auto sink = arrow::io::FileOutputStream::Open(fd);
    if (!sink.ok()) {
        ::close(fd);
        return fail(WriteStep::Create, sink.status().ToString(), detail);
    }
    arrow::FieldVector fields;
    std::vector<std::shared_ptr<arrow::Array>> columns;
    fields.reserve(table->columns.size());
    columns.reserve(table->columns.size());
    for (const pq::WriteColumn& c : table->columns) {
        fields.push_back(arrow::field(c.name, arrow_type(c.type), c.nullable));
        auto array = array_of(c, table->rows);
        if (!array.ok()) return fail(WriteStep::Batch, array.status().ToString(), detail);
        columns.push_back(std::move(*array));
    }
    auto schema = arrow::schema(std::move(fields));
    auto batch = arrow::RecordBatch::Make(schema, table->rows, std::move(columns));
    // Text columns are built to their own c.length and the others to table->rows, so a text column
    // of a different length is caught here, before anything is written.
    if (auto st = batch->Validate(); !st.ok()) return fail(WriteStep::Batch, st.ToString(), detail);

    // Storing the Arrow schema in the file lets a reader restore types that Parquet does not tell
    // apart, such as large_utf8 and utf8.
    auto arrow_properties = options->store_schema ? parquet::ArrowWriterProperties::Builder().store_schema()->build()
                                                  : parquet::default_arrow_writer_properties();
    auto writer = parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), *sink,
                                                   writer_properties(*options), arrow_properties);
    if (!writer.ok()) return fail(WriteStep::Writer, writer.status().ToString(), detail);
    // WriteTable takes a table, so the single batch is wrapped as one; its arrays are shared, not
    // copied.
    auto whole = arrow::Table::FromRecordBatches({batch});
    if (!whole.ok()) return fail(WriteStep::Write, whole.status().ToString(), detail);
    // Rows per row group: with a limit of 1000, a table of 2500 rows is written as groups of 1000,
    // 1000 and 500.
    const int64_t chunk = options->max_row_group_length.value_or(parquet::DEFAULT_MAX_ROW_GROUP_LENGTH);
    if (auto st = (*writer)->WriteTable(**whole, chunk); !st.ok()) return fail(WriteStep::Write, st.ToString(), detail);
    // Closing the writer writes the footer, without which the file cannot be read, so it must come
    // before the sink is closed.
    if (auto st = (*writer)->Close(); !st.ok()) return fail(WriteStep::Close, st.ToString(), detail);
    // Closed explicitly so that an error from the close is returned; leaving it to the destructor
    // would lose it.
    if (auto st = (*sink)->Close(); !st.ok()) return fail(WriteStep::Close, st.ToString(), detail);
    return 0;
}
