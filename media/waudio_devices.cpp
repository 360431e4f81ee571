// The device functions of the audio capture: counts for the command line and
// the session openers, the -l audiodevice listing and the lookup by name.
#include <strings.h>

#include <atomic>

#include "media/waudio_capture.h"
#include "media/wscreen_capture.h"
#include "media/wvideo_capture.h"
#include "runtime/sys_log.h"

namespace {

std::atomic<CWAudioCapture::device_counter> g_video_counter{nullptr};

struct ListCtx {
  FILE* out;
};

bool print_source(const PULSE_SOURCE* s, void* user) {
  fprintf(static_cast<ListCtx*>(user)->out, "index : %d, name : %s\r\n", s->index, s->description);
  return true;
}

struct IndexCtx {
  const char* name;
  int found;
};

bool match_source(const PULSE_SOURCE* s, void* user) {
  IndexCtx* ctx = static_cast<IndexCtx*>(user);
  if (s->index >= AUDIO_CAPTURE_MAX) return false;
  if (strcasecmp(s->description, ctx->name) != 0 && strcasecmp(s->name, ctx->name) != 0) return true;
  ctx->found = s->index;
  return false;
}

bool count_source(const PULSE_SOURCE*, void*) { return true; }

}  // namespace

void CWAudioCapture::setVideoDeviceCounter(device_counter counter) { g_video_counter.store(counter); }

int CWAudioCapture::getDeviceNums(int kind) {
  int n = 0;
  switch (kind) {
    case CAPTURE_KIND_MONITOR:
      return CWScreenCapture::getMonitorCount();
    case CAPTURE_KIND_VIDEO: {
      device_counter counter = g_video_counter.load();
      n = counter ? counter() : CWVideoCapture::getDeviceNums();
      break;
    }
    case CAPTURE_KIND_AUDIO: {
      int err = 0;
      n = pulse_enum_sources(count_source, nullptr, &err);
      if (n < 0) {
        log_print(HT_LOG_ERR, "%s, getDeviceCollection failed. hr=%ld\r\n", "CWAudioCapture::getDeviceNums",
                  (long)err);
        return 0;
      }
      break;
    }
    default:
      return 0;
  }
  if (n < 0) n = 0;
  return n < AUDIO_CAPTURE_MAX ? n : AUDIO_CAPTURE_MAX;
}

void CWAudioCapture::listDevice(FILE* out) {
  if (!out) return;
  fputs("\r\nAvailable audio capture device : \r\n\r\n", out);
  ListCtx ctx = {out};
  int err = 0;
  if (pulse_enum_sources(print_source, &ctx, &err) < 0)
    log_print(HT_LOG_ERR, "%s, getDeviceCollection failed. hr=%ld\r\n", "CWAudioCapture::listDevice", (long)err);
}

int CWAudioCapture::getDeviceIndex(const char* name) {
  if (!name) return 0;
  IndexCtx ctx = {name, 0};
  int err = 0;
  if (pulse_enum_sources(match_source, &ctx, &err) < 0)
    log_print(HT_LOG_ERR, "%s, getDeviceCollection failed. hr=%ld\r\n", "CWAudioCapture::getDeviceIndex", (long)err);
  return ctx.found;
}
