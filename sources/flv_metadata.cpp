// onMetaData reading on top of librtmp's AMF decoder.
#include "sources/flv_metadata.h"

#include <librtmp/amf.h>

#include <cstring>

#include "media/media_types.h"
#include "sources/flv_amf.h"

namespace {

// Enhanced RTMP announces codecs by their FourCC as a number.
constexpr double FOURCC_AVC1 = 0x61766331;
constexpr double FOURCC_HVC1 = 0x68766331;
constexpr double FOURCC_MP4A = 0x6D703461;

// An AVal carries a length and need not end in NUL. Comparing lengths first also keeps "width"
// from matching a longer name that starts with it.
bool name_is(const AVal& name, const char* text) {
  size_t n = strlen(text);
  return name.av_len == int(n) && memcmp(name.av_val, text, n) == 0;
}

// Equality is exact here, because a double holds every 32-bit integer without rounding.
int video_codec_of(double id) {
  if (id == 7 || id == FOURCC_AVC1) return VIDEO_CODEC_H264;
  if (id == 12 || id == FOURCC_HVC1) return VIDEO_CODEC_H265;
  return 0;
}

int audio_codec_of(double id) {
  if (id == 7) return AUDIO_CODEC_G711A;
  if (id == 8) return AUDIO_CODEC_G711U;
  if (id == 10 || id == FOURCC_MP4A) return AUDIO_CODEC_AAC;
  return 0;
}

// Whole positive numbers that fit an int; anything else reads as 0.
int to_int(double v) { return v > 0 && v < 1e9 ? int(v) : 0; }

// Other names are ignored. When a name comes twice, the later value replaces the earlier one, even
// with 0 if it is out of range.
void read_number(const AVal& name, double v, FLV_METADATA* meta) {
  if (name_is(name, "width")) {
    meta->width = to_int(v);
  } else if (name_is(name, "height")) {
    meta->height = to_int(v);
  } else if (name_is(name, "framerate")) {
    // Kept as a fraction, so 29.97 survives. NaN fails both comparisons and gives 0.
    meta->framerate = v > 0 && v < 1000 ? v : 0;
  } else if (name_is(name, "videocodecid")) {
    meta->video_codec = video_codec_of(v);
  } else if (name_is(name, "audiosamplerate")) {
    meta->samplerate = to_int(v);
  } else if (name_is(name, "audiocodecid")) {
    meta->audio_codec = audio_codec_of(v);
  }
}

void read_members(AMFObject* obj, FLV_METADATA* meta) {
  for (int i = 0; i < obj->o_num; i++) {
    AMFObjectProperty* prop = &obj->o_props[i];
    if (prop->p_type == AMF_NUMBER) {
      read_number(prop->p_name, prop->p_vu.p_number, meta);
    } else if (prop->p_type == AMF_BOOLEAN && name_is(prop->p_name, "stereo")) {
      // librtmp keeps booleans in p_number too.
      meta->channels = prop->p_vu.p_number != 0 ? 2 : 1;
    }
  }
}

}  // namespace

int flv_parse_metadata(const uint8_t* body, int len, FLV_METADATA* meta, int dump) {
  if (!meta) return -1;
  memset(meta, 0, sizeof(*meta));
  if (!body || len <= 0 || !flv_amf0_check(body, len)) return -1;
  AMFObject obj;
  // Zeroed so that AMF_Reset can run after a failed decode and free just what was added.
  memset(&obj, 0, sizeof(obj));
  // The last argument is 0 because the outermost values of a message have no names.
  if (AMF_Decode(&obj, reinterpret_cast<const char*>(body), len, 0) < 0) {
    AMF_Reset(&obj);
    return -1;
  }
  if (dump) AMF_Dump(&obj);
  for (int i = 0; i < obj.o_num; i++) {
    AMFObjectProperty* prop = &obj.o_props[i];
    // Only the direct members are read; objects nested inside them are not searched.
    if (prop->p_type == AMF_OBJECT || prop->p_type == AMF_ECMA_ARRAY) read_members(&prop->p_vu.p_object, meta);
  }
  AMF_Reset(&obj);
  return 0;
}
