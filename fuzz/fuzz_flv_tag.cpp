// link: sources media runtime
// The FLV tag readers and the RTMP client's message handling on arbitrary
// messages. Input: records of a type byte (8 audio, 9 video, 18 metadata),
// a 16-bit big-endian length and that many body bytes. Nothing is read
// outside a body; video handed out begins with a start code and stays within
// the body; parameter sets fit their buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/sys_log.h"
#include "sources/flv_metadata.h"
#include "sources/flv_tag.h"
#include "sources/rtmp_client.h"

namespace {

struct Span {
  const uint8_t* begin;
  const uint8_t* end;
};

Span g_body;

void on_video(uint8_t* d, int n, uint32_t ts, void*) {
  if (n <= 0) __builtin_trap();
  bool sc4 = n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1;
  bool sc3 = n >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1;
  if (!sc4 && !sc3) __builtin_trap();
  if (ts == 0) return;  // a parameter set from the client's own copy
  if (d < g_body.begin || d + n > g_body.end) __builtin_trap();
}

void on_audio(uint8_t* d, int n, uint32_t, void*) {
  if (n < 0 || d < g_body.begin || d + n > g_body.end) __builtin_trap();
}

// The readers alone, on a copy of their own.
void read_alone(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> b(body);
  int n = int(b.size());
  FLV_VIDEO_TAG vt;
  if (flv_parse_video_tag(b.data(), n, &vt)) {
    if (vt.offset > n) __builtin_trap();
    VIDEO_PARAM_SETS sets = {};
    int size = 4;
    flv_parse_avc_config(b.data() + vt.offset, n - vt.offset, &sets, &size);
    flv_parse_hevc_config(b.data() + vt.offset, n - vt.offset, &sets, &size);
    if (sets.sps.len > int(sizeof(sets.sps.data))) __builtin_trap();
    for (int ls = 3; ls <= 4; ls++) {
      std::vector<uint8_t> c(b);
      if (flv_nalus_to_annexb(c.data() + vt.offset, n - vt.offset, ls) > n - vt.offset) __builtin_trap();
    }
  }
  FLV_AUDIO_TAG at;
  if (flv_parse_audio_tag(b.data(), n, &at) && at.offset > n) __builtin_trap();
  FLV_METADATA meta;
  flv_parse_metadata(b.data(), n, &meta, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 128 * 1024) return 0;
  log_set_level(HT_LOG_FATAL);
  CRtmpClient client;
  client.set_video_callback(on_video);
  client.set_audio_callback(on_audio);
  size_t pos = 0;
  uint32_t ts = 1;
  while (size - pos >= 3) {
    int type = data[pos];
    size_t len = size_t(data[pos + 1]) << 8 | data[pos + 2];
    pos += 3;
    if (len > size - pos) len = size - pos;
    std::vector<uint8_t> body(data + pos, data + pos + len);
    pos += len;
    read_alone(body);
    g_body = {body.data(), body.data() + body.size()};
    if (client.on_message(type, body.data(), int(body.size()), ts++) < 0) break;
  }
  uint8_t sets[1024];
  if (client.get_param_sets(sets, sizeof(sets)) > int(sizeof(sets))) __builtin_trap();
  client.push_param_sets();
  return 0;
}
