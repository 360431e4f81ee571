// Source client kind by URL scheme, and the event codes the proxy acts on.
#include <cstring>

#include "media/media_proxy_source.h"

namespace {

// Compares no more than the prefix's length; a shorter s differs at its terminating zero, so
// nothing is read past it.
bool starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

}  // namespace

int media_proxy_source_kind(const char* url) {
  if (!url) return PROXY_SOURCE_NONE;
  static const struct {
    const char* prefix;
    int kind;
  } kinds[] = {
      {"rtsp://", PROXY_SOURCE_RTSP},   {"rtsps://", PROXY_SOURCE_RTSP},  {"ws://", PROXY_SOURCE_RTSP_WS},
      {"wss://", PROXY_SOURCE_RTSP_WS}, {"http://", PROXY_SOURCE_HTTP},   {"https://", PROXY_SOURCE_HTTP},
      {"rtmp://", PROXY_SOURCE_RTMP},   {"rtmpt://", PROXY_SOURCE_RTMP},  {"rtmps://", PROXY_SOURCE_RTMP},
      {"rtmpe://", PROXY_SOURCE_RTMP},  {"rtmpfp://", PROXY_SOURCE_RTMP}, {"rtmfp://", PROXY_SOURCE_RTMP},
      {"rtmpte://", PROXY_SOURCE_RTMP}, {"rtmpts://", PROXY_SOURCE_RTMP}, {"srt://", PROXY_SOURCE_SRT},
      {"publish:", PROXY_SOURCE_PUBLISH},
  };
  for (const auto& k : kinds)
    if (starts_with(url, k.prefix)) return k.kind;
  return PROXY_SOURCE_NONE;
}

int media_proxy_is_describe_event(int evt) {
  return evt == PROXY_EVT_RTSP_PLAYING || evt == PROXY_EVT_MJPEG_CONNECTED || evt == PROXY_EVT_RTMP_VIDEO ||
         evt == PROXY_EVT_RTMP_AUDIO || evt == PROXY_EVT_SRT_VIDEO || evt == PROXY_EVT_SRT_AUDIO ||
         evt == PROXY_EVT_PUBLISH_READY;
}

int media_proxy_is_reconnect_event(int evt) {
  // The authentication failures, 6 and 26, are not in the list and give 0, as do the describe
  // codes such as 3 or 80.
  static const int codes[] = {0, 2, 4, 7, 20, 22, 24, 27, 40, 42, 43, 46, 60, 62, 63, 66};
  for (int c : codes)
    if (c == evt) return 1;
  return 0;
}
