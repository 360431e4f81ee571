// RTCP sender report with source description (CNAME) of one RTP stream, and
// the rule that decides when the next one is due.
#pragma once
#include <cstdint>

#include "webrtc/rtp_sender.h"

// Writes the compound packet (28-byte sender report, then the source
// description when the CNAME is not empty) into out. Returns its length, or
// -1 when it does not fit into size.
int rtcp_build_sr(const RTP_STREAM* st, uint32_t timestamp, uint64_t time_us, uint8_t* out, int size);
// 1 when a report is due before the next packet: none sent yet, or more than
// 5 s since the last one and at least 5600 payload bytes sent since (a 28-byte
// report within 0.5 % of the media bytes).
int rtcp_report_due(const RTP_STREAM* st, uint64_t now_us);
// Length field value and total size of the source description for a CNAME
// of n characters.
int rtcp_sdes_length_field(int n);
int rtcp_sdes_size(int n);
