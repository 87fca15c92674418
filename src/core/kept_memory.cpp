#include "core/kept_memory.hpp"

#include <unistd.h>

#include "core/pool.hpp"

namespace korvanta::memory {
namespace {

// The slot arrays items were kept in: pushed once each, never removed.
constinit std::atomic<KeptSlots*> enrolled{nullptr};

KeptClock::rep now() { return KeptClock::now().time_since_epoch().count(); }

void give_back(Kept* item) { item->discard(item); }

}  // namespace

void KeptSlots::enrol() {
    if (enrolled_.load(std::memory_order_acquire) || enrolled_.exchange(true, std::memory_order_acq_rel)) return;
    next_enrolled_ = enrolled.load(std::memory_order_relaxed);
    while (!enrolled.compare_exchange_weak(next_enrolled_, this, std::memory_order_release, std::memory_order_relaxed)) {
    }
}

// The item is published (seq_cst) before the pool looks for a watcher
// (seq_cst), and a watcher that gives up its watch looks for kept items
// after: either the watcher sees the item or the keep sees no watcher and
// calls one.
void KeptSlots::keep(Kept* item) {
    if (!pool::can_watch_kept_memory()) return give_back(item);
    enrol();
    item->process = ::getpid();
    item->kept_at = now();
    bool placed = false;
    for (size_t i = 0; i < count_ && !placed; ++i) {
        Kept* none = nullptr;
        placed = slots_[i].compare_exchange_strong(none, item, std::memory_order_seq_cst);
    }
    if (!placed && when_full_ == WhenFull::GiveBack) return give_back(item);
    if (!placed) {
        auto& slot = slots_[next_evicted_.fetch_add(1, std::memory_order_relaxed) % count_];
        if (Kept* evicted = slot.exchange(item, std::memory_order_seq_cst)) give_back(evicted);
    }
    pool::watch_kept_memory();
}

Kept* KeptSlots::take_own(std::atomic<Kept*>& slot) {
    if (!slot.load(std::memory_order_relaxed)) return nullptr;
    Kept* item = slot.exchange(nullptr, std::memory_order_acq_rel);
    if (item && item->process != ::getpid()) {
        give_back(item);
        return nullptr;
    }
    return item;
}

void KeptSlots::put_back(std::atomic<Kept*>& slot, Kept* item) {
    Kept* none = nullptr;
    if (!slot.compare_exchange_strong(none, item, std::memory_order_seq_cst)) return give_back(item);
    // The watcher may have found nothing kept while the item was out.
    pool::watch_kept_memory();
}

// An item is read only once taken out of its slot: a caller may take and
// free it at any moment before.
bool KeptSlots::sweep(KeptClock::rep due, pid_t process) {
    bool any = false;
    for (size_t i = 0; i < count_; ++i) {
        if (!slots_[i].load(std::memory_order_relaxed)) continue;
        Kept* item = slots_[i].exchange(nullptr, std::memory_order_acq_rel);
        if (!item) continue;
        if (item->process != process || item->kept_at <= due) {
            give_back(item);
            continue;
        }
        Kept* none = nullptr;
        if (slots_[i].compare_exchange_strong(none, item, std::memory_order_seq_cst)) any = true;
        else give_back(item);  // a newer one took the slot meanwhile
    }
    return any || holds_any();
}

bool KeptSlots::holds_any() const {
    for (size_t i = 0; i < count_; ++i)
        if (slots_[i].load(std::memory_order_seq_cst)) return true;
    return false;
}

bool sweep_kept_memory() {
    const KeptClock::rep due =
        now() - std::chrono::duration_cast<KeptClock::duration>(kKeptFor).count();
    const pid_t process = ::getpid();
    bool any = false;
    for (KeptSlots* s = enrolled.load(std::memory_order_acquire); s; s = s->next_enrolled_)
        any = s->sweep(due, process) || any;
    return any;
}

bool memory_kept() {
    for (KeptSlots* s = enrolled.load(std::memory_order_acquire); s; s = s->next_enrolled_)
        if (s->holds_any()) return true;
    return false;
}

}  // namespace korvanta::memory
