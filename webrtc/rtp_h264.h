// Annex B access units split into the NAL units that go into RTP.
#pragma once
#include <cstdint>

// Next NAL unit at or after *pos: its offset and length, with the start code
// before it and the zero bytes that lead the following start code left out.
// *pos moves past it. 1 when found, 0 when no further unit exists. Empty
// units are skipped.
int rtp_h264_next_nal(const uint8_t* au, int len, int* pos, int* nal_off, int* nal_len);
