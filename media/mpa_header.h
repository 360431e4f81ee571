// MPEG-1/2/2.5 audio frame headers (layers I to III): what a frame holds and
// how long it is, without a decoder.
#pragma once
#include <cstdint>

struct MPA_FRAME_INFO {
  int layer;       // 1 to 3
  int samplerate;  // Hz
  int channels;    // 1 or 2
  int bytes;       // frame length with its header; 0 for free-format bit rates
  int samples;     // per channel
};

// 1 when p (len bytes) begins with a valid frame header, which fills out.
int mpa_parse_header(const uint8_t* p, int len, MPA_FRAME_INFO* out);
