/*
 * Reads the first four bytes of an MPEG audio frame and works out its format, byte length and
 * sample count. Reserved field values are refused before they can index a table.
 */
#include "media/mpa_header.h"

namespace {

// kbit/s by bit rate index: MPEG-1 layers I, II, III; MPEG-2 and 2.5 layer
// I, layers II and III.
const int kBitrate[5][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};
const int kRate[3] = {44100, 48000, 32000};

}  // namespace

int mpa_parse_header(const uint8_t* p, int len, MPA_FRAME_INFO* out) {
  if (!p || len < 4 || !out) return 0;
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return 0;
  int version = (p[1] >> 3) & 3;  // 0 MPEG 2.5, 2 MPEG 2, 3 MPEG 1
  // The field counts down: 3 is layer I, 1 is layer III, and the reserved 0 becomes 4, refused
  // below.
  int layer = 4 - ((p[1] >> 1) & 3);
  int rate_index = (p[2] >> 2) & 3;
  int bitrate_index = p[2] >> 4;
  if (version == 1 || layer == 4 || rate_index == 3 || bitrate_index == 15) return 0;
  bool mpeg1 = version == 3;
  // MPEG-2 halves the MPEG-1 rate and 2.5 quarters it: 44100 gives 22050 or 11025.
  int rate = kRate[rate_index] >> (mpeg1 ? 0 : (version == 2 ? 1 : 2));
  int table = mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4);
  int64_t bitrate = (int64_t)kBitrate[table][bitrate_index] * 1000;
  int padding = (p[2] >> 1) & 1;
  int bytes = 0;
  if (layer == 1)
    bytes = (int)((12 * bitrate / rate + padding) * 4);
  else
    bytes = (int)(((layer == 3 && !mpeg1) ? 72 : 144) * bitrate / rate + padding);
  out->layer = layer;
  out->samplerate = rate;
  out->channels = (p[3] >> 6) == 3 ? 1 : 2;
  out->bytes = bitrate ? bytes : 0;
  out->samples = layer == 1 ? 384 : ((layer == 3 && !mpeg1) ? 576 : 1152);
  return 1;
}
