/*
 * Runs readers on truncated and mutated inputs and turns any outcome but a result or a documented
 * exception into a test failure. The replaced allocation functions consult one process-wide limit,
 * so a reader's worker threads are held to it as well. For each input, fuzz_samples builds the
 * bytes and run_one sets the limit, calls the reader, then looks at the exception, the recorded
 * refusal and the elapsed time. Refusals are recorded apart from exceptions, so a reader that
 * swallows a failed allocation is still reported.
 */
#include "fuzz/fuzz_support.hpp"

#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>

#include "core/msgpack.hpp"
#include "error.hpp"

// ---- the allocation cap: every operator new of the test binary ---------------------

namespace {

// Both atomics are constant-initialized, so allocations made while other static objects are being
// constructed already see "no cap".
std::atomic<uint64_t> g_cap{0};  // 0: no cap
std::atomic<uint64_t> g_refused{0};

// Whether a request of n bytes is beyond the cap (recorded when it is).
bool beyond_cap(size_t n) {
    const uint64_t cap = g_cap.load(std::memory_order_relaxed);
    if (cap == 0 || n <= cap) return false;
    uint64_t seen = g_refused.load();
    // Keeps the maximum across threads: a failed exchange reloads `seen`, and the loop ends once
    // another thread has recorded a size at least as large. Nothing here may allocate, since it
    // runs inside the allocator.
    while (n > seen && !g_refused.compare_exchange_weak(seen, n)) {
    }
    return true;
}

void* allocate(size_t n, size_t alignment) {
    if (beyond_cap(n)) throw std::bad_alloc();
    // malloc(0) may return null, which would be taken below for exhausted memory.
    if (n == 0) n = 1;
    // The plain forms pass alignment 0 and take the malloc branch. aligned_alloc wants a size that
    // is a multiple of the alignment: 100 bytes at alignment 64 become (100 + 63) / 64 * 64 = 128.
    void* p = alignment <= alignof(std::max_align_t)
                  ? std::malloc(n)
                  : std::aligned_alloc(alignment, (n + alignment - 1) / alignment * alignment);
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(size_t n) { return allocate(n, 0); }
void* operator new[](size_t n) { return allocate(n, 0); }
void* operator new(size_t n, std::align_val_t a) { return allocate(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a) { return allocate(n, static_cast<size_t>(a)); }
// A noexcept function that let bad_alloc out would end the process, so a refusal becomes null
// here; it has been recorded by then.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n, 0);
    } catch (...) {
        return nullptr;
    }
}
// malloc, calloc and realloc as well: the readers' smaller results grow by realloc.
// The sanitizer runtime has its own allocator, which these would bypass.
#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
// glibc's own entry points: calling malloc from the malloc below would recurse without end.
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t n);

