/*
 * Finds the picture size in the headers of four video codecs. avc_parse_video_size picks the
 * parser by codec number: H.264 and H.265 walk NAL units up to a sequence parameter set, JPEG hops
 * from marker to marker, and MPEG-4 reads the VOL header bit by bit. Each parser stores width and
 * height only once it has both, so a failed search leaves the caller's values alone.
 */
#include <cstring>

#include "media/bitstream.h"
#include "media/bitstream_reader.h"
#include "media/media_types.h"
#include "runtime/sys_log.h"

namespace {

const int kMaxDimension = 16384;

bool h264_size(const uint8_t* buf, int len, int* width, int* height) {
  // Without a start code the whole buffer is taken as one bare NAL unit, and the break at the
  // loop's end stops it after a single pass.
  bool has_start = nal_find_start_code(buf, buf + len) < buf + len;
  int pos = 0;
  const uint8_t* nal = buf;
  int nal_len = len;
  while (!has_start || nal_next_unit(buf, len, &pos, &nal, &nal_len)) {
    if (nal_len > 0 && (nal[0] & 0x1F) == 7) {
      H264_SPS_INFO info;
      if (h264_parse_sps(&info, nal, nal_len) != 0) return false;
      *width = info.width;
      *height = info.height;
      log_print(HT_LOG_INFO, "%s, H264 width[%d],height[%d]\r\n", "avc_parse_video_size", *width, *height);
      return true;
    }
    if (!has_start) break;
  }
  return false;
}

// The picture as shown: the coded size less the conformance window, whose
// offsets count in chroma samples (SubWidthC, SubHeightC).
bool h265_cropped_size(const H265_SPS_INFO& sps, int* width, int* height) {
  // Separately coded colour planes are treated like monochrome, so window offsets then count
  // single samples. With 4:2:0, a coded height of 1088 and a bottom offset of 4 give 1088 - 2 * 4
  // = 1080.
  int64_t chroma = sps.separate_colour_plane_flag ? 0 : sps.chroma_format_idc;
  int64_t sub_w = (chroma == 1 || chroma == 2) ? 2 : 1;
  int64_t sub_h = chroma == 1 ? 2 : 1;
  int64_t w = sps.pic_width_in_luma_samples;
  int64_t h = sps.pic_height_in_luma_samples;
  if (sps.conformance_window_flag) {
    w -= sub_w * ((int64_t)sps.conf_win_left_offset + sps.conf_win_right_offset);
    h -= sub_h * ((int64_t)sps.conf_win_top_offset + sps.conf_win_bottom_offset);
  }
  if (w <= 0 || h <= 0 || w > kMaxDimension || h > kMaxDimension) return false;
  *width = (int)w;
  *height = (int)h;
  return true;
}

bool h265_size(const uint8_t* buf, int len, int* width, int* height) {
  bool has_start = nal_find_start_code(buf, buf + len) < buf + len;
  int pos = 0;
  const uint8_t* nal = buf;
  int nal_len = len;
  while (!has_start || nal_next_unit(buf, len, &pos, &nal, &nal_len)) {
    // The type sits in bits 1 to 6 of the first header byte: 33 << 1 is 0x42. Unlike in h264_size,
    // a set that fails to parse does not end the search.
    if (nal_len > 0 && (nal[0] & 0x7E) == 0x42) {
      H265_SPS_INFO sps;
      memset(&sps, 0, sizeof(sps));
      int w = 0, h = 0;
      if (h265_parser_parse(&sps, nal, nal_len) == 0 && h265_cropped_size(sps, &w, &h)) {
        *width = w;
        *height = h;
        log_print(HT_LOG_INFO, "%s, H265 width[%d],height[%d]\r\n", "avc_parse_video_size", *width, *height);
        return true;
      }
    }
    if (!has_start) break;
  }
  return false;
}

inline int be16(const uint8_t* p) { return (p[0] << 8) | p[1]; }

}  // namespace

