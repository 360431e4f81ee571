// Frame queues of a session: sources copy their frames in, the sender
// threads take them out.
#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_sua.h"

namespace {

bool media_running(RTC_SUA* sua) {
  return (sua->flags.load() & RTC_SUA_MEDIA_RUNNING) != 0;
}

void put_end_marker(HQUEUE* q) {
  RTC_MEDIA_FRAME f;
  memset(&f, 0, sizeof(f));
  hqBufPut(q, &f);
}

// Copies and queues one frame; a queue that refuses it (full, without
// put-wait) drops it.
void put_frame(HQUEUE* q, uint32_t* tid, RTC_SUA* sua, const uint8_t* data, int len, int samples, int pace) {
  if (!q) return;
  if (!data || len <= 0) {
    put_end_marker(q);
    return;
  }
  if (!media_running(sua) || !__atomic_load_n(tid, __ATOMIC_SEQ_CST)) return;
  uint8_t* buf = static_cast<uint8_t*>(malloc((size_t)len + RTC_FRAME_HEADROOM));
  if (!buf) return;
  memcpy(buf + RTC_FRAME_HEADROOM, data, (size_t)len);
  RTC_MEDIA_FRAME f;
  memset(&f, 0, sizeof(f));
  f.alloc = buf;
  f.data = buf + RTC_FRAME_HEADROOM;
  f.len = (uint32_t)len;
  f.samples = samples;
  f.pace = pace;
  if (!hqBufPut(q, &f)) free(buf);
}

}  // namespace

void rtc_media_put_video(RTC_SUA* sua, const uint8_t* data, int len, int pace) {
  if (sua) put_frame(sua->video_queue, &sua->video_tid, sua, data, len, 0, pace);
}

void rtc_media_put_audio(RTC_SUA* sua, const uint8_t* data, int len, int samples, int pace) {
  if (sua) put_frame(sua->audio_queue, &sua->audio_tid, sua, data, len, samples, pace);
}

uint32_t rtc_media_queued(const HQUEUE* queue) {
  if (!queue) return 0;
  // front first: read after it, rear can only be as far or farther.
  uint32_t front = __atomic_load_n(&queue->front, __ATOMIC_ACQUIRE);
  uint32_t rear = __atomic_load_n(&queue->rear, __ATOMIC_ACQUIRE);
  return rear - front;
}

void rtc_media_clear_queue(HQUEUE* queue) {
  if (!queue) {
    log_print(HT_LOG_ERR, "%s, hqBufGet failed\r\n", "rtc_media_clear_queue");
    return;
  }
  RTC_MEDIA_FRAME f;
  // The queue waits on get: only what is there is taken.
  while (!hqBufIsEmpty(queue)) {
    if (!hqBufGet(queue, &f)) {
      log_print(HT_LOG_ERR, "%s, hqBufGet failed\r\n", "rtc_media_clear_queue");
      return;
    }
    free(f.alloc);
  }
}

int rtc_media_start_sender(RTC_SUA* sua, int video, uint32_t slots, int put_wait) {
  HQUEUE** q = video ? &sua->video_queue : &sua->audio_queue;
  uint32_t* tid = video ? &sua->video_tid : &sua->audio_tid;
  SysThread& thread = video ? sua->video_thread : sua->audio_thread;
  // One slot of a queue stays empty: slots + 1 units hold slots frames.
  uint32_t mode = HQ_GET_WAIT | (put_wait ? (uint32_t)HQ_PUT_WAIT : 0u);
  *q = hqCreate(slots + 1, sizeof(RTC_MEDIA_FRAME), mode);
  if (!*q) return 0;
  __atomic_store_n(tid, 1, __ATOMIC_SEQ_CST);
  if (!thread.start(video ? rtc_media_video_thread : rtc_media_audio_thread, sua)) {
    __atomic_store_n(tid, 0, __ATOMIC_SEQ_CST);
    log_print(HT_LOG_ERR, "%s, create %s thread failed\r\n", "rtc_media_send_thread", video ? "video" : "audio");
    hqDelete(*q);
    *q = nullptr;
    return 0;
  }
  return 1;
}

bool rtc_media_stop_sender(RTC_SUA* sua, int video) {
  HQUEUE** q = video ? &sua->video_queue : &sua->audio_queue;
  uint32_t* tid = video ? &sua->video_tid : &sua->audio_tid;
  SysThread& thread = video ? sua->video_thread : sua->audio_thread;
  if (!*q) return true;
  // A thread that already ended cleared the queue: the marker finds room.
  if (__atomic_load_n(tid, __ATOMIC_SEQ_CST)) put_end_marker(*q);
  if (!thread.join(RTC_SUA_JOIN_MS)) {
    log_print(HT_LOG_WARN, "%s, sua idx=%u, %s thread did not end in %u ms\r\n", __func__, rtc_sua_index(sua),
              video ? "video" : "audio", RTC_SUA_JOIN_MS);
    return false;
  }
  rtc_media_clear_queue(*q);
  hqDelete(*q);
  *q = nullptr;
  return true;
}
