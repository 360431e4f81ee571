// link: media runtime
// The Annex B helpers and the parameter-set readers on arbitrary bytes: walk
// the units, unescape them, read SPS sizes of every codec.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/bitstream.h"
#include "media/media_types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  // An exact-size copy so that any read past the end is caught.
  std::vector<uint8_t> buf(data, data + size);
  const uint8_t* p = buf.data();
  int len = int(size);

  int pos = 0, nal_len = 0;
  const uint8_t* nal = nullptr;
  uint8_t rbsp[1024];
  while (nal_next_unit(p, len, &pos, &nal, &nal_len)) {
    if (nal < p || nal + nal_len > p + len) __builtin_trap();
    nal_unescape(rbsp, sizeof(rbsp), nal, nal_len);
    H264_SPS_INFO sps;
    h264_parse_sps(&sps, nal, nal_len);
    H265_SPS_INFO hsps;
    memset(&hsps, 0, sizeof(hsps));
    h265_parser_parse(&hsps, nal, nal_len);
  }
  const uint8_t* sc = nal_find_start_code(p, p + len);
  if (sc < p || sc > p + len) __builtin_trap();

  int has_params = 0;
  h264_first_vcl_type(p, len, &has_params);
  h265_first_vcl_type(p, len, &has_params);
  h264_nal_type(p, len);
  h265_nal_type(p, len);
  H264_SPS_INFO whole;
  h264_parse_sps(&whole, p, len);
  H265_SPS_INFO hwhole;
  memset(&hwhole, 0, sizeof(hwhole));
  h265_parser_parse(&hwhole, p, len);

  for (int codec = VIDEO_CODEC_H264; codec <= VIDEO_CODEC_H265; codec++) {
    int w = 0, h = 0;
    avc_parse_video_size(codec, p, len, &w, &h);
  }
  return 0;
}
