#include "core/mapped_file.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include "error.hpp"

namespace korvanta::files {

namespace {

// ---- the registry ------------------------------------------------------------
//
// Read by the SIGBUS handler, so it is a fixed table of lock-free atomics.
// A slot goes Free -> Claimed (its range being written) -> Active -> Retiring
// (its owner unmapping) -> Free. The handler counts itself among a slot's
// users before it looks at the state again and acts; the owner marks the
// slot Retiring before it waits for the users to leave and unmaps. Both
// sides use sequentially consistent operations, so either the handler sees
// Retiring and leaves the range alone, or the owner waits until the zero
// pages are in place: the handler never maps over a range that is no longer
// the mapping's.

constexpr size_t kSlots = 1024;
enum SlotState : int { kFree, kClaimed, kActive, kRetiring };

struct Slot {
    std::atomic<int> state{kFree};
    std::atomic<int> users{0};
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};  // rounded up to whole pages
    std::atomic<bool> changed{false};
};

constinit Slot g_slots[kSlots];
constinit std::atomic<uintptr_t> g_page_size{4096};

static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

int claim_slot(uintptr_t begin, uintptr_t end) {
    for (size_t i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (!g_slots[i].state.compare_exchange_strong(expected, kClaimed)) continue;
        g_slots[i].begin.store(begin);
        g_slots[i].end.store(end);
        g_slots[i].changed.store(false);
        g_slots[i].state.store(kActive);
        return static_cast<int>(i);
    }
    return -1;
}

void retire_slot(int index) {
    Slot& s = g_slots[index];
    s.state.store(kRetiring);
    while (s.users.load() != 0) sched_yield();
}

// ---- the handler ---------------------------------------------------------------

// Puts zero pages over the rest of the registered mapping holding `address`
// (from its page on) and marks it changed; false when no mapping holds it.
// Async-signal-safe: atomics and a raw mmap system call.
bool cover_with_zeros(uintptr_t address) {
    for (Slot& s : g_slots) {
        if (s.state.load() != kActive || address < s.begin.load() || address >= s.end.load()) continue;
        s.users.fetch_add(1);
        bool covered = false;
        const uintptr_t begin = s.begin.load(), end = s.end.load();
        if (s.state.load() == kActive && address >= begin && address < end) {
            const uintptr_t from = address & ~(g_page_size.load() - 1);
            const long got = syscall(SYS_mmap, from, end - from, PROT_READ,
                                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            covered = got != -1;
            if (covered) s.changed.store(true);
        }
        s.users.fetch_sub(1);
        return covered;
    }
    return false;
}

// The action in place before ours; written under g_install before ours goes in.
struct sigaction g_previous {};
std::atomic<bool> g_passed_on{false};
std::mutex g_install;
std::atomic<mapping_guard::MapObserver> g_map_observer{nullptr};

// Hands a SIGBUS that is not ours to the action that was there before, the
// way the fault handlers of the runtime do it: that action is put back and
// the fault happens again under it on return (a signal sent by a process is
// sent again). Should it come back here (an action put in after ours that
// hands back to ours), the default action ends the process.
void pass_on(int signal_number, const siginfo_t* info) {
    struct sigaction next = g_previous;
    if (g_passed_on.exchange(true)) {
        next = {};
        next.sa_handler = SIG_DFL;
        sigemptyset(&next.sa_mask);
    }
    sigaction(signal_number, &next, nullptr);
    if (info == nullptr || info->si_code <= 0) raise(signal_number);
}

void on_sigbus(int signal_number, siginfo_t* info, void*) {
    const int saved_errno = errno;
    const bool ours = info != nullptr && info->si_code == BUS_ADRERR &&
                      cover_with_zeros(reinterpret_cast<uintptr_t>(info->si_addr));
    if (!ours) pass_on(signal_number, info);
    errno = saved_errno;
}

bool is_ours(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == on_sigbus;
}

uintptr_t round_up_to_page(uintptr_t n) {
    const uintptr_t page = g_page_size.load();
    return (n + page - 1) & ~(page - 1);
}

}  // namespace

namespace mapping_guard {

size_t capacity() noexcept { return kSlots; }

void set_map_observer(MapObserver observer) { g_map_observer.store(observer); }

void keep_in_front() {
    const std::lock_guard<std::mutex> lock(g_install);
    struct sigaction current {};
    if (sigaction(SIGBUS, nullptr, &current) != 0 || is_ours(current)) return;
    g_page_size.store(static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)));
    g_previous = current;
    g_passed_on.store(false);
    struct sigaction ours {};
    ours.sa_sigaction = on_sigbus;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&ours.sa_mask);
    sigaction(SIGBUS, &ours, nullptr);
}

}  // namespace mapping_guard

// ---- MappedFile ---------------------------------------------------------------------

MappedFile::MappedFile(MappedFile&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      slot_(std::exchange(o.slot_, -1)),
      copied_short_(std::exchange(o.copied_short_, false)),
      path_(std::move(o.path_)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
    if (this != &o) {
        release();
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
        slot_ = std::exchange(o.slot_, -1);
        copied_short_ = std::exchange(o.copied_short_, false);
        path_ = std::move(o.path_);
    }
    return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() noexcept {
    if (slot_ >= 0) retire_slot(slot_);
    if (data_) munmap(const_cast<uint8_t*>(data_), size_);
    if (slot_ >= 0) g_slots[slot_].state.store(kFree);
    data_ = nullptr;
    size_ = 0;
    slot_ = -1;
    copied_short_ = false;
}

int MappedFile::map(int fd, size_t size, std::string path) {
    release();
    path_ = std::move(path);
    if (size == 0) return 0;
    mapping_guard::keep_in_front();
    void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return errno;
    const auto begin = reinterpret_cast<uintptr_t>(p);
    slot_ = claim_slot(begin, begin + round_up_to_page(size));
    if (slot_ < 0) {
        // Every slot is taken: the file is read into memory instead, which
        // nothing can take away.
        munmap(p, size);
        return copy_in(fd, size);
    }
    data_ = static_cast<const uint8_t*>(p);
    size_ = size;
    if (const auto observe = g_map_observer.load()) observe(path_);
    return 0;
}

int MappedFile::copy_in(int fd, size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return errno;
    auto* out = static_cast<uint8_t*>(p);
    size_t filled = 0;
    while (filled < size) {
        const ssize_t got = pread(fd, out + filled, size - filled, static_cast<off_t>(filled));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error_number = errno;
            munmap(p, size);
            return error_number;
        }
        if (got == 0) break;
        filled += static_cast<size_t>(got);
    }
    mprotect(p, size, PROT_READ);
    data_ = out;
    size_ = size;
    copied_short_ = filled < size;
    return 0;
}

void MappedFile::advise_sequential() const {
    if (data_) madvise(const_cast<uint8_t*>(data_), size_, MADV_SEQUENTIAL);
}

bool MappedFile::changed() const {
    return slot_ >= 0 ? g_slots[slot_].changed.load() : copied_short_;
}

std::string MappedFile::changed_text() const {
    return path_ + ": file changed during the read (it got shorter or was rewritten in place)";
}

void MappedFile::check_unchanged() const {
    // No errno: an error-number text would stand in for what happened.
    if (changed()) throw_io(changed_text());
}

void MappedFile::begin_read() const {
    if (slot_ >= 0) mapping_guard::keep_in_front();
}

}  // namespace korvanta::files
