// RTCP that velocast sends as a receiver (to a publisher): a receiver
// report with one report block and the source description, generic NACKs
// (RFC 4585, 6.2.1) and picture loss indications (6.3.1); and the one thing
// read from the publisher's sender reports for the round trip (LSR).
#pragma once
#include <cstdint>

#include "webrtc/rtp_recv_buffer.h"

enum { RTCP_RECV_CNAME_MAX = 32 };

struct RTCP_RR_INPUT {
  uint32_t sender_ssrc;  // ours
  uint32_t media_ssrc;   // the publisher's stream
  RTP_RECV_REPORT report;
  uint32_t lsr;   // middle 32 bits of the NTP time of its last sender report, 0 none
  uint32_t dlsr;  // since then, 1/65536 s
  const char* cname;  // "" or null: no source description
};

// Each returns the bytes written, or -1 when size is too small.
int rtcp_build_rr(const RTCP_RR_INPUT* in, uint8_t* out, int size);
// NACK for count sequence numbers (in any order; packed into entries of a
// packet id and a 16-bit mask).
int rtcp_build_nack(uint32_t sender_ssrc, uint32_t media_ssrc, const uint16_t* seqs, int count, uint8_t* out,
                    int size);
int rtcp_build_pli(uint32_t sender_ssrc, uint32_t media_ssrc, uint8_t* out, int size);

// The middle 32 bits of the NTP time of the first sender report of ssrc in
// a compound packet: 1 with *middle set, 0 when there is none.
int rtcp_find_sr(const uint8_t* data, int len, uint32_t ssrc, uint32_t* middle);
