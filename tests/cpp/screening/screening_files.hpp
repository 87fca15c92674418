// Files of a small candidate run for the screening tests: a temporary
// folder, hand-written .npy files and a style Parquet file.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/parquet_table.hpp"

namespace screening_files {

namespace fs = std::filesystem;

// Creates the folder at construction and deletes it with its contents at destruction. The name is
// built from tag and process id alone, so two objects alive in one process need different tags, or
// the first to go removes the other's files.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "inputs")
        : path_(fs::temp_directory_path() / ("kv_" + tag + "_" + std::to_string(::getpid()))) {
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// A .npy file written by hand: `header` is the dictionary text, padded so the
// data starts at a multiple of 64 bytes.
inline std::string npy_bytes(const std::string& dict, const std::vector<float>& values, unsigned major = 1,
                      bool big_endian = false) {
    // Six magic bytes, two version bytes and a length field of two bytes in version 1, four
    // otherwise.
    const size_t prefix = major == 1 ? 10 : 12;
    std::string header = dict;
    while ((prefix + header.size() + 1) % 64 != 0) header += ' ';
    // The line feed ends the padded header and was already counted as the 1 in the loop. In
    // version 1, a dictionary of 60 characters gets 57 spaces, so the data starts at 10 + 118 =
    // 128.
    header += '\n';
    std::string out("\x93NUMPY", 6);
    out += static_cast<char>(major);
    out += '\0';
    const size_t n = header.size();
    // The length is stored low byte first: 118 becomes 76 00 in hex.
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>((n >> 8) & 0xff);
    // The upper half of the wider length field is fixed at zero, so the header must stay below
    // 65536 bytes.
    if (major != 1) out += std::string(2, '\0');
    out += header;
    for (float v : values) {
        char b[4];
        std::memcpy(b, &v, 4);
        // Swaps the data bytes alone. The caller has to name the matching byte order in the
        // dictionary.
        if (big_endian) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
        out.append(b, 4);
    }
    return out;
}

// The shape is pasted in unchanged, so it must be a complete Python tuple such as "(3,)".
inline std::string f4(const std::string& shape, const char* descr = "<f4", const char* order = "False") {
    return std::string("{'descr': '") + descr + "', 'fortran_order': " + order + ", 'shape': " + shape + ", }";
}

inline void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Two dates of 45 stocks with random exposures: every date keeps its operator.
inline void write_style(const std::string& path, const std::vector<int64_t>& dates) {
    namespace pq = korvanta::pq;
    const size_t per_date = 45, rows = per_date * dates.size();
    std::vector<int64_t> date_col;
    std::vector<std::string> codes;
    for (int64_t d : dates)
        for (size_t s = 0; s < per_date; ++s) date_col.push_back(d), codes.push_back(std::to_string(600000 + s));
    // The fixed seed makes the exposures repeatable from run to run.
    std::mt19937 rng(7);
    std::normal_distribution<double> normal;
    std::vector<std::vector<double>> styles(41, std::vector<double>(rows));
    for (auto& column : styles)
        for (double& v : column) v = normal(rng);
    pq::WriteTable table{static_cast<int64_t>(rows),
                         {pq::int64_column("date", date_col, false), pq::utf8_column("code", codes, false)}};
    for (size_t k = 0; k < styles.size(); ++k)
        table.columns.push_back(pq::float64_column("s" + std::to_string(k), styles[k], false));
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_FALSE(pq::write_file_replacing(path, table, {}).has_value());
}

}  // namespace screening_files
