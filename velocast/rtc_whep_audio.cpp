// The audio codec a WHEP viewer's offer leaves velocast.
#include "velocast/rtc_whep_audio.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "webrtc/sdp_offer_read.h"

namespace {

// Which codecs the offer's audio sections list: bit 0 Opus, bit 1 G.711.
int offered(const SDP_OFFER* o) {
  int found = 0;
  for (int i = 0; i < o->section_count; i++) {
    const SDP_MEDIA* s = &o->sections[i];
    if (s->kind != SDP_KIND_AUDIO || s->rejected) continue;
    for (int k = 0; k < s->codec_count; k++) {
      const SDP_CODEC* c = &s->codecs[k];
      if (strcasecmp(c->name, "opus") == 0 && c->clock_rate == 48000) found |= 1;
      if ((strcasecmp(c->name, "PCMU") == 0 || strcasecmp(c->name, "PCMA") == 0) && c->clock_rate == 8000) found |= 2;
    }
  }
  return found;
}

// "ae=" as a parameter of the streamid's query.
bool asks_codec(const char* streamid) {
  const char* q = strchr(streamid, '?');
  for (const char* p = q; p; p = strchr(p + 1, '&'))
    if (strncasecmp(p + 1, "ae=", 3) == 0) return true;
  return false;
}

}  // namespace

int rtc_whep_audio_param(const SDP_OFFER* offer, char* streamid, size_t size) {
  if (!offer || !streamid || offered(offer) != 1 || asks_codec(streamid)) return 0;
  size_t n = strlen(streamid);
  const char* sep = !strchr(streamid, '?') ? "?" : (n > 0 && streamid[n - 1] == '?' ? "" : "&");
  int w = snprintf(streamid + n, size - n, "%sae=OPUS", sep);
  if (w < 0 || size_t(w) >= size - n) {
    streamid[n] = '\0';
    return 0;
  }
  return 1;
}
