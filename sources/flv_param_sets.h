// Video parameter sets kept by the RTMP and SRT clients, each with a
// four-byte start code, so that the media proxy can put them in front of key
// frames and give them to a decoder.
#pragma once
#include <cstdint>

#define PARAM_SET_MAX 260  // longest unit kept, without its start code

struct PARAM_SET {
  uint8_t data[4 + PARAM_SET_MAX];  // 00 00 00 01 and the unit
  int len;                          // 0 while none was seen
};

struct VIDEO_PARAM_SETS {
  PARAM_SET vps;  // H.265 only
  PARAM_SET sps;
  PARAM_SET pps;
};

// Keeps the NAL unit (without start code) in ps. Returns 1 when ps changed,
// 0 when it already held this unit, -1 when the unit is empty or longer than
// PARAM_SET_MAX (ps is kept).
int param_set_store(PARAM_SET* ps, const uint8_t* nal, int len);

// Copies the sets of the codec (H.264: SPS, PPS; H.265: VPS, SPS, PPS) one
// after the other into buf; a set that does not fit in what is left is
// skipped. Returns the bytes written (0 for other codecs).
int video_param_sets_copy(const VIDEO_PARAM_SETS* sets, int codec, uint8_t* buf, int size);

// Receiver of parameter sets (the clients' video callback type).
typedef void (*ParamSetSink)(uint8_t* data, int len, uint32_t ts, void* user);

// Hands each set of the codec that is not empty to sink with timestamp 0,
// in the order of video_param_sets_copy, each from a copy of its own.
void video_param_sets_push(const VIDEO_PARAM_SETS* sets, int codec, ParamSetSink sink, void* user);
