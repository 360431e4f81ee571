/*
 * Puts one stream's RTP packets back in sequence order. rtp_recv_put stores a packet in the ring,
 * updates the highest number and the jitter, then drains from next until it meets a gap it still
 * has to wait for. rtp_recv_flush runs the same drain on time alone, and rtp_recv_nacks lists the
 * holes between next and max_seq. rtp_recv_report turns the counters into loss figures.
 * rtp_recv_init comes first; the first packet, or a new SSRC, then starts the sequence state.
 */
#include "webrtc/rtp_recv_buffer.h"

#include <cstdlib>
#include <cstring>

#include "webrtc/rtp_wire.h"

namespace {

constexpr uint16_t kMask = RTP_RECV_SLOTS - 1;

// Signed distance from b to a across the wrap: a = 2, b = 65534 gives 4, the reverse -4.
int16_t seq_diff(uint16_t a, uint16_t b) { return int16_t(uint16_t(a - b)); }

RTP_RECV_SLOT* slot_of(RTP_RECV_BUFFER* b, uint16_t seq) { return &b->slots[seq & kMask]; }

// Numbers 512 apart share a slot, so the stored seq must match too.
bool holds(const RTP_RECV_BUFFER* b, uint16_t seq) {
  const RTP_RECV_SLOT* s = &b->slots[seq & kMask];
  return s->arrived_us && s->seq == seq;
}

// Packets still waiting from the former SSRC are dropped, not handed out. The totals
// lost_given_up, recovered and nacked carry on.
void start(RTP_RECV_BUFFER* b, uint16_t seq, uint32_t ssrc) {
  uint32_t rate = b->clock_rate;
  for (RTP_RECV_SLOT& s : b->slots) s.arrived_us = 0;
  memset(b->missing, 0, sizeof(b->missing));
  b->started = 1;
  b->ssrc = ssrc;
  b->next = seq;
  b->max_seq = seq;
  b->cycles = 0;
  b->base_ext = seq;
  b->received = 0;
  b->expected_prior = 0;
  b->received_prior = 0;
  b->have_transit = 0;
  b->jitter = 0;
  b->clock_rate = rate;
}

void hand_out(RTP_RECV_BUFFER* b, RTP_RECV_SLOT* s, rtp_recv_out_fn out, void* user) {
  if (out) out(s->data, s->len, user);
  // Freed only after the callback, which reads the slot's own bytes.
  s->arrived_us = 0;
}

// Arrival of the first packet waiting behind the gap at next, 0 when none.
uint64_t gap_since(const RTP_RECV_BUFFER* b) {
  int span = seq_diff(b->max_seq, b->next);
  for (int k = 1; k <= span && k < RTP_RECV_SLOTS; k++) {
    uint16_t seq = uint16_t(b->next + k);
    if (holds(b, seq)) return b->slots[seq & kMask].arrived_us;
  }
  return 0;
}

// Each pass hands out next, gives it up, or returns to wait.
void drain(RTP_RECV_BUFFER* b, uint64_t now_us, rtp_recv_out_fn out, void* user) {
  while (seq_diff(b->max_seq, b->next) >= 0) {
    if (holds(b, b->next)) {
      hand_out(b, slot_of(b, b->next), out, user);
      b->missing[b->next & kMask] = {};
      b->next++;
      continue;
    }
    uint64_t since = gap_since(b);
    // With next = 100 and max_seq = 611 the window spans all 512 slots, so waiting longer would
    // leave no room for 612.
    bool full = seq_diff(b->max_seq, b->next) >= RTP_RECV_SLOTS - 1;
    // A packet that arrived behind the gap at 1000000 holds it open until 1200000. Several missing
    // numbers in front of that packet are then given up in one call.
    if (!full && (!since || now_us - since < RTP_RECV_WAIT_US)) return;
    // Given up: the packets behind it go on.
    b->lost_given_up++;
    b->missing[b->next & kMask] = {};
    b->next++;
  }
}

void note_jitter(RTP_RECV_BUFFER* b, uint32_t ts, uint64_t now_us) {
  if (!b->clock_rate) return;
  int64_t arrival = int64_t(now_us * b->clock_rate / 1000000);
  // The two clocks need no common origin, as just the change in transit counts.
  int64_t transit = arrival - int64_t(ts);
  if (b->have_transit) {
    double d = double(llabs(transit - b->last_transit));
    b->jitter += (d - b->jitter) / 16.0;
  }
  b->last_transit = transit;
  b->have_transit = 1;
}

// A jump beyond the ring: what waits goes on in order, the rest is lost.
void jump(RTP_RECV_BUFFER* b, uint16_t seq, rtp_recv_out_fn out, void* user) {
  while (seq_diff(b->max_seq, b->next) >= 0) {
    if (holds(b, b->next)) hand_out(b, slot_of(b, b->next), out, user);
    else b->lost_given_up++;
    b->missing[b->next & kMask] = {};
    b->next++;
  }
  // With next = 105 after the loop and seq = 700, the 595 numbers 105 to 699 count as lost.
  b->lost_given_up += uint16_t(seq - b->next);
  b->next = seq;
}

void note_highest(RTP_RECV_BUFFER* b, uint16_t seq) {
  if (seq_diff(seq, b->max_seq) <= 0) return;
  // The skipped numbers are new gaps; their records may still hold tries from numbers 512 earlier.
  for (uint16_t s = uint16_t(b->max_seq + 1); s != seq; s++) b->missing[s & kMask] = {};
  // Ahead yet smaller means a wrap: 3 after 65530.
  if (seq < b->max_seq) b->cycles++;
  b->max_seq = seq;
}

}  // namespace

