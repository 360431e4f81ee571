// Reading and writing the stream API's proxy objects:
// {"application","suffix","url","ondemand","user"?,"pass"?,"transfer"?,
//  "output"?: {"video"?: {"codec","width","height","framerate","bitrate"},
//              "audio"?: {"codec","samplerate","channels","bitrate"}}}
#include "velocast/rtc_api_body.h"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "media/media_proxy_source.h"
#include "runtime/text_util.h"
#include "velocast/rtc_media.h"

namespace {

struct Reader {
  char* reason;
  int size;
  bool fail(const char* fmt, const char* what) {
    snprintf(reason, (size_t)size, fmt, what);
    return false;
  }
};

// A member that must be a string of 1..max bytes without control characters
// (or is absent when optional). *out gets it; true when well formed.
bool read_text(Reader* r, const cJSON* obj, const char* name, bool required, size_t max, char* out) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  if (!item) return required ? r->fail("%s: missing", name) : true;
  if (!cJSON_IsString(item) || !item->valuestring) return r->fail("%s: not a string", name);
  size_t len = strlen(item->valuestring);
  if (len == 0 && required) return r->fail("%s: empty", name);
  if (len > max) return r->fail("%s: too long", name);
  for (size_t i = 0; i < len; i++)
    if ((unsigned char)item->valuestring[i] < 0x20 || item->valuestring[i] == 0x7F)
      return r->fail("%s: control characters", name);
  memcpy(out, item->valuestring, len + 1);
  return true;
}

// A whole number from 0 to max, absent allowed (then *out is untouched).
bool read_number(Reader* r, const cJSON* obj, const char* name, double max, int* out) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  if (!item) return true;
  if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble) || item->valuedouble < 0 || item->valuedouble > max ||
      item->valuedouble != std::floor(item->valuedouble))
    return r->fail("%s: not a whole number in range", name);
  *out = (int)item->valuedouble;
  return true;
}

bool read_switch(Reader* r, const cJSON* obj, const char* name, bool* out) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  if (!item) return true;
  if (cJSON_IsBool(item)) {
    *out = cJSON_IsTrue(item);
    return true;
  }
  if (cJSON_IsNumber(item) && (item->valuedouble == 0 || item->valuedouble == 1)) {
    *out = item->valuedouble == 1;
    return true;
  }
  return r->fail("%s: not true or false", name);
}

// Names browsers put into a streamid and a URL as they are.
bool name_chars(const char* s) {
  for (; *s; s++) {
    unsigned char c = (unsigned char)*s;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-' || c == '~';
    if (!ok) return false;
  }
  return true;
}

bool read_names(Reader* r, const cJSON* obj, RTC_PROXY* out) {
  char app[64], suffix[192];
  if (!read_text(r, obj, "application", true, sizeof(app) - 1, app)) return false;
  if (!read_text(r, obj, "suffix", true, sizeof(suffix) - 1, suffix)) return false;
  if (!name_chars(app)) return r->fail("%s: letters, digits, '.', '_', '-' and '~' only", "application");
  if (!name_chars(suffix)) return r->fail("%s: letters, digits, '.', '_', '-' and '~' only", "suffix");
  if (rtc_media_is_device_name(suffix)) return r->fail("%s: taken by the capture devices", "suffix");
  snprintf(out->key, sizeof(out->key), "%s/%s", app, suffix);
  return true;
}

