// Unit bookkeeping shared by the payload handlers of media/rtp_depack.h.
#pragma once
#include <cstdint>

#include "media/rtp_depack.h"

namespace rtp_depack {

inline bool has_marker(const RTP_CODEC_DEPACK* c) { return (c->rtp.flags & RTP_DEPACK_F_MARKER) != 0; }
inline uint16_t last_seq(const RTP_CODEC_DEPACK* c) { return uint16_t(c->rtp.flags >> RTP_DEPACK_F_SEQ_SHIFT); }

// Offset where collected data begins (behind the MPEG-4 configuration).
int unit_base(const RTP_CODEC_DEPACK* c);

// Called first for every payload. Handles a sequence gap (drops what was
// collected and, when this packet belongs to the damaged unit, the rest of
// it) and skips packets of a unit being dropped. When the timestamp changed
// while data is pending without a marker, the pending unit is delivered
// (deliver_on_new_ts, for senders that leave the marker out) or dropped.
// False: drop this packet.
bool unit_packet_begin(RTP_CODEC_DEPACK* c, bool deliver_on_new_ts);

// Drops what was collected (no skipping).
void unit_discard(RTP_CODEC_DEPACK* c);
// Drops what was collected and the rest of the unit of the current packet.
void unit_drop(RTP_CODEC_DEPACK* c);

// Appends len bytes, with 00 00 00 01 in front when start_code. When it
// would not fit, logs "<fmt>" (one %d: the size wanted) with fn, drops the
// unit and returns false. reserve bytes stay free at the end.
bool unit_append(RTP_CODEC_DEPACK* c, const uint8_t* data, int len, bool start_code, const char* fn,
                 const char* fmt, int reserve = 0);
// Appends without a capacity message (the caller checked).
void unit_put(RTP_CODEC_DEPACK* c, const uint8_t* data, int len);

// Calls the callback with everything from buf[0] (configuration included)
// and empties the pending data.
void unit_deliver(RTP_CODEC_DEPACK* c);

// Captures H.264 / H.265 parameter sets from one whole NAL unit.
void capture_h264_params(RTP_CODEC_DEPACK* c, const uint8_t* nal, int len);
void capture_h265_params(RTP_CODEC_DEPACK* c, const uint8_t* nal, int len);

}  // namespace rtp_depack
