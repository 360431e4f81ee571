/*
 * Keeps timer pointers in an array-shaped binary tree in which no parent is due later than its
 * children, so the root is the earliest. Each timer stores its own slot, which lets set and cancel
 * find it without a search.
 */
#include "webrtc/net_timer.h"

#include <cstdlib>

NetTimerHeap::NetTimerHeap(int capacity)
    : items_(capacity > 0 ? static_cast<NET_TIMER**>(calloc(size_t(capacity), sizeof(NET_TIMER*))) : nullptr),
      capacity_(capacity > 0 ? capacity : 0) {}

NetTimerHeap::~NetTimerHeap() {
  for (int i = 0; i < count_; i++) items_[i]->slot = -1;
  free(items_);
}

void NetTimerHeap::place(int slot, NET_TIMER* t) {
  items_[slot] = t;
  t->slot = slot;
}

void NetTimerHeap::up(int slot) {
  NET_TIMER* t = items_[slot];
  while (slot > 0) {
    // The children of slot 2 are 5 and 6, and both (5 - 1) / 2 and (6 - 1) / 2 give 2.
    int parent = (slot - 1) / 2;
    if (items_[parent]->due_ms <= t->due_ms) break;
    place(slot, items_[parent]);
    slot = parent;
  }
  place(slot, t);
}

void NetTimerHeap::down(int slot) {
  NET_TIMER* t = items_[slot];
  for (;;) {
    int child = 2 * slot + 1;
    if (child >= count_) break;
    // The earlier child must move up, or it would end below a later sibling.
    if (child + 1 < count_ && items_[child + 1]->due_ms < items_[child]->due_ms) child++;
    if (items_[child]->due_ms >= t->due_ms) break;
    place(slot, items_[child]);
    slot = child;
  }
  place(slot, t);
}

void NetTimerHeap::remove_at(int slot) {
  NET_TIMER* gone = items_[slot];
  count_--;
  if (slot != count_) {
    NET_TIMER* moved = items_[count_];
    place(slot, moved);
    down(slot);
    // The former last timer may come from another branch and be due before its new parent, so both
    // directions are tried.
    up(moved->slot);  // nothing when it went down
  }
  gone->slot = -1;
  gone->due_ms = NET_TIMER_NEVER;
}

bool NetTimerHeap::set(NET_TIMER* t, uint64_t due_ms) {
  if (due_ms == NET_TIMER_NEVER) {
    cancel(t);
    return true;
  }
  // The slot alone is not trusted: the heap must hold this very timer there.
  if (t->slot >= 0 && t->slot < count_ && items_[t->slot] == t) {
    bool earlier = due_ms < t->due_ms;
    t->due_ms = due_ms;
    if (earlier) {
      up(t->slot);
    } else {
      down(t->slot);
    }
    return true;
  }
  if (!items_ || count_ >= capacity_) return false;
  t->due_ms = due_ms;
  place(count_, t);
  count_++;
  up(t->slot);
  return true;
}

void NetTimerHeap::cancel(NET_TIMER* t) {
  if (t->slot >= 0 && t->slot < count_ && items_[t->slot] == t) {
    remove_at(t->slot);
    return;
  }
  t->slot = -1;
  t->due_ms = NET_TIMER_NEVER;
}

uint64_t NetTimerHeap::next_due() const { return count_ > 0 ? items_[0]->due_ms : NET_TIMER_NEVER; }

NET_TIMER* NetTimerHeap::pop_due(uint64_t now_ms) {
  if (count_ == 0 || items_[0]->due_ms > now_ms) return nullptr;
  NET_TIMER* t = items_[0];
  remove_at(0);
  return t;
}
