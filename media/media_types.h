// Codec numbers, parameter records and consumer callback types shared by the
// encoders, decoders, capture objects, the demuxer and the proxy.
#pragma once
#include <cstdint>

enum {
  VIDEO_CODEC_NONE = 0,
  VIDEO_CODEC_H264 = 1,
  VIDEO_CODEC_MP4 = 2,
  VIDEO_CODEC_JPEG = 3,
  VIDEO_CODEC_H265 = 4,
};

enum {
  AUDIO_CODEC_NONE = 0,
  AUDIO_CODEC_G711A = 1,
  AUDIO_CODEC_G711U = 2,
  AUDIO_CODEC_G726 = 3,
  AUDIO_CODEC_AAC = 4,
  AUDIO_CODEC_G722 = 5,
  AUDIO_CODEC_OPUS = 6,
  AUDIO_CODEC_MPA = 7,  // MPEG-1/2 audio layers I to III; a source codec only
};

// Coded media handed to a consumer. data is valid only during the call.
// extra: 1 for video; for audio the samples per channel the packet covers
// (0 when draining).
typedef void (*EncodedDataCallback)(uint8_t* data, int len, int extra, void* user);

struct VideoEncodeParams {
  int SrcWidth;
  int SrcHeight;
  int SrcPixFmt;  // AVPixelFormat
  int Flip;       // nonzero: pictures arrive bottom-up
  int DstCodec;   // VIDEO_CODEC_*
  int DstWidth;
  int DstHeight;
  int Reserved1;
  double DstFramerate;
  int DstBitrate;  // kbit/s; <= 0 selects the automatic rate
  int Reserved2;
};

struct AudioEncodeParams {
  int SrcSamplerate;
  int SrcChannels;
  int SrcSamplefmt;  // AVSampleFormat
  int DstCodec;      // AUDIO_CODEC_*
  int DstSamplerate;
  int DstChannels;
  int DstBitrate;    // kbit/s; <= 0 selects the automatic rate
  int DstSamplefmt;  // AVSampleFormat handed to the codec
};

// FFmpeg codec id (AVCodecID) for a codec number; 0 for an unknown number.
int media_video_codec_id(int codec);
int media_audio_codec_id(int codec);
// Codec number for an FFmpeg codec id; 0 when it has none.
int media_video_codec_num(int codec_id);
int media_audio_codec_num(int codec_id);
