// Codec lines of an offer's media section: the m= line's formats, rtpmap,
// fmtp and rtcp-fb (which may come in any order).
#include "webrtc/sdp_offer_codec.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Payload type 0..127 at p, followed by a blank or the end; its end in *end.
bool read_pt(const char* p, int* pt, const char** end) {
  if (*p < '0' || *p > '9') return false;
  int v = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    v = v * 10 + (*p - '0');
    // Testing after each digit keeps v small, so a long run of digits cannot overflow it: "1280"
    // already fails at 128.
    if (v > 127) return false;
  }
  if (*p != '\0' && *p != ' ') return false;
  *pt = v;
  *end = p;
  return true;
}

void set_name(SDP_CODEC* c, const char* name, int rate, int channels) {
  size_t n = strlen(name);
  if (n >= sizeof(c->name)) n = sizeof(c->name) - 1;
  memcpy(c->name, name, n);
  c->name[n] = '\0';
  c->clock_rate = rate;
  c->channels = channels;
}

// RFC 3551's static types a section may list without an rtpmap.
void static_defaults(SDP_CODEC* c) {
  // These are only defaults: set_name writes name, rate and channels together, so a later rtpmap
  // for the same type replaces them all.
  if (c->pt == 0) set_name(c, "PCMU", 8000, 1);
  else if (c->pt == 8) set_name(c, "PCMA", 8000, 1);
  else if (c->pt == 9) set_name(c, "G722", 8000, 1);
}

// Null for a type the m= line did not list, which is how rtpmap and fmtp lines for unlisted types
// get dropped.
SDP_CODEC* codec_of(SDP_MEDIA* s, int pt) {
  for (int i = 0; i < s->codec_count; i++)
    if (s->codecs[i].pt == pt) return &s->codecs[i];
  return nullptr;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Six hex digits.
uint32_t parse_profile(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 6; i++) {
    int h = hex_value(p[i]);
    // A short value ends here, because its terminating NUL is no hex digit, so nothing past the
    // string is read.
    if (h < 0) return 0;
    v = v << 4 | uint32_t(h);
  }
  // A seventh hex digit makes the value malformed, and the result is 0 as if it were absent.
  // "42e01f" gives 0x42e01f, with the profile in the top one of the three bytes.
  int after = hex_value(p[6]);
  return after >= 0 ? 0 : v;
}

// Value of key=... in a ';'-separated parameter list, or null.
const char* param(const char* list, const char* key) {
  size_t klen = strlen(key);
  for (const char* p = list; p && *p;) {
    while (*p == ' ' || *p == ';') p++;
    // The key must start a parameter and be followed by '=', so a longer name with the same
    // beginning does not match. The returned value is not cut at the next ';', and callers have to
    // stop there themselves.
    if (strncasecmp(p, key, klen) == 0 && p[klen] == '=') return p + klen + 1;
    p = strchr(p, ';');
  }
  return nullptr;
}

uint32_t feedback_bit(const char* type) {
  if (strcmp(type, "nack") == 0) return SDP_FB_NACK;
  if (strcmp(type, "nack pli") == 0) return SDP_FB_PLI;
  if (strcmp(type, "ccm fir") == 0) return SDP_FB_FIR;
  if (strcmp(type, "goog-remb") == 0) return SDP_FB_REMB;
  return 0;
}

}  // namespace

void sdp_codec_formats(SDP_MEDIA* s, const char* list) {
  const char* p = list;
  while (*p) {
    while (*p == ' ') p++;
    int pt;
    const char* end;
    if (!read_pt(p, &pt, &end)) {
      // A token that is no payload type (an application section's format).
      p = strchr(p, ' ');
      if (!p) return;
      continue;
    }
    p = end;
    // p has already moved past the token, so skipping a duplicate or a type that no longer fits
    // still makes progress.
    if (codec_of(s, pt) || s->codec_count >= SDP_OFFER_MAX_CODECS) continue;
    SDP_CODEC* c = &s->codecs[s->codec_count++];
    memset(c, 0, sizeof(*c));
    c->pt = pt;
    c->channels = 1;
    // Zero is a real payload type, so -1 has to mark that nothing is repaired; otherwise
    // sdp_offer_rtx_for could match type 0.
    c->apt = -1;
    static_defaults(c);
  }
}

