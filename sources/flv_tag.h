// Readers of FLV tag bodies as RTMP carries them: video tag headers (legacy
// codec ids 7 and 12, and the enhanced header with a FourCC), AVC and HEVC
// decoder configuration records, length-prefixed NAL units, audio tag headers
// and the AAC AudioSpecificConfig. No state, no allocation; every read is
// bounded by the given length.
#pragma once
#include <cstdint>

#include "sources/flv_param_sets.h"

enum {
  FLV_CODEC_ID_AVC = 7,
  FLV_CODEC_ID_HEVC = 12,  // legacy id some servers use for H.265
};

enum {
  FLV_SOUND_G711A = 7,
  FLV_SOUND_G711U = 8,
  FLV_SOUND_AAC = 10,
};

// FLV_VIDEO_TAG.packet_type
enum {
  FLV_VIDEO_SEQUENCE_HEADER = 0,  // decoder configuration record
  FLV_VIDEO_NALU = 1,             // length-prefixed NAL units of one picture
  FLV_VIDEO_END = 2,              // end of sequence
  FLV_VIDEO_OTHER = 3,
};

struct FLV_VIDEO_TAG {
  int codec;        // VIDEO_CODEC_H264, VIDEO_CODEC_H265, or 0 for others
  int enhanced;     // 1: enhanced header (IsExHeader bit and a FourCC)
  int packet_type;  // FLV_VIDEO_*
  int raw_type;     // the packet type as the tag carries it
  int key;          // frame type 1 (key frame)
  int32_t cts;      // composition time offset in ms
  int offset;       // first payload byte in the body
};

// Reads the header of a video tag body. Returns 1, or 0 when the body is too
// short for its header.
int flv_parse_video_tag(const uint8_t* body, int len, FLV_VIDEO_TAG* tag);

// Reads the first SPS and PPS of an AVCDecoderConfigurationRecord (rec is the
// payload of a sequence header) into sets and the NAL length size (1 to 4)
// into *nal_length_size. Entries longer than PARAM_SET_MAX are passed over.
// Returns 0, or -1 when the record is shorter than its fixed part or an entry
// runs past its end.
int flv_parse_avc_config(const uint8_t* rec, int len, VIDEO_PARAM_SETS* sets, int* nal_length_size);

// The same for an HEVCDecoderConfigurationRecord: the first VPS (type 32),
// SPS (33) and PPS (34) of its arrays.
int flv_parse_hevc_config(const uint8_t* rec, int len, VIDEO_PARAM_SETS* sets, int* nal_length_size);

// Turns the length-prefixed NAL units of a picture in data into one Annex B
// access unit, in place, from the start of data. A unit whose bytes already
// begin with 00 00 00 01 is kept as it is; a unit that runs past the end ends
// the access unit before it. NAL length sizes 3 and 4 are supported (3 gives
// three-byte start codes). Returns the length of the access unit, 0 when no
// unit was found, -1 for an unsupported length size.
int flv_nalus_to_annexb(uint8_t* data, int len, int nal_length_size);

struct FLV_AUDIO_TAG {
  int sound_format;     // high 4 bits of the first byte
  int codec;            // AUDIO_CODEC_G711A, AUDIO_CODEC_G711U, AUDIO_CODEC_AAC or 0
  int stereo;           // low bit of the first byte
  int aac_packet_type;  // AAC: 0 AudioSpecificConfig, 1 raw frame; -1 when absent
  int offset;           // first payload byte in the body
};

// Reads the header of an audio tag body. Returns 1, or 0 for an empty body.
int flv_parse_audio_tag(const uint8_t* body, int len, FLV_AUDIO_TAG* tag);

// Sample rate and channel count of a two-byte AudioSpecificConfig. Unknown
// frequency indexes give 44100.
void flv_aac_config_info(uint8_t b0, uint8_t b1, int* samplerate, int* channels);
