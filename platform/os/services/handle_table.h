// The handle table every kind of handle lives in (files, semaphores,
// threads), and the counter their values come from (handle_table.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace os::detail {

// One wrapping counter for every kind of handle (never 0). A value is issued
// again only after 2^32 further values, and never while a handle of its kind
// still holds it (HandleTable::add passes over such a value).
uint32_t nextHandleValue();

// A table of handle -> shared object that many threads use at once without
// a common lock.
//
// Every add takes the counter's next value, so a closed value stays dead for
// the counter's whole range however full the table is. A value's home is a
// slot picked by Fibonacci hashing, which spreads consecutive values over the
// table; add takes the first free slot from there on (linear probing), and
// the table has twice as many slots as it admits live handles, so the walk is
// short. Each slot has one state word: the handle value, a "removed" bit and a
// count of pins. A lookup walks from the home no further than the longest
// walk any add has made, and pins the slot with one compare-and-swap that
// also checks the value; the object stays alive while the Ref it hands out
// does. remove marks the slot at once (later lookups fail) and the last pin
// out clears it for reuse.
template <typename T>
class HandleTable {
    static constexpr uint32_t kLive = 1u << 13; // live handles of one kind, at most
    static constexpr uint32_t kSlotBits = 14;
    static constexpr uint32_t kSlots = 1u << kSlotBits;
    static constexpr uint64_t kRemoved = uint64_t{1} << 31;
    static constexpr uint64_t kPins = kRemoved - 1;
    static constexpr uint64_t kFilling = kRemoved; // claimed by add, no value yet

    // One cache line each: threads working on different handles never share one.
    struct alignas(64) Slot {
        std::atomic<uint64_t> state{0}; // value << 32 | kRemoved | pins; 0 when free
        std::shared_ptr<T> object;      // set while a value is in the slot
    };

    static uint32_t home(uint32_t h) { return (h * 0x9E3779B1u) >> (32 - kSlotBits); }
    Slot& slotAt(uint32_t h, uint32_t step) const { return slots_[(home(h) + step) % kSlots]; }

  public:
    // A pinned object: valid (and the object alive) for the Ref's lifetime.
    class Ref {
      public:
        Ref() = default;
        Ref(Ref&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
        Ref& operator=(Ref&& other) noexcept {
            if (this != &other) {
                unpin();
                slot_ = std::exchange(other.slot_, nullptr);
            }
            return *this;
        }
        ~Ref() { unpin(); }

        explicit operator bool() const { return slot_ != nullptr; }
        T* get() const { return slot_ ? slot_->object.get() : nullptr; }
        // Only on a Ref that holds an object (checked by the caller first),
        // so the compiler sees no null path to warn about.
        T* operator->() const { return slot_->object.get(); }
        std::shared_ptr<T> share() const { return slot_ ? slot_->object : nullptr; }

      private:
        friend class HandleTable;
        explicit Ref(Slot* slot) : slot_(slot) {}
        void unpin() {
            if (!slot_) return;
            uint64_t left = slot_->state.fetch_sub(1, std::memory_order_acq_rel) - 1;
            if ((left & kRemoved) && (left & kPins) == 0) {
                // The last pin of a removed handle: the slot may take a new one.
                slot_->object.reset();
                slot_->state.store(0, std::memory_order_release);
            }
            slot_ = nullptr;
        }
        Slot* slot_ = nullptr;
    };

    // A fresh handle for object, or 0 when the table holds its most.
    uint32_t add(std::shared_ptr<T> object) {
        if (count_.fetch_add(1, std::memory_order_relaxed) >= kLive) {
            count_.fetch_sub(1, std::memory_order_relaxed);
            return 0;
        }
        uint32_t h = nextHandleValue();
        // A value still live from the counter's last round is passed over;
        // fewer than kLive of them can follow one another.
        while (holds(h))
            h = nextHandleValue();
        for (uint32_t step = 0; step < kSlots; ++step) {
            Slot& slot = slotAt(h, step);
            uint64_t expected = 0;
            if (!slot.state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire))
                continue;
            uint32_t longest = longestWalk_.load(std::memory_order_relaxed);
            while (step > longest &&
                   !longestWalk_.compare_exchange_weak(longest, step, std::memory_order_release))
                ;
            slot.object = std::move(object);
            slot.state.store(uint64_t{h} << 32, std::memory_order_release);
            return h;
        }
        // Every slot taken: removed handles whose last calls are still out.
        count_.fetch_sub(1, std::memory_order_relaxed);
        return 0;
    }

    Ref find(uint32_t h) const {
        if (h == 0) return {};
        const uint32_t walk = longestWalk_.load(std::memory_order_acquire);
        for (uint32_t step = 0; step <= walk; ++step) {
            Slot& slot = slotAt(h, step);
            uint64_t s = slot.state.load(std::memory_order_acquire);
            if ((s >> 32) != h) continue;
            do {
                if ((s >> 32) != h || (s & kRemoved)) return {};
            } while (!slot.state.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel,
                                                       std::memory_order_acquire));
            return Ref(&slot);
        }
        return {};
    }

    // Takes h out of the table; of several threads removing it, one gets the
    // object and the others null.
    std::shared_ptr<T> remove(uint32_t h) {
        Ref ref = find(h);
        if (!ref) return nullptr;
        uint64_t s = ref.slot_->state.load(std::memory_order_acquire);
        do {
            if (s & kRemoved) return nullptr;
        } while (!ref.slot_->state.compare_exchange_weak(s, s | kRemoved, std::memory_order_acq_rel,
                                                         std::memory_order_acquire));
        count_.fetch_sub(1, std::memory_order_relaxed);
        return ref.share();
    }

    size_t size() const { return count_.load(std::memory_order_relaxed); }

  private:
    // h is in the table (live, or removed with pins still out).
    bool holds(uint32_t h) const {
        const uint32_t walk = longestWalk_.load(std::memory_order_acquire);
        for (uint32_t step = 0; step <= walk; ++step)
            if ((slotAt(h, step).state.load(std::memory_order_acquire) >> 32) == h) return true;
        return false;
    }

    mutable Slot slots_[kSlots];
    std::atomic<size_t> count_{0};
    std::atomic<uint32_t> longestWalk_{0}; // the most steps past its home any add has taken
};

} // namespace os::detail
