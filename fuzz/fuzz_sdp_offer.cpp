// link: webrtc runtime
// The offer reader and, on what it takes, the codec choice and the answer
// writer in both roles, on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "webrtc/sdp_answer_write.h"
#include "webrtc/sdp_offer_read.h"

namespace {

// Runs on rejected offers too, so counts and strings must stay in bounds even when the reader
// gives up halfway.
void check_offer(const SDP_OFFER* o) {
  if (o->section_count < 0 || o->section_count > SDP_OFFER_MAX_SECTIONS) __builtin_trap();
  if (strnlen(o->error, sizeof(o->error)) >= sizeof(o->error)) __builtin_trap();
  for (int i = 0; i < o->section_count; i++) {
    const SDP_MEDIA* s = &o->sections[i];
    if (s->codec_count < 0 || s->codec_count > SDP_OFFER_MAX_CODECS) __builtin_trap();
    // strnlen returns the full array size when no terminator is found, so equality already means
    // an unterminated string.
    if (strnlen(s->mid, sizeof(s->mid)) >= sizeof(s->mid)) __builtin_trap();
    // An RTP payload type is a 7-bit field, hence 0 to 127.
    for (int k = 0; k < s->codec_count; k++)
      if (s->codecs[k].pt < 0 || s->codecs[k].pt > 127) __builtin_trap();
  }
}

void answer(const SDP_OFFER* o, int role) {
  SDP_ANSWER_PREFS p = {};
  p.role = role;
  p.want_video = 1;
  p.want_audio = 1;
  p.rtcp_feedback = 1;
  SDP_ANSWER_CHOICE c;
  char why[128];
  if (!sdp_answer_choose(o, &p, &c, why, sizeof(why))) return;
  SDP_ANSWER_INPUT in = {o, &c, role, 1, 2, 3, "AA:BB", "a=ice-ufrag:u\r\na=ice-pwd:p\r\n"};
  static char out[SDP_ANSWER_SIZE];
  int n = sdp_write_answer(&in, out, sizeof(out));
  // A negative n is accepted as a refusal. The size test comes first so that out[n] is read only
  // inside the buffer: n equal to sizeof(out) traps without that read.
  if (n >= int(sizeof(out)) || (n >= 0 && out[n] != '\0')) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The 16 bytes of slack let texts just over the limit reach the reader.
  if (size > SDP_OFFER_TEXT_MAX + 16) return 0;
  static SDP_OFFER offer;
  int ok = sdp_read_offer(reinterpret_cast<const char*>(data), int(size), &offer);
  check_offer(&offer);
  if (!ok) return 0;
  answer(&offer, SDP_ANSWER_ROLE_SEND);
  answer(&offer, SDP_ANSWER_ROLE_RECEIVE);
  return 0;
}
