// H.264 packetizer (RFC 6184): single NAL unit packets and FU-A fragments.
#include "webrtc/rtp_h264.h"

#include "webrtc/rtp_packet.h"
#include "webrtc/rtp_sender.h"

namespace {

constexpr uint8_t kFuA = 28;
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;

// Offset of the first byte of the next 00 00 01 at or after pos, or -1.
int find_start_code(const uint8_t* b, int len, int pos) {
  for (int i = pos; i + 2 < len; i++) {
    if (b[i + 2] > 1) {
      i += 2;  // no start code can begin at i, i+1 or i+2
      continue;
    }
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) return i;
  }
  return -1;
}

int send_fu_a(RTP_SENDER* s, const uint8_t* nal, int len, uint32_t timestamp, int last_unit) {
  uint8_t h = nal[0];
  uint8_t hdr[2] = {uint8_t((h & 0x60) | kFuA), 0};
  int result = 1;
  // The first fragment takes the unit's bytes after H up to its 1342nd.
  int off = 1;
  int room = RTP_H264_MAX_FRAGMENT - 1;
  bool first = true;
  while (off < len) {
    int chunk = len - off < room ? len - off : room;
    bool end = off + chunk >= len;
    hdr[1] = uint8_t((h & 0x1F) | (first ? kFuStart : 0) | (end ? kFuEnd : 0));
    result = rtp_send_parts(s, RTP_MEDIUM_VIDEO, hdr, 2, nal + off, chunk, timestamp, last_unit && end);
    if (result < 0) return -1;
    off += chunk;
    room = RTP_H264_MAX_FRAGMENT;
    first = false;
  }
  return result;
}

// Types 0 and 24 to 31 are unspecified in H.264 and name RTP's own packet
// kinds (aggregates, fragments): the browser would misread such a unit.
bool sendable(const uint8_t* nal) {
  int type = nal[0] & 0x1F;
  return type >= 1 && type <= 23;
}

// Next unit that can go into RTP.
int next_sendable(const uint8_t* au, int len, int* pos, int* off, int* n) {
  while (rtp_h264_next_nal(au, len, pos, off, n)) {
    if (sendable(au + *off)) return 1;
  }
  return 0;
}

int send_nal(RTP_SENDER* s, const uint8_t* nal, int len, uint32_t timestamp, int last_unit) {
  if (len <= RTP_H264_MAX_FRAGMENT) return rtp_send_parts(s, RTP_MEDIUM_VIDEO, nullptr, 0, nal, len, timestamp, last_unit);
  return send_fu_a(s, nal, len, timestamp, last_unit);
}

}  // namespace

int rtp_h264_next_nal(const uint8_t* au, int len, int* pos, int* nal_off, int* nal_len) {
  if (!au || !pos) return 0;
  while (*pos < len) {
    int sc = find_start_code(au, len, *pos);
    if (sc < 0) {
      *pos = len;
      return 0;
    }
    int start = sc + 3;
    int next = find_start_code(au, len, start);
    int end = next < 0 ? len : next;
    *pos = end;
    // Zeros before a start code are trailing_zero_8bits, not part of the
    // unit (a NAL unit never ends with a zero byte).
    while (end > start && au[end - 1] == 0) end--;
    if (end > start) {
      *nal_off = start;
      *nal_len = end - start;
      return 1;
    }
  }
  return 0;
}

namespace {

int send_units(RTP_SENDER* s, const uint8_t* au, int len, uint32_t timestamp) {
  int pos = 0;
  int off = 0;
  int n = 0;
  if (!next_sendable(au, len, &pos, &off, &n)) return 1;
  // One unit is held back so the last one can carry the marker.
  int next_off = 0;
  int next_len = 0;
  while (next_sendable(au, len, &pos, &next_off, &next_len)) {
    if (send_nal(s, au + off, n, timestamp, 0) < 0) return -1;
    off = next_off;
    n = next_len;
  }
  return send_nal(s, au + off, n, timestamp, 1);
}

}  // namespace

int rtp_send_h264(RTP_SENDER* s, const uint8_t* au, int len, uint32_t timestamp) {
  if (!au || len <= 0) return 1;
  if (!s) return -1;
  s->batch.active = 1;
  s->batch.count = 0;
  int r = send_units(s, au, len, timestamp);
  int f = rtp_flush_video(s);
  s->batch.active = 0;
  if (r < 0 || f < 0) return -1;
  if (r == 1 && f == 1) return 1;  // nothing was sendable
  return f == 1 ? r : f;
}
