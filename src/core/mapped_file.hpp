// A read-only mapping of a whole file that survives the file changing under it.
//
// A mapped file that another process shortens (a `cp` over it, a sync tool,
// a writer cutting its own torn tail) leaves the pages past its new end
// without backing: touching one raises SIGBUS, which would end the process.
// Every mapping made here is registered with one process-wide SIGBUS handler.
// A fault inside a registered mapping puts anonymous zero pages over the rest
// of that mapping, marks it changed and lets the access go on; a fault
// anywhere else goes to the handler that was there before. A reader runs its
// work through `read`, which raises OSError naming the file when the mark is
// set, so a changed file is never read as zeros. A file rewritten in place
// without getting shorter faults nowhere: its reader returns what it read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

namespace korvanta::files {

class MappedFile {
public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    MappedFile(MappedFile&& o) noexcept;
    MappedFile& operator=(MappedFile&& o) noexcept;
    ~MappedFile();

    // Maps `size` bytes of the open descriptor `fd` (nothing for 0); returns
    // errno on failure. The mapping stays valid after the descriptor is
    // closed; `path` names the file in the error of a read it changed under.
    int map(int fd, size_t size, std::string path);
    std::span<const uint8_t> bytes() const { return {data_, size_}; }
    void advise_sequential() const;

    // Whether a read found part of the mapping gone since it was made (the
    // file got shorter, or a page of it could not be read).
    bool changed() const;
    // Raises OSError (Error of kind IO) with `changed_text()` when changed.
    void check_unchanged() const;
    // "{path}: file changed during the read (...)".
    std::string changed_text() const;

    // Runs f(), which reads the mapping, and returns its result, unless the
    // mapping changed meanwhile: then the changed error is raised, in place
    // of f's result or of whatever f raised on reading zeros.
    template <class F>
    auto read(F&& f) const {
        begin_read();
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                f();
                check_unchanged();
            } else {
                auto result = f();
                check_unchanged();
                return result;
            }
        } catch (...) {
            check_unchanged();
            throw;
        }
    }

private:
    void begin_read() const;
    void release() noexcept;
    int copy_in(int fd, size_t size);

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    int slot_ = -1;             // its place in the handler's registry; -1: not registered
    bool copied_short_ = false;  // a copy (the registry was full) that found the file shorter
    std::string path_;
};

namespace mapping_guard {
// The registry's capacity: a mapping made while this many are live is read
// into memory instead (test hook; the guard's own tests fill it).
size_t capacity() noexcept;
// Installs the SIGBUS handler in front of whatever is installed now, unless
// it is already the one in front (every map and read does this).
void keep_in_front();
// Test hook: called with the file's name after each guarded map, before the
// mapping is handed out (nullptr: none), so that a test can change the file
// at a known point of a read.
using MapObserver = void (*)(const std::string& path);
void set_map_observer(MapObserver observer);
}  // namespace mapping_guard

}  // namespace korvanta::files
