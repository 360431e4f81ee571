// What a publisher sent us lately on one RTP stream, held briefly so that
// lost packets can be asked for again (generic NACK) and put back in order
// before depacketizing: a ring of RTP_RECV_SLOTS slots indexed by sequence
// number, taken once. Packets leave in sequence order; a gap is waited for
// RTP_RECV_WAIT_US at most (or until the ring fills), then given up. Also
// the figures of a receiver report (RFC 3550, 6.4.1 and A.3, A.8).
// One thread uses a buffer (the peer connection's receive thread).
#pragma once
#include <cstdint>

enum {
  RTP_RECV_SLOTS = 512,        // power of two
  RTP_RECV_PACKET = 1500,
  RTP_RECV_MAX_NACK = 64,      // sequence numbers asked for at once
  RTP_RECV_NACK_TRIES = 3,
};
// How long a gap is waited for before the packets behind it go on.
constexpr uint64_t RTP_RECV_WAIT_US = 200000;
// Least time between two requests for the same packet.
constexpr uint64_t RTP_RECV_NACK_GAP_US = 30000;

struct RTP_RECV_SLOT {
  uint64_t arrived_us;  // 0: empty
  uint16_t seq;
  uint16_t len;
  uint8_t data[RTP_RECV_PACKET];
};

struct RTP_RECV_MISSING {
  uint64_t asked_us;  // last request, 0 none
  uint8_t tries;
};

struct RTP_RECV_BUFFER {
  int started;
  uint32_t ssrc;
  uint16_t next;          // the next sequence number to hand out
  uint32_t cycles;        // sequence number wraps (extended highest = cycles << 16 | max_seq)
  uint16_t max_seq;       // highest received
  uint32_t base_ext;      // extended sequence number of the first packet
  uint64_t received;      // packets taken (not duplicates)
  uint64_t lost_given_up; // packets never recovered
  uint64_t recovered;     // gaps filled after a NACK
  uint64_t nacked;        // sequence numbers asked for
  // Interarrival jitter in timestamp units (RFC 3550 A.8), clock rate set.
  uint32_t clock_rate;
  double jitter;
  int64_t last_transit;
  int have_transit;
  // Receiver report interval state (A.3).
  uint32_t expected_prior;
  uint32_t received_prior;
  RTP_RECV_SLOT slots[RTP_RECV_SLOTS];
  RTP_RECV_MISSING missing[RTP_RECV_SLOTS];
};

// (packet, length, user): a packet handed out in order; valid during the call.
typedef void (*rtp_recv_out_fn)(uint8_t* packet, int len, void* user);

void rtp_recv_init(RTP_RECV_BUFFER* b, uint32_t clock_rate);
// Takes one RTP packet (after SRTP) arrived at now_us, then hands out every
// packet that is now in order, and those behind a gap waited for too long.
// Duplicates and packets older than the ring are dropped. 1 taken, 0 not.
int rtp_recv_put(RTP_RECV_BUFFER* b, const uint8_t* pkt, int len, uint64_t now_us, rtp_recv_out_fn out, void* user);
// Hands out what waits behind a gap once the gap has been waited for long
// enough (call it now and then when no packet comes).
void rtp_recv_flush(RTP_RECV_BUFFER* b, uint64_t now_us, rtp_recv_out_fn out, void* user);
// Sequence numbers to ask for now (missing, not asked within
// RTP_RECV_NACK_GAP_US, asked fewer than RTP_RECV_NACK_TRIES times), in
// order, into seqs (room for max). Marks them asked. Returns the count.
int rtp_recv_nacks(RTP_RECV_BUFFER* b, uint64_t now_us, uint16_t* seqs, int max);

// A retransmission (RFC 4588: the original sequence number in front of the
// payload) rewritten in place into the original packet of media_ssrc and
// media_pt. Returns its new length, or -1 when it is no such packet.
int rtp_recv_unwrap_rtx(uint8_t* pkt, int len, uint32_t media_ssrc, int media_pt);

// One report block's figures.
struct RTP_RECV_REPORT {
  uint8_t fraction_lost;   // since the last report, of 256
  int32_t cumulative_lost; // 24 bits, clamped
  uint32_t highest_ext;    // extended highest sequence number
  uint32_t jitter;
};
// The figures for a report now; starts a new interval.
void rtp_recv_report(RTP_RECV_BUFFER* b, RTP_RECV_REPORT* out);
