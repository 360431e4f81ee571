// SDP readers over the body lines of a DESCRIBE answer.
#include "sources/rtsp_sdp.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "media/media_types.h"
#include "runtime/sys_log.h"
#include "runtime/text_util.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char* skip_blanks(const char* p) {
  while (is_blank(*p)) p++;
  return p;
}

// Next blank-separated token of *p into out; false when none or too long.
bool next_token(const char** p, char* out, int size) {
  const char* s = skip_blanks(*p);
  int n = 0;
  while (s[n] && !is_blank(s[n])) n++;
  *p = s + n;
  if (n == 0 || n >= size) return false;
  memcpy(out, s, size_t(n));
  out[n] = '\0';
  return true;
}

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; s++)
    if (!isdigit((unsigned char)*s)) return false;
  return true;
}

// m=<media> <port> RTP/AVP <pt>...
void read_m_line(const char* value, RTSP_SDP_MEDIA* out) {
  const char* p = value;
  char tok[32];
  char port[16];
  if (!next_token(&p, tok, sizeof(tok))) return;  // media name
  if (!next_token(&p, port, sizeof(port)) || !all_digits(port)) return;
  if (!next_token(&p, tok, sizeof(tok)) || strcasecmp(tok, "RTP/AVP") != 0) return;
  while (next_token(&p, tok, sizeof(tok))) {
    if (!all_digits(tok) || strlen(tok) > 3) continue;
    if (out->pt_count == RTSP_SDP_MAX_PT) return;  // a ninth: no port
    out->pts[out->pt_count++] = uint8_t(atoi(tok));
  }
  if (out->pt_count > 0) out->port = atoi(port);
}

bool media_name_is(const char* value, const char* media) {
  const char* p = value;
  char tok[32];
  return next_token(&p, tok, sizeof(tok)) && strcasecmp(tok, media) == 0;
}

void keep_line(RTSP_SDP_MEDIA* out, const HDRV* line) {
  const char* value = line->value_string ? line->value_string : "";
  if (strcmp(line->header, "a") != 0) return;
  if (strncmp(value, "control:", 8) == 0 && out->control[0] == '\0') {
    const char* c = skip_blanks(value + 8);
    if (strlen(c) >= sizeof(out->control)) {
      log_print(HT_LOG_ERR, "%s, control url too long (%d)\r\n", "rtsp_sdp_read_media", int(strlen(c)));
    } else {
      snprintf(out->control, sizeof(out->control), "%s", c);
    }
  }
  if (out->line_count < RTSP_SDP_MAX_LINES) {
    snprintf(out->lines[out->line_count++], RTSP_SDP_LINE_SIZE, "%s=%s", line->header, value);
  }
}

// The rtpmap line of the first payload type, else the first rtpmap line.
// Sets *pt and the encoding text ("H264/90000").
bool find_rtpmap(const RTSP_SDP_MEDIA* m, int* pt, char* enc, int enc_size) {
  const char* first = nullptr;
  for (int i = 0; i < m->line_count; i++) {
    const char* l = m->lines[i];
    if (strncmp(l, "a=rtpmap:", 9) != 0) continue;
    if (!first) first = l;
    if (m->pt_count > 0 && atoi(l + 9) == m->pts[0]) {
      first = l;
      break;
    }
  }
  if (!first) return false;
  const char* p = first + 9;
  char ptxt[16];
  if (!next_token(&p, ptxt, sizeof(ptxt)) || !all_digits(ptxt)) return false;
  *pt = atoi(ptxt);
  return next_token(&p, enc, enc_size);
}

