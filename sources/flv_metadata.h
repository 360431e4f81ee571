// Reader of the onMetaData message of an RTMP stream (AMF0, decoded by
// librtmp): picture size, frame rate and the codecs it announces.
#pragma once
#include <cstdint>

struct FLV_METADATA {
  int width;        // 0 when not given
  int height;       // 0 when not given
  double framerate;  // 0 when not given
  int video_codec;  // VIDEO_CODEC_H264, VIDEO_CODEC_H265, 0 when unknown
  int audio_codec;  // AUDIO_CODEC_G711A, AUDIO_CODEC_G711U, AUDIO_CODEC_AAC, 0
  int samplerate;   // 0 when not given
  int channels;     // from "stereo": 1 or 2, 0 when not given
};

// Decodes the body and reads the members of every object or ECMA array in
// it. When dump is set the decoded object goes to librtmp's debug log.
// Returns 0, or -1 when the body is not valid AMF.
int flv_parse_metadata(const uint8_t* body, int len, FLV_METADATA* meta, int dump);
