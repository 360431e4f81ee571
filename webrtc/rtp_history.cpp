/*
 * Keeps recently sent RTP packets so that they can be sent again on request. rtp_history_put files
 * a packet under the low bits of its sequence number, replacing what was there, and
 * rtp_history_take copies it out if it is still present, young enough and not just resent. Both
 * work under the mutex, and sent_us 0 marks an empty slot.
 */
#include "webrtc/rtp_history.h"

#include <cstdlib>
#include <cstring>

#include "runtime/sys_os.h"
#include "webrtc/rtp_wire.h"

namespace {

// The mask needs a power of two; numbers sharing low bits share a slot, so take compares the full
// seq.
RTP_HISTORY_SLOT* slot_of(RTP_HISTORY* h, uint16_t seq) { return &h->slots[seq & (RTP_HISTORY_SLOTS - 1)]; }

}  // namespace

RTP_HISTORY* rtp_history_create() {
  auto* h = static_cast<RTP_HISTORY*>(calloc(1, sizeof(RTP_HISTORY)));
  if (!h) return nullptr;
  h->mutex = sys_os_create_mutex();
  if (!h->mutex) {
    free(h);
    return nullptr;
  }
  return h;
}

void rtp_history_destroy(RTP_HISTORY* h) {
  if (!h) return;
  sys_os_destroy_mutex(h->mutex);
  free(h);
}

void rtp_history_reset(RTP_HISTORY* h) {
  if (!h) return;
  SysLock lock(h->mutex);
  for (RTP_HISTORY_SLOT& s : h->slots) {
    s.sent_us = 0;
    s.resent_us = 0;
    s.len = 0;
  }
}

void rtp_history_put(RTP_HISTORY* h, const uint8_t* packet, int len, uint64_t now_us) {
  if (!h || !packet || len < RTP_HEADER_SIZE || len > RTP_HISTORY_PACKET) return;
  uint16_t seq = rtp_get_be16(packet + 2);
  SysLock lock(h->mutex);
  RTP_HISTORY_SLOT* s = slot_of(h, seq);
  memcpy(s->data, packet, size_t(len));
  s->len = uint16_t(len);
  s->seq = seq;
  // Time 0 is stored as 1, since 0 means empty.
  s->sent_us = now_us ? now_us : 1;
  s->resent_us = 0;
}

RtpHistoryTake rtp_history_take(RTP_HISTORY* h, uint16_t seq, uint64_t now_us, uint64_t min_gap_us, uint8_t* out,
                                int out_size, int* len) {
  if (!h || !out || !len) return RtpHistoryTake::Missing;
  SysLock lock(h->mutex);
  RTP_HISTORY_SLOT* s = slot_of(h, seq);
  if (s->sent_us == 0 || s->seq != seq || s->len > out_size) return RtpHistoryTake::Missing;
  // The first test keeps the unsigned difference from wrapping when now_us is earlier.
  if (now_us > s->sent_us && now_us - s->sent_us > RTP_HISTORY_MAX_AGE_US) return RtpHistoryTake::Missing;
  if (s->resent_us && now_us >= s->resent_us && now_us - s->resent_us < min_gap_us) return RtpHistoryTake::TooSoon;
  memcpy(out, s->data, s->len);
  *len = s->len;
  s->resent_us = now_us ? now_us : 1;
  return RtpHistoryTake::Resend;
}
