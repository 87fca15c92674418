/*
 * Loads and screens the pending sources on worker threads and returns their outcomes once the
 * threads have ended. Tasks go into a channel that is closed before the workers start. In plain
 * mode a worker reads and screens a source itself; in store mode loaders pass matrices through a
 * bounded channel to compute threads, while load errors go straight to the results. The end of
 * work travels by closing channels: a receiving loop finishes when the last sender is gone, so the
 * run has to drop its own ends in time.
 */
#include "screening/tail_v5_pipeline_threads.hpp"

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/numeric.hpp"
#include "error.hpp"
#include "factors/factor_store_v5_reader.hpp"

namespace korvanta::screening {

namespace {

constexpr std::string_view kStoreSeparator = "::";
constexpr std::string_view kDataFileSuffix = ".colblk";

// The task travels with its values because the compute thread needs the name for the outcome.
struct LoadedSource {
    TailTask task;
    std::vector<float> values;
};

std::string error_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "未知错误";
    }
}

// The readers of one loader thread, one per store directory, opened on first
// use; a store that cannot be opened keeps its error text for later references.
class StoreReaders {
public:
    LoadedValues read(const std::string& dir, uint64_t col_idx, const SharedInputs& in) {
        auto it = opened_.find(dir);
        // Looked up first because the arguments of emplace are evaluated even when the key exists,
        // which would open the store again. If opening is stopped, the exception leaves before an
        // entry is made.
        if (it == opened_.end()) it = opened_.emplace(dir, open(dir, in)).first;
        if (auto* error = std::get_if<std::string>(&it->second)) return *error;
        try {
            return std::get<factors::FactorStoreReader>(it->second)
                .read_factor_to_matrix(col_idx, in.dates, in.stocks, [&in] { return in.stop_requested(); });
        } catch (const backup::ReadStopped&) {
            throw ScreeningStopped{};  // the source is left for the run's stop
        } catch (...) {
            return error_text(std::current_exception());
        }
    }

private:
    using Opened = std::variant<factors::FactorStoreReader, std::string>;
    static Opened open(const std::string& dir, const SharedInputs& in) {
        try {
            return factors::FactorStoreReader::open(dir, [&in] { return in.stop_requested(); });
        } catch (const backup::ReadStopped&) {
            throw ScreeningStopped{};
        } catch (...) {
            return error_text(std::current_exception());
        }
    }
    boost::unordered_flat_map<std::string, Opened> opened_;
};

// A loader reads store references from their own stores and factor files as files.
LoadedValues load_source(const TailTask& task, StoreReaders& readers, const SharedInputs& in,
                         const SourceScreening& how) {
    const auto store = split_store_reference(task.path);
    if (!store) return how.read_file(task.path, in);
    const auto col_idx = parse_decimal_u64(store->col_idx);
    // A bad position fails this one source; the run goes on with the others.
    if (!col_idx) return "因子存储 col_idx 无效: " + task.path;
    return readers.read(resolve_store_dir(store->location), *col_idx, in);
}

// Turns the result of either half into one outcome. The name is moved away after how.screen has
// used it, or at once when loading had already failed.
TaskOutcome screen_loaded(std::string name, LoadedValues loaded, const SharedInputs& in,
                          const SourceScreening& how) {
    if (auto* error = std::get_if<std::string>(&loaded)) return FailurePair{std::move(name), std::move(*error)};
    auto screened = how.screen(name, std::move(std::get<std::vector<float>>(loaded)), in);
    if (auto* error = std::get_if<std::string>(&screened)) return FailurePair{std::move(name), std::move(*error)};
    return std::move(std::get<TailTaskResult>(screened));
}

// The next item of `from`, or nothing once it is drained or the run asks to stop.
template <class T>
std::optional<T> next_unless_stopped(channel::Receiver<T>& from, const SharedInputs& in) {
    // Asked before taking an item, so tasks still queued at a stop are left without an outcome.
    if (in.stop_requested()) return std::nullopt;
    return from.recv();
}

void plain_loop(channel::Receiver<TailTask> tasks, channel::Sender<TaskOutcome> results,
                std::shared_ptr<const SharedInputs> in, const SourceScreening& how) {
    while (auto task = next_unless_stopped(tasks, *in)) {
        LoadedValues values = how.read_file(task->path, *in);
        if (!results.send(screen_loaded(task->name, std::move(values), *in, how))) return;
    }
}

// Loads sources for the compute threads and sends a load error past them to the results. It ends
// when the tasks run out, the run is stopped or a receiving side has gone.
void loader_loop(channel::Receiver<TailTask> tasks, channel::Sender<LoadedSource> loaded,
                 channel::Sender<TaskOutcome> results, std::shared_ptr<const SharedInputs> in,
                 const SourceScreening& how) {
    // Belongs to this thread alone, so the map needs no lock; the price is that several loaders
    // may each open the same store.
    StoreReaders readers;
    while (auto task = next_unless_stopped(tasks, *in)) {
        LoadedValues values = load_source(*task, readers, *in, how);
        if (auto* error = std::get_if<std::string>(&values)) {
            if (!results.send(FailurePair{task->name, std::move(*error)})) return;
            continue;
        }
        // Blocks while the channel is full, which limits how many loaded matrices wait in memory
        // when computing is slower than reading.
        if (!loaded.send({std::move(*task), std::move(std::get<std::vector<float>>(values))})) return;
    }
}

void compute_loop(channel::Receiver<LoadedSource> loaded, channel::Sender<TaskOutcome> results,
                  std::shared_ptr<const SharedInputs> in, const SourceScreening& how) {
    // Ends after the last loader has dropped its sender and the loaded sources are used up.
    while (auto item = next_unless_stopped(loaded, *in)) {
        if (!results.send(screen_loaded(item->task.name, std::move(item->values), *in, how))) return;
    }
}

