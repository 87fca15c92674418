#include "core/pool.hpp"

#include <sched.h>
#include <sys/resource.h>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/file_paths.hpp"
#include "error.hpp"

namespace korvanta::pool {
namespace {

// cgroup v2 "cpu.max" ("max 100000" or "<quota> <period>"), then v1.
size_t cpu_quota_limit() {
    std::istringstream v2(file_paths::read_small_file("/sys/fs/cgroup/cpu.max").value_or(""));
    std::string quota;
    long long period = 0;
    if (v2 >> quota >> period && quota != "max" && period > 0) {
        long long q = std::atoll(quota.c_str());
        if (q > 0) return static_cast<size_t>((q + period - 1) / period);
    }
    std::istringstream q1(file_paths::read_small_file("/sys/fs/cgroup/cpu/cpu.cfs_quota_us").value_or(""));
    std::istringstream p1(file_paths::read_small_file("/sys/fs/cgroup/cpu/cpu.cfs_period_us").value_or(""));
    long long q = 0, p = 0;
    if (q1 >> q && p1 >> p && q > 0 && p > 0) return static_cast<size_t>((q + p - 1) / p);
    return 0;
}

// cpu_quota_limit() as read at most a second ago: every call that sizes a
// pool asks, and three file reads would cost a small call more than its work.
size_t recent_cpu_quota_limit() {
    using Clock = std::chrono::steady_clock;
    static std::atomic<size_t> quota{0};
    static std::atomic<Clock::rep> read_at{0};  // 0: never read
    constexpr Clock::rep kFresh = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
    const Clock::rep now = Clock::now().time_since_epoch().count();
    const Clock::rep last = read_at.load(std::memory_order_acquire);
    if (last != 0 && now >= last && now - last < kFresh) return quota.load(std::memory_order_relaxed);
    const size_t fresh = cpu_quota_limit();
    quota.store(fresh, std::memory_order_relaxed);
    read_at.store(now, std::memory_order_release);
    return fresh;
}

// The first number of a file under /proc/sys, or 0 when it cannot be read.
uint64_t proc_number(const char* path) {
    std::istringstream in(file_paths::read_small_file(path).value_or(""));
    uint64_t value = 0;
    return in >> value ? value : 0;
}

}  // namespace

size_t thread_count_limit() {
    uint64_t limit = std::numeric_limits<uint64_t>::max();
    for (const char* path : {"/proc/sys/kernel/threads-max", "/proc/sys/kernel/pid_max"})
        if (const uint64_t v = proc_number(path); v > 0) limit = std::min(limit, v);
    rlimit processes{};
    if (getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY && processes.rlim_cur > 0)
        limit = std::min<uint64_t>(limit, processes.rlim_cur);
    return static_cast<size_t>(std::min<uint64_t>(limit, std::numeric_limits<size_t>::max()));
}

std::optional<std::string> thread_count_problem(uint64_t count, std::string_view name) {
    const size_t limit = thread_count_limit();
    if (count <= limit) return std::nullopt;
    return std::string(name) + " 不能超过本机的线程数上限 " + std::to_string(limit);
}

size_t available_cpus() {
    size_t n = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<size_t>(CPU_COUNT(&set));
    if (n == 0) n = std::thread::hardware_concurrency();
    if (n == 0) n = 1;
    const size_t quota = recent_cpu_quota_limit();
    if (quota > 0 && quota < n) n = quota;
    return n;
}

size_t threads_for_work(size_t most, size_t work, size_t least_per_thread) {
    size_t bound = available_cpus();
    if (most > 0 && most < bound) bound = most;
    const size_t useful = least_per_thread > 1 ? work / least_per_thread : work;
    return std::clamp<size_t>(useful, 1, bound);
}

size_t global_thread_count() {
    if (const char* v = std::getenv(kThreadCountVariable)) {
        char* end = nullptr;
        const long long n = std::strtoll(v, &end, 10);
        if (end != v && *end == '\0' && n > 0) return static_cast<size_t>(n);
    }
    return available_cpus();
}

namespace detail {

inline size_t ceil_div(size_t a, size_t b) { return a / b + (a % b != 0); }

// Loops split their chunks into at most this many lanes.
constexpr size_t kMostLanes = 64;

// A parallel loop: its chunks, dealt out in lanes. It lives on the stack of
// the thread that started the loop, which leaves only once no worker holds
// it.
//
// Lane l holds the l-th contiguous stretch of the chunks. A thread starts in
// the lane of its own number and walks it chunk after chunk, then takes what
// is left of the next lanes: the threads of a loop work far apart, each
// through memory of its own (no two fault in the same pages at once), and
// those done early take the rest of the others' lanes.
struct Job {
    Job(ChunkCall call, void* body, size_t n, size_t step, size_t threads)
        : call(call), body(body), n(n), step(step), chunks(ceil_div(n, step)),
          lanes(std::min({threads, chunks, kMostLanes})), lane_chunks(ceil_div(chunks, lanes)) {}

