// The network thread's timer heap: earliest first, deadlines moved both
// ways, timers taken out, a full heap, and many timers in random order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "webrtc/net_timer.h"

namespace {

TEST(NetTimer, EarliestFirstAndMovedEitherWay) {
  NetTimerHeap heap(4);
  NET_TIMER a, b, c;
  net_timer_init(&a, &a);
  net_timer_init(&b, &b);
  net_timer_init(&c, &c);
  EXPECT_EQ(NET_TIMER_NEVER, heap.next_due());
  EXPECT_TRUE(heap.set(&a, 300));
  EXPECT_TRUE(heap.set(&b, 100));
  EXPECT_TRUE(heap.set(&c, 200));
  EXPECT_EQ(100u, heap.next_due());
  EXPECT_TRUE(heap.set(&b, 400));  // later
  EXPECT_TRUE(heap.set(&a, 50));   // sooner
  EXPECT_EQ(3, heap.size());
  EXPECT_EQ(nullptr, heap.pop_due(49));
  EXPECT_EQ(&a, heap.pop_due(1000));
  EXPECT_EQ(-1, a.slot);
  heap.cancel(&c);
  EXPECT_EQ(&b, heap.pop_due(1000));
  EXPECT_EQ(nullptr, heap.pop_due(1000));
  EXPECT_EQ(0, heap.size());
  // NEVER takes a timer out; cancelling one that is out does nothing.
  EXPECT_TRUE(heap.set(&c, 10));
  EXPECT_TRUE(heap.set(&c, NET_TIMER_NEVER));
  heap.cancel(&c);
  EXPECT_EQ(0, heap.size());
}

TEST(NetTimer, FullHeapRefusesANewTimer) {
  NET_TIMER t[3];  // outlive the heap, which lets go of them at its end
  NetTimerHeap heap(2);
  for (NET_TIMER& x : t) net_timer_init(&x, nullptr);
  EXPECT_TRUE(heap.set(&t[0], 1));
  EXPECT_TRUE(heap.set(&t[1], 2));
  EXPECT_FALSE(heap.set(&t[2], 3));
  EXPECT_EQ(-1, t[2].slot);
  EXPECT_TRUE(heap.set(&t[1], 5)) << "one that is in may still move";
}

TEST(NetTimer, ManyInRandomOrderComeOutSorted) {
  const int n = 500;
  NetTimerHeap heap(n);
  std::vector<NET_TIMER> timers(n);
  std::vector<uint64_t> due(n);
  std::mt19937 rng(7);
  for (int i = 0; i < n; i++) {
    net_timer_init(&timers[i], nullptr);
    due[i] = rng() % 10000;
    ASSERT_TRUE(heap.set(&timers[i], due[i]));
  }
  // Half of them move, a tenth are taken out.
  for (int i = 0; i < n; i += 2) {
    due[i] = rng() % 10000;
    heap.set(&timers[i], due[i]);
  }
  for (int i = 0; i < n; i += 10) heap.cancel(&timers[i]);
  std::vector<uint64_t> out;
  while (NET_TIMER* t = heap.pop_due(20000)) out.push_back(due[size_t(t - timers.data())]);
  EXPECT_EQ(size_t(n - n / 10), out.size());
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
  EXPECT_EQ(0, heap.size());
}

}  // namespace
