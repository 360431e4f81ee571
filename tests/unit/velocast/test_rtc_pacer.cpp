// The pacer's lanes on a fake clock: stored media on absolute deadlines,
// audio and video due in one tick handed over together, a sender far behind
// starting afresh instead of bursting, live media at once, and a session
// that failed, drained or was detached no longer served.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "velocast/rtc_pacer.h"

namespace {

constexpr int64_t MS = 1000000;

struct Tick {
  int64_t at;
  std::vector<int> media;
  std::vector<int32_t> samples;
};

struct Owner {
  std::vector<Tick> ticks;
  int result = 1;
  int failed = 0;
  int drained = 0;
  int polls = 0;
  int64_t poll_every = 0;
};

int on_send(void* user, const RTC_MEDIA_FRAME* frames, const int* media, int count, int64_t now_ns,
            RTC_TICK_BATCH*) {
  Owner* o = static_cast<Owner*>(user);
  Tick t{now_ns, {}, {}};
  for (int i = 0; i < count; i++) {
    t.media.push_back(media[i]);
    t.samples.push_back(frames[i].samples);
  }
  o->ticks.push_back(t);
  return o->result;
}

void on_failed(void* user) { static_cast<Owner*>(user)->failed++; }
void on_drained(void* user) { static_cast<Owner*>(user)->drained++; }
int64_t on_poll(void* user, int64_t now_ns) {
  Owner* o = static_cast<Owner*>(user);
  o->polls++;
  return o->polls < 3 ? now_ns + o->poll_every : 0;
}

const RTC_PACER_OPS kOps = {on_send, nullptr, on_drained, on_poll, on_failed};

void push(RTC_PACED* p, int medium, int pace, int samples = 0) {
  RTC_MEDIA_FRAME f;
  memset(&f, 0, sizeof(f));
  f.alloc = static_cast<uint8_t*>(malloc(8));
  f.data = f.alloc;
  f.len = 8;
  f.pace = pace;
  f.samples = samples;
  ASSERT_TRUE(p->ring[medium].push(f));
}

class PacerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paced.ops = &kOps;
    paced.user = &owner;
    paced.framerate = 25.0;  // 40 ms
    paced.samplerate = 48000;  // 960 samples: 20 ms
    lane.attach(&paced);
  }
  void TearDown() override { lane.detach(&paced); }
  RtcPacerLane lane;  // no thread: the test runs the passes
  RTC_PACED paced;
  Owner owner;
};

TEST_F(PacerTest, StoredVideoGoesOutOnAbsoluteDeadlines) {
  for (int i = 0; i < 4; i++) push(&paced, RTC_PACED_VIDEO, 1);
  // The first frame at once, each next one 40 ms after the one before.
  EXPECT_EQ(40 * MS, lane.run_due(0));
  EXPECT_EQ(40 * MS, lane.run_due(10 * MS));  // nothing due yet
  ASSERT_EQ(1u, owner.ticks.size());
  // A pass that comes 3 ms late keeps the schedule: the next is due at 80.
  EXPECT_EQ(80 * MS, lane.run_due(43 * MS));
  EXPECT_EQ(120 * MS, lane.run_due(80 * MS));
  ASSERT_EQ(3u, owner.ticks.size());
  EXPECT_EQ(43 * MS, owner.ticks[1].at);
  EXPECT_EQ(1u, paced.ring[RTC_PACED_VIDEO].count());
}

TEST_F(PacerTest, AudioAndVideoOfOneTickGoTogether) {
  for (int i = 0; i < 3; i++) push(&paced, RTC_PACED_VIDEO, 1);
  for (int i = 0; i < 5; i++) push(&paced, RTC_PACED_AUDIO, 1, 960);
  lane.run_due(0);
  lane.run_due(20 * MS);
  lane.run_due(40 * MS);
  // Audio due 2 ms after the video: within the slack, in the same call.
  lane.run_due(58 * MS);
  ASSERT_EQ(4u, owner.ticks.size());
  EXPECT_EQ((std::vector<int>{RTC_PACED_VIDEO, RTC_PACED_AUDIO}), owner.ticks[0].media);
  EXPECT_EQ((std::vector<int>{RTC_PACED_AUDIO}), owner.ticks[1].media);
  EXPECT_EQ((std::vector<int>{RTC_PACED_VIDEO, RTC_PACED_AUDIO}), owner.ticks[2].media);
  EXPECT_EQ((std::vector<int>{RTC_PACED_AUDIO}), owner.ticks[3].media);
  EXPECT_EQ(960, owner.ticks[1].samples[0]);
}

