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
    const KeptClock::rep kept_at = now();
    item->process = ::getpid();
    item->kept_at = kept_at;
    bool kept = false;
    for (size_t i = 0; i < count_ && !kept; ++i) kept = placed(slots_[i], item);
    if (!kept && when_full_ == WhenFull::GiveBack) return give_back(item);
    if (!kept) {
        KeptSlot* oldest = &slots_[0];
        for (size_t i = 1; i < count_; ++i)
            if (slots_[i].kept_at.load(std::memory_order_relaxed) < oldest->kept_at.load(std::memory_order_relaxed))
                oldest = &slots_[i];
        if (Kept* evicted = oldest->item.exchange(item, std::memory_order_seq_cst)) give_back(evicted);
        oldest->kept_at.store(kept_at, std::memory_order_relaxed);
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

bool KeptSlots::placed(KeptSlot& slot, Kept* item) {
    const KeptClock::rep kept_at = item->kept_at;  // the item is the slot's once placed
    Kept* none = nullptr;
    if (!slot.item.compare_exchange_strong(none, item, std::memory_order_seq_cst)) return false;
    slot.kept_at.store(kept_at, std::memory_order_relaxed);
    return true;
}

void KeptSlots::put_back(KeptSlot& slot, Kept* item) {
    if (!placed(slot, item)) return give_back(item);
    // The watcher may have found nothing kept while the item was out.
    pool::watch_kept_memory();
}

// An item is read only once taken out of its slot: a caller may take and
// free it at any moment before.
bool KeptSlots::sweep(KeptClock::rep due, pid_t process) {
    bool any = false;
    for (size_t i = 0; i < count_; ++i) {
        if (!slots_[i].item.load(std::memory_order_relaxed)) continue;
        Kept* item = slots_[i].item.exchange(nullptr, std::memory_order_acq_rel);
        if (!item) continue;
        if (item->process != process || item->kept_at <= due) give_back(item);
        else if (placed(slots_[i], item)) any = true;
        else give_back(item);  // a newer one took the slot meanwhile
    }
    return any || holds_any();
}

bool KeptSlots::holds_any() const {
    for (size_t i = 0; i < count_; ++i)
        if (slots_[i].item.load(std::memory_order_seq_cst)) return true;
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
