/*
 * Reads the leading part of an H.265 sequence parameter set, up to the bit depths, into the
 * caller's record. The bytes are unescaped first, then consumed in syntax order, with the profile
 * block's length depending on the sub-layer count read just before it. Fields are stored as they
 * are met, so the record is meaningful only when the parser returns 0. Width and height are the
 * coded size; the conformance window is stored beside them, not subtracted.
 */
#include <cstring>

#include "media/bitstream.h"
#include "media/bitstream_reader.h"
#include "runtime/sys_log.h"

namespace {

const int kMaxH265Sps = 512;

// Copies the unit without emulation prevention; a 00 00 followed by 00, 01
// or 02 ends it.
int h265_unescape(uint8_t* dst, const uint8_t* src, int len) {
  int out = 0, zeros = 0;
  for (int i = 0; i < len; i++) {
    uint8_t b = src[i];
    if (zeros >= 2) {
      if (b == 3) {
        zeros = 0;
        continue;
      }
      if (b <= 2) break;
    }
    zeros = (b == 0) ? zeros + 1 : 0;
    dst[out++] = b;
  }
  return out;
}

// max_sub_layers_minus1 must be at most 6, which the caller checks; it indexes the flag arrays.
void skip_profile_tier_level(BitReader* br, H265_SPS_INFO* sps, int max_sub_layers_minus1) {
  br_skip(br, 3);  // general_profile_space, general_tier_flag
  sps->general_profile_idc = br_bits(br, 5);
  br_skip(br, 32 + 4 + 44);
  sps->general_level_idc = br_bits(br, 8);
  uint8_t profile_present[8] = {0};
  uint8_t level_present[8] = {0};
  for (int i = 0; i < max_sub_layers_minus1; i++) {
    profile_present[i] = (uint8_t)br_bit(br);
    level_present[i] = (uint8_t)br_bit(br);
  }
  // When sub-layers exist, the flag pairs are padded to eight entries: with 2 sub-layers, six
  // 2-bit fillers follow.
  if (max_sub_layers_minus1 > 0)
    for (int i = max_sub_layers_minus1; i < 8; i++) br_skip(br, 2);
  // A second pass is needed because all the flags precede the first sub-layer's data.
  for (int i = 0; i < max_sub_layers_minus1; i++) {
    if (profile_present[i]) br_skip(br, 88);
    if (level_present[i]) br_skip(br, 8);
  }
}

}  // namespace

int h265_parser_parse(H265_SPS_INFO* sps, const uint8_t* nal, int len) {
  if (!sps || !nal || len <= 2 || len > kMaxH265Sps) return -1;
  uint8_t rbsp[kMaxH265Sps];
  int n = h265_unescape(rbsp, nal, len);

  BitReader br;
  br_init(&br, rbsp, n);
  br_skip(&br, 16 + 4);  // NAL header, sps_video_parameter_set_id
  sps->sps_max_sub_layers_minus1 = br_bits(&br, 3);
  // Three bits can hold 7, which the standard does not allow.
  if (sps->sps_max_sub_layers_minus1 > 6) {
    log_print(HT_LOG_ERR, "%s, sps_max_sub_layers_minus1[%d]>6!!!\r\n", "h265_parser_parse",
              (int)sps->sps_max_sub_layers_minus1);
    return -1;
  }
  br_skip(&br, 1);  // sps_temporal_id_nesting_flag
  skip_profile_tier_level(&br, sps, (int)sps->sps_max_sub_layers_minus1);
  sps->sps_seq_parameter_set_id = br_ue(&br);
  sps->chroma_format_idc = br_ue(&br);
  if (sps->chroma_format_idc > 3) {
    log_print(HT_LOG_ERR, "%s, chroma_format_idc[%d]!!!\r\n", "h265_parser_parse", (int)sps->chroma_format_idc);
    return -1;
  }
  if (sps->chroma_format_idc == 3) sps->separate_colour_plane_flag = br_bit(&br);
  sps->pic_width_in_luma_samples = br_ue(&br);
  sps->pic_height_in_luma_samples = br_ue(&br);
  sps->conformance_window_flag = br_bit(&br);
  if (sps->conformance_window_flag) {
    sps->conf_win_left_offset = br_ue(&br);
    sps->conf_win_right_offset = br_ue(&br);
    sps->conf_win_top_offset = br_ue(&br);
    sps->conf_win_bottom_offset = br_ue(&br);
  }
  sps->bit_depth_luma_minus8 = br_ue(&br);
  sps->bit_depth_chroma_minus8 = br_ue(&br);
  // Checked once at the end, so values read past the data are rejected here.
  if (br.overrun) return -1;
  return 0;
}
