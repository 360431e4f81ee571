// The packets a video stream sent lately, before SRTP, kept for
// retransmission: a ring of RTP_HISTORY_SLOTS slots indexed by sequence
// number, each holding one whole RTP packet (header and payload) of at most
// RTP_HISTORY_PACKET bytes, so the count and the bytes are bounded and the
// memory is taken once. Packets older than RTP_HISTORY_MAX_AGE_US count as
// gone. The sending thread puts, the receiving thread takes: both under the
// history's own lock.
#pragma once
#include <cstdint>

#include "webrtc/rtp_sender.h"

enum {
  RTP_HISTORY_SLOTS = 1024,  // a power of two: 65536 sequence numbers wrap onto it evenly
  RTP_HISTORY_PACKET = RTP_HEADER_SIZE + RTP_MAX_PAYLOAD,
};
// About a second of sent packets (the slots hold more at rates up to
// about 10 Mbit/s).
constexpr uint64_t RTP_HISTORY_MAX_AGE_US = 1000000;

struct RTP_HISTORY_SLOT {
  uint64_t sent_us;    // when it was put; 0: empty
  uint64_t resent_us;  // when it was last taken for a resend; 0: never
  uint16_t seq;
  uint16_t len;
  uint8_t data[RTP_HISTORY_PACKET];
};

struct RTP_HISTORY {
  void* mutex;
  RTP_HISTORY_SLOT slots[RTP_HISTORY_SLOTS];
};

// What rtp_history_take found.
enum class RtpHistoryTake {
  Resend,    // copied out; the packet is marked as resent now
  TooSoon,   // resent less than the given gap ago: not again yet
  Missing,   // never put, overwritten, or older than the history
};

// Allocates an empty history (null when memory or the mutex fails).
RTP_HISTORY* rtp_history_create();
void rtp_history_destroy(RTP_HISTORY* h);
// Empties it for a new stream (the memory stays).
void rtp_history_reset(RTP_HISTORY* h);
// Keeps a copy of one RTP packet (len bytes, its sequence number in bytes
// 2-3), sent at now_us. Longer packets and null histories are ignored.
void rtp_history_put(RTP_HISTORY* h, const uint8_t* packet, int len, uint64_t now_us);
// Looks for packet seq at now_us. A packet resent less than min_gap_us ago
// is not handed out again. On Resend it is copied into out (out_size
// bytes, at least its length) and *len is set.
RtpHistoryTake rtp_history_take(RTP_HISTORY* h, uint16_t seq, uint64_t now_us, uint64_t min_gap_us, uint8_t* out,
                                int out_size, int* len);
