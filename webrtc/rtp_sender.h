// RTP packetizer and SRTP sender of a browser session: RTP packets (RFC
// 3550) for audio frames and H.264 access units (single NAL unit and FU-A,
// RFC 6184), RTCP sender reports with a CNAME at a bandwidth-limited rate,
// all protected with the peer connection's outbound SRTP session and sent on
// the ICE agent's socket.
//
// The video and the audio thread of a session may call this concurrently;
// each medium's stream is touched only by its own thread.
#pragma once
#include <cstdint>

#include "webrtc/srtp_session.h"

struct PEER_CONNECTION;
struct RTP_HISTORY;

enum {
  RTP_MEDIUM_VIDEO = 0,
  RTP_MEDIUM_AUDIO = 1,
  RTP_MEDIUM_COUNT = 2,
};

enum {
  RTP_HEADER_SIZE = 12,
  RTP_H264_MAX_FRAGMENT = 1342,  // largest piece of NAL data per packet
  RTP_AUDIO_MAX_CHUNK = 1344,    // largest audio payload per packet
  RTP_MAX_PAYLOAD = 1400,        // largest payload rtp_send_packet takes
  RTP_PACKET_BUFFER = RTP_HEADER_SIZE + RTP_MAX_PAYLOAD + SRTP_TRAILER_ROOM,
  RTCP_SR_SIZE = 28,
  RTCP_MAX_COMPOUND = 28 + 44,  // report and a description with a 31-character CNAME
  RTCP_BUFFER = RTCP_MAX_COMPOUND + SRTP_TRAILER_ROOM,
  RTP_CNAME_SIZE = 32,
  RTP_PT_H264 = 96,
  RTP_PT_H264_RTX = 97,  // its retransmissions (RFC 4588)
  RTP_PT_PCMU = 0,
  RTP_PT_PCMA = 8,
  RTP_PT_OPUS = 111,
};

constexpr uint64_t RTCP_REPORT_INTERVAL_US = 5000000;  // at least 5 s apart
constexpr uint32_t RTCP_REPORT_BYTES = 28;               // a report counts as 28 bytes
constexpr uint64_t NTP_UNIX_OFFSET_SEC = 2208988800ull;  // 1900 -> 1970

// Per medium sending state (kept in the session record).
struct RTP_STREAM {
  uint16_t seq;           // next sequence number; starts at 0 and wraps
  uint32_t ssrc;
  uint8_t payload_type;
  uint32_t last_timestamp;
  uint64_t last_report_time;  // microseconds since 1900
  uint32_t packet_count;       // for the sender report (wraps)
  uint32_t octet_count;        // payload bytes, for the sender report (wraps)
  uint64_t packets_sent;       // RTP packets that went out; atomic access
  uint64_t bytes_sent;         // their payload bytes; atomic access
  uint32_t octets_at_report;
  int report_sent;
  char cname[RTP_CNAME_SIZE];  // "webrtc-h264", "webrtc-pcma", ...
  RTP_HISTORY* history;        // keeps every packet built, before SRTP (resends); may be null
  // Packet buffers of this medium's thread (no allocation per packet).
  uint8_t packet[RTP_PACKET_BUFFER];
  uint8_t rtcp[RTCP_BUFFER];
};

// Totals of one medium for a status display.
struct RTP_SENT_STATS {
  uint64_t packets;  // RTP packets sent
  uint64_t bytes;    // their payload bytes
};

// Microseconds since 1900 (wall clock); replaceable for tests.
typedef uint64_t (*rtp_clock_fn)(void);

// The packets of one video access unit, protected and sent together
// (one system call for up to RTP_BATCH_MAX packets). Video thread only.
enum { RTP_BATCH_MAX = 48 };
struct RTP_BATCH {
  int active;  // packets of the video medium are collected, not sent
  int count;
  int lens[RTP_BATCH_MAX];     // RTP length, then the protected length
  int payload[RTP_BATCH_MAX];  // payload bytes, for the counters
  uint8_t packets[RTP_BATCH_MAX][RTP_PACKET_BUFFER];
};

struct RTP_SENDER {
  PEER_CONNECTION* pc;  // where packets go; null: nothing can be sent
  RTP_STREAM media[RTP_MEDIUM_COUNT];
  rtp_clock_fn clock;   // null: rtp_ntp_now_us
  RTP_BATCH batch;
};

// Clears the sender and binds it to a peer connection (may be set later).
void rtp_sender_init(RTP_SENDER* s, PEER_CONNECTION* pc);
// Sets a medium's identity: SSRC, payload type and CNAME (counters reset,
// no history).
void rtp_stream_init(RTP_STREAM* st, uint32_t ssrc, int payload_type, const char* cname);
// Packets and payload bytes a medium has sent so far; safe from any thread
// while the medium's thread sends. Zeroes for a bad medium or a null sender.
void rtp_sender_get_sent(const RTP_SENDER* s, int medium, RTP_SENT_STATS* out);
// CNAME of a codec: "webrtc-h264" for video; audio codec numbers 1 PCMA,
// 2 PCMU, 6 Opus give "webrtc-pcma", "webrtc-pcmu", "webrtc-opus"; "" else.
const char* rtp_video_cname();
const char* rtp_audio_cname(int audio_codec);

// Sends one RTP packet of the medium, preceded by a sender report when one is
// due. payload: at most RTP_MAX_PAYLOAD bytes; it is not modified and needs
// no headroom (the header is built in the stream's own buffer). Bytes sent,
// 0 when the socket was not writable in time, -1 on failure (no SRTP keys
// yet, no peer connection, bad arguments).
int rtp_send_packet(RTP_SENDER* s, int medium, const uint8_t* payload, int len, uint32_t timestamp, int marker);

// Sends an Annex B access unit: NAL units of at most 1342 bytes as single
// packets, longer ones as FU-A fragments; marker on the last packet. The
// packets go out in batches (RTP_BATCH_MAX at a time). Units
// of types 0 and 24-31 (unspecified in H.264, RTP's own packet kinds) are
// left out. The buffer is not modified. Returns the result of the last packet sent, 1
// when there was nothing to send, -1 after a failed send (which ends the
// access unit).
int rtp_send_h264(RTP_SENDER* s, const uint8_t* au, int len, uint32_t timestamp);

// Sends an audio frame in chunks of at most RTP_AUDIO_MAX_CHUNK bytes with
// the same timestamp, the marker on the last chunk. Result as rtp_send_h264.
int rtp_send_audio(RTP_SENDER* s, const uint8_t* frame, int len, uint32_t timestamp);

// Sends a sender report with source description (compound RTCP) for the
// medium. time_us: microseconds since 1900. Bytes sent or -1.
int rtcp_send_sr(RTP_SENDER* s, int medium, uint32_t timestamp, uint64_t time_us);

// Wall clock in microseconds since 1900, truncated to whole milliseconds.
uint64_t rtp_ntp_now_us();