TEST_F(PacerTest, ALateSenderStartsAfresh) {
  for (int i = 0; i < 20; i++) push(&paced, RTC_PACED_VIDEO, 1);
  lane.run_due(0);
  // Half a second late: no burst of the twelve frames it is behind; the
  // late one and one more now, then 40 ms steps from now on.
  EXPECT_EQ(540 * MS, lane.run_due(500 * MS));
  ASSERT_EQ(2u, owner.ticks.size());
  EXPECT_EQ(2u, owner.ticks[1].media.size());
  EXPECT_EQ(580 * MS, lane.run_due(540 * MS));
  EXPECT_EQ(1u, owner.ticks[2].media.size());
}

TEST_F(PacerTest, LiveFramesGoAtOnce) {
  push(&paced, RTC_PACED_VIDEO, 0);
  push(&paced, RTC_PACED_AUDIO, 0);
  push(&paced, RTC_PACED_AUDIO, 0);
  EXPECT_EQ(INT64_MAX, lane.run_due(7 * MS));
  ASSERT_EQ(1u, owner.ticks.size());
  EXPECT_EQ(3u, owner.ticks[0].media.size());
  // More than a tick's share waits for the next pass, due at once.
  for (int i = 0; i < RTC_PACER_TICK_FRAMES + 1; i++) push(&paced, RTC_PACED_VIDEO, 0);
  EXPECT_EQ(8 * MS, lane.run_due(8 * MS));
  EXPECT_EQ(INT64_MAX, lane.run_due(8 * MS));
  EXPECT_EQ(3u, owner.ticks.size());
}

TEST_F(PacerTest, AFailedSendIsToldOnceAndEndsTheServing) {
  owner.result = -1;
  push(&paced, RTC_PACED_VIDEO, 0);
  push(&paced, RTC_PACED_VIDEO, 0);
  lane.run_due(0);
  push(&paced, RTC_PACED_AUDIO, 0);
  lane.run_due(1 * MS);
  EXPECT_EQ(1, owner.failed);
  EXPECT_EQ(1u, owner.ticks.size());
  paced.ring[RTC_PACED_VIDEO].clear();
  paced.ring[RTC_PACED_AUDIO].clear();
}

TEST_F(PacerTest, ADoneSourceIsDrainedOnce) {
  push(&paced, RTC_PACED_VIDEO, 1);
  paced.source_done.store(1);
  lane.run_due(0);  // the last frame goes, the rings are empty
  EXPECT_EQ(1, owner.drained);
  lane.run_due(50 * MS);
  EXPECT_EQ(1, owner.drained);
  EXPECT_EQ(1u, owner.ticks.size());
}

TEST_F(PacerTest, PollsComeWhenDue) {
  owner.poll_every = 10 * MS;
  paced.poll_due.store(5 * MS);
  EXPECT_EQ(5 * MS, lane.run_due(0));
  EXPECT_EQ(16 * MS, lane.run_due(6 * MS));
  EXPECT_EQ(26 * MS, lane.run_due(16 * MS));
  EXPECT_EQ(INT64_MAX, lane.run_due(26 * MS));
  EXPECT_EQ(3, owner.polls);
}

TEST_F(PacerTest, ADetachedSessionIsNotServed) {
  lane.detach(&paced);
  push(&paced, RTC_PACED_VIDEO, 0);
  EXPECT_EQ(INT64_MAX, lane.run_due(0));
  EXPECT_TRUE(owner.ticks.empty());
  EXPECT_EQ(0, lane.sessions());
  paced.ring[RTC_PACED_VIDEO].clear();
  lane.attach(&paced);
}

// The lanes with their threads: frames put from another thread are sent
// without the test running passes, and a detach returns only once the
// lane no longer touches the session.
TEST(PacerThreads, SendWhatIsPutAndLetGoOnDetach) {
  ASSERT_TRUE(rtc_pacer_start(2));
  EXPECT_EQ(2, rtc_pacer_lanes());
  Owner owners[3];
  RTC_PACED paced[3];
  for (int i = 0; i < 3; i++) {
    paced[i].ops = &kOps;
    paced[i].user = &owners[i];
    ASSERT_TRUE(rtc_pacer_attach(&paced[i]));
  }
  EXPECT_EQ(3, rtc_pacer_sessions());
  for (int round = 0; round < 50; round++) {
    for (int i = 0; i < 3; i++) {
      push(&paced[i], RTC_PACED_AUDIO, 0);
      rtc_pacer_wake(&paced[i]);
    }
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, nullptr);
  }
  for (int i = 0; i < 3; i++) rtc_pacer_detach(&paced[i]);
  EXPECT_EQ(0, rtc_pacer_sessions());
  for (int i = 0; i < 3; i++) {
    size_t frames = 0;
    for (const Tick& t : owners[i].ticks) frames += t.media.size();
    EXPECT_EQ(50u - paced[i].ring[RTC_PACED_AUDIO].count(), frames) << i;
    paced[i].ring[RTC_PACED_AUDIO].clear();
  }
  rtc_pacer_stop();
  EXPECT_EQ(0, rtc_pacer_lanes());
}

}  // namespace