    const ChunkCall call;
    void* const body;
    const size_t n, step, chunks, lanes, lane_chunks;
    struct alignas(64) Lane {
        std::atomic<size_t> next{0};  // the lane's next chunk, from its start
    };
    std::array<Lane, kMostLanes> lane;
    std::atomic<bool> exhausted{false};  // no chunk left to claim (or a chunk threw)
    std::atomic<bool> failed{false};
    std::exception_ptr error;  // the first chunk's exception

    bool has_chunks() const { return !exhausted.load(std::memory_order_relaxed); }

    // Claims and runs chunks, from the lane of thread number `thread` on,
    // until none is left. A chunk that throws keeps its exception and stops
    // the claims.
    void run_chunks(size_t thread) noexcept {
        for (size_t i = 0; i < lanes; ++i) {
            const size_t l = (thread + i) % lanes;
            const size_t first = l * lane_chunks, end = std::min(chunks, first + lane_chunks);
            while (!exhausted.load(std::memory_order_relaxed)) {
                const size_t chunk = first + lane[l].next.fetch_add(1, std::memory_order_relaxed);
                if (chunk >= end) break;
                const size_t begin = chunk * step;
                try {
                    call(body, begin, std::min(n, begin + step));
                } catch (...) {
                    if (!failed.exchange(true)) error = std::current_exception();
                    exhausted.store(true, std::memory_order_relaxed);
                    return;
                }
            }
        }
        exhausted.store(true, std::memory_order_relaxed);
    }
};

namespace {

// Forks this process descends from: a pool made at another count belongs to
// an ancestor, whose threads are not here.
std::atomic<uint64_t> fork_generation{0};
void note_fork_in_child() noexcept;
// Registers the fork handler once, when the first pool of any kind is made.
void watch_forks() {
    [[maybe_unused]] static const int registered = pthread_atfork(nullptr, nullptr, note_fork_in_child);
}

// The pool whose work this thread is doing (a worker's own pool always).
thread_local Workers* current = nullptr;
// This thread's number in the pool it works for (0: a thread of no pool),
// the lane its chunks of a loop start in.
thread_local size_t thread_number = 0;

// Chunks per thread of a loop: enough that threads done early take over
// from those given slow chunks.
constexpr size_t kChunksPerThread = 256;
// How long an idle thread spins before it sleeps: a loop that follows soon
// after another (a kernel's passes, the blocks of a scan) then starts
// without a wake-up.
constexpr auto kSpin = std::chrono::microseconds(200);
// Loops a pool offers at once (nested loops and concurrent callers); a loop
// that finds every place taken runs on its own thread alone.
constexpr size_t kOfferedLoops = 64;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins for up to kSpin until ready(); returns whether it came. After the
// first stretch it yields between looks, so that on a machine with more
// runnable threads than CPUs the thread with work (the loop's caller going
// on alone, most often) gets the CPU first.
template <class Ready>
bool spin_until(Ready&& ready) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            cpu_relax();
        }
        const auto spent = std::chrono::steady_clock::now() - start;
        if (spent >= kSpin) return false;
        if (spent >= kSpin / 8) sched_yield();
    }
}

