#include "core/large_vector.hpp"

#include <cstdlib>

#include "core/large_block.hpp"

namespace korvanta::memory {
namespace {

// A large array's mapping starts with what frees it: its HandedBlock, in a
// header of one cache line, so that the array itself stays 64-byte aligned.
constexpr size_t kHeaderBytes = 64;
static_assert(sizeof(HandedBlock) <= kHeaderBytes);

bool in_own_mapping(size_t bytes) { return bytes >= kOwnMappingBytes - kHeaderBytes; }

}  // namespace

void* allocate_large(size_t bytes) {
    if (!in_own_mapping(bytes)) {
        void* p = std::aligned_alloc(kHeaderBytes, (bytes + kHeaderBytes - 1) / kHeaderBytes * kHeaderBytes);
        if (!p && bytes) throw std::bad_alloc();
        return p;
    }
    if (bytes > static_cast<size_t>(-1) - kHeaderBytes) throw std::bad_alloc();
    Block block;
    block.resize(bytes + kHeaderBytes);
    const HandedBlock handed = block.hand_over();
    auto* start = static_cast<char*>(handed.data);
    new (start) HandedBlock(handed);
    return start + kHeaderBytes;
}

void free_large(void* p, size_t bytes) noexcept {
    if (!p) return;
    if (!in_own_mapping(bytes)) return std::free(p);
    const HandedBlock handed = *reinterpret_cast<HandedBlock*>(static_cast<char*>(p) - kHeaderBytes);
    handed.release(handed.owner);
}

}  // namespace korvanta::memory
