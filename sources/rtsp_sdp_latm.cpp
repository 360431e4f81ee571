// The StreamMuxConfig of an MP4A-LATM fmtp (ISO/IEC 14496-3 1.7.3): one
// program of one layer in mux version 0, whose AudioSpecificConfig follows
// the first 15 bits; it runs to the end of the bits, as decoders take it.
#include <cstring>

#include "sources/rtsp_sdp.h"

namespace {

constexpr int kMaxConfig = 64;
constexpr int kAscStart = 15;  // version, same time framing, subframes, programs, layers
constexpr int kAscMinBits = 13;  // object type, rate index, channel configuration

uint32_t bits_at(const uint8_t* p, int pos, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++, pos++) v = (v << 1) | ((p[pos >> 3] >> (7 - (pos & 7))) & 1u);
  return v;
}

}  // namespace

int rtsp_sdp_latm_config(const RTSP_SDP_MEDIA* m, uint8_t* out, int size) {
  char params[1025];
  char v[2 * kMaxConfig + 1];
  char cpresent[8];
  if (!m || !out || size <= 0 || !rtsp_sdp_fmtp(m, "MP4A-LATM", params, sizeof(params))) return 0;
  // In-band configuration is the default.
  if (!rtsp_sdp_param(params, "cpresent", cpresent, sizeof(cpresent)) || strcmp(cpresent, "0") != 0) return 0;
  if (!rtsp_sdp_param(params, "config", v, sizeof(v))) return 0;
  uint8_t smc[kMaxConfig];
  int n = rtsp_hex_decode(v, smc, sizeof(smc));
  int bits = n * 8;
  if (n <= 0 || bits < kAscStart + kAscMinBits) return 0;
  bool version0 = bits_at(smc, 0, 1) == 0;
  bool same_framing = bits_at(smc, 1, 1) == 1;
  bool one_program = bits_at(smc, 8, 4) == 0;
  bool one_layer = bits_at(smc, 12, 3) == 0;
  if (!version0 || !same_framing || !one_program || !one_layer) return 0;
  int len = (bits - kAscStart + 7) / 8;
  if (len > size) return 0;
  for (int i = 0; i < len; i++) {
    int pos = kAscStart + 8 * i;
    int take = bits - pos < 8 ? bits - pos : 8;
    out[i] = uint8_t(bits_at(smc, pos, take) << (8 - take));
  }
  return len;
}
