// Reading the browser's RTCP (after SRTCP): report blocks of sender and
// receiver reports (RFC 3550, 6.4), BYE and the feedback messages
// (rtcp_feedback.h), and the round-trip time from a block's LSR and DLSR
// against our own sender reports.
#pragma once
#include <cstdint>

#include "webrtc/rtcp_feedback.h"

enum {
  RTCP_PT_SR = 200,
  RTCP_PT_RR = 201,
  RTCP_PT_BYE = 203,
  RTCP_REPORT_BLOCK_SIZE = 24,
  RTCP_MAX_REPORT_BLOCKS = 32,  // kept per compound packet; more are ignored
};

struct RTCP_REPORT_BLOCK {
  uint32_t ssrc;             // the source reported on (one of ours)
  uint8_t fraction_lost;
  int32_t cumulative_lost;   // 24-bit signed on the wire
  uint32_t highest_seq;
  uint32_t jitter;
  uint32_t lsr;              // middle 32 bits of the NTP time of our last report
  uint32_t dlsr;             // delay since it, 1/65536 s
};

struct RTCP_RECEIVED {
  int bye;          // a BYE packet came
  int block_count;  // report blocks in blocks
  RTCP_REPORT_BLOCK blocks[RTCP_MAX_REPORT_BLOCKS];
  RTCP_FEEDBACK feedback;  // NACK, PLI, FIR and REMB of the compound
};

// Walks a compound packet of len bytes. Packets with another version or a
// length past the end stop the walk (what came before is kept). Returns the
// number of RTCP packets read.
int rtcp_read_compound(const uint8_t* data, int len, RTCP_RECEIVED* out);

// Middle 32 bits of an NTP time given in microseconds since 1900.
uint32_t rtcp_ntp_middle(uint64_t ntp_us);
// Round-trip time in milliseconds from a block received at now_middle
// (middle 32 bits of the NTP time): now - LSR - DLSR. -1 when the block
// names no report of ours (LSR 0) or the result is negative or above a
// minute (clocks that disagree).
int rtcp_rtt_ms(uint32_t now_middle, uint32_t lsr, uint32_t dlsr);
