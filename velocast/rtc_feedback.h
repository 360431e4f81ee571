// What a session's browser asks of the session's video through RTCP
// feedback: key pictures and its bit rate estimate go to the encoder that
// codes the video (a desktop or camera capture's, a recoding proxy's or
// file's), shared with its other viewers; video that passes through cannot
// follow them (the requests are only counted by the peer connection).
#pragma once
#include <cstdint>

#include "webrtc/peer_connection.h"

struct RTC_SUA;
class CEncoderFeedback;

// The peer connection's feedback callback (session: the RTC_SUA). Runs on
// the peer connection's thread while the session's source is held.
void rtc_feedback_on_peer(PcFeedback what, uint64_t value, void* session);
// Where the session's video takes feedback: null when it passes through or
// there is no video.
CEncoderFeedback* rtc_feedback_target(RTC_SUA* sua);
// The session's estimate leaves its encoder (after its peer connection is
// gone, before its source is released).
void rtc_feedback_release(RTC_SUA* sua);
