// Readers of the SDP description in a DESCRIBE answer: media sections,
// codecs, fmtp parameters and the control URL resolution.
#pragma once
#include <cstdint>

#include "sources/rtsp_msg.h"

#define RTSP_SDP_MAX_PT 8
// Attribute lines kept per media section (a= lines; rtpmap, fmtp and
// x-dimensions are looked up among them).
#define RTSP_SDP_MAX_LINES 16
#define RTSP_SDP_LINE_SIZE 500
#define RTSP_CONTROL_SIZE 256

struct RTSP_SDP_MEDIA {
  int present;    // the section exists
  int port;       // from the m= line, -1 when not stored
  int pt_count;
  uint8_t pts[RTSP_SDP_MAX_PT];
  int line_count;
  char lines[RTSP_SDP_MAX_LINES][RTSP_SDP_LINE_SIZE];  // "a=..." texts
  char control[RTSP_CONTROL_SIZE];                     // a=control value, "" when none
};

// Reads the first media section of that name ("video", "audio"; any case).
// 1 when it exists. An m= line with another protocol than RTP/AVP yields no
// payload types; a ninth payload type ends the reading without a port.
int rtsp_sdp_read_media(RTSP_MSG* msg, const char* media, RTSP_SDP_MEDIA* out);
// 1 when an a= line before the first m= line contains "type:broadcast".
int rtsp_sdp_is_broadcast(RTSP_MSG* msg);

// Codec numbers (media/media_types.h) from payload types and a=rtpmap.
int rtsp_sdp_video_codec(const RTSP_SDP_MEDIA* m);
int rtsp_sdp_audio_codec(const RTSP_SDP_MEDIA* m, int* rate, int* channels, int* g726_bits);

// Encoding name of the section's rtpmap ("H264", "MP4A-LATM"), else
// "payload type <n>" of its first payload type. 0 without payload types.
int rtsp_sdp_encoding(const RTSP_SDP_MEDIA* m, char* out, int size);

// Parameters of the a=fmtp line of the payload type whose rtpmap encoding
// begins with encoding (any case). 1 when found (params may be empty).
int rtsp_sdp_fmtp(const RTSP_SDP_MEDIA* m, const char* encoding, char* params, int size);
// One "name=value" of an fmtp parameter text (names compared without case;
// the value ends at a blank, ';' or the end). 1 found and fit.
int rtsp_sdp_param(const char* params, const char* name, char* out, int size);
// "a=x-dimensions:%d,%d". 1 found.
int rtsp_sdp_x_dimensions(const RTSP_SDP_MEDIA* m, int* width, int* height);

// Hex text to bytes (an odd last digit is a high nibble). Byte count, or -1
// for an invalid digit or no room.
int rtsp_hex_decode(const char* text, uint8_t* out, int size);
// One base64 parameter set behind 00 00 00 01 into out. Length, or 0.
int rtsp_b64_unit(const char* b64, int b64_len, uint8_t* out, int size);

// The codec parameters the client uses.
struct RTSP_AAC_FMTP {
  int size_length;
  int index_length;
  int index_delta_length;
  int config_len;
  uint8_t config[64];
};
// Defaults 13, 3, 3 and no configuration without an MPEG4-GENERIC rtpmap.
void rtsp_sdp_aac_fmtp(const RTSP_SDP_MEDIA* m, RTSP_AAC_FMTP* out);
// MP4A-LATM (RFC 6416) whose StreamMuxConfig is the fmtp's config= and not
// in band (cpresent=0): the AudioSpecificConfig of its one stream into out.
// Its length, or 0 when the stream cannot be read that way (in-band
// configuration, several programs or layers, another mux version).
int rtsp_sdp_latm_config(const RTSP_SDP_MEDIA* m, uint8_t* out, int size);
// MPEG-4 Visual config= bytes. Length, 0 when none or invalid.
int rtsp_sdp_mpeg4_config(const RTSP_SDP_MEDIA* m, uint8_t* out, int size);
// H.265: nonzero when DON fields are present (sprop-max-don-diff > 0 or
// sprop-depack-buf-nalus > 0).
int rtsp_sdp_h265_donl(const RTSP_SDP_MEDIA* m);

// Resolves a=control against base (Content-Base, Content-Location or the
// request URL): an absolute rtsp(s) URL is kept, "*" is the base itself, an
// absolute path keeps the base's scheme and authority, anything else is
// joined with one '/'. 1, or 0 when the result does not fit.
int rtsp_resolve_control(const char* base, const char* control, char* out, int size);