int number_after(const char* s, char c, int nth) {
  for (int i = 0; i < nth; i++) {
    s = strchr(s, c);
    if (!s) return -1;
    s++;
  }
  return isdigit((unsigned char)*s) ? atoi(s) : -1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int rtsp_sdp_read_media(RTSP_MSG* msg, const char* media, RTSP_SDP_MEDIA* out) {
  if (!out) return 0;
  memset(out, 0, sizeof(*out));
  out->port = -1;
  if (!msg || !media) return 0;
  bool in = false;
  for (auto* line = static_cast<HDRV*>(pps_lookup_start(&msg->ctt_ctx)); line;
       line = static_cast<HDRV*>(pps_lookup_next(&msg->ctt_ctx, line))) {
    const char* value = line->value_string ? line->value_string : "";
    if (strcmp(line->header, "m") == 0) {
      if (in) break;
      if (!media_name_is(value, media)) continue;
      in = true;
      out->present = 1;
      read_m_line(value, out);
      continue;
    }
    if (in) keep_line(out, line);
  }
  pps_lookup_end(&msg->ctt_ctx);
  return out->present;
}

int rtsp_sdp_is_broadcast(RTSP_MSG* msg) {
  if (!msg) return 0;
  int found = 0;
  for (auto* line = static_cast<HDRV*>(pps_lookup_start(&msg->ctt_ctx)); line;
       line = static_cast<HDRV*>(pps_lookup_next(&msg->ctt_ctx, line))) {
    if (strcmp(line->header, "m") == 0) break;
    if (strcmp(line->header, "a") == 0 && line->value_string && strstr(line->value_string, "type:broadcast")) {
      found = 1;
      break;
    }
  }
  pps_lookup_end(&msg->ctt_ctx);
  return found;
}

int rtsp_sdp_video_codec(const RTSP_SDP_MEDIA* m) {
  if (!m || m->pt_count == 0) return VIDEO_CODEC_NONE;
  int codec = m->pts[0] == 26 ? VIDEO_CODEC_JPEG : VIDEO_CODEC_NONE;
  int pt = 0;
  char enc[64];
  if (!find_rtpmap(m, &pt, enc, sizeof(enc))) return codec;
  if (strcasecmp(enc, "H264/90000") == 0) return VIDEO_CODEC_H264;
  if (strcasecmp(enc, "JPEG/90000") == 0) return VIDEO_CODEC_JPEG;
  if (strcasecmp(enc, "MP4V-ES/90000") == 0) return VIDEO_CODEC_MP4;
  if (strcasecmp(enc, "H265/90000") == 0) return VIDEO_CODEC_H265;
  return codec;
}

int rtsp_sdp_audio_codec(const RTSP_SDP_MEDIA* m, int* rate, int* channels, int* g726_bits) {
  if (!m || m->pt_count == 0) return AUDIO_CODEC_NONE;
  int codec = AUDIO_CODEC_NONE;
  if (m->pts[0] == 0) codec = AUDIO_CODEC_G711U;
  if (m->pts[0] == 8) codec = AUDIO_CODEC_G711A;
  if (m->pts[0] == 9) codec = AUDIO_CODEC_G722;
  if (m->pts[0] == 14) codec = AUDIO_CODEC_MPA;
  int pt = 0;
  char enc[64];
  if (find_rtpmap(m, &pt, enc, sizeof(enc))) {
    for (char* c = enc; *c; c++) *c = char(toupper((unsigned char)*c));
    int found = AUDIO_CODEC_NONE;
    if (strstr(enc, "G726")) {
      found = AUDIO_CODEC_G726;
      int bits = strlen(enc) > 5 ? atoi(enc + 5) / 8 : 0;
      if (g726_bits) *g726_bits = bits > 0 ? bits : 2;
    } else if (strstr(enc, "G722")) {
      found = AUDIO_CODEC_G722;
    } else if (strstr(enc, "PCMU")) {
      found = AUDIO_CODEC_G711U;
    } else if (strstr(enc, "PCMA")) {
      found = AUDIO_CODEC_G711A;
    } else if (strstr(enc, "MPEG4-GENERIC")) {
      found = AUDIO_CODEC_AAC;
    } else if (strstr(enc, "OPUS")) {
      found = AUDIO_CODEC_OPUS;
    } else if (strncmp(enc, "MP4A-LATM/", 10) == 0) {
      found = AUDIO_CODEC_AAC;
    } else if (strncmp(enc, "MPA/", 4) == 0) {
      found = AUDIO_CODEC_MPA;
    }
    if (found != AUDIO_CODEC_NONE) {
      codec = found;
      int r = number_after(enc, '/', 1);
      int ch = number_after(enc, '/', 2);
      if (rate && r > 0) *rate = r;
      if (channels) *channels = ch > 0 ? ch : 1;
    }
  }
  if (codec == AUDIO_CODEC_G722) {
    if (rate) *rate = 16000;
    if (channels) *channels = 1;
  }
  if (codec == AUDIO_CODEC_OPUS && rate) *rate = 48000;
  // MPEG audio runs a 90 kHz RTP clock: rate and channels come with the
  // frames (the channels from the rtpmap when it says).
  if (codec == AUDIO_CODEC_MPA) {
    if (rate) *rate = 0;
    int ch = find_rtpmap(m, &pt, enc, sizeof(enc)) ? number_after(enc, '/', 2) : -1;
    if (channels) *channels = ch > 0 ? ch : 0;
  }
  return codec;
}

int rtsp_sdp_encoding(const RTSP_SDP_MEDIA* m, char* out, int size) {
  if (!out || size <= 0) return 0;
  out[0] = '\0';
  if (!m || m->pt_count == 0) return 0;
  int pt = 0;
  char enc[64];
  if (find_rtpmap(m, &pt, enc, sizeof(enc))) {
    snprintf(out, size_t(size), "%.*s", int(strcspn(enc, "/")), enc);
  } else {
    snprintf(out, size_t(size), "payload type %d", m->pts[0]);
  }
  return out[0] != '\0';
}

int rtsp_sdp_fmtp(const RTSP_SDP_MEDIA* m, const char* encoding, char* params, int size) {
  if (params && size > 0) params[0] = '\0';
  if (!m || !encoding || !params || size <= 0) return 0;
  int pt = -1;
  size_t n = strlen(encoding);
  for (int i = 0; i < m->line_count && pt < 0; i++) {
    const char* p = m->lines[i];
    if (strncmp(p, "a=rtpmap:", 9) != 0) continue;
    p += 9;
    char ptxt[16], enc[64];
    if (!next_token(&p, ptxt, sizeof(ptxt)) || !all_digits(ptxt) || !next_token(&p, enc, sizeof(enc))) continue;
    if (strncasecmp(enc, encoding, n) == 0 && atoi(ptxt) >= 1) pt = atoi(ptxt);
  }
  if (pt < 0) return 0;
  char prefix[24];
  int plen = snprintf(prefix, sizeof(prefix), "a=fmtp:%d", pt);
  for (int i = 0; i < m->line_count; i++) {
    const char* l = m->lines[i];
    if (strncmp(l, prefix, size_t(plen)) != 0 || isdigit((unsigned char)l[plen])) continue;
    snprintf(params, size_t(size), "%s", skip_blanks(l + plen));
    return 1;
  }
  return 1;
}

int rtsp_sdp_param(const char* params, const char* name, char* out, int size) {
  if (out && size > 0) out[0] = '\0';
  if (!params || !name || !out || size <= 0) return 0;
  size_t n = strlen(name);
  for (const char* p = params; *p;) {
    p = skip_blanks(p);
    while (*p == ';') p = skip_blanks(p + 1);
    if (strncasecmp(p, name, n) == 0 && p[n] == '=') {
      const char* v = p + n + 1;
      size_t vlen = strcspn(v, " \t;");
      if (vlen >= size_t(size)) return 0;
      memcpy(out, v, vlen);
      out[vlen] = '\0';
      return 1;
    }
    p += strcspn(p, ";");
  }
  return 0;
}

int rtsp_sdp_x_dimensions(const RTSP_SDP_MEDIA* m, int* width, int* height) {
  if (!m) return 0;
  for (int i = 0; i < m->line_count; i++) {
    int w = 0, h = 0;
    if (strncasecmp(m->lines[i], "a=x-dimensions:", 15) != 0) continue;
    if (sscanf(m->lines[i] + 15, "%d,%d", &w, &h) != 2 || w <= 0 || h <= 0 || w > 16384 || h > 16384) continue;
    if (width) *width = w;
    if (height) *height = h;
    return 1;
  }
  return 0;
}

int rtsp_hex_decode(const char* text, uint8_t* out, int size) {
  if (!text || !out) return -1;
  int n = 0;
  for (int i = 0; text[i]; i += 2) {
    int hi = hex_value(text[i]);
    if (hi < 0 || n >= size) return -1;
    int lo = 0;
    if (text[i + 1]) {
      lo = hex_value(text[i + 1]);
      if (lo < 0) return -1;
    }
    out[n++] = uint8_t(hi << 4 | lo);
    if (!text[i + 1]) break;
  }
  return n;
}

int rtsp_b64_unit(const char* b64, int b64_len, uint8_t* out, int size) {
  if (!b64 || !out || size <= 4 || b64_len <= 0) return 0;
  int n = base64_decode(b64, b64_len, out + 4, size - 4);
  if (n <= 0) return 0;
  out[0] = out[1] = out[2] = 0;
  out[3] = 1;
  return n + 4;
}

void rtsp_sdp_aac_fmtp(const RTSP_SDP_MEDIA* m, RTSP_AAC_FMTP* out) {
  memset(out, 0, sizeof(*out));
  out->size_length = 13;
  out->index_length = 3;
  out->index_delta_length = 3;
  char params[1025];
  if (!rtsp_sdp_fmtp(m, "MPEG4-GENERIC", params, sizeof(params))) return;
  char v[128];
  if (strcasestr(params, "config=") && !rtsp_sdp_param(params, "config", v, sizeof(v))) return;  // too long
  char num[16];
  if (rtsp_sdp_param(params, "sizelength", num, sizeof(num))) out->size_length = atoi(num);
  if (rtsp_sdp_param(params, "indexlength", num, sizeof(num))) out->index_length = atoi(num);
  if (rtsp_sdp_param(params, "indexdeltalength", num, sizeof(num))) out->index_delta_length = atoi(num);
  // Lengths beyond what an AU header can hold are not believed.
  if (out->size_length < 1 || out->size_length > 32) out->size_length = 13;
  if (out->index_length < 0 || out->index_length > 32) out->index_length = 3;
  if (out->index_delta_length < 0 || out->index_delta_length > 32) out->index_delta_length = 3;
  if (rtsp_sdp_param(params, "config", v, sizeof(v))) {
    int n = rtsp_hex_decode(v, out->config, sizeof(out->config));
    out->config_len = n > 0 ? n : 0;
  }
}

int rtsp_sdp_mpeg4_config(const RTSP_SDP_MEDIA* m, uint8_t* out, int size) {
  char params[1025];
  char v[1000];
  if (!rtsp_sdp_fmtp(m, "MP4V-ES", params, sizeof(params))) return 0;
  if (!rtsp_sdp_param(params, "config", v, sizeof(v))) return 0;
  int n = rtsp_hex_decode(v, out, size);
  return n > 0 ? n : 0;
}

int rtsp_sdp_h265_donl(const RTSP_SDP_MEDIA* m) {
  char params[1025];
  char v[16];
  if (!rtsp_sdp_fmtp(m, "H265", params, sizeof(params))) return 0;
  if (rtsp_sdp_param(params, "sprop-max-don-diff", v, sizeof(v)) && atoi(v) > 0) return 1;
  if (rtsp_sdp_param(params, "sprop-depack-buf-nalus", v, sizeof(v)) && atoi(v) > 0) return 1;
  return 0;
}

int rtsp_resolve_control(const char* base, const char* control, char* out, int size) {
  if (!base || !control || !out || size <= 0) return 0;
  int n;
  if (strncasecmp(control, "rtsp://", 7) == 0 || strncasecmp(control, "rtsps://", 8) == 0) {
    n = snprintf(out, size_t(size), "%s", control);
  } else if (strcmp(control, "*") == 0) {
    n = snprintf(out, size_t(size), "%s", base);
  } else if (control[0] == '/') {
    const char* auth = strstr(base, "://");
    const char* path = auth ? strchr(auth + 3, '/') : nullptr;
    int keep = path ? int(path - base) : int(strlen(base));
    n = snprintf(out, size_t(size), "%.*s%s", keep, base, control);
  } else {
    size_t blen = strlen(base);
    bool slash = blen > 0 && base[blen - 1] == '/';
    n = snprintf(out, size_t(size), slash ? "%s%s" : "%s/%s", base, control);
  }
  return n >= 0 && n < size ? 1 : 0;
}