void* malloc(size_t n) {
    if (beyond_cap(n)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(n);
}
void* calloc(size_t count, size_t size) {
    size_t n = 0;
    // An overflowing product has no usable size to compare, so the original operands go on to
    // libc's calloc.
    if (!__builtin_mul_overflow(count, size, &n) && beyond_cap(n)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t n) {
    // The whole new size counts, not the growth. On refusal the old block stays valid and still
    // belongs to the caller, as with any failed realloc.
    if (beyond_cap(n)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(p, n);
}

// Anonymous mappings too: a large result or decoding window is a mapping of
// its own. Mappings of files are as large as the files, which the input is.
void* mmap(void* at, size_t n, int protection, int flags, int fd, off_t offset) {
    if ((flags & MAP_ANONYMOUS) && beyond_cap(n)) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    // The raw system call, because this definition takes the place of the library's mmap. On
    // failure syscall returns -1, which is MAP_FAILED, with errno set.
    return reinterpret_cast<void*>(::syscall(SYS_mmap, at, n, protection, flags, fd, offset));
}
void* mremap(void* old, size_t old_size, size_t n, int flags, ...) {
    if (beyond_cap(n)) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    void* to = nullptr;
    // The fifth argument exists only with this flag; reading it otherwise would be undefined.
    if (flags & MREMAP_FIXED) {
        va_list more;
        va_start(more, flags);
        to = va_arg(more, void*);
        va_end(more);
    }
    return reinterpret_cast<void*>(::syscall(SYS_mremap, old, old_size, n, flags, to));
}
}
#endif

// One free serves each form below, since allocate takes its blocks from malloc or aligned_alloc
// and both are released by free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace fuzz {

namespace {

uint64_t env_number(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    // The whole text must be a number: "12x" leaves `end` at the x and gives the fallback.
    return end && *end == '\0' ? n : fallback;
}

std::string hex_prefix(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < b.size() && i < 96; ++i) {
        out.push_back(digits[b[i] >> 4]);
        out.push_back(digits[b[i] & 15]);
    }
    if (b.size() > 96) out += "...";
    return out;
}

constexpr auto kSlowRun = std::chrono::seconds(5);

}  // namespace

uint64_t iterations(uint64_t quick) { return env_number("KORVANTA_FUZZ_ITERATIONS", quick); }
uint64_t first_seed() { return env_number("KORVANTA_FUZZ_SEED", 1); }

AllocationCap::AllocationCap(uint64_t limit) : previous_(g_cap.load()) {
    // Cleared before the new limit is stored, so a refusal under that limit cannot be erased. A
    // nested cap keeps the record, which lets run_one see what an inner cap refused.
    if (previous_ == 0) g_refused.store(0);  // the outermost cap starts the record
    g_cap.store(limit);
}
AllocationCap::~AllocationCap() { g_cap.store(previous_); }
uint64_t AllocationCap::refused() { return g_refused.load(); }

uint64_t Mutator::interesting(size_t input_size, unsigned width) {
    // A shift by 64 would be undefined, hence the separate case for width 8. For width 2 the mask
    // is 65535 and the sign bit 32768.
    const uint64_t mask = width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1;
    const uint64_t sign = uint64_t{1} << (8 * width - 1);
    const uint64_t table[] = {0,           1,        2,          mask,          mask - 1,        sign,
                              sign - 1,    sign + 1, input_size, input_size + 1, input_size - 1, input_size / 2,
                              uint64_t{1} << 31, uint64_t{1} << 32, uint64_t{1} << 40, 16, 64, 255, 256, 65535,
                              65536, rng_()};
    // The mask fits each value to the field: 2^32 in a 4-byte field becomes 0, and input_size - 1
    // for an empty input wraps to all ones.
    return table[below(std::size(table))] & mask;
}

void Mutator::apply_one(Bytes& b, const Sample& s) {
    switch (below(7)) {
        case 0:  // bit flips
            for (size_t k = 1 + below(4); k-- > 0 && !b.empty();) b[below(b.size())] ^= uint8_t(1u << below(8));
            break;
        case 1:  // random bytes
            for (size_t k = 1 + below(4); k-- > 0 && !b.empty();) b[below(b.size())] = uint8_t(rng_());
            break;
        case 2: {  // inserted bytes
            // `at` may equal the size, so bytes can also be appended, or put into an empty input.
            const size_t at = below(b.size() + 1), n = 1 + below(16);
            Bytes extra(n);
            for (auto& x : extra) x = uint8_t(rng_());
            b.insert(b.begin() + static_cast<ptrdiff_t>(at), extra.begin(), extra.end());
            break;
        }
        case 3: {  // deleted bytes
            if (b.empty()) break;
            // Clipped to the end: with 10 bytes and at = 7, at most 3 are deleted.
            const size_t at = below(b.size()), n = std::min(b.size() - at, 1 + below(16));
            b.erase(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + n));
            break;
        }
        case 4:
        case 5: {  // a length or count field set to an extreme value
            const unsigned width = 1u << below(4);
            // Two times in three a listed field is chosen, if the sample has any. Offsets are
            // those of the unmutated sample, so earlier stacked mutations may have shifted the
            // field or shortened the input past it; the check below skips writes that no longer
            // fit.
            size_t at = !s.fields.empty() && below(3) != 0 ? s.fields[below(s.fields.size())] : below(b.size());
            if (at + width > b.size()) break;
            const uint64_t v = interesting(b.size(), width);
            std::memcpy(b.data() + at, &v, width);  // little-endian fields
            break;
        }
        default: {  // a range duplicated elsewhere
            if (b.empty()) break;
            const size_t from = below(b.size()), n = std::min(b.size() - from, 1 + below(64));
            // Copied first, because a vector's insert must not be given iterators into itself.
            const Bytes piece(b.begin() + static_cast<ptrdiff_t>(from), b.begin() + static_cast<ptrdiff_t>(from + n));
            const size_t at = below(b.size() + 1);
            b.insert(b.begin() + static_cast<ptrdiff_t>(at), piece.begin(), piece.end());
            break;
        }
    }
}

