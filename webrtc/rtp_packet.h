// The one packet path under rtp_send_packet and the H.264 packetizer.
#pragma once
#include <cstdint>

#include "webrtc/rtp_sender.h"

// Sends prefix (0..2 bytes, may be null) followed by data as the payload of
// one RTP packet of the medium; a due sender report goes first. Result as
// rtp_send_packet.
int rtp_send_parts(RTP_SENDER* s, int medium, const uint8_t* prefix, int prefix_len, const uint8_t* data, int len,
                   uint32_t timestamp, int marker);
