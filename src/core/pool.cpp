#include "core/pool.hpp"

#include <sched.h>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/file_paths.hpp"
#include "core/kept_memory.hpp"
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

}  // namespace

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

namespace {

// KORVANTA_NUM_THREADS as a count, 0 when it is not a positive integer.
size_t asked_thread_count(const char* text) {
    char* end = nullptr;
    const long long n = std::strtoll(text, &end, 10);
    return end != text && *end == '\0' && n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace

size_t global_thread_count() {
    if (const char* v = std::getenv(kThreadCountVariable))
        if (const size_t asked = asked_thread_count(v); asked > 0) return asked;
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
// Lane l holds the l-th contiguous stretch of the chunks. The threads that
// come to the loop start each in a lane of its own, in the order they come
// (its caller in the first), and walk it chunk after chunk, then take what
// is left of the next lanes: the threads of a loop work far apart, each
// through memory of its own (no two fault in the same pages at once), and
// those done early take the rest of the others' lanes.
struct Job {
    Job(ChunkCall call, void* body, size_t n, size_t step, size_t threads, Crew* crew)
        : call(call), body(body), n(n), step(step), chunks(ceil_div(n, step)),
          lanes(std::min({threads, chunks, kMostLanes})), lane_chunks(ceil_div(chunks, lanes)), crew(crew) {}

    const ChunkCall call;
    void* const body;
    const size_t n, step, chunks, lanes, lane_chunks;
    Crew* const crew;  // the pool the loop runs on: loops its chunks start run there too
    struct alignas(64) Lane {
        std::atomic<size_t> next{0};  // the lane's next chunk, from its start
    };
    std::array<Lane, kMostLanes> lane;
    std::atomic<size_t> came{1};  // threads that came to the loop, its caller first
    std::atomic<bool> exhausted{false};  // no chunk left to claim (or a chunk threw)
    std::atomic<bool> failed{false};
    std::exception_ptr error;  // the first chunk's exception

    bool has_chunks() const { return !exhausted.load(std::memory_order_relaxed); }

    // Claims and runs chunks, from lane `first_lane` on, until none is left.
    // A chunk that throws keeps its exception and stops the claims.
    void run_chunks(size_t first_lane) noexcept {
        for (size_t i = 0; i < lanes; ++i) {
            const size_t l = (first_lane + i) % lanes;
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
// Whether a pool of this process has said that it is smaller than asked.
std::atomic<bool> said_a_pool_is_smaller{false};
void note_fork_in_child() noexcept;
// Registers the fork handler once, when the first pool of any kind is made.
void watch_forks() {
    [[maybe_unused]] static const int registered = pthread_atfork(nullptr, nullptr, note_fork_in_child);
}

// The pool whose work this thread is doing.
thread_local Crew* current = nullptr;

// Chunks per thread of a loop: enough that threads done early take over
// from those given slow chunks.
constexpr size_t kChunksPerThread = 256;
// How long an idle thread spins before it sleeps: a loop that follows soon
// after another (a kernel's passes, the blocks of a scan, the next small
// call) then starts without a wake-up.
constexpr auto kSpin = std::chrono::microseconds(200);
// Loops a set of workers is offered at once (nested loops and concurrent
// callers); a loop that finds every place taken goes without those workers.
constexpr size_t kOfferedLoops = 64;
// How often the worker that watches kept memory sweeps it while idle.
constexpr auto kSweepEvery = std::chrono::seconds(1);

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

// Sleeps while `word` holds `expected` (at most `timeout` when given);
// wakes up to `count` sleepers.
void futex_wait(std::atomic<uint32_t>& word, uint32_t expected, const timespec* timeout = nullptr) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}
void futex_wake(std::atomic<uint32_t>& word, uint32_t count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// A place where a loop is offered to a set of workers. Its state counts the
// workers attached to the loop, with a bit for "open" (workers may attach)
// and one for "its caller sleeps until they have left". The places belong
// to the workers, so a worker may still wake a caller whose loop is gone.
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
    // A worker attached holds a chunk or is about to see that none is left.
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

// A set of worker threads, all made at once, that run the chunks of the
// loops offered to them.
class Workers {
public:
    // Starts up to `count` workers: a thread the system refuses ends the
    // starting, not the pool, whose workers are then those that started
    // (refusal() keeps the system's reason). Memory it cannot get throws,
    // once those started have ended. The process-wide pool's
    // (`process_wide`) also watch kept memory, and are returned only once
    // every worker has set itself up (see work()).
    Workers(size_t count, bool process_wide)
        : spin_(count < available_cpus()), watches_memory_(process_wide),
          generation_((watch_forks(), fork_generation.load(std::memory_order_relaxed))) {
        workers_.reserve(count);
        try {
            while (workers_.size() < count) workers_.emplace_back([this] { work(); });
        } catch (const std::system_error& refused) {
            refusal_ = refused.code().message();
        } catch (...) {
            stop_and_join();
            throw;
        }
        count_ = workers_.size();
        if (process_wide) wait_until_all_set_up();
    }
    ~Workers() { stop_and_join(); }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    size_t count() const { return count_; }
    // Why fewer workers started than were asked for ("" when all did).
    const std::string& refusal() const { return refusal_; }
    // Whether the caller of a loop spins a moment for these workers to leave
    // before it sleeps: only while the pool's threads fit the CPUs.
    bool spin() const { return spin_; }

    // Whether these workers were made by another process (this one's parent).
    bool foreign() const { return generation_ != fork_generation.load(std::memory_order_relaxed); }

    // A free place to offer a loop, or nothing when every one is taken.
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

    // Opens the offer and wakes up to `wanted` sleeping workers (spinning
    // ones see the post).
    void post(Offer& offer, Job& job, size_t wanted) {
        offer.job = &job;
        offer.state.store(Offer::kOpen, std::memory_order_release);
        posts_.fetch_add(1, std::memory_order_seq_cst);
        const uint32_t asleep = asleep_.load(std::memory_order_seq_cst);
        if (asleep > 0 && wanted > 0) futex_wake(posts_, static_cast<uint32_t>(std::min<size_t>(wanted, asleep)));
    }

    // Memory was kept (seq_cst): unless a worker watches, one is woken (a
    // post with no loop), and takes the watch on its way back to sleep.
    void call_a_watcher() {
        if (on_watch_.load(std::memory_order_seq_cst)) return;
        posts_.fetch_add(1, std::memory_order_seq_cst);
        if (asleep_.load(std::memory_order_seq_cst) > 0) futex_wake(posts_, 1);
    }

private:
    // An offered job with chunks left that its pool lets this worker join,
    // the worker attached to its offer.
    Offer* attach_to_a_job();

    // A worker's first touch of the module's thread-local data allocates it,
    // and with it the allocator's arena of the thread: address space taken
    // when the thread first runs, which may be long after the call that
    // made the pool has returned. The process-wide pool outlives that call,
    // so it waits for this, and the process's address space no longer grows
    // by itself once the call is over (a limit set then holds).
    void work();

    // How long a worker about to sleep may sleep: a while when it watches
    // kept memory (having swept what was due), else without end.
    const timespec* sleep_for(bool& watching, memory::KeptClock::time_point& swept);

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

    size_t count_ = 0;
    std::string refusal_;
    const bool spin_;
    const bool watches_memory_;
    const uint64_t generation_;  // fork_generation when made
    std::array<Offer, kOfferedLoops> offers_;
    std::atomic<size_t> offers_in_use_{0};  // offers_[0, this) have been taken at some time
    alignas(64) std::atomic<uint32_t> posts_{0};  // loops offered (and the stop): what sleeping workers wait on
    std::atomic<uint32_t> asleep_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> on_watch_{false};  // a worker watches kept memory
    std::atomic<uint32_t> set_up_{0};  // workers that have set themselves up
    std::vector<std::thread> workers_;
};

// The threads a pool's loops run on: the calling thread, up to `lent`
// workers of a shared set (the process-wide pool's) at once, whichever are
// free, and workers of its own. The process-wide pool is one, lent all its
// workers; a DedicatedPool is another, lent its size's worth of them.
class Crew {
public:
    Crew(Workers* shared, size_t lent, std::unique_ptr<Workers> own)
        : shared_(lent > 0 ? shared : nullptr), lent_(shared_ ? lent : 0), counted_(shared_ && lent_ < shared_->count()),
          own_(std::move(own)), threads_(1 + lent_ + (own_ ? own_->count() : 0)) {}

    size_t threads() const { return threads_; }
    // The shared workers it is lent (none when it is lent none).
    Workers* shared() const { return shared_; }
    size_t lent() const { return lent_; }

    void run(size_t n, size_t grain, ChunkCall call, void* body) {
        const size_t g = std::max<size_t>(grain, 1);
        const size_t most = std::min(ceil_div(n, g), threads_ * kChunksPerThread);
        Workers* const sets[2] = {offered(shared_), offered(own_.get())};
        Offer* offers[2] = {nullptr, nullptr};
        if (most > 1)
            for (int k = 0; k < 2; ++k) offers[k] = sets[k] ? sets[k]->take_offer() : nullptr;
        if (!offers[0] && !offers[1]) {
            call(body, 0, n);
            return;
        }
        Job job(call, body, n, std::max(g, ceil_div(n, most)), threads_, this);
        const size_t helpers = job.chunks - 1;
        if (offers[0]) sets[0]->post(*offers[0], job, std::min(helpers, lent_ - borrowed_.load(std::memory_order_relaxed)));
        if (offers[1]) sets[1]->post(*offers[1], job, helpers);
        job.run_chunks(0);
        for (Offer* offer : offers)
            if (offer) offer->close();
        // A fork made meanwhile (in a chunk of this thread's) left the
        // workers behind: the child waits for none of them.
        for (int k = 0; k < 2; ++k)
            if (offers[k] && !sets[k]->foreign()) offers[k]->wait_until_left(sets[k]->spin());
        if (job.error) std::rethrow_exception(job.error);
    }

    // Whether a worker of `workers` may join one of this pool's loops now;
    // each yes is given back by leave().
    bool join(const Workers& workers) {
        if (&workers != shared_ || !counted_) return true;
        size_t now = borrowed_.load(std::memory_order_relaxed);
        while (now < lent_)
            if (borrowed_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) return true;
        return false;
    }
    void leave(const Workers& workers) {
        if (&workers == shared_ && counted_) borrowed_.fetch_sub(1, std::memory_order_relaxed);
    }

private:
    // Workers a loop is offered to: none that belong to another process.
    static Workers* offered(Workers* workers) { return workers && !workers->foreign() ? workers : nullptr; }

    Workers* const shared_;
    const size_t lent_;
    const bool counted_;  // whether the lent workers are fewer than the shared set's
    std::atomic<size_t> borrowed_{0};  // shared workers in this pool's loops now
    const std::unique_ptr<Workers> own_;
    const size_t threads_;
};

Offer* Workers::attach_to_a_job() {
    const size_t used = offers_in_use_.load(std::memory_order_acquire);
    for (size_t i = 0; i < used; ++i) {
        Offer& offer = offers_[i];
        if (!(offer.state.load(std::memory_order_relaxed) & Offer::kOpen) || !offer.attach()) continue;
        if (!offer.job->has_chunks()) {
            offer.close();  // nothing left to claim: no one else need attach
            offer.leave();
        } else if (!offer.job->crew->join(*this)) {
            offer.leave();  // its pool has as many workers as it may
        } else {
            return &offer;
        }
    }
    return nullptr;
}

// One worker at most watches, and keeps the watch while it works: the
// process is not idle then, and a keep at the end of a call needs no wake.
// It gives the watch up once nothing is kept, and looks again after
// (seq_cst, against a keep that saw the watch still held).
const timespec* Workers::sleep_for(bool& watching, memory::KeptClock::time_point& swept) {
    static constexpr timespec kWatchSleep{std::chrono::seconds(kSweepEvery).count(), 0};
    if (!watches_memory_) return nullptr;
    for (;;) {
        if (!watching) {
            bool free = false;
            if (on_watch_.load(std::memory_order_seq_cst) || !memory::memory_kept() ||
                !on_watch_.compare_exchange_strong(free, true, std::memory_order_seq_cst))
                return nullptr;
            watching = true;
            swept = memory::KeptClock::now();
            return &kWatchSleep;
        }
        const auto now = memory::KeptClock::now();
        if (now - swept < kSweepEvery) return &kWatchSleep;
        swept = now;
        if (memory::sweep_kept_memory()) return &kWatchSleep;
        on_watch_.store(false, std::memory_order_seq_cst);
        watching = false;
    }
}

void Workers::work() {
    set_up_.fetch_add(1, std::memory_order_release);
    if (watches_memory_) futex_wake(set_up_, 1);  // the pool's maker waits for all
    bool watching = false;  // whether this worker watches kept memory
    memory::KeptClock::time_point swept;  // when it last swept
    for (;;) {
        const uint32_t seen = posts_.load(std::memory_order_acquire);
        if (Offer* offer = attach_to_a_job()) {
            Job& job = *offer->job;
            current = job.crew;
            job.run_chunks(job.came.fetch_add(1, std::memory_order_relaxed));
            current = nullptr;
            job.crew->leave(*this);
            offer->leave();
            continue;
        }
        if (stopping_.load(std::memory_order_acquire)) return;
        const auto posted = [&] { return posts_.load(std::memory_order_acquire) != seen; };
        if (spin_ && spin_until(posted)) continue;
        const timespec* timeout = sleep_for(watching, swept);
        asleep_.fetch_add(1, std::memory_order_seq_cst);
        if (!posted()) futex_wait(posts_, seen, timeout);
        asleep_.fetch_sub(1, std::memory_order_relaxed);
    }
}

namespace {

constexpr char kGlobalPoolError[] = "创建线程池失败: ";

// Says, the first time in this process, that a pool has `threads` threads
// of the `asked` (the calling thread counted in both), and why.
void say_the_pool_is_smaller(size_t asked, size_t threads, const std::string& refusal, const ThreadRoom& room) {
    if (said_a_pool_is_smaller.exchange(true, std::memory_order_relaxed)) return;
    if (!refusal.empty())
        std::fprintf(stderr, "korvanta: 线程池按 %zu 个线程运行（要求 %zu 个）：系统拒绝启动更多线程: %s\n", threads,
                     asked, refusal.c_str());
    else
        std::fprintf(stderr, "korvanta: 线程池按 %zu 个线程运行（要求 %zu 个）：本进程还能启动 %zu 个线程（%s），"
                     "线程池最多占用其中一半\n", threads, asked, room.threads, room.limit);
}

// The workers of a pool of `count` + `lent` + 1 threads (the calling thread
// and `lent` workers of the process-wide pool besides them): those the
// system lets start. The process-wide pool's stay with the process, so it
// takes at most half of the threads the process may still start: the other
// half is left for the threads and children the process starts besides (a
// runner's, another call's own pool). A call's own workers end with it and
// take what starts.
std::unique_ptr<Workers> start_workers(size_t count, const std::string& error_prefix, bool process_wide,
                                       size_t lent = 0) {
    ThreadRoom room{};
    size_t wanted = count;
    if (process_wide && count > 0) {
        room = threads_the_process_may_start();
        wanted = std::min(count, room.threads / 2);
    }
    std::unique_ptr<Workers> workers;
    try {
        workers = std::make_unique<Workers>(wanted, process_wide);
    } catch (const std::bad_alloc&) {
        throw_runtime(error_prefix + std::generic_category().message(ENOMEM));
    }
    if (workers->count() < count)
        say_the_pool_is_smaller(lent + count + 1, lent + workers->count() + 1, workers->refusal(), room);
    return workers;
}

// The process-wide pool's state. A fork child's has none of the parent's
// threads and may find its mutexes held, so the child drops it (never
// touching it) and makes its own on first use.
struct GlobalPool {
    std::mutex mutex;  // held while the workers are made
    std::unique_ptr<Workers> workers;
    std::atomic<Crew*> crew{nullptr};
};

std::atomic<GlobalPool*> global_pool{nullptr};

void note_fork_in_child() noexcept {
    fork_generation.fetch_add(1, std::memory_order_relaxed);
    global_pool.store(nullptr, std::memory_order_relaxed);
    said_a_pool_is_smaller.store(false, std::memory_order_relaxed);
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

// The process-wide pool, made with `threads` threads (0: the default count),
// or those of them the system lets start, when it does not exist yet;
// `made` tells whether this call made it. Memory it cannot get is
// RuntimeError with `error_prefix`.
Crew& global_pool_of(size_t threads, bool* made, const std::string& error_prefix = kGlobalPoolError) {
    GlobalPool& state = global_state();
    if (Crew* crew = state.crew.load(std::memory_order_acquire)) return *crew;
    std::lock_guard lock(state.mutex);
    if (Crew* crew = state.crew.load(std::memory_order_relaxed)) return *crew;
    state.workers = start_workers((threads ? threads : global_thread_count()) - 1, error_prefix, true);
    Crew* crew = new Crew(state.workers.get(), state.workers->count(), nullptr);
    state.crew.store(crew, std::memory_order_release);
    if (made) *made = true;
    return *crew;
}

}  // namespace

Crew& global_crew() { return global_pool_of(0, nullptr); }

namespace {
// The process-wide pool's workers when it was made in this process with
// at least one, else null.
Workers* memory_watchers() {
    const GlobalPool* state = global_pool.load(std::memory_order_acquire);
    const Crew* crew = state ? state->crew.load(std::memory_order_acquire) : nullptr;
    Workers* workers = crew ? crew->shared() : nullptr;
    return workers && !workers->foreign() ? workers : nullptr;
}
}  // namespace

Entered::Entered(Crew& crew) : previous_(current) { current = &crew; }
Entered::~Entered() { current = previous_; }

void run_chunks(size_t n, size_t grain, ChunkCall call, void* body) {
    if (current) {
        current->run(n, grain, call, body);
        return;
    }
    Crew& global = global_crew();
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

size_t global_pool_threads() { return detail::global_crew().threads(); }

bool can_watch_kept_memory() { return detail::memory_watchers() != nullptr; }

void watch_kept_memory() {
    if (detail::Workers* workers = detail::memory_watchers()) workers->call_a_watcher();
}

bool inside_pool() { return detail::current != nullptr; }

size_t current_pool_threads() {
    if (detail::current) return detail::current->threads();
    if (const detail::Crew* crew = detail::global_state().crew.load(std::memory_order_acquire)) return crew->threads();
    return global_thread_count();
}

DedicatedPool::DedicatedPool(size_t threads, const std::string& error_prefix) {
    const size_t cpus = available_cpus();
    const size_t wanted = threads == 0 ? cpus : std::min(threads, cpus);
    detail::Workers* shared = nullptr;
    size_t lent = 0;
    if (wanted > 1) {
        const detail::Crew& global = detail::global_pool_of(0, nullptr, error_prefix);
        shared = global.shared();
        lent = std::min(wanted - 1, global.lent());
    }
    const size_t own = wanted - 1 - lent;
    auto workers = own ? detail::start_workers(own, error_prefix, false, lent) : nullptr;
    crew_ = std::make_unique<detail::Crew>(shared, lent, std::move(workers));
    threads_ = crew_->threads();
}

DedicatedPool::~DedicatedPool() = default;

}  // namespace korvanta::pool