// Sleeps while `word` holds `expected`; wakes up to `count` sleepers.
void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void futex_wake(std::atomic<uint32_t>& word, uint32_t count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// A place where a loop is offered to the workers. Its state counts the
// workers attached to the loop, with a bit for "open" (workers may attach)
// and one for "its caller sleeps until they have left". The places belong
// to the pool, so a worker may still wake a caller whose loop is gone.
struct alignas(64) Offer {
    static constexpr uint32_t kOpen = 1u << 31, kCallerAsleep = 1u << 30, kAttached = kCallerAsleep - 1;
    std::atomic<bool> taken{false};  // by a caller, from posting until its workers have left
    std::atomic<uint32_t> state{0};
    Job* job = nullptr;  // set while taken, before the offer opens

    // Attaches the calling worker when the offer is open.
    bool attach() {
        uint32_t s = state.load(std::memory_order_relaxed);
        while (s & kOpen)
            if (state.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        return false;
    }
    void close() { state.fetch_and(~kOpen, std::memory_order_relaxed); }
    // The job is not read after this: its caller may leave at once.
    void leave() {
        const uint32_t before = state.fetch_sub(1, std::memory_order_release);
        if ((before & kAttached) == 1 && !(before & kOpen) && (before & kCallerAsleep)) futex_wake(state, 1);
    }
    // The caller, once the offer is closed: until no worker is attached.
    void wait_until_left(bool spin) {
        const auto left = [&] { return (state.load(std::memory_order_acquire) & kAttached) == 0; };
        if (!left() && !(spin && spin_until(left))) {
            for (uint32_t s = state.fetch_or(kCallerAsleep, std::memory_order_acquire); s & kAttached;
                 s = state.load(std::memory_order_acquire))
                futex_wait(state, s | kCallerAsleep);
        }
        state.store(0, std::memory_order_relaxed);
        job = nullptr;
        taken.store(false, std::memory_order_release);
    }
};

}  // namespace

class Workers {
public:
    // Starts threads - 1 workers; a thread the system refuses throws its
    // std::system_error once those started have ended. With
    // `wait_until_set_up`, returns only once every worker has set itself
    // up (see work()).
    explicit Workers(size_t threads, bool wait_until_set_up = false)
        : threads_(std::max<size_t>(threads, 1)), spin_(threads_ <= available_cpus()),
          generation_((watch_forks(), fork_generation.load(std::memory_order_relaxed))) {
        workers_.reserve(threads_ - 1);
        try {
            while (workers_.size() + 1 < threads_) workers_.emplace_back([this, k = workers_.size() + 1] { work(k); });
        } catch (...) {
            stop_and_join();
            throw;
        }
        if (wait_until_set_up) wait_until_all_set_up();
    }
    ~Workers() { stop_and_join(); }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    size_t threads() const { return threads_; }

    void run(size_t n, size_t grain, ChunkCall call, void* body) {
        const size_t g = std::max<size_t>(grain, 1);
        const size_t most = std::min(ceil_div(n, g), threads_ * kChunksPerThread);
        Offer* offer = workers_.empty() || most <= 1 || foreign() ? nullptr : take_offer();
        if (!offer) {
            call(body, 0, n);
            return;
        }
        Job job(call, body, n, std::max(g, ceil_div(n, most)), threads_);
        post(*offer, job);
        job.run_chunks(thread_number);
        offer->close();
        // A fork made meanwhile (in a chunk of this thread's) left the
        // workers behind: the child waits for none of them.
        if (!foreign()) offer->wait_until_left(spin_);
        if (job.error) std::rethrow_exception(job.error);
    }

    // Whether this pool was made by another process (this one's parent).
    bool foreign() const { return generation_ != fork_generation.load(std::memory_order_relaxed); }

private:
    Offer* take_offer() {
        for (size_t i = 0; i < kOfferedLoops; ++i) {
            bool expected = false;
            if (!offers_[i].taken.load(std::memory_order_relaxed) &&
                offers_[i].taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
                size_t used = offers_in_use_.load(std::memory_order_relaxed);
                while (used < i + 1 && !offers_in_use_.compare_exchange_weak(used, i + 1)) {
                }
                return &offers_[i];
            }
        }
        return nullptr;
    }

    // Opens the offer and wakes as many sleeping workers as the job has
    // chunks beyond the caller's first (spinning ones see the post).
    void post(Offer& offer, Job& job) {
        offer.job = &job;
        offer.state.store(Offer::kOpen, std::memory_order_release);
        posts_.fetch_add(1, std::memory_order_seq_cst);
        const uint32_t asleep = asleep_.load(std::memory_order_seq_cst);
        if (asleep > 0) futex_wake(posts_, static_cast<uint32_t>(std::min<size_t>(job.chunks - 1, asleep)));
    }

    // An offered job with chunks left, the worker attached to its offer.
    Offer* attach_to_a_job() {
        const size_t used = offers_in_use_.load(std::memory_order_acquire);
        for (size_t i = 0; i < used; ++i) {
            Offer& offer = offers_[i];
            if (!(offer.state.load(std::memory_order_relaxed) & Offer::kOpen) || !offer.attach()) continue;
            if (offer.job->has_chunks()) return &offer;
            offer.close();  // nothing left to claim: no one else need attach
            offer.leave();
        }
        return nullptr;
    }

    // A worker's first touch of the module's thread-local data allocates it,
    // and with it the allocator's arena of the thread: address space taken
    // when the thread first runs, which may be long after the call that
    // made the pool has returned. The process-wide pool outlives that call,
    // so it waits for this, and the process's address space no longer grows
    // by itself once the call is over (a limit set then holds).
    void work(size_t number) {
        current = this;
        thread_number = number;
        if (set_up_.fetch_add(1, std::memory_order_release) + 1 == threads_ - 1) futex_wake(set_up_, 1);
        for (;;) {
            const uint32_t seen = posts_.load(std::memory_order_acquire);
            if (Offer* offer = attach_to_a_job()) {
                offer->job->run_chunks(thread_number);
                offer->leave();
                continue;
            }
            if (stopping_.load(std::memory_order_acquire)) return;
            const auto posted = [&] { return posts_.load(std::memory_order_acquire) != seen; };
            if (spin_ && spin_until(posted)) continue;
            asleep_.fetch_add(1, std::memory_order_seq_cst);
            if (!posted()) futex_wait(posts_, seen);
            asleep_.fetch_sub(1, std::memory_order_relaxed);
        }
    }

    void wait_until_all_set_up() {
        const uint32_t workers = static_cast<uint32_t>(workers_.size());
        for (uint32_t seen; (seen = set_up_.load(std::memory_order_acquire)) < workers;) futex_wait(set_up_, seen);
    }

    void stop_and_join() noexcept {
        if (foreign()) {
            for (std::thread& t : workers_) t.detach();  // the parent's: only its handle is here
            return;
        }
        stopping_.store(true, std::memory_order_release);
        posts_.fetch_add(1, std::memory_order_seq_cst);
        futex_wake(posts_, std::numeric_limits<int32_t>::max());
        for (std::thread& t : workers_) t.join();
    }

    const size_t threads_;
    const bool spin_;  // only while the pool's threads fit the CPUs
    const uint64_t generation_;  // fork_generation when made
    std::array<Offer, kOfferedLoops> offers_;
    std::atomic<size_t> offers_in_use_{0};  // offers_[0, this) have been taken at some time
    alignas(64) std::atomic<uint32_t> posts_{0};  // loops offered (and the stop): what sleeping workers wait on
    std::atomic<uint32_t> asleep_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<uint32_t> set_up_{0};  // workers that have set themselves up
    std::vector<std::thread> workers_;
};

namespace {

constexpr char kGlobalPoolError[] = "创建线程池失败: ";

std::unique_ptr<Workers> start_workers(size_t threads, const std::string& error_prefix,
                                       bool wait_until_set_up = false) {
    try {
        return std::make_unique<Workers>(threads, wait_until_set_up);
    } catch (const std::system_error& e) {
        throw_runtime(error_prefix + e.code().message());
    }
}

// The process-wide pool's state. A fork child's has none of the parent's
// threads and may find its mutexes held, so the child drops it (never
// touching it) and makes its own on first use.
struct GlobalPool {
    std::mutex mutex;  // held while the workers are made
    std::atomic<Workers*> workers{nullptr};
};

std::atomic<GlobalPool*> global_pool{nullptr};

void note_fork_in_child() noexcept {
    fork_generation.fetch_add(1, std::memory_order_relaxed);
    global_pool.store(nullptr, std::memory_order_relaxed);
    current = nullptr;  // the forking thread does no pool's work here
}

GlobalPool& global_state() {
    GlobalPool* state = global_pool.load(std::memory_order_acquire);
    if (state) return *state;
    watch_forks();  // before its mutex can be held at a fork
    auto fresh = std::make_unique<GlobalPool>();
    if (global_pool.compare_exchange_strong(state, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
    return *state;
}

// The process-wide pool, made with `threads` threads (0: the default count)
// when it does not exist yet; `made` tells whether this call made it.
Workers& global_pool_of(size_t threads, bool* made) {
    GlobalPool& state = global_state();
    if (Workers* w = state.workers.load(std::memory_order_acquire)) return *w;
    std::lock_guard lock(state.mutex);
    if (Workers* w = state.workers.load(std::memory_order_relaxed)) return *w;
    Workers* w = start_workers(threads ? threads : global_thread_count(), kGlobalPoolError, true).release();
    state.workers.store(w, std::memory_order_release);
    if (made) *made = true;
    return *w;
}

}  // namespace

Workers& global_workers() { return global_pool_of(0, nullptr); }

Entered::Entered(Workers& workers) : previous_(current) { current = &workers; }
Entered::~Entered() { current = previous_; }

void run_chunks(size_t n, size_t grain, ChunkCall call, void* body) {
    if (current) {
        current->run(n, grain, call, body);
        return;
    }
    Workers& global = global_workers();
    const Entered entered(global);
    global.run(n, grain, call, body);
}

}  // namespace detail

bool start_global_pool(size_t threads) {
    if (threads == 0) return false;
    bool made = false;
    detail::global_pool_of(std::min(threads, available_cpus()), &made);
    return made;
}

size_t global_pool_threads() { return detail::global_workers().threads(); }

bool inside_pool() { return detail::current != nullptr; }

size_t current_pool_threads() {
    if (detail::current) return detail::current->threads();
    if (const detail::Workers* w = detail::global_state().workers.load(std::memory_order_acquire)) return w->threads();
    return global_thread_count();
}

DedicatedPool::DedicatedPool(size_t threads, const std::string& error_prefix) {
    const size_t cpus = available_cpus();
    threads_ = threads == 0 ? cpus : std::min(threads, cpus);
    workers_ = detail::start_workers(threads_, error_prefix);
}

DedicatedPool::~DedicatedPool() = default;

}  // namespace korvanta::pool
