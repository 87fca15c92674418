// Mutation fuzzing of the readers of outside bytes.
//
// From small valid samples, seeded mutations (bit flips, truncation at every
// length, inserted, deleted and duplicated bytes, length and count fields set
// to huge, negative and size-related values) are fed to a reader. Every
// outcome must be a result or one of the documented exceptions: never a
// crash (the sanitizer build turns memory faults into crashes), a hang, or a
// single allocation beyond what the input's own size allows.
//
// KORVANTA_FUZZ_ITERATIONS sets the mutations per sample (a few hundred by
// default, a few seconds in all; `make fuzz` runs far more) and
// KORVANTA_FUZZ_SEED the first seed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace fuzz {

using Bytes = std::vector<uint8_t>;

uint64_t iterations(uint64_t quick);
uint64_t first_seed();

// Byte offsets of length and count fields of a sample: mutations aim at
// them as well as at random places.
struct Sample {
    std::string name;
    Bytes bytes;
    std::vector<size_t> fields;
};

class Mutator {
public:
    explicit Mutator(uint64_t seed) : rng_(seed) {}
    // One to four stacked mutations of `s`.
    Bytes mutate(const Sample& s);

private:
    void apply_one(Bytes& b, const Sample& s);
    uint64_t interesting(size_t input_size, unsigned width);
    size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }
    std::mt19937_64 rng_;
};

// While alive, any single allocation through operator new, malloc, calloc,
// realloc or an anonymous mmap or mremap larger than `limit` bytes fails
// (std::bad_alloc, a null pointer or MAP_FAILED) and is recorded; the
// sanitizer build caps operator new only. An
// inner cap replaces the outer one for its own scope.
class AllocationCap {
public:
    explicit AllocationCap(uint64_t limit);
    ~AllocationCap();
    AllocationCap(const AllocationCap&) = delete;
    AllocationCap& operator=(const AllocationCap&) = delete;
    // The largest refused request since the outermost cap began (0: none).
    static uint64_t refused();

private:
    uint64_t previous_;
};

// The cap for an input of `size` bytes: zstd frames may expand a byte to
// 32 KiB of output, and readers may allocate a fixed working amount.
inline uint64_t cap_for(size_t size) { return (uint64_t{64} << 20) + uint64_t{size} * 40000; }

// Outcome of one run of a reader on one input.
enum class Outcome { Result, Documented };

// Runs `read` on `input` under the allocation cap and a time limit. A
// documented exception is one of korvanta::Error, korvanta::SystemError and
// msgpack::DecodeError; anything else, a refused allocation or a slow run is
// a test failure naming the sample, the seed and the input's bytes.
Outcome run_one(const std::string& what, uint64_t seed, const Bytes& input, const std::function<void()>& read);

// Runs one reader inside a fuzz input: a documented exception ends only
// this reader; anything else reaches run_one, named by `what`.
void attempt(const char* what, const std::function<void()>& read);

// Every truncation of each sample (or, with Truncations::None, the sample
// itself only), then `count` mutations of each.
struct Totals {
    uint64_t runs = 0, results = 0, documented = 0;
};
enum class Truncations { Every, None };
Totals fuzz_samples(const std::vector<Sample>& samples, uint64_t count,
                    const std::function<void(const Bytes&)>& read, Truncations truncations = Truncations::Every);

// A fresh directory under the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_file(const std::string& path, const Bytes& bytes);
Bytes read_file(const std::string& path);

}  // namespace fuzz
