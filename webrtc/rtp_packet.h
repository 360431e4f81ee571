// The one packet path under rtp_send_packet and the H.264 packetizer.
#pragma once
#include <cstdint>

#include "webrtc/rtp_sender.h"

// Sends prefix (0..2 bytes, may be null) followed by data as the payload of
// one RTP packet of the medium; a due sender report goes first. Result as
// rtp_send_packet; while a video batch is active, video packets are only
// collected (the RTP length is returned) until the batch is full.
int rtp_send_parts(RTP_SENDER* s, int medium, const uint8_t* prefix, int prefix_len, const uint8_t* data, int len,
                   uint32_t timestamp, int marker);
// Protects and sends the collected video packets (RTP_BATCH); the result
// of the last one as rtp_send_packet, 1 when none was collected.
int rtp_flush_video(RTP_SENDER* s);