void sdp_codec_rtpmap(SDP_MEDIA* s, const char* value) {
  int pt;
  const char* rest;
  if (!read_pt(value, &pt, &rest) || *rest != ' ') return;
  SDP_CODEC* c = codec_of(s, pt);
  if (!c) return;
  char name[SDP_OFFER_CODEC_NAME];
  const char* slash = strchr(rest + 1, '/');
  // For "opus/48000/2" the name is the 4 characters before the first slash, the rate 48000 and the
  // channel count 2.
  size_t n = slash ? size_t(slash - rest - 1) : strlen(rest + 1);
  if (n == 0 || n >= sizeof(name)) return;
  memcpy(name, rest + 1, n);
  name[n] = '\0';
  int rate = slash ? atoi(slash + 1) : 0;
  const char* second = slash ? strchr(slash + 1, '/') : nullptr;
  int channels = second ? atoi(second + 1) : 1;
  if (rate < 0 || rate > 1000000) rate = 0;
  if (channels < 1 || channels > 16) channels = 1;
  set_name(c, name, rate, channels);
}

void sdp_codec_fmtp(SDP_MEDIA* s, const char* value) {
  int pt;
  const char* rest;
  if (!read_pt(value, &pt, &rest) || *rest != ' ') return;
  SDP_CODEC* c = codec_of(s, pt);
  if (!c) return;
  const char* list = rest + 1;
  if (const char* v = param(list, "profile-level-id")) c->profile_level_id = parse_profile(v);
  if (const char* v = param(list, "packetization-mode")) c->packetization_mode = atoi(v) == 1 ? 1 : (atoi(v) == 2 ? 2 : 0);
  if (const char* v = param(list, "level-asymmetry-allowed")) c->level_asymmetry_allowed = atoi(v) == 1;
  if (const char* v = param(list, "apt")) {
    int apt;
    const char* end;
    // read_pt accepts only a blank or the end after the number, but here a ';' may follow, so the
    // digits are copied out first: "96;rtx-time=3000" becomes "96". Four or more digits leave apt
    // unchanged.
    char digits[4] = {0};
    size_t dn = strspn(v, "0123456789");
    if (dn > 0 && dn < sizeof(digits)) {
      memcpy(digits, v, dn);
      if (read_pt(digits, &apt, &end)) c->apt = apt;
    }
  }
}

void sdp_codec_rtcp_fb(SDP_FB_LIST* list, const char* value) {
  int pt = -2;
  const char* rest = value;
  if (*value == '*') {
    rest = value + 1;
  } else if (!read_pt(value, &pt, &rest)) {
    return;
  }
  if (*rest != ' ') return;
  uint32_t bit = feedback_bit(rest + 1);
  if (!bit || list->count >= SDP_OFFER_MAX_FB) return;
  list->pt[list->count] = pt;
  list->bit[list->count] = bit;
  list->count++;
}

void sdp_codec_apply_fb(SDP_MEDIA* s, const SDP_FB_LIST* list) {
  for (int i = 0; i < list->count; i++) {
    for (int k = 0; k < s->codec_count; k++) {
      // Bits are ORed, so a wildcard adds to a type's own lines: "* nack" with "96 nack pli" gives
      // 96 both bits and the other types only NACK.
      if (list->pt[i] == -2 || list->pt[i] == s->codecs[k].pt) s->codecs[k].feedback |= list->bit[i];
    }
  }
}

const SDP_CODEC* sdp_offer_codec(const SDP_MEDIA* s, int pt) {
  if (!s) return nullptr;
  for (int i = 0; i < s->codec_count; i++)
    if (s->codecs[i].pt == pt) return &s->codecs[i];
  return nullptr;
}

int sdp_offer_rtx_for(const SDP_MEDIA* s, int pt) {
  if (!s) return -1;
  for (int i = 0; i < s->codec_count; i++) {
    const SDP_CODEC* c = &s->codecs[i];
    if (c->apt == pt && strcasecmp(c->name, "rtx") == 0) return c->pt;
  }
  return -1;
}

int sdp_h264_profile_idc(const SDP_CODEC* c) {
  // parse_profile also yields 0 for a malformed value, so that case gets 66 as well. 0x640028
  // gives 0x64, which is 100.
  if (!c || c->profile_level_id == 0) return 66;
  return int(c->profile_level_id >> 16);
}