Bytes Mutator::mutate(const Sample& s) {
    Bytes b = s.bytes;
    for (size_t k = 1 + below(4); k-- > 0;) apply_one(b, s);
    // One input in eight; the new length is strictly shorter and may be 0.
    if (below(8) == 0 && !b.empty()) b.resize(below(b.size()));  // and cut short
    return b;
}

void attempt(const char* what, const std::function<void()>& read) {
    try {
        read();
    } catch (const korvanta::Error&) {
    } catch (const korvanta::SystemError&) {
    } catch (const korvanta::msgpack::DecodeError&) {
    } catch (const std::exception& e) {
        // Adds the reader's name to the message. A refused operator new arrives here as bad_alloc;
        // exceptions not derived from std::exception pass through unchanged to run_one.
        throw std::runtime_error(std::string(what) + ": " + e.what());
    }
}

Outcome run_one(const std::string& what, uint64_t seed, const Bytes& input, const std::function<void()>& read) {
    const auto start = std::chrono::steady_clock::now();
    Outcome outcome = Outcome::Result;
    std::string unexpected;
    {
        // The scope ends the cap before the failure message is built.
        AllocationCap cap(cap_for(input.size()));
        try {
            read();
        } catch (const korvanta::Error&) {
            outcome = Outcome::Documented;
        } catch (const korvanta::SystemError&) {
            outcome = Outcome::Documented;
        } catch (const korvanta::msgpack::DecodeError&) {
            outcome = Outcome::Documented;
        } catch (const std::exception& e) {
            unexpected = std::string("unexpected exception: ") + e.what();
        } catch (...) {
            unexpected = "unexpected non-standard exception";
        }
        // Checked whatever the outcome, so a refusal fails the run even if the reader recovered or
        // reported a documented error.
        if (const uint64_t refused = AllocationCap::refused())
            unexpected += " allocation of " + std::to_string(refused) + " bytes for an input of " +
                          std::to_string(input.size()) + " bytes";
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // Measured once the reader has returned: this reports a slow run but does not interrupt one.
    if (took > kSlowRun) unexpected += " slow: " + std::to_string(std::chrono::duration<double>(took).count()) + " s";
    if (!unexpected.empty())
        ADD_FAILURE() << what << " seed " << seed << " (" << input.size() << " bytes " << hex_prefix(input)
                      << "): " << unexpected;
    return outcome;
}

Totals fuzz_samples(const std::vector<Sample>& samples, uint64_t count, const std::function<void(const Bytes&)>& read,
                    Truncations truncations) {
    Totals t;
    auto tally = [&](Outcome o) {
        ++t.runs;
        (o == Outcome::Result ? t.results : t.documented) += 1;
    };
    for (const Sample& s : samples) {
        // Every runs lengths 0 to the full size inclusive, so a 100-byte sample gives 101 runs;
        // None starts at the full size and runs once.
        for (size_t len = truncations == Truncations::Every ? 0 : s.bytes.size(); len <= s.bytes.size(); ++len) {
            // A separate copy of just these bytes, so reading past the cut leaves the buffer
            // instead of finding the rest of the sample.
            const Bytes cut(s.bytes.begin(), s.bytes.begin() + static_cast<ptrdiff_t>(len));
            tally(run_one(s.name + " cut at " + std::to_string(len), 0, cut, [&] { read(cut); }));
            if (::testing::Test::HasFailure()) return t;
        }
        const uint64_t seed0 = first_seed();
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t seed = seed0 + i;
            // A fresh generator per seed makes each mutation independent of the earlier ones, so a
            // reported seed can be replayed as the first seed. Mixing in the name gives samples
            // different mutations for the same seed.
            Mutator m(seed * 0x9E3779B97F4A7C15ull ^ std::hash<std::string>{}(s.name));
            const Bytes input = m.mutate(s);
            tally(run_one(s.name, seed, input, [&] { read(input); }));
            if (::testing::Test::HasFailure()) return t;
        }
    }
    return t;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kv_fuzz_XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}
TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload does not throw on a failed removal, which in a destructor would end
    // the process.
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const Bytes& bytes) {
    // Truncation matters because callers rewrite the same path: a shorter input must not keep the
    // tail of the previous one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as empty bytes, without an exception.
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace fuzz