void rtp_recv_init(RTP_RECV_BUFFER* b, uint32_t clock_rate) {
  memset(b, 0, sizeof(*b));
  b->clock_rate = clock_rate;
}

int rtp_recv_put(RTP_RECV_BUFFER* b, const uint8_t* pkt, int len, uint64_t now_us, rtp_recv_out_fn out, void* user) {
  if (!b || !pkt || len < 12 || len > RTP_RECV_PACKET || (pkt[0] >> 6) != 2) return 0;
  // Zero marks an empty slot, so it can't serve as an arrival time.
  if (now_us == 0) now_us = 1;
  uint16_t seq = rtp_get_be16(pkt + 2);
  uint32_t ssrc = rtp_get_be32(pkt + 8);
  if (!b->started || ssrc != b->ssrc) start(b, seq, ssrc);
  int ahead = seq_diff(seq, b->next);
  if (ahead < 0) return 0;  // handed out or given up already
  if (ahead >= RTP_RECV_SLOTS) jump(b, seq, out, user);
  if (holds(b, seq)) return 0;
  RTP_RECV_SLOT* s = slot_of(b, seq);
  if (s->arrived_us) return 0;  // the ring is full behind a gap
  memcpy(s->data, pkt, size_t(len));
  s->len = uint16_t(len);
  s->seq = seq;
  s->arrived_us = now_us;
  if (b->missing[seq & kMask].tries) b->recovered++;
  b->missing[seq & kMask] = {};
  b->received++;
  // Must precede drain, which stops at max_seq.
  note_highest(b, seq);
  note_jitter(b, rtp_get_be32(pkt + 4), now_us);
  drain(b, now_us, out, user);
  return 1;
}

void rtp_recv_flush(RTP_RECV_BUFFER* b, uint64_t now_us, rtp_recv_out_fn out, void* user) {
  if (b && b->started) drain(b, now_us, out, user);
}

int rtp_recv_nacks(RTP_RECV_BUFFER* b, uint64_t now_us, uint16_t* seqs, int max) {
  if (!b || !b->started) return 0;
  int n = 0;
  int span = seq_diff(b->max_seq, b->next);
  for (int k = 0; k < span && k < RTP_RECV_SLOTS && n < max; k++) {
    uint16_t seq = uint16_t(b->next + k);
    if (holds(b, seq)) continue;
    RTP_RECV_MISSING* m = &b->missing[seq & kMask];
    // Asked at 1000000, a number may be asked for again from 1030000 and, if that was done at
    // once, from 1060000; after three tries it is left alone.
    if (m->tries >= RTP_RECV_NACK_TRIES || (m->asked_us && now_us - m->asked_us < RTP_RECV_NACK_GAP_US)) continue;
    m->asked_us = now_us;
    m->tries++;
    seqs[n++] = seq;
    b->nacked++;
  }
  return n;
}

int rtp_recv_unwrap_rtx(uint8_t* pkt, int len, uint32_t media_ssrc, int media_pt) {
  if (!pkt || len < 14 || (pkt[0] >> 6) != 2) return -1;
  int hdr = 12 + 4 * (pkt[0] & 0x0F);
  if (pkt[0] & 0x10) {
    if (hdr + 4 > len) return -1;
    hdr += 4 + 4 * rtp_get_be16(pkt + hdr + 2);
  }
  int end = len;
  // The padding is subtracted just for this check, so that a packet of padding alone is refused;
  // it stays in the packet.
  if (pkt[0] & 0x20) end -= pkt[len - 1];
  if (hdr + 2 > end) return -1;
  uint16_t osn = rtp_get_be16(pkt + hdr);
  // Closes the two-byte hole: with len 100 and hdr 12, 86 bytes move and 98 remain.
  memmove(pkt + hdr, pkt + hdr + 2, size_t(len - hdr - 2));
  rtp_put_be16(pkt + 2, osn);
  rtp_put_be32(pkt + 8, media_ssrc);
  pkt[1] = uint8_t((pkt[1] & 0x80) | (media_pt & 0x7F));
  return len - 2;
}

void rtp_recv_report(RTP_RECV_BUFFER* b, RTP_RECV_REPORT* out) {
  memset(out, 0, sizeof(*out));
  if (!b || !b->started) return;
  uint32_t ext = (b->cycles << 16) | b->max_seq;
  // First number 65534, highest 3 after one wrap: 65539 - 65534 + 1 = 6 expected.
  uint32_t expected = ext - b->base_ext + 1;
  int64_t lost = int64_t(expected) - int64_t(b->received);
  if (lost > 0x7FFFFF) lost = 0x7FFFFF;
  if (lost < -0x800000) lost = -0x800000;
  uint32_t expected_interval = expected - b->expected_prior;
  uint32_t received_interval = uint32_t(b->received) - b->received_prior;
  int64_t lost_interval = int64_t(expected_interval) - int64_t(received_interval);
  // Each call closes the interval, so a second reader would shorten the first one's.
  b->expected_prior = expected;
  b->received_prior = uint32_t(b->received);
  // 5 lost of 20 expected gives 64. Late packets can make the interval's loss negative, which
  // reports as 0.
  out->fraction_lost =
      expected_interval == 0 || lost_interval <= 0 ? 0 : uint8_t((lost_interval << 8) / expected_interval);
  out->cumulative_lost = int32_t(lost);
  out->highest_ext = ext;
  out->jitter = uint32_t(b->jitter);
}
