// Readers of coded video that need no decoder: Annex B NAL units, emulation
// prevention, NAL types and picture sizes from parameter sets and headers.
// All work on caller-owned buffers, allocate nothing and never read outside
// the given length.
#pragma once
#include <cstdint>

// First start code 00 00 01 at or after begin (its leading 00 when a fourth
// zero precedes it, still at or after begin) that has at least one byte
// after it; end when there is none.
const uint8_t* nal_find_start_code(const uint8_t* begin, const uint8_t* end);

// Copies a NAL unit dropping the 03 of every 00 00 03; writes at most
// capacity - 1 bytes. Returns the bytes written.
int nal_unescape(uint8_t* dst, int capacity, const uint8_t* src, int len);

// Type of the first NAL unit (after a leading start code, if any); 0 for an
// empty buffer.
int h264_nal_type(const uint8_t* buf, int len);
int h265_nal_type(const uint8_t* buf, int len);

// Next NAL unit of an Annex B buffer: *pos is where to search from; on
// success *nal/*nal_len hold the unit without its start code, *pos moves to
// its end. Returns 0 when no unit is left.
int nal_next_unit(const uint8_t* buf, int len, int* pos, const uint8_t** nal, int* nal_len);

// Type of the first picture (VCL) NAL unit of an access unit: H.264 types 1
// to 5 (0 when there is none), H.265 types 0 to 31 (-1 when none). *has_params tells whether
// a sequence parameter set (H.264 7, H.265 33) comes before it. Only the
// units in front of the first picture unit are examined.
int h264_first_vcl_type(const uint8_t* buf, int len, int* has_params);
int h265_first_vcl_type(const uint8_t* buf, int len, int* has_params);

struct H264_SPS_INFO {
  int profile_idc;
  int constraint_flags;
  int level_idc;
  int sps_id;
  int chroma_format_idc;
  int separate_colour_plane;
  int frame_mbs_only;
  int width;   // after cropping
  int height;  // after cropping
  int max_num_reorder_frames;  // -1 when the VUI does not say
};

// Parses an H.264 SPS NAL unit (starting with its header byte, escaped).
// Returns 0 on success, -1 when the unit is cut short or out of range.
int h264_parse_sps(H264_SPS_INFO* info, const uint8_t* nal, int len);

// H.265 SPS fields, in this order, zeroed by the caller first.
struct H265_SPS_INFO {
  uint32_t reserved;
  uint32_t general_profile_idc;
  uint32_t general_level_idc;
  uint32_t separate_colour_plane_flag;
  uint32_t pic_width_in_luma_samples;
  uint32_t pic_height_in_luma_samples;
  uint32_t sps_max_sub_layers_minus1;
  uint32_t sps_seq_parameter_set_id;
  uint32_t chroma_format_idc;
  uint32_t conformance_window_flag;
  uint32_t conf_win_left_offset;
  uint32_t conf_win_right_offset;
  uint32_t conf_win_top_offset;
  uint32_t conf_win_bottom_offset;
  uint32_t bit_depth_luma_minus8;
  uint32_t bit_depth_chroma_minus8;
};

// Parses an H.265 SPS NAL unit (with its 2-byte header). 0 or -1.
int h265_parser_parse(H265_SPS_INFO* sps, const uint8_t* nal, int len);

// Picture size of the stream that buf describes (Annex B parameter sets,
// JPEG headers or an MPEG-4 VOL header), by video codec number. Leaves the
// outputs untouched when none is found.
void avc_parse_video_size(int codec, const uint8_t* buf, int len, int* width, int* height);

// Size of the first JPEG SOF0 / MPEG-4 VOL header; 0 when found, -1 if not.
int jpeg_parse_size(const uint8_t* buf, int len, int* width, int* height);
int mpeg4_parse_vol_size(const uint8_t* buf, int len, int* width, int* height);