int jpeg_parse_size(const uint8_t* buf, int len, int* width, int* height) {
  if (!buf || len <= 8) return -1;
  int64_t pos = 0;
  // The bound keeps pos + 8, the last byte read for a size, inside the buffer.
  while (pos < len - 8 && buf[pos] == 0xFF) {
    uint8_t marker = buf[pos + 1];
    if (marker == 0xD8) {
      pos += 2;
    } else if (marker == 0xC0) {
      *height = be16(buf + pos + 5);
      *width = be16(buf + pos + 7);
      return 0;
    } else {
      // The segment length counts its own two bytes but not the marker, so a length of 16 moves
      // pos by 18.
      pos += 2 + be16(buf + pos + 2);
    }
  }
  return -1;
}

int mpeg4_parse_vol_size(const uint8_t* buf, int len, int* width, int* height) {
  if (!buf || len <= 4) return -1;
  const uint8_t* end = buf + len;
  const uint8_t* p = buf;
  const uint8_t* vol = nullptr;
  while ((p = nal_find_start_code(p, end)) < end) {
    while (*p == 0) p++;
    p++;  // the 01 byte; at least one byte follows
    // Start code values 0x20 to 0x2F mark a video object layer; other units are passed over.
    if (*p >= 0x20 && *p <= 0x2F) {
      vol = p + 1;
      break;
    }
  }
  if (!vol) return -1;
  const uint8_t* vol_end = nal_find_start_code(vol, end);

  BitReader br;
  br_init(&br, vol, (int)(vol_end - vol));
  // The header has no byte alignment, so each optional field must be skipped at its exact width or
  // all later reads shift.
  br_skip(&br, 1 + 8);  // random_accessible_vol, video_object_type_indication
  int verid = 1;
  if (br_bit(&br)) {
    verid = (int)br_bits(&br, 4);
    br_skip(&br, 3);
  }
  if (br_bits(&br, 4) == 15) br_skip(&br, 16);  // extended PAR
  if (br_bit(&br)) {                            // vol_control_parameters
    br_skip(&br, 3);                            // chroma_format, low_delay
    if (br_bit(&br)) br_skip(&br, 15 + 1 + 15 + 1 + 15 + 1 + 3 + 11 + 1 + 15 + 1);
  }
  int shape = (int)br_bits(&br, 2);
  if (shape == 3 && verid != 1) br_skip(&br, 4);
  br_skip(&br, 1);
  uint32_t resolution = br_bits(&br, 16);
  br_skip(&br, 1);
  if (br_bit(&br)) {  // fixed_vop_rate
    int bits = 0;
    // The fixed increment takes as many bits as resolution - 1 needs, at least one: 25 gives 24,
    // which is 5 bits.
    for (uint32_t v = resolution > 0 ? resolution - 1 : 0; v > 0; v >>= 1) bits++;
    br_skip(&br, bits < 1 ? 1 : bits);
  }
  // Width and height follow at this position only for a rectangular shape, which is 0.
  if (shape != 0) return -1;
  br_skip(&br, 1);
  int w = (int)br_bits(&br, 13);
  br_skip(&br, 1);
  int h = (int)br_bits(&br, 13);
  // Reads past the end yield zeros and set overrun, so one check here covers all the reads above.
  if (br.overrun || w <= 0 || h <= 0) return -1;
  *width = w;
  *height = h;
  return 0;
}

void avc_parse_video_size(int codec, const uint8_t* buf, int len, int* width, int* height) {
  if (!buf || len <= 4 || !width || !height) return;
  switch (codec) {
    case VIDEO_CODEC_H264:
      h264_size(buf, len, width, height);
      break;
    case VIDEO_CODEC_H265:
      h265_size(buf, len, width, height);
      break;
    case VIDEO_CODEC_JPEG:
      // The JPEG and MPEG-4 parsers do not log a size themselves, so it is done here.
      if (jpeg_parse_size(buf, len, width, height) == 0)
        log_print(HT_LOG_INFO, "%s, MJPEG width[%d],height[%d]\r\n", "avc_parse_video_size", *width, *height);
      break;
    case VIDEO_CODEC_MP4:
      if (mpeg4_parse_vol_size(buf, len, width, height) == 0)
        log_print(HT_LOG_INFO, "%s, MPEG4 width[%d],height[%d]\r\n", "avc_parse_video_size", *width, *height);
      break;
    default:
      break;
  }
}
