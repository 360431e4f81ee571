// The network thread's timers: a binary min-heap of deadlines, one timer per
// peer connection, moved whenever its next deadline changes. Used by one
// thread; the heap holds pointers to timers its users own.
#pragma once
#include <cstdint>

constexpr uint64_t NET_TIMER_NEVER = UINT64_MAX;

struct NET_TIMER {
  uint64_t due_ms;  // NET_TIMER_NEVER when not queued
  int slot;         // position in the heap, -1 when not queued
  void* owner;
};

class NetTimerHeap {
 public:
  explicit NetTimerHeap(int capacity);
  ~NetTimerHeap();
  NetTimerHeap(const NetTimerHeap&) = delete;
  NetTimerHeap& operator=(const NetTimerHeap&) = delete;

  bool ok() const { return items_ != nullptr; }
  int size() const { return count_; }
  // Queues t for due_ms, or moves it there; NET_TIMER_NEVER takes it out.
  // False when the heap is full (t stays out).
  bool set(NET_TIMER* t, uint64_t due_ms);
  void cancel(NET_TIMER* t);
  // The earliest deadline, NET_TIMER_NEVER when empty.
  uint64_t next_due() const;
  // Takes out and returns the earliest timer due at now_ms, or null.
  NET_TIMER* pop_due(uint64_t now_ms);

 private:
  void place(int slot, NET_TIMER* t);
  void up(int slot);
  void down(int slot);
  void remove_at(int slot);

  NET_TIMER** items_;
  int count_ = 0;
  int capacity_;
};

inline void net_timer_init(NET_TIMER* t, void* owner) {
  t->due_ms = NET_TIMER_NEVER;
  t->slot = -1;
  t->owner = owner;
}