bool read_source(Reader* r, const cJSON* obj, RTC_PROXY* out) {
  if (!read_text(r, obj, "url", true, sizeof(out->url) - 1, out->url)) return false;
  int kind = media_proxy_source_kind(out->url);
  if (kind == PROXY_SOURCE_NONE || kind == PROXY_SOURCE_PUBLISH)
    return r->fail("%s: no source client for this scheme (rtsp, rtsps, rtmp..., srt, http, https, ws, wss)", "url");
  char scheme[16], user[64], pass[64], host[128];
  int port = -1;
  url_split(out->url, scheme, sizeof(scheme), user, sizeof(user), pass, sizeof(pass), host, sizeof(host), &port);
  if (!host[0]) return r->fail("%s: no host", "url");
  if (!read_text(r, obj, "user", false, sizeof(out->user) - 1, out->user)) return false;
  if (!read_text(r, obj, "pass", false, sizeof(out->pass) - 1, out->pass)) return false;
  char transfer[16] = "";
  if (!read_text(r, obj, "transfer", false, sizeof(transfer) - 1, transfer)) return false;
  if (!transfer[0] || !strcasecmp(transfer, "TCP")) {
    out->transfer = RTC_TRANSFER_TCP;
  } else if (!strcasecmp(transfer, "UDP")) {
    out->transfer = RTC_TRANSFER_UDP;
  } else if (!strcasecmp(transfer, "MULTICAST")) {
    out->transfer = RTC_TRANSFER_MULTICAST;
  } else {
    return r->fail("%s: TCP, UDP or MULTICAST", "transfer");
  }
  bool ondemand = false;
  if (!read_switch(r, obj, "ondemand", &ondemand)) return false;
  if (ondemand) out->flags |= RTC_PROXY_ONDEMAND;
  return true;
}

bool read_video(Reader* r, const cJSON* video, RTC_VIDEO_PARAMS* v) {
  char codec[16] = "";
  if (!read_text(r, video, "codec", false, sizeof(codec) - 1, codec)) return false;
  if (codec[0] && strcasecmp(codec, "H264") != 0) return r->fail("%s: H264 is what is made", "video codec");
  v->codec = RTC_VCODEC_H264;
  int framerate = 0;
  if (!read_number(r, video, "width", 8192, &v->width) || !read_number(r, video, "height", 8192, &v->height) ||
      !read_number(r, video, "framerate", 240, &framerate) || !read_number(r, video, "bitrate", 1000000, &v->bitrate))
    return false;
  v->framerate = framerate;
  return true;
}

bool read_audio(Reader* r, const cJSON* audio, RTC_AUDIO_PARAMS* a) {
  char codec[16] = "";
  if (!read_text(r, audio, "codec", false, sizeof(codec) - 1, codec)) return false;
  if (codec[0]) {
    a->codec = rtc_media_audio_codec_by_name(codec);
    if (a->codec != RTC_ACODEC_PCMA && a->codec != RTC_ACODEC_PCMU && a->codec != RTC_ACODEC_OPUS)
      return r->fail("%s: PCMA, PCMU or OPUS", "audio codec");
  }
  return read_number(r, audio, "samplerate", 192000, &a->samplerate) &&
         read_number(r, audio, "channels", 2, &a->channels) && read_number(r, audio, "bitrate", 1000000, &a->bitrate);
}

bool read_output(Reader* r, const cJSON* obj, RTC_PROXY* out) {
  const cJSON* output = cJSON_GetObjectItemCaseSensitive(obj, "output");
  if (!output || cJSON_IsNull(output)) return true;
  if (!cJSON_IsObject(output)) return r->fail("%s: not an object", "output");
  out->flags |= RTC_PROXY_HAS_OUTPUT;
  const cJSON* video = cJSON_GetObjectItemCaseSensitive(output, "video");
  if (video) {
    if (!cJSON_IsObject(video)) return r->fail("%s: not an object", "output video");
    if (!read_video(r, video, &out->video)) return false;
    out->output_flags |= RTC_OUTPUT_VIDEO;
  }
  const cJSON* audio = cJSON_GetObjectItemCaseSensitive(output, "audio");
  if (audio) {
    if (!cJSON_IsObject(audio)) return r->fail("%s: not an object", "output audio");
    if (!read_audio(r, audio, &out->audio)) return false;
    out->output_flags |= RTC_OUTPUT_AUDIO;
  }
  return true;
}

const char* transfer_name(int transfer) {
  if (transfer == RTC_TRANSFER_UDP) return "UDP";
  if (transfer == RTC_TRANSFER_MULTICAST) return "MULTICAST";
  return "TCP";
}

const char* audio_codec_name(int codec) {
  if (codec == RTC_ACODEC_PCMA) return "PCMA";
  if (codec == RTC_ACODEC_OPUS) return "OPUS";
  return "PCMU";
}

