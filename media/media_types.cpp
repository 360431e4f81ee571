/*
 * Translates between the program's codec numbers and FFmpeg codec ids, with one table for video
 * and one for audio. Both directions scan the same rows from the front and return the first match.
 * A value without a row gives 0 either way, since AV_CODEC_ID_NONE is 0.
 */
#include "media/media_types.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace {

struct CodecPair {
  int num;
  AVCodecID id;
};

const CodecPair kVideo[] = {
    {VIDEO_CODEC_H264, AV_CODEC_ID_H264},
    {VIDEO_CODEC_MP4, AV_CODEC_ID_MPEG4},
    {VIDEO_CODEC_JPEG, AV_CODEC_ID_MJPEG},
    {VIDEO_CODEC_H265, AV_CODEC_ID_HEVC},
};

const CodecPair kAudio[] = {
    {AUDIO_CODEC_G711A, AV_CODEC_ID_PCM_ALAW}, {AUDIO_CODEC_G711U, AV_CODEC_ID_PCM_MULAW},
    {AUDIO_CODEC_G726, AV_CODEC_ID_ADPCM_G726}, {AUDIO_CODEC_AAC, AV_CODEC_ID_AAC},
    {AUDIO_CODEC_G722, AV_CODEC_ID_ADPCM_G722}, {AUDIO_CODEC_OPUS, AV_CODEC_ID_OPUS},
    {AUDIO_CODEC_MPA, AV_CODEC_ID_MP3},  // FFmpeg's MP3 decoder reads layers I and II too
};

// N is deduced from the array, so a new row needs no length changed elsewhere.
template <int N>
int id_of(const CodecPair (&table)[N], int num) {
  for (const CodecPair& p : table)
    if (p.num == num) return p.id;
  return AV_CODEC_ID_NONE;
}

template <int N>
int num_of(const CodecPair (&table)[N], int id) {
  for (const CodecPair& p : table)
    if (p.id == id) return p.num;
  // Equals VIDEO_CODEC_NONE and AUDIO_CODEC_NONE, so no row may use 0 as its number.
  return 0;
}

}  // namespace

int media_video_codec_id(int codec) { return id_of(kVideo, codec); }
int media_audio_codec_id(int codec) { return id_of(kAudio, codec); }
int media_video_codec_num(int codec_id) { return num_of(kVideo, codec_id); }
int media_audio_codec_num(int codec_id) { return num_of(kAudio, codec_id); }
