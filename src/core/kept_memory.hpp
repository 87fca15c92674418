// Memory a call frees, kept for the next call, and given back once unused.
//
// A long-lived process that reads result after result writes into pages it
// has already when the large blocks a call frees are kept for the next: the
// system then neither zeroes nor faults in new ones. What is kept is
// bounded (a few slots of each kind) and is kept only while a worker of the
// process-wide pool watches it: that worker, when idle, gives back to the
// system every item unused for kKeptFor, and every item a fork parent kept
// (shared with the parent until written, each write would copy a page), so
// that an idle process holds no more than if nothing were kept. Where no
// worker can watch (the process-wide pool not made in this process, or
// made without a worker), nothing is kept: what is freed goes back to the
// system at once.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>

namespace korvanta::memory {

using KeptClock = std::chrono::steady_clock;
// How long an item is kept unused before it is given back.
inline constexpr auto kKeptFor = std::chrono::seconds(3);

// An item kept. discard(item) gives what it holds back to the system and
// deletes the item.
struct Kept {
    explicit Kept(void (*discard)(Kept*)) : discard(discard) {}
    void (*const discard)(Kept*);
    pid_t process = 0;           // the process that kept it
    KeptClock::rep kept_at = 0;  // when it was kept
};

// What a keep does when every slot is taken: the item it keeps takes the
// place of the one kept longest ago (the latest are those asked for next),
// or is given back (the first kept is the one worth keeping).
enum class WhenFull { Replace, GiveBack };

// A place for one kept item, and when the item in it was kept: a hint,
// written after the item is placed, that only chooses the place a full
// array's next item takes (an item is read only once taken out).
struct KeptSlot {
    std::atomic<Kept*> item{nullptr};
    std::atomic<KeptClock::rep> kept_at{0};
};

// Slots of kept items of one kind. Swapped whole, never locked: a fork
// child finds them as the fork left them. Every slot array the process has
// kept an item in is swept alike (sweep_kept_memory).
class KeptSlots {
public:
    KeptSlots(const KeptSlots&) = delete;
    KeptSlots& operator=(const KeptSlots&) = delete;

    // The slots own `item` from now on: kept in a free slot, else as
    // WhenFull says; given back at once where no worker can watch it.
    void keep(Kept* item);

    // A kept item of this process for which fits(item) holds, taken out of
    // its slot (the caller owns it), or null. Items of another process met
    // on the way are given back.
    template <class Fits>
    Kept* take(Fits&& fits) {
        for (size_t i = 0; i < count_; ++i) {
            Kept* item = take_own(slots_[i].item);
            if (!item) continue;
            if (fits(*item)) return item;
            put_back(slots_[i], item);
        }
        return nullptr;
    }

    // Gives back the items kept before `due` or by another process than
    // `process`; returns whether any item is still kept.
    bool sweep(KeptClock::rep due, pid_t process);
    bool holds_any() const;

protected:
    constexpr KeptSlots(KeptSlot* slots, size_t count, WhenFull when_full)
        : slots_(slots), count_(count), when_full_(when_full) {}

private:
    // The slot's item when it is this process's (a foreign one is given
    // back), the slot left empty.
    static Kept* take_own(std::atomic<Kept*>& slot);
    // Returns a taken item to its slot, or gives it back when the slot was
    // filled meanwhile.
    static void put_back(KeptSlot& slot, Kept* item);
    // Whether `item` took the empty `slot`.
    static bool placed(KeptSlot& slot, Kept* item);
    // Adds these slots to those the sweep walks (once).
    void enrol();

    KeptSlot* const slots_;
    const size_t count_;
    const WhenFull when_full_;
    std::atomic<bool> enrolled_{false};
    KeptSlots* next_enrolled_ = nullptr;

    friend bool sweep_kept_memory();
    friend bool memory_kept();
};

namespace detail {
template <size_t N>
struct SlotStorage {
    std::array<KeptSlot, N> slots{};
};
}  // namespace detail

// N slots (made before the KeptSlots that points at them).
template <size_t N>
class KeptSlotArray : private detail::SlotStorage<N>, public KeptSlots {
public:
    explicit constexpr KeptSlotArray(WhenFull when_full) : KeptSlots(this->slots.data(), N, when_full) {}
};

// Gives back every item unused for kKeptFor or kept by another process
// (this one's fork parent); returns whether any item is still kept. Called
// by the worker that watches kept memory.
bool sweep_kept_memory();
// Whether any item is kept.
bool memory_kept();

}  // namespace korvanta::memory
