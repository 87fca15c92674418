// Multi-producer multi-consumer channels, bounded or unbounded.
//
//   auto [tx, rx] = channel::unbounded<Task>();
//   tx.send(task);                        // false once every receiver is gone
//   auto got = rx.recv_timeout(1s);       // Value, Timeout or Disconnected
//
// `Sender` and `Receiver` are handles: copies share the channel, and the
// channel counts them. When the last sender is dropped, receivers drain what
// is queued and then see `Disconnected`; when the last receiver is dropped,
// sends fail. A bounded channel blocks senders while it is full.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvanta::channel {

// Texts of the two failures, as the runners log them.
inline constexpr char kSendClosedText[] = "sending on a closed channel";
inline constexpr char kRecvClosedText[] = "receiving on a closed channel";

enum class RecvStatus { Value, Timeout, Disconnected };

template <class T>
struct Received {
    RecvStatus status;
    std::optional<T> value;
    bool ok() const { return status == RecvStatus::Value; }
};

namespace detail {

template <class T>
struct State {
    explicit State(size_t cap) : capacity(cap) {}
    std::mutex m;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<T> items;
    size_t capacity;  // 0 = unbounded
    size_t senders = 0;
    size_t receivers = 0;
    bool ended = false;  // end_for_receivers: nothing more is handed out
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) { attach(); }
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { reset(); }

    // Queues `v`; blocks while a bounded channel is full. False when no
    // receiver is left (the value is dropped).
    bool send(T v) {
        if (!s_) return false;
        std::unique_lock lk(s_->m);
        s_->writable.wait(lk, [&] {
            return s_->receivers == 0 || s_->capacity == 0 || s_->items.size() < s_->capacity;
        });
        if (s_->receivers == 0) return false;
        s_->items.push_back(std::move(v));
        lk.unlock();
        s_->readable.notify_one();
        return true;
    }

    // Drops this handle; the channel closes for receivers after the last one.
    void reset() {
        if (!s_) return;
        bool last;
        {
            std::lock_guard lk(s_->m);
            last = --s_->senders == 0;
        }
        if (last) s_->readable.notify_all();
        s_.reset();
    }
    explicit operator bool() const { return s_ != nullptr; }

private:
    void attach() {
        if (!s_) return;
        std::lock_guard lk(s_->m);
        ++s_->senders;
    }
    std::shared_ptr<detail::State<T>> s_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) { attach(); }
    Receiver(const Receiver& o) : s_(o.s_) { attach(); }
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
    Receiver& operator=(Receiver o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Receiver() { reset(); }

    // Blocks until a value arrives or the channel is closed and drained.
    std::optional<T> recv() {
        auto r = receive_until(std::nullopt);
        return std::move(r.value);
    }
    template <class Rep, class Period>
    Received<T> recv_timeout(std::chrono::duration<Rep, Period> d) {
        return receive_until(std::chrono::steady_clock::now() +
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
    }
    Received<T> recv_deadline(std::chrono::steady_clock::time_point deadline) { return receive_until(deadline); }
    Received<T> try_recv() { return receive_until(std::chrono::steady_clock::time_point::min()); }

    // Values queued at this moment (others may take them at once).
    size_t queued() const {
        if (!s_) return 0;
        std::lock_guard lk(s_->m);
        return s_->items.size();
    }

    void reset() {
        if (!s_) return;
        bool last;
        {
            std::lock_guard lk(s_->m);
            last = --s_->receivers == 0;
            if (last) s_->items.clear();
        }
        if (last) s_->writable.notify_all();
        s_.reset();
    }
    explicit operator bool() const { return s_ != nullptr; }

    // Ends the channel for every receiver at once: receives waiting now and
    // later report Disconnected, even while values are queued (those stay
    // unread). Senders are unaffected.
    void end_for_receivers() {
        if (!s_) return;
        {
            std::lock_guard lk(s_->m);
            s_->ended = true;
        }
        s_->readable.notify_all();
    }

private:
    void attach() {
        if (!s_) return;
        std::lock_guard lk(s_->m);
        ++s_->receivers;
    }

    Received<T> receive_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
        if (!s_) return {RecvStatus::Disconnected, std::nullopt};
        std::unique_lock lk(s_->m);
        auto ready = [&] { return s_->ended || !s_->items.empty() || s_->senders == 0; };
        if (deadline) {
            if (!s_->readable.wait_until(lk, *deadline, ready)) return {RecvStatus::Timeout, std::nullopt};
        } else {
            s_->readable.wait(lk, ready);
        }
        if (s_->ended || s_->items.empty()) return {RecvStatus::Disconnected, std::nullopt};
        T v = std::move(s_->items.front());
        s_->items.pop_front();
        const bool bounded = s_->capacity != 0;
        lk.unlock();
        if (bounded) s_->writable.notify_one();
        return {RecvStatus::Value, std::move(v)};
    }

    std::shared_ptr<detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
    auto s = std::make_shared<detail::State<T>>(0);
    return {Sender<T>(s), Receiver<T>(s)};
}

// A channel holding at most `capacity` (at least 1) queued values.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(size_t capacity) {
    auto s = std::make_shared<detail::State<T>>(capacity < 1 ? 1 : capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace korvanta::channel
