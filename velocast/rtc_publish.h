// A WHIP publisher's media as a stream: the packets its peer connection
// receives are put back in order (lost ones asked for again), depacketized
// (H.264 units, Opus or G.711 frames) and handed to the media proxy of the
// stream "<application>/<name>", whose source (rtc_proxy_source_publish.cpp)
// attaches here by key. The proxy shares the stream with every viewer:
// GOP cache, parameter sets before key frames, recoding.
//
// The publisher is also told what to send back: receiver reports, NACKs for
// lost packets and PLIs when a viewer needs a key picture the source must
// make (rtc_publish_rtcp_out).
#pragma once
#include <cstdint>

#include "media/media_proxy_source.h"

struct RTC_PUBLISHER;

// What the publisher sends, from the answer.
struct RTC_PUBLISH_MEDIA {
  int video;  // 1: H.264
  int video_pt;
  int video_rtx_pt;  // -1 none
  uint32_t video_ssrc;      // 0: learnt from the first packet of video_pt
  uint32_t video_rtx_ssrc;  // 0: learnt from the first packet of video_rtx_pt
  int nack;                 // ask for lost video packets
  int audio_codec;          // RTC_ACODEC_* (PCMA, PCMU, Opus), 0 none
  int audio_pt;
  int audio_rate;
  int audio_channels;
  uint32_t audio_ssrc;  // 0: learnt from the first packet of audio_pt
};

// What a proxy source gives the publisher (called under the publisher's
// lock, on the thread that receives the packets).
struct RTC_PUBLISH_SINK {
  void (*video)(uint8_t* data, int len, void* user);
  void (*audio)(uint8_t* data, int len, void* user);
  // 1 when a viewer waits for a key picture only the publisher can make.
  int (*key_wanted)(void* user);
  void* user;
};

constexpr int RTC_PUBLISH_MAX = 4;
// Receiver reports at this interval; key picture requests at most this often.
constexpr uint64_t RTC_PUBLISH_REPORT_US = 1000000;
constexpr uint64_t RTC_PUBLISH_PLI_GAP_US = 500000;

// A publisher for key; null when the key has one already or RTC_PUBLISH_MAX
// publish (*taken set when the key was the reason).
RTC_PUBLISHER* rtc_publish_create(const char* key, const RTC_PUBLISH_MEDIA* media, int* taken);
// Detaches the proxy source and frees the publisher.
void rtc_publish_destroy(RTC_PUBLISHER* p);
// One RTP packet after SRTP (any of its streams); may be modified.
void rtc_publish_rtp(RTC_PUBLISHER* p, uint8_t* pkt, int len, uint64_t now_us);
// The publisher's RTCP after SRTCP (its sender reports).
void rtc_publish_rtcp_in(RTC_PUBLISHER* p, const uint8_t* pkt, int len, uint64_t now_us);
// RTCP to send the publisher now (report, NACK, PLI in one compound) into
// out; its length, or 0 when nothing is due.
int rtc_publish_rtcp_out(RTC_PUBLISHER* p, uint64_t now_us, uint8_t* out, int size);
// Figures for the status display.
struct RTC_PUBLISH_STATS {
  uint64_t video_packets;
  uint64_t audio_packets;
  uint64_t nacks_sent;
  uint64_t recovered;
  uint64_t lost;
  uint64_t plis_sent;
};
void rtc_publish_stats(RTC_PUBLISHER* p, RTC_PUBLISH_STATS* out);

// The proxy source's side, by key: 1 when the key has a publisher.
int rtc_publish_attach(const char* key, const RTC_PUBLISH_SINK* sink);
void rtc_publish_detach(const char* key, const RTC_PUBLISH_SINK* sink);
// The codecs (from the answer) for the proxy's description.
int rtc_publish_describe(const char* key, ProxySourceDesc* d);
// 1 when key has a publisher.
int rtc_publish_exists(const char* key);
