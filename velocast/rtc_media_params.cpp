// Stream parameters of a streamid (ve fps w h vb ae sr ch ab) and the
// completion of a session's audio parameters.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "runtime/text_util.h"
#include "velocast/rtc_media.h"

namespace {

// Bounds of what a browser may ask for; values outside are ignored.
constexpr int MAX_SIDE = 8192;
constexpr double MAX_FPS = 120.0;
constexpr int MAX_VIDEO_KBPS = 100000;
constexpr int MAX_SAMPLERATE = 192000;
constexpr int MAX_CHANNELS = 8;
constexpr int MAX_AUDIO_KBPS = 1024;

// An empty value counts as absent, so "fps=" leaves the setting as it was.
bool param(const char* params, const char* name, char* out, int size) {
  if (!params || !params[0]) return false;
  return get_param_value(params, (int)strlen(params), name, out, size) == 1 && out[0] != '\0';
}

// Whole decimal number in [lo, hi].
bool param_int(const char* params, const char* name, int lo, int hi, int* out) {
  char text[32];
  if (!param(params, name, text, sizeof(text))) return false;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  // The whole text must be a number: "640px" stops at "p" and is refused. A number too large for
  // long comes back as its limit, which lies above hi. On refusal *out keeps its earlier value.
  if (end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = (int)v;
  return true;
}

bool param_double(const char* params, const char* name, double lo, double hi, double* out) {
  char text[32];
  if (!param(params, name, text, sizeof(text))) return false;
  char* end = nullptr;
  double v = strtod(text, &end);
  // The range test is negated so that "nan", which strtod accepts, is refused too: both of its
  // comparisons are false.
  if (end == text || *end != '\0' || !(v >= lo && v <= hi)) return false;
  *out = v;
  return true;
}

bool is_g711(int codec) { return codec == RTC_ACODEC_PCMA || codec == RTC_ACODEC_PCMU; }

}  // namespace

// Fields without a valid parameter keep what the caller put in. 0 is within the bounds and does
// overwrite: "fps=0" clears a configured frame rate, and the file opener then takes the file's.
void rtc_media_apply_video_params(const char* params, RTC_VIDEO_PARAMS* v) {
  char text[32];
  if (param(params, "ve", text, sizeof(text)) && strcasecmp(text, "H264") == 0) v->codec = RTC_VCODEC_H264;
  param_double(params, "fps", 0.0, MAX_FPS, &v->framerate);
  param_int(params, "w", 0, MAX_SIDE, &v->width);
  param_int(params, "h", 0, MAX_SIDE, &v->height);
  param_int(params, "vb", 0, MAX_VIDEO_KBPS, &v->bitrate);
}

int rtc_media_audio_codec_by_name(const char* name) {
  static const struct {
    const char* name;
    int codec;
  } names[] = {
      {"PCMU", 2}, {"G711U", 2}, {"PCMA", 1}, {"G711A", 1}, {"G726", 3},
      {"G722", 5}, {"OPUS", 6},  {"MP4A-LATM", 4}, {"AAC", 4},
  };
  if (!name) return 0;
  for (const auto& n : names)
    if (strcasecmp(name, n.name) == 0) return n.codec;
  return 0;
}

// An unknown codec name keeps the codec already set, since the lookup's 0 means not found.
void rtc_media_apply_audio_params(const char* params, RTC_AUDIO_PARAMS* a) {
  char text[32];
  if (param(params, "ae", text, sizeof(text))) {
    int codec = rtc_media_audio_codec_by_name(text);
    if (codec) a->codec = codec;
  }
  param_int(params, "sr", 0, MAX_SAMPLERATE, &a->samplerate);
  param_int(params, "ch", 0, MAX_CHANNELS, &a->channels);
  param_int(params, "ab", 0, MAX_AUDIO_KBPS, &a->bitrate);
}

// The codec is settled first because the channel and rate rules depend on it. Zero fields are
// filled next, and then the codec's fixed format overrides even values that were asked for: PCMU
// with "sr=16000" still ends at 8000 Hz mono.
void rtc_media_audio_defaults(RTC_AUDIO_PARAMS* a, int src_codec, int src_rate, int src_channels) {
  if (a->codec == 0) a->codec = src_codec;
  if (a->codec == 0) a->codec = RTC_ACODEC_PCMU;
  if (a->samplerate == 0) a->samplerate = src_rate;
  if (a->channels == 0) a->channels = is_g711(a->codec) ? 1 : src_channels;
  // More than two channels are reduced to stereo, so "ch=6" gives 2.
  if (a->channels > 2) a->channels = 2;
  if (is_g711(a->codec)) {
    a->channels = 1;
    a->samplerate = 8000;
    return;
  }
  // Opus in RTP uses a 48 kHz clock whatever the coded bandwidth, and the sender takes this rate
  // as its timestamp clock.
  if (a->codec == RTC_ACODEC_OPUS) {
    a->channels = 2;
    a->samplerate = 48000;
    return;
  }
  // For the other codecs the rate is rounded up to the next one listed: 44000 becomes 44100, and 0
  // becomes 8000. The table must stay in ascending order for this.
  static const int rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
  for (int r : rates) {
    if (r >= a->samplerate) {
      a->samplerate = r;
      return;
    }
  }
  // Reached only by rates above 96000, such as 192000.
  a->samplerate = 48000;
}
