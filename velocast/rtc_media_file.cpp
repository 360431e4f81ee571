// Files as session sources: each session has its own demuxer (viewers play
// from their own positions), read ahead of the pacer by a small fixed set of
// reader threads shared by every such session. A job reads until both rings
// reach the high mark; the pacer asks for the next one when a ring runs
// below the low mark. At the end of the file the session ends once all of
// it went out.
#include "media/file_demux.h"
#include "runtime/sys_log.h"
#include "velocast/rtc_job_pool.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_media_run.h"
#include "velocast/rtc_pacer.h"
#include "velocast/rtc_sua.h"

namespace {

RtcJobPool g_readers;

// The demuxer's consumer callback: file media is paced by the pacer.
void on_file_data(uint8_t* data, int len, int type, int samples, int pace, void* user) {
  RTC_SUA* sua = static_cast<RTC_SUA*>(user);
  if (!data || len <= 0) return;  // an empty frame from a codec is no end marker
  if (type == FILE_MEDIA_VIDEO)
    rtc_media_put_video(sua, data, len, pace);
  else
    rtc_media_put_audio(sua, data, len, samples, pace);
}

bool rings_full(RTC_SUA* sua) {
  const RTC_PACED& p = sua->media.paced;
  return p.ring[RTC_PACED_VIDEO].count() >= RTC_FILE_RING_HIGH || p.ring[RTC_PACED_AUDIO].count() >= RTC_FILE_RING_HIGH;
}

void read_ahead(void* owner) {
  RTC_SUA* sua = static_cast<RTC_SUA*>(owner);
  CFileDemux* demux = sua->source.demux.get();
  if (!demux || sua->media.file_ended.load()) return;
  while (sua->media.running.load() && !rings_full(sua)) {
    if (demux->readFrame()) continue;
    sua->media.file_ended.store(1);
    log_print(HT_LOG_INFO, "%s, %s played %d times\r\n", "rtc_media_file_send", sua->stream, demux->getPlayCount());
    sua->media.paced.source_done.store(1);
    rtc_pacer_wake(&sua->media.paced);
    return;
  }
}

}  // namespace

int rtc_media_readers_start(int threads) {
  if (threads <= 0) threads = rtc_pool_threads(4, 2, 4);
  return g_readers.start(threads, "file readers") ? 1 : 0;
}

void rtc_media_readers_stop() { g_readers.stop(); }

bool rtc_media_file_start(RTC_SUA* sua) {
  CFileDemux* demux = sua->source.demux.get();
  if (!demux) {
    log_print(HT_LOG_ERR, "%s, pDemux object is null\r\n", "rtc_media_file_send");
    return false;
  }
  demux->setCallback(on_file_data, sua);
  if (!(sua->media_flags & (RTC_MEDIA_VIDEO | RTC_MEDIA_AUDIO))) return false;
  // Without reader threads (tests) the first part is read here.
  if (!g_readers.post(read_ahead, sua)) read_ahead(sua);
  return true;
}

void rtc_media_file_taken(RTC_SUA* sua, uint32_t left) {
  if (left >= RTC_FILE_RING_LOW || sua->media.file_ended.load() || !sua->media.running.load()) return;
  g_readers.post(read_ahead, sua);
}

void rtc_media_file_stop(RTC_SUA* sua) {
  // running is clear: a job in progress ends after its current frame.
  g_readers.forget(sua);
  if (sua->source.demux) sua->source.demux->setCallback(nullptr, nullptr);
}
