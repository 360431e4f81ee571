#include <cstring>

#include "media/bitstream.h"
#include "media/bitstream_reader.h"

namespace {

const int kMaxSpsBytes = 1024;
const int kMaxDimension = 16384;

// Only these profiles code chroma format, bit depths and scaling lists. For others, such as 66 or
// 77, the parser must go straight on and keep chroma format 1 (4:2:0).
bool profile_has_chroma_info(int profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

void skip_scaling_list(BitReader* br, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && !br->overrun; j++) {
    if (next != 0) {
      int delta = br_se(br);
      if (delta < -128 || delta > 127) {
        br->overrun = true;  // not a scaling list: the unit is broken
        return;
      }
      next = (last + delta + 256) % 256;
    }
    last = (next == 0) ? last : next;
  }
}

void skip_hrd(BitReader* br) {
  uint32_t cpb_cnt = br_ue(br) + 1;
  // 32 is the most the syntax allows. Setting overrun makes the callers give up, since the
  // position is meaningless from here.
  if (cpb_cnt > 32) {
    br->overrun = true;
    return;
  }
  br_skip(br, 8);  // bit_rate_scale, cpb_size_scale
  for (uint32_t i = 0; i < cpb_cnt && !br->overrun; i++) {
    br_ue(br);
    br_ue(br);
    br_skip(br, 1);
  }
  br_skip(br, 20);  // four 5-bit delay lengths
}

// Returns max_num_reorder_frames, or -1 when the VUI does not carry it.
int read_vui_reorder(BitReader* br) {
  if (br_bit(br)) {                      // aspect_ratio_info_present_flag
    if (br_bits(br, 8) == 255) br_skip(br, 32);  // Extended_SAR
  }
  if (br_bit(br)) br_skip(br, 1);  // overscan
  if (br_bit(br)) {                // video_signal_type_present_flag
    br_skip(br, 4);
    if (br_bit(br)) br_skip(br, 24);
  }
  if (br_bit(br)) {  // chroma_loc_info_present_flag
    br_ue(br);
    br_ue(br);
  }
  if (br_bit(br)) br_skip(br, 65);  // timing info
  int nal_hrd = br_bit(br);
  if (nal_hrd) skip_hrd(br);
  int vcl_hrd = br_bit(br);
  if (vcl_hrd) skip_hrd(br);
  // Present once if either HRD block was, not once per block.
  if (nal_hrd || vcl_hrd) br_skip(br, 1);  // low_delay_hrd_flag
  br_skip(br, 1);                          // pic_struct_present_flag
  if (!br_bit(br)) return -1;              // bitstream_restriction_flag
  br_skip(br, 1);
  for (int i = 0; i < 4; i++) br_ue(br);
  uint32_t reorder = br_ue(br);
  br_ue(br);  // max_dec_frame_buffering
  // The H.264 picture buffer holds at most 16 frames, so a larger value means damaged data and is
  // reported as not carried.
  if (br->overrun || reorder > 16) return -1;
  return (int)reorder;
}

}  // namespace

int h264_parse_sps(H264_SPS_INFO* info, const uint8_t* nal, int len) {
  if (!info || !nal || len < 4) return -1;
  uint8_t rbsp[kMaxSpsBytes];
  int n = nal_unescape(rbsp, sizeof(rbsp), nal, len);
  if (n < 4 || (rbsp[0] & 0x1F) != 7) return -1;

  BitReader br;
  br_init(&br, rbsp + 1, n - 1);
  memset(info, 0, sizeof(*info));
  // -1 stands for unknown, because 0 is a real answer: no reordering.
  info->max_num_reorder_frames = -1;
  info->profile_idc = (int)br_bits(&br, 8);
  info->constraint_flags = (int)br_bits(&br, 8);
  info->level_idc = (int)br_bits(&br, 8);
  info->sps_id = (int)br_ue(&br);
  info->chroma_format_idc = 1;
  if (profile_has_chroma_info(info->profile_idc)) {
    uint32_t chroma = br_ue(&br);
    if (chroma > 3) return -1;
    info->chroma_format_idc = (int)chroma;
    if (chroma == 3) info->separate_colour_plane = (int)br_bit(&br);
    br_ue(&br);  // bit_depth_luma_minus8
    br_ue(&br);  // bit_depth_chroma_minus8
    br_skip(&br, 1);
    if (br_bit(&br)) {  // seq_scaling_matrix_present_flag
      // 4:4:4 has six 8x8 lists instead of two; the first six are 4x4 lists with 16 entries in
      // either case.
      int lists = (chroma != 3) ? 8 : 12;
      for (int i = 0; i < lists && !br.overrun; i++)
        if (br_bit(&br)) skip_scaling_list(&br, i < 6 ? 16 : 64);
    }
  }
  br_ue(&br);  // log2_max_frame_num_minus4
  uint32_t poc_type = br_ue(&br);
  if (poc_type == 0) {
    br_ue(&br);
  } else if (poc_type == 1) {
    br_skip(&br, 1);
    br_se(&br);
    br_se(&br);
    uint32_t cycle = br_ue(&br);
    if (cycle > 255) return -1;
    for (uint32_t i = 0; i < cycle && !br.overrun; i++) br_se(&br);
  } else if (poc_type > 2) {
    return -1;
  }
  br_ue(&br);         // max_num_ref_frames
  br_skip(&br, 1);    // gaps_in_frame_num_value_allowed_flag
  // Widened before adding 1, so that the largest codes cannot wrap in the size arithmetic below.
  int64_t width_mbs = (int64_t)br_ue(&br) + 1;
  int64_t height_map_units = (int64_t)br_ue(&br) + 1;
  info->frame_mbs_only = (int)br_bit(&br);
  if (!info->frame_mbs_only) br_skip(&br, 1);
  br_skip(&br, 1);  // direct_8x8_inference_flag
  int64_t crop[4] = {0, 0, 0, 0};
  if (br_bit(&br))
    for (int i = 0; i < 4; i++) crop[i] = br_ue(&br);
  if (br.overrun) return -1;

  int chroma_array = info->separate_colour_plane ? 0 : info->chroma_format_idc;
  // Crop offsets count chroma sample units, doubled vertically when fields are allowed. Without a
  // chroma array only that field factor remains.
  int crop_x = 1, crop_y = 2 - info->frame_mbs_only;
  if (chroma_array != 0) {
    int sub_w = (chroma_array == 1 || chroma_array == 2) ? 2 : 1;
    int sub_h = (chroma_array == 1) ? 2 : 1;
    crop_x = sub_w;
    crop_y = sub_h * (2 - info->frame_mbs_only);
  }
  // 1080p in 4:2:0 frames: 120 macroblocks give w = 1920; 68 map units give 1088, and a bottom
  // crop of 4 times crop_y 2 leaves h = 1080.
  int64_t w = width_mbs * 16 - crop_x * (crop[0] + crop[1]);
  int64_t h = (2 - info->frame_mbs_only) * height_map_units * 16 - crop_y * (crop[2] + crop[3]);
  if (w <= 0 || h <= 0 || w > kMaxDimension || h > kMaxDimension) return -1;
  info->width = (int)w;
  info->height = (int)h;

  if (br_bit(&br) && !br.overrun) info->max_num_reorder_frames = read_vui_reorder(&br);
  return 0;
}