void add_number(cJSON* obj, const char* name, double value) {
  if (value > 0) cJSON_AddNumberToObject(obj, name, value);
}

cJSON* output_json(const RTC_PROXY* p) {
  cJSON* output = cJSON_CreateObject();
  if (!output) return nullptr;
  if (p->output_flags & RTC_OUTPUT_VIDEO) {
    cJSON* v = cJSON_AddObjectToObject(output, "video");
    if (v) {
      cJSON_AddStringToObject(v, "codec", "H264");
      add_number(v, "width", p->video.width);
      add_number(v, "height", p->video.height);
      add_number(v, "framerate", p->video.framerate);
      add_number(v, "bitrate", p->video.bitrate);
    }
  }
  if (p->output_flags & RTC_OUTPUT_AUDIO) {
    cJSON* a = cJSON_AddObjectToObject(output, "audio");
    if (a) {
      if (p->audio.codec) cJSON_AddStringToObject(a, "codec", audio_codec_name(p->audio.codec));
      add_number(a, "samplerate", p->audio.samplerate);
      add_number(a, "channels", p->audio.channels);
      add_number(a, "bitrate", p->audio.bitrate);
    }
  }
  return output;
}

}  // namespace

int rtc_api_read_proxy_json(const cJSON* obj, RTC_PROXY* out, char* reason, int reason_size) {
  if (!out || !reason || reason_size < 1) return 0;
  memset(out, 0, sizeof(*out));
  reason[0] = '\0';
  Reader r = {reason, reason_size};
  if (!cJSON_IsObject(obj)) {
    r.fail("%s", "not a JSON object");
    return 0;
  }
  out->flags = RTC_PROXY_FROM_API;
  out->tls_verify = 1;
  out->gop_cache = -1;
  if (!read_names(&r, obj, out) || !read_source(&r, obj, out) || !read_output(&r, obj, out)) return 0;
  return 1;
}

int rtc_api_read_proxy(const char* body, int len, RTC_PROXY* out, char* reason, int reason_size) {
  if (!out || !reason || reason_size < 1) return 0;
  if (!body || len <= 0 || len > RTC_API_BODY_MAX) {
    memset(out, 0, sizeof(*out));
    snprintf(reason, (size_t)reason_size, "%s", len > RTC_API_BODY_MAX ? "body too large" : "no body");
    return 0;
  }
  cJSON* obj = cJSON_ParseWithLength(body, (size_t)len);
  if (!obj) {
    memset(out, 0, sizeof(*out));
    snprintf(reason, (size_t)reason_size, "%s", "not JSON");
    return 0;
  }
  int ok = rtc_api_read_proxy_json(obj, out, reason, reason_size);
  cJSON_Delete(obj);
  return ok;
}

cJSON* rtc_api_proxy_json(const RTC_PROXY* p) {
  if (!p) return nullptr;
  cJSON* obj = cJSON_CreateObject();
  if (!obj) return nullptr;
  const char* slash = strchr(p->key, '/');
  char app[64] = "";
  if (slash) snprintf(app, sizeof(app), "%.*s", (int)(slash - p->key), p->key);
  cJSON_AddStringToObject(obj, "application", app);
  cJSON_AddStringToObject(obj, "suffix", slash ? slash + 1 : p->key);
  cJSON_AddStringToObject(obj, "url", p->url);
  cJSON_AddBoolToObject(obj, "ondemand", (p->flags & RTC_PROXY_ONDEMAND) != 0);
  if (p->user[0]) cJSON_AddStringToObject(obj, "user", p->user);
  if (p->pass[0]) cJSON_AddStringToObject(obj, "pass", p->pass);
  if (p->transfer != RTC_TRANSFER_TCP) cJSON_AddStringToObject(obj, "transfer", transfer_name(p->transfer));
  if (p->flags & RTC_PROXY_HAS_OUTPUT) {
    cJSON* output = output_json(p);
    if (output) cJSON_AddItemToObject(obj, "output", output);
  }
  return obj;
}
