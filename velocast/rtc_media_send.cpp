// The send thread of a session: runs its source (file, proxy or devices)
// into the frame queues while media runs, with the sender threads beside.
#include "media/file_demux.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_sua.h"

namespace {

bool media_running(RTC_SUA* sua) {
  return (sua->flags.load() & RTC_SUA_MEDIA_RUNNING) != 0;
}

// The demuxer's consumer callback: file media is paced by the senders.
void on_file_data(uint8_t* data, int len, int type, int samples, int pace, void* user) {
  RTC_SUA* sua = static_cast<RTC_SUA*>(user);
  if (!data || len <= 0) return;  // an empty frame from a codec is no end marker
  if (type == FILE_MEDIA_VIDEO)
    rtc_media_put_video(sua, data, len, pace);
  else
    rtc_media_put_audio(sua, data, len, samples, pace);
}

// The reader runs ahead of the senders in bursts: once a queue is nearly
// full it rests for a while, instead of being woken for every frame a
// sender takes; a queue running low keeps it reading.
constexpr uint32_t kQueueHigh = RTC_FILE_QUEUE_SLOTS - 4;
constexpr uint32_t kQueueLow = 6;
constexpr int64_t kReaderRestNs = 100000000;

bool reader_should_rest(const RTC_SUA* sua) {
  const HQUEUE* queues[2] = {sua->video_queue, sua->audio_queue};
  bool high = false;
  for (const HQUEUE* q : queues) {
    if (!q) continue;
    uint32_t n = rtc_media_queued(q);
    if (n < kQueueLow) return false;
    if (n >= kQueueHigh) high = true;
  }
  return high;
}

}  // namespace

void rtc_media_file_send(RTC_SUA* sua) {
  CFileDemux* demux = sua->source.demux.get();
  if (!demux) {
    log_print(HT_LOG_ERR, "%s, pDemux object is null\r\n", "rtc_media_file_send");
    return;
  }
  demux->setCallback(on_file_data, sua);
  bool video = (sua->media_flags & RTC_MEDIA_VIDEO) && rtc_media_start_sender(sua, 1, RTC_FILE_QUEUE_SLOTS, 1);
  bool audio = (sua->media_flags & RTC_MEDIA_AUDIO) && rtc_media_start_sender(sua, 0, RTC_FILE_QUEUE_SLOTS, 1);
  if (video || audio) {
    while (media_running(sua) && demux->readFrame()) {
      if (reader_should_rest(sua)) rtc_pace_sleep_until(rtc_pace_now_ns() + kReaderRestNs);
    }
    log_print(HT_LOG_INFO, "%s, %s played %d times\r\n", "rtc_media_file_send", sua->stream, demux->getPlayCount());
  }
  bool ended = media_running(sua);
  // The sender threads drain what is queued before they see the end marker.
  rtc_media_stop_sender(sua, 1);
  rtc_media_stop_sender(sua, 0);
  demux->setCallback(nullptr, nullptr);
  // The file is over (or nothing could be sent): the session ends with it.
  if (ended) rtc_sua_request_end(sua, SuaEnd::SourceEnded);
}

void* rtc_media_send_thread(void* arg) {
  RTC_SUA* sua = static_cast<RTC_SUA*>(arg);
  if (sua->media_flags & RTC_MEDIA_FILE)
    rtc_media_file_send(sua);
  else if (sua->media_flags & RTC_MEDIA_PROXY)
    rtc_media_proxy_send(sua);
  else if (sua->media_flags & RTC_MEDIA_DEVICE)
    rtc_media_device_send(sua);
  else
    log_print(HT_LOG_ERR, "%s, pDemux object is null\r\n", "rtc_media_file_send");
  log_print(HT_LOG_DBG, "%s, exit\r\n", "rtc_media_send_thread");
  return nullptr;
}
