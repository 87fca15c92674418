// Temporary directories and whole-file helpers of the backup tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace backup_test {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty vector, just as an empty file does.
inline std::vector<uint8_t> slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the whole content; the parent directory must already exist, since opening the stream
// creates only the file.
inline void spit(const std::string& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A fresh directory per test, removed afterwards.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        // Parameterized tests have slashes in their names, which would nest directories:
        // "All/Suite" and "Reads/0" become "All_Suite_Reads_0".
        for (char& c : name)
            if (c == '/') c = '_';
        dir_ = fs::temp_directory_path() / ("kv_backup_" + std::to_string(::getpid()) + "_" + name);
        // Process ids recur, so a killed run may have left this directory, and create_directories
        // would keep its old files.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    // A second call with the same name overwrites the first file.
    std::string write(const std::vector<uint8_t>& bytes, const char* name = "b.bin") const {
        spit(path(name), bytes);
        return path(name);
    }
    // Empty until SetUp runs, so a derived SetUp calls this one before using path().
    fs::path dir_;
};

}  // namespace backup_test
