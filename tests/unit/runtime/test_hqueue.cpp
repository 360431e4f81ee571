/*
 * Exercises the fixed-size message queue without waiting, with waiting on both sides, and with
 * several producer threads. A queue of n slots holds n - 1 messages: 16 slots take 15, and 2 slots
 * take one. Put and get return 1 on success and 0 when they give up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/hqueue.h"
#include "runtime/sys_os.h"

namespace {

struct Msg {
  uint32_t producer;
  uint32_t seq;
  uint64_t pad[2];
};

TEST(HQueue, SixteenSlotsHoldFifteenAndCountDrops) {
  HQUEUE* q = hqCreate(16, sizeof(Msg), 0);
  Msg m{};
  for (uint32_t i = 0; i < 15; i++) {
    m.seq = i;
    EXPECT_EQ(1, hqBufPut(q, &m));
  }
  EXPECT_EQ(0, hqBufPut(q, &m));
  EXPECT_EQ(0, hqBufPut(q, &m));
  // Both refused puts are counted as drops.
  EXPECT_EQ(2u, q->count_put_full);
  for (uint32_t i = 0; i < 15; i++) {
    ASSERT_EQ(1, hqBufGet(q, &m));
    EXPECT_EQ(i, m.seq);
  }
  EXPECT_EQ(0, hqBufGet(q, &m));  // no get-wait: returns at once
  EXPECT_EQ(1, hqBufIsEmpty(q));
  hqDelete(q);
  EXPECT_EQ(1, hqBufIsEmpty(nullptr));
  EXPECT_EQ(0, hqBufPut(nullptr, &m));
}

TEST(HQueue, NoSyncModeNeverBlocks) {
  // HQ_NO_EVENT wins over the two wait flags, so an empty get and a full put return 0 at once;
  // such refusals leave count_put_full at 0.
  HQUEUE* q = hqCreate(4, sizeof(Msg), HQ_NO_EVENT | HQ_PUT_WAIT | HQ_GET_WAIT);
  Msg m{};
  EXPECT_EQ(0, hqBufGet(q, &m));
  for (int i = 0; i < 3; i++) EXPECT_EQ(1, hqBufPut(q, &m));
  EXPECT_EQ(0, hqBufPut(q, &m));
  EXPECT_EQ(0u, q->count_put_full);
  hqDelete(q);
}

TEST(HQueue, BlockingPutWaitsForGetAndGetWaitsForPut) {
  HQUEUE* q = hqCreate(2, sizeof(Msg), HQ_PUT_WAIT | HQ_GET_WAIT);
  Msg m{};
  ASSERT_EQ(1, hqBufPut(q, &m));  // full: one message in two slots
  std::atomic<bool> second_done{false};
  std::thread producer([&] {
    Msg n{};
    n.seq = 2;
    hqBufPut(q, &n);
    second_done = true;
  });
  // Gives the producer time to reach its put; had it not blocked, second_done would be set by now.
  sys_os_sleep_ms(50);
  EXPECT_FALSE(second_done.load());
  ASSERT_EQ(1, hqBufGet(q, &m));
  producer.join();
  EXPECT_TRUE(second_done.load());
  ASSERT_EQ(1, hqBufGet(q, &m));
  EXPECT_EQ(2u, m.seq);

  std::thread late([&] {
    sys_os_sleep_ms(50);
    Msg n{};
    n.seq = 3;
    hqBufPut(q, &n);
  });
  ASSERT_EQ(1, hqBufGet(q, &m));  // blocks until the put
  EXPECT_EQ(3u, m.seq);
  late.join();
  hqDelete(q);
}

TEST(HQueue, ManyProducersOneConsumerKeepPerProducerOrder) {
  // 80000 messages pass through 15 places, which makes producers and consumer wait for one another
  // often.
  const int producers = 4, per = 20000;
  HQUEUE* q = hqCreate(16, sizeof(Msg), HQ_PUT_WAIT | HQ_GET_WAIT);
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; p++)
    threads.emplace_back([q, p] {
      for (int i = 0; i < per; i++) {
        Msg m{uint32_t(p), uint32_t(i), {0, 0}};
        hqBufPut(q, &m);
      }
    });
  // The next seq due from each producer. Messages of different producers may mix, but one
  // producer's must arrive without gaps or repeats.
  std::vector<uint32_t> next(producers, 0);
  for (int i = 0; i < producers * per; i++) {
    Msg m;
    ASSERT_EQ(1, hqBufGet(q, &m));
    ASSERT_EQ(next[m.producer], m.seq);
    next[m.producer]++;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(1, hqBufIsEmpty(q));
  hqDelete(q);
}

}  // namespace
