// Parameter-set storage shared by the RTMP and SRT clients.
#include "sources/flv_param_sets.h"

#include <cstring>

#include "media/media_types.h"

int param_set_store(PARAM_SET* ps, const uint8_t* nal, int len) {
  if (!ps || !nal || len <= 0 || len > PARAM_SET_MAX) return -1;
  // The stored length counts the start code: a 10-byte unit is kept with len 14, and the
  // comparison begins after those four bytes.
  if (ps->len == len + 4 && memcmp(ps->data + 4, nal, size_t(len)) == 0) return 0;
  static const uint8_t start_code[4] = {0, 0, 0, 1};
  memcpy(ps->data, start_code, 4);
  memcpy(ps->data + 4, nal, size_t(len));
  ps->len = len + 4;
  return 1;
}

namespace {

void append_set(const PARAM_SET* ps, uint8_t* buf, int size, int* pos) {
  // A set goes in whole or not at all. With size 30 and 20 bytes used, a 14-byte set is left out,
  // yet an 8-byte one after it still fits.
  if (ps->len <= 0 || ps->len > size - *pos) return;
  memcpy(buf + *pos, ps->data, size_t(ps->len));
  *pos += ps->len;
}

}  // namespace

int video_param_sets_copy(const VIDEO_PARAM_SETS* sets, int codec, uint8_t* buf, int size) {
  if (!sets || !buf || size <= 0) return 0;
  int pos = 0;
  if (codec == VIDEO_CODEC_H265) {
    append_set(&sets->vps, buf, size, &pos);
  } else if (codec != VIDEO_CODEC_H264) {
    return 0;
  }
  append_set(&sets->sps, buf, size, &pos);
  append_set(&sets->pps, buf, size, &pos);
  return pos;
}

void video_param_sets_push(const VIDEO_PARAM_SETS* sets, int codec, ParamSetSink sink, void* user) {
  if (!sets || !sink) return;
  const PARAM_SET* order[3] = {&sets->vps, &sets->sps, &sets->pps};
  // H.264 starts behind the VPS; for other codecs 3 keeps the loop from running.
  int first = codec == VIDEO_CODEC_H265 ? 0 : codec == VIDEO_CODEC_H264 ? 1 : 3;
  for (int i = first; i < 3; i++) {
    if (order[i]->len <= 0) continue;
    // The copy lives on the stack for one pass, so the sink must not keep the pointer after it
    // returns.
    uint8_t copy[sizeof(order[i]->data)];  // the receiver may write into what it gets
    memcpy(copy, order[i]->data, size_t(order[i]->len));
    sink(copy, order[i]->len, 0, user);
  }
}
