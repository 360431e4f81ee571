// Retransmission packets (RFC 4588): an original RTP packet resent on the
// retransmission stream, with that stream's payload type, sequence number
// and SSRC, and the original sequence number in front of the payload.
#pragma once
#include <cstdint>

enum { RTP_RTX_OSN_SIZE = 2 };

// Length of the fixed header, CSRC list and extension of an RTP packet of
// len bytes; -1 when it is no well-formed version 2 packet.
int rtp_header_length(const uint8_t* packet, int len);
// Writes the retransmission packet of the original (len bytes) into out
// (out_size bytes): the header as it was, but with payload type pt,
// sequence number seq and ssrc, then the original sequence number and the
// payload (padding left out). Returns its length, or -1.
int rtp_build_rtx(const uint8_t* orig, int len, int pt, uint16_t seq, uint32_t ssrc, uint8_t* out, int out_size);
