// The audio codec a WHEP viewer's offer leaves velocast.
#pragma once

#include <cstddef>

struct SDP_OFFER;

// A client that offers Opus and neither G.711 codec (GStreamer's webrtcbin,
// for one) gets Opus: "ae=OPUS" is added to streamid unless it asks for a
// codec itself. Returns 1 when added, 0 otherwise (also when it would not fit).
int rtc_whep_audio_param(const SDP_OFFER* offer, char* streamid, size_t size);
