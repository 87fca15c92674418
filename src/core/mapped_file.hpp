// A read-only mapping of a whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvanta::files {

// A read-only shared mapping of a whole file; it stays valid after the
// descriptor it was made from is closed.
class MappedFile {
public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    MappedFile(MappedFile&& o) noexcept;
    MappedFile& operator=(MappedFile&& o) noexcept;
    ~MappedFile();

    // Maps `size` bytes of the open descriptor `fd`; returns errno on failure.
    int map(int fd, size_t size);
    std::span<const uint8_t> bytes() const { return {data_, size_}; }
    void advise_sequential() const;

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace korvanta::files
