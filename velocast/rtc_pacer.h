// The pacer: a fixed set of threads (lanes) that send every session's audio
// and video. Each lane keeps the sessions given to it and, at each wake-up,
// takes from every one of them the frames that are due (stored media on
// absolute deadlines, live media as it comes) and hands one session's
// frames of both media to its sender together, so that what goes to one
// browser in one tick leaves in one system call.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/sys_thread.h"
#include "velocast/rtc_frame_ring.h"
#include "webrtc/rtp_sender.h"

enum { RTC_PACED_VIDEO = 0, RTC_PACED_AUDIO = 1, RTC_PACED_MEDIA = 2 };

// Frames due this close to now are sent in the same tick: audio and video
// of one browser then share a system call.
constexpr int64_t RTC_PACER_SLACK_NS = 5000000;
// Frames of one medium taken per tick at most (a late stream catches up in
// steps, not in one burst).
constexpr int RTC_PACER_TICK_FRAMES = 4;

// Packets of one tick, built by the sender in the lane's own buffer.
enum { RTC_TICK_PACKETS = 64 };
struct RTC_TICK_BATCH {
  int count;
  int lens[RTC_TICK_PACKETS];     // RTP length, then the protected length
  int payload[RTC_TICK_PACKETS];  // payload bytes, for the counters
  int medium[RTC_TICK_PACKETS];   // RTP_MEDIUM_*
  uint8_t* packets[RTC_TICK_PACKETS];
  uint8_t buf[RTC_TICK_PACKETS][RTP_PACKET_BUFFER];
};

// What a lane asks of a session's owner; every call runs on the lane.
struct RTC_PACER_OPS {
  // Sends the frames of one tick (frames[i] of medium media[i], oldest
  // first within a medium). The lane frees the buffers afterwards. Below 0:
  // sending failed; the lane stops serving the session and calls failed.
  int (*send)(void* user, const RTC_MEDIA_FRAME* frames, const int* media, int count, int64_t now_ns,
              RTC_TICK_BATCH* batch);
  // Frames were taken from medium's ring; left remain (may be null).
  void (*taken)(void* user, int medium, uint32_t left);
  // The source said it is done and both rings are empty (once; may be null).
  void (*drained)(void* user);
  // Called when poll_due has come; returns the next poll time, 0 for none
  // (may be null).
  int64_t (*poll)(void* user, int64_t now_ns);
  // After a failed send (once; may be null).
  void (*failed)(void* user);
};

// One session's media as the pacer sees them.
struct RTC_PACED {
  RtcFrameRing ring[RTC_PACED_MEDIA];
  const RTC_PACER_OPS* ops = nullptr;
  void* user = nullptr;
  double framerate = 25.0;  // of paced video
  int samplerate = 0;       // of paced audio
  std::atomic<int> source_done{0};  // set by the source: nothing more comes
  std::atomic<int64_t> poll_due{0};  // set before attach; then the lane's
  // The lane's own.
  RTC_SCHEDULE sched[RTC_PACED_MEDIA] = {};
  std::atomic<int> lane{-1};
  int stopped = 0;  // failed or drained: not served any more
};

typedef int64_t (*rtc_pacer_clock_fn)();

class RtcPacerLane {
 public:
  explicit RtcPacerLane(rtc_pacer_clock_fn clock = nullptr);
  ~RtcPacerLane();
  RtcPacerLane(const RtcPacerLane&) = delete;
  RtcPacerLane& operator=(const RtcPacerLane&) = delete;

  bool start();
  void stop();
  // From then on the lane serves p; detach returns once the lane no longer
  // touches it (a tick in progress has ended).
  void attach(RTC_PACED* p);
  void detach(RTC_PACED* p);
  // A frame came that may be due before the lane's next wake-up.
  void wake();
  // One pass at now over every session: returns the earliest deadline
  // left (INT64_MAX: none). The thread runs it; tests call it directly.
  int64_t run_due(int64_t now_ns);
  int sessions() const;

 private:
  static void* thread_main(void* arg);
  void loop();
  int64_t serve(RTC_PACED* p, int64_t now_ns);
  int64_t now() const;

  rtc_pacer_clock_fn m_clock;
  mutable std::mutex m_mutex;  // the sessions, and every tick
  std::vector<RTC_PACED*> m_sessions;
  RTC_TICK_BATCH* m_batch;
  std::mutex m_wake_mutex;  // producers only touch this one
  std::condition_variable m_wake;
  bool m_woken = false;
  std::atomic<bool> m_run{false};
  SysThread m_thread;
};

// The process's lanes. rtc_pacer_start(0) takes a number sized by cores.
bool rtc_pacer_start(int lanes);
void rtc_pacer_stop();
int rtc_pacer_lanes();
// Gives p to the lane with the fewest sessions; false when the pacer does
// not run.
bool rtc_pacer_attach(RTC_PACED* p);
void rtc_pacer_detach(RTC_PACED* p);
void rtc_pacer_wake(RTC_PACED* p);
// Sessions on all lanes (tests, status).
int rtc_pacer_sessions();