// Threads whose exceptions are caught and remembered, so that the run can
// fail after waiting for the rest; joined at the latest on destruction. A
// thread that left a source for the run's stop ends normally.
class ThreadGroup {
public:
    ThreadGroup() = default;
    // The thread bodies hold the address of this object, so it must not be copied or moved while
    // they run.
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;
    // Destroying a std::thread that is still joinable ends the program, so threads must be joined
    // when an exception leaves the run too.
    ~ThreadGroup() { join_all(); }

    // False when the thread cannot be created (`failure` then names the
    // thread, `name`, and says why).
    template <class Body>
    bool start(const std::string& name, Body body) {
        try {
            threads_.emplace_back([this, body = std::move(body)]() mutable {
                try {
                    body();
                } catch (const ScreeningStopped&) {
                } catch (...) {
                    // The other threads carry on; the flag is read after the join.
                    abnormal_.store(true);
                }
            });
            return true;
        } catch (const std::system_error& e) {
            failure_ = name + ": " + e.code().message();
            return false;
        }
    }
    void join_all() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    bool abnormal_end() const { return abnormal_.load(); }
    const std::string& failure() const { return failure_; }

private:
    std::vector<std::thread> threads_;
    std::atomic<bool> abnormal_{false};
    std::string failure_;
};

}  // namespace

std::optional<StoreReference> split_store_reference(std::string_view path) {
    // Splits at the first separator: a::b::3 gives location a and col_idx b::3. Both parts are
    // views into path, which must outlive them.
    const size_t at = path.find(kStoreSeparator);
    if (at == std::string_view::npos) return std::nullopt;
    return StoreReference{path.substr(0, at), path.substr(at + kStoreSeparator.size())};
}

std::string resolve_store_dir(std::string_view location) {
    if (!location.ends_with(kDataFileSuffix)) return std::string(location);
    const size_t slash = location.rfind('/');
    // A bare x.colblk has no folder part and gives the empty text.
    if (slash == std::string_view::npos) return {};
    // For /x.colblk the cut would leave the empty text, which means the working directory and not
    // the root.
    if (slash == 0) return "/";
    return std::string(location.substr(0, slash));
}

void refuse_unusable_source_path(const std::string& factor_path) {
    const auto store = split_store_reference(factor_path);
    if (!store) return refuse_factor_file_that_is_not_a_file(factor_path);
    // Looks at the location alone; an invalid col_idx shows up later as the failure of its source.
    factors::refuse_unusable_store_paths(resolve_store_dir(store->location));
}

bool is_store_mode(std::span<const std::string> factor_paths) {
    for (const auto& p : factor_paths)
        if (p.find(kStoreSeparator) != std::string::npos) return true;
    return false;
}

size_t loader_thread_count(size_t n_jobs) { return n_jobs <= 200 ? 4 : 8; }

SourceScreening SourceScreening::standard() {
    return {
        [](const std::string& path, const SharedInputs& in) -> LoadedValues {
            return read_factor_file(path, in.dates, in.stocks, in.stop);
        },
        [](const std::string& name, std::vector<float> values, const SharedInputs& in) -> ScreenedValues {
            return process_task_with_values(name, std::move(values), in);
        },
    };
}

ScreeningPhase run_screening_phase(std::vector<TailTask> pending, bool store_mode, size_t n_jobs,
                                   std::shared_ptr<const SharedInputs> in, const SourceScreening& how) {
    auto [task_tx, task_rx] = channel::unbounded<TailTask>();
    for (auto& task : pending) task_tx.send(std::move(task));
    // Closes the queue. Without this the workers would wait for more tasks after the last one and
    // the join would not return.
    task_tx.reset();
    // Has to be unbounded: nobody receives until the threads are joined, so with a limit the
    // workers would block on a full channel.
    auto [result_tx, result_rx] = channel::unbounded<TaskOutcome>();

    ThreadGroup group;
    bool started = true;
    if (store_mode) {
        auto [loaded_tx, loaded_rx] = channel::bounded<LoadedSource>(kLoadedSourceCapacity);
        const size_t loaders = loader_thread_count(n_jobs);
        // A body copies the channel ends and the pointer to the inputs but refers to how, which
        // works because the threads are joined before this function is left.
        for (size_t i = 0; i < loaders && started; ++i)
            started = group.start("加载线程 " + std::to_string(i),
                                  [=, &how] { loader_loop(task_rx, loaded_tx, result_tx, in, how); });
        // Drops the run's own sender, so that the loaders' copies alone keep the channel open for
        // the compute threads.
        loaded_tx.reset();
        for (size_t i = 0; i < n_jobs && started; ++i)
            started = group.start("计算线程 " + std::to_string(i),
                                  [=, &how] { compute_loop(loaded_rx, result_tx, in, how); });
        // The run keeps no receiving end: loaders stop once no compute thread is left.
        loaded_rx.reset();
    } else {
        for (size_t i = 0; i < n_jobs && started; ++i)
            started = group.start("筛选线程 " + std::to_string(i),
                                  [=, &how] { plain_loop(task_rx, result_tx, in, how); });
    }
    // Likewise for the results: the caller's drain ends once the last worker's sender is gone.
    result_tx.reset();
    task_rx.reset();
    group.join_all();
    // After a failed start no further threads are created, but those already running finish first.
    // Their outcomes are then dropped with the channel.
    if (!started) throw_runtime("创建线程失败: " + group.failure());
    return {std::move(result_rx), group.abnormal_end()};
}

}  // namespace korvanta::screening
