// Snapshots: a proxy's key frame (its cached GOP, or the next key frame it
// delivers) or the key frame a session of the stream sent last, as a JPEG.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "media/media_proxy.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_proxy.h"
#include "velocast/rtc_snapshot.h"

namespace {

// How long a proxy without a cached GOP is given for its next key frame.
constexpr int kProxyWaitMs = 2500;
constexpr int kMaxKeyFrame = 4 * 1024 * 1024;

struct Grab {
  std::mutex mutex;
  std::condition_variable cond;
  uint8_t* data = nullptr;
  int len = 0;
};

// A consumer of the proxy for one frame: the first video frame it gets is
// a key frame with its parameter sets.
void on_proxy_frame(uint8_t* data, int len, int kind, int samples, void* user) {
  Grab* g = static_cast<Grab*>(user);
  if (kind != PROXY_MEDIA_VIDEO || !data || len <= 0 || len > kMaxKeyFrame) return;
  std::lock_guard<std::mutex> lock(g->mutex);
  if (g->data) return;
  g->data = static_cast<uint8_t*>(malloc((size_t)len));
  if (!g->data) return;
  memcpy(g->data, data, (size_t)len);
  g->len = len;
  g->cond.notify_all();
}

int proxy_key_frame(const char* key, uint8_t** au, int* len) {
  // Nothing is started for a snapshot: a proxy on demand without viewers has none.
  CMediaProxy* proxy = CMediaProxy::findInstance(key);
  if (!proxy) return 0;
  Grab g;
  if (proxy->addCallback(on_proxy_frame, &g, true)) {
    proxy->pump(on_proxy_frame, &g, 1);
    std::unique_lock<std::mutex> lock(g.mutex);
    g.cond.wait_for(lock, std::chrono::milliseconds(kProxyWaitMs), [&] { return g.data != nullptr; });
    lock.unlock();
    // Once it returns no frame is being handed to this consumer.
    proxy->delCallback(on_proxy_frame, &g);
  }
  CMediaProxy::freeInstance(key);
  if (!g.data) return 0;
  *au = g.data;
  *len = g.len;
  return 1;
}

}  // namespace

int rtc_snapshot_jpeg(const char* streamid, int max_width, uint8_t** jpeg, int* len, int* width, int* height) {
  if (!streamid || !jpeg || !len) return 0;
  RTC_STREAM_DESC d;
  rtc_media_parse_streamid(streamid, &d);
  char key[256];
  snprintf(key, sizeof(key), "%s/%s", d.app, d.stream);
  uint8_t* au = nullptr;
  int au_len = 0;
  int found = rtc_proxy_find(key, nullptr) ? proxy_key_frame(key, &au, &au_len) : 0;
  if (!found) found = rtc_snapshot_key_frame(streamid, &au, &au_len);
  if (!found) return 0;
  int ok = rtc_snapshot_encode(au, au_len, max_width, jpeg, len, width, height);
  free(au);
  return ok;
}
