// The last key frame of each session's video, kept by its sender thread.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "media/bitstream.h"
#include "runtime/sys_os.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_snapshot.h"
#include "velocast/rtc_sua.h"
#include "velocast/rtc_sua_internal.h"

namespace {

// Larger key frames are not kept (a snapshot needs none that large).
constexpr int kMaxKeyFrame = 4 * 1024 * 1024;
constexpr int kMaxParams = 1024;

struct KeptFrame {
  std::mutex mutex;
  uint32_t serial = 0;  // the session that kept it
  char app[64] = "";
  char stream[192] = "";
  uint8_t* data = nullptr;  // grown to the largest key frame, freed with the session
  int len = 0;
  int cap = 0;
  int has_params = 0;
  uint8_t params[kMaxParams] = {};  // the last SPS and PPS, start codes included
  int params_len = 0;
};

KeptFrame g_kept[RTC_SUA_LIMIT];

// The SPS and PPS in front of the first picture unit, with their start codes.
int copy_params(const uint8_t* data, int len, uint8_t* out, int cap) {
  int pos = 0, n = 0;
  const uint8_t* nal = nullptr;
  int nal_len = 0;
  while (nal_next_unit(data, len, &pos, &nal, &nal_len)) {
    if (nal_len < 1) continue;
    int type = nal[0] & 0x1F;
    if (type >= 1 && type <= 5) break;
    if (type != 7 && type != 8) continue;
    if (n + 4 + nal_len > cap) return 0;
    static const uint8_t start[4] = {0, 0, 0, 1};
    memcpy(out + n, start, 4);
    memcpy(out + n + 4, nal, (size_t)nal_len);
    n += 4 + nal_len;
  }
  return n;
}

bool same_stream(const KeptFrame& k, const char* app, const char* stream) {
  return k.len > 0 && strcasecmp(k.app, app) == 0 && strcmp(k.stream, stream) == 0;
}

}  // namespace

void rtc_snapshot_keep(RTC_SUA* sua, const uint8_t* data, int len) {
  if (!sua || !data || len <= 0 || len > kMaxKeyFrame) return;
  int has_params = 0;
  int type = h264_first_vcl_type(data, len, &has_params);
  uint32_t slot = rtc_sua_index(sua);
  if (slot >= RTC_SUA_LIMIT || (type != 5 && !has_params)) return;
  KeptFrame& k = g_kept[slot];
  std::lock_guard<std::mutex> lock(k.mutex);
  if (k.serial != sua->serial.load()) {
    k.serial = sua->serial.load();
    k.len = 0;
    k.params_len = 0;
    snprintf(k.app, sizeof(k.app), "%s", sua->app);
    snprintf(k.stream, sizeof(k.stream), "%s", sua->stream);
  }
  if (has_params) k.params_len = copy_params(data, len, k.params, kMaxParams);
  if (type != 5) return;
  if (len > k.cap) {
    uint8_t* bigger = static_cast<uint8_t*>(realloc(k.data, (size_t)len));
    if (!bigger) return;
    k.data = bigger;
    k.cap = len;
  }
  memcpy(k.data, data, (size_t)len);
  k.len = len;
  k.has_params = has_params;
}

void rtc_snapshot_forget(const RTC_SUA* sua) {
  uint32_t slot = rtc_sua_index(sua);
  if (slot >= RTC_SUA_LIMIT) return;
  KeptFrame& k = g_kept[slot];
  std::lock_guard<std::mutex> lock(k.mutex);
  if (k.serial != sua->serial.load()) return;
  free(k.data);
  k.data = nullptr;
  k.cap = 0;
  k.len = 0;
  k.params_len = 0;
  k.has_params = 0;
  k.serial = 0;
}

int rtc_snapshot_key_frame(const char* streamid, uint8_t** au, int* len) {
  if (!streamid || !au || !len) return 0;
  RTC_STREAM_DESC d;
  rtc_media_parse_streamid(streamid, &d);
  // Only a session that still plays: the session lock first, as everywhere.
  SysLock sessions(rtc_sua_lock());
  for (uint32_t i = 0; i < RTC_SUA_LIMIT; i++) {
    RTC_SUA* sua = rtc_sua_by_index(i);
    KeptFrame& k = g_kept[i];
    std::lock_guard<std::mutex> lock(k.mutex);
    if (!sua || sua->serial.load() != k.serial || !same_stream(k, d.app, d.stream)) continue;
    int params = k.has_params ? 0 : k.params_len;
    if (!k.has_params && params == 0) continue;
    uint8_t* out = static_cast<uint8_t*>(malloc((size_t)(params + k.len)));
    if (!out) return 0;
    memcpy(out, k.params, (size_t)params);
    memcpy(out + params, k.data, (size_t)k.len);
    *au = out;
    *len = params + k.len;
    return 1;
  }
  return 0;
}
