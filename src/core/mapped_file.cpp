#include "core/mapped_file.hpp"

#include <sched.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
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
// A slot that no longer holds the address once counted as used (its owner
// retiring it, its range reused by another slot) is passed over, and the
// scan goes on. Async-signal-safe: atomics and a raw mmap system call.
bool cover_with_zeros(uintptr_t address) {
    for (Slot& s : g_slots) {
        if (s.state.load() != kActive || address < s.begin.load() || address >= s.end.load()) continue;
        s.users.fetch_add(1);
        const uintptr_t begin = s.begin.load(), end = s.end.load();
        if (s.state.load() != kActive || address < begin || address >= end) {
            s.users.fetch_sub(1);
            continue;
        }
        const uintptr_t from = address & ~(g_page_size.load() - 1);
        const long got = syscall(SYS_mmap, from, end - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        const bool covered = got != -1;
        if (covered) s.changed.store(true);
        s.users.fetch_sub(1);
        return covered;
    }
    return false;
}

// ---- the action before ours ---------------------------------------------------------
//
// The handler reads the action that was in place before ours while another
// thread may put the guard in front again (keep_in_front) and record a new
// one. Each recorded action is written once into a ring under g_install and
// then published by one atomic pointer, so the handler only ever reads a
// complete record; nullptr stands for the default action.

constexpr size_t kPreviousRecords = 16;
struct sigaction g_previous_records[kPreviousRecords];
size_t g_next_record = 0;  // under g_install
std::atomic<const struct sigaction*> g_previous{nullptr};
std::mutex g_install;
std::atomic<mapping_guard::MapObserver> g_map_observer{nullptr};

// The threads now inside an action we handed a fault to, each with the
// frame it was handed from: a fault that comes back here deeper on the same
// thread (an action put in after ours that hands back to ours) is not handed
// on again, and ends under the default action. An entry whose frame is not
// above the current one is an action that never returned (it jumped out of
// the handler): it no longer counts.
constexpr size_t kPassingThreads = 64;
struct Passing {
    std::atomic<long> tid{0};
    std::atomic<uintptr_t> frame{0};
};
constinit Passing g_passing[kPassingThreads];

long own_tid() { return syscall(SYS_gettid); }

// Whether this thread is already inside a pass from a frame above `frame`;
// an entry left by a pass that never returned is taken back.
bool passing_above(uintptr_t frame) {
    const long tid = own_tid();
    for (Passing& p : g_passing) {
        if (p.tid.load() != tid) continue;
        if (p.frame.load() > frame) return true;
        p.tid.store(0);
    }
    return false;
}

class PassingThread {
public:
    explicit PassingThread(uintptr_t frame) {
        const long tid = own_tid();
        for (Passing& p : g_passing) {
            long expected = 0;
            if (!p.tid.compare_exchange_strong(expected, -1)) continue;
            p.frame.store(frame);
            p.tid.store(tid);
            entry_ = &p;
            return;
        }
    }
    ~PassingThread() {
        if (entry_) entry_->tid.store(0);
    }
    PassingThread(const PassingThread&) = delete;
    PassingThread& operator=(const PassingThread&) = delete;

private:
    Passing* entry_ = nullptr;
};

bool is_default_or_ignored(const struct sigaction* action) {
    if (action == nullptr) return true;
    if ((action->sa_flags & SA_SIGINFO) != 0) return action->sa_sigaction == nullptr;
    return action->sa_handler == SIG_DFL || action->sa_handler == SIG_IGN;
}

// The default action for this one fault: put back, and the fault happens
// again under it on return (a signal sent by a process is sent again). The
// guard goes in front again at the next map or read.
void end_under_the_default(int signal_number, const siginfo_t* info) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal_number, &fallback, nullptr);
    if (info == nullptr || info->si_code <= 0) raise(signal_number);
}

// Calls `action` as the kernel would have delivered the signal to it: its
// mask (and the signal itself, unless SA_NODEFER) added to the mask the
// signal found, SA_SIGINFO deciding its form; SA_RESETHAND makes it the
// default for what comes next (unless another thread has recorded a new
// action meanwhile: that one stays). The guard stays installed throughout.
void call_action(const struct sigaction* action, int signal_number, siginfo_t* info, void* context) {
    if ((action->sa_flags & SA_RESETHAND) != 0) {
        // On a copy: a failed exchange writes the recorded action into its
        // first argument, and `action` is the one to call.
        const struct sigaction* expected = action;
        g_previous.compare_exchange_strong(expected, nullptr);
    }
    sigset_t during = action->sa_mask, before;
    if (context != nullptr) {
        const sigset_t& found = static_cast<const ucontext_t*>(context)->uc_sigmask;
        for (int s = 1; s < NSIG; ++s)
            if (sigismember(&found, s) == 1) sigaddset(&during, s);
    }
    if ((action->sa_flags & SA_NODEFER) == 0) sigaddset(&during, signal_number);
    else sigdelset(&during, signal_number);
    pthread_sigmask(SIG_SETMASK, &during, &before);
    if ((action->sa_flags & SA_SIGINFO) != 0) action->sa_sigaction(signal_number, info, context);
    else action->sa_handler(signal_number);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Hands a SIGBUS that is not ours to the action that was there before, the
// way runtimes that share the signal chain theirs: its handler is called
// from here, and only a default or ignored action is put back, for this one
// fault (an ignored fault would be raised again without end).
void pass_on(int signal_number, siginfo_t* info, void* context) {
    const struct sigaction* previous = g_previous.load();
    const bool sent = info == nullptr || info->si_code <= 0;
    if (previous != nullptr && sent && (previous->sa_flags & SA_SIGINFO) == 0 && previous->sa_handler == SIG_IGN)
        return;
    const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (is_default_or_ignored(previous) || passing_above(frame)) {
        end_under_the_default(signal_number, info);
        return;
    }
    const PassingThread passing(frame);
    call_action(previous, signal_number, info, context);
}

void on_sigbus(int signal_number, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const bool ours = info != nullptr && info->si_code == BUS_ADRERR &&
                      cover_with_zeros(reinterpret_cast<uintptr_t>(info->si_addr));
    if (!ours) pass_on(signal_number, info, context);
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
    struct sigaction& record = g_previous_records[g_next_record];
    g_next_record = (g_next_record + 1) % kPreviousRecords;
    record = current;
    const bool default_action = (record.sa_flags & SA_SIGINFO) == 0 && record.sa_handler == SIG_DFL;
    g_previous.store(default_action ? nullptr : &record);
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
    return path_ + ": file changed during the read (it got shorter or was rewritten in place, or a page of it "
                   "could not be read)";
}

void MappedFile::check_unchanged() const {
    // No errno: an error-number text would stand in for what happened.
    if (changed()) throw_io(changed_text());
}

void MappedFile::begin_read() const {
    if (slot_ >= 0) mapping_guard::keep_in_front();
}

}  // namespace korvanta::files
