// A scripted source client for the media proxy tests, a recording
// consumer, and media made by ffmpeg cut into access units and frames.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/bitstream.h"
#include "media/media_proxy.h"
#include "media/media_types.h"
#include "tests/unit/media/media_test_util.h"

namespace proxytest {

// Gives the media proxy tests a source client that sends nothing by itself. A test describes a
// stream in one shared world, the proxy's factory makes clients that answer from that world and
// count their starts, stops and deletions there, and the test then plays the client by calling the
// proxy's event, video and audio entry points. What the proxy delivers lands in a recorder. The
// ffmpeg helpers cut real files into units and move H.264 parameter sets out of the stream, as for
// a source that hands them over separately.
typedef std::vector<uint8_t> Bytes;

// What every fake client reports, and how often clients were made.
struct FakeWorld {
  // Guards the three fields below, which tests write while a client may read them. The counters
  // are atomic instead, so polling predicates need no lock.
  std::mutex m;
  ProxySourceDesc desc{};
  Bytes sets;  // parameter sets with start codes
  std::string unused_audio;  // codec of an audio track the client cannot play
  std::atomic<int> made{0}, started{0}, stopped{0}, deleted{0}, pushes{0};
  std::atomic<int> last_kind{-1};

  void reset() {
    // Call it only while no client is alive: a client deleted later would be counted in the next
    // test's figures.
    std::lock_guard<std::mutex> lock(m);
    desc = ProxySourceDesc{};
    sets.clear();
    unused_audio.clear();
    made = started = stopped = deleted = pushes = 0;
    last_kind = -1;
  }
};

inline FakeWorld& world() {
  static FakeWorld w;
  return w;
}

class FakeSource : public CProxySource {
 public:
  ~FakeSource() override { world().deleted++; }
  int start() override {
    world().started++;
    return 1;
  }
  void stop() override { world().stopped++; }
  void describe(int evt, ProxySourceDesc* d) override {
    std::lock_guard<std::mutex> lock(world().m);
    const ProxySourceDesc& w = world().desc;
    // The event alone picks the tracks, not the URL: an RTMP or SRT event fills one track, RTSP
    // playing fills both, MJPEG fills video. Fields of the other track keep what the caller put
    // there.
    bool video = evt == PROXY_EVT_RTMP_VIDEO || evt == PROXY_EVT_SRT_VIDEO || evt == PROXY_EVT_RTSP_PLAYING ||
                 evt == PROXY_EVT_MJPEG_CONNECTED;
    bool audio = evt == PROXY_EVT_RTMP_AUDIO || evt == PROXY_EVT_SRT_AUDIO || evt == PROXY_EVT_RTSP_PLAYING;
    if (video) {
      d->video_codec = w.video_codec;
      d->width = w.width;
      d->height = w.height;
      d->framerate = w.framerate;
    }
    if (audio) {
      d->audio_codec = w.audio_codec;
      d->samplerate = w.samplerate;
      d->channels = w.channels;
      memcpy(d->aac_config, w.aac_config, sizeof(d->aac_config));
      d->aac_config_len = w.aac_config_len;
      snprintf(d->unused[1], sizeof(d->unused[1]), "%s", world().unused_audio.c_str());
    }
  }
  int getParamSets(uint8_t* buf, int size) override {
    std::lock_guard<std::mutex> lock(world().m);
    // All or nothing, with a strict bound: 30 bytes of sets go into a buffer of 31, but a buffer
    // of 30 gets none and 0 is returned.
    int n = (int)world().sets.size() < size ? (int)world().sets.size() : 0;
    if (n) memcpy(buf, world().sets.data(), (size_t)n);
    return n;
  }
  void pushParamSets() override { world().pushes++; }
  const char* name() const override { return "fake"; }
};

inline CProxySource* fake_factory(int kind, const ProxyConfig* cfg, CMediaProxy* proxy) {
  world().made++;
  world().last_kind = kind;
  return new FakeSource();
}

// A consumer that keeps what it gets.
struct Recorder {
  std::mutex m;
  std::vector<Bytes> video;
  std::vector<Bytes> audio;
  std::vector<int> samples;

  static void cb(uint8_t* data, int len, int kind, int samples, void* user) {
    Recorder* r = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> lock(r->m);
    if (kind == PROXY_MEDIA_VIDEO) {
      r->video.emplace_back(data, data + len);
    } else {
      r->audio.emplace_back(data, data + len);
      // Pushed for audio only, so samples[i] belongs to audio[i].
      r->samples.push_back(samples);
    }
  }
  size_t videos() {
    std::lock_guard<std::mutex> lock(m);
    return video.size();
  }
};

template <typename Pred>
bool wait_until(Pred pred, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The predicate runs before the deadline is looked at, so it is tried at least once, and a
  // change during the last sleep still counts.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline ProxyConfig make_config(const char* key, const char* url) {
  ProxyConfig cfg;
  // Zeroing leaves both configured outputs off; a test that wants one sets its has_ flag and
  // parameters afterwards.
  memset(&cfg, 0, sizeof(cfg));
  snprintf(cfg.key, sizeof(cfg.key), "%s", key);
  snprintf(cfg.url, sizeof(cfg.url), "%s", url);
  cfg.tls_verify = 1;
  cfg.gop_cache = 1;
  return cfg;
}

// Packets of a file as its demuxer cuts them (access units, audio frames).
inline std::vector<Bytes> read_packets(const std::string& path, const char* format = nullptr) {
  std::vector<Bytes> out;
  AVFormatContext* fmt = nullptr;
  const AVInputFormat* in = format ? av_find_input_format(format) : nullptr;
  // A file that cannot be opened yields an empty list, so callers check the count.
  if (avformat_open_input(&fmt, path.c_str(), in, nullptr) < 0) return out;
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(fmt, pkt) >= 0) {
    // Copied before the unref, which gives up the packet's data.
    out.emplace_back(pkt->data, pkt->data + pkt->size);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return out;
}

inline bool is_param_nal264(int type) { return type == 7 || type == 8; }

// Splits AUs into their parameter sets (kept once, with start codes) and
// the AUs without them (and without SEI and delimiters).
inline std::vector<Bytes> strip_h264(const std::vector<Bytes>& aus, Bytes* sets) {
  std::vector<Bytes> out;
  static const uint8_t sc[4] = {0, 0, 0, 1};
  for (const Bytes& au : aus) {
    Bytes o;
    for (const Bytes& nal : split_units(au)) {
      int type = nal.empty() ? 0 : nal[0] & 0x1F;
      if (is_param_nal264(type)) {
        // Tested before the insert, so the last set may carry the total past 200 bytes. With a
        // null sets pointer the parameter sets are simply dropped.
        if (sets && sets->size() < 200) {
          bool have = false;
          // Whole units are compared, so an SPS repeated at four key frames is kept once, while a
          // changed one is added.
          for (const Bytes& u : split_units(*sets)) have = have || u == nal;
          if (!have) {
            sets->insert(sets->end(), sc, sc + 4);
            sets->insert(sets->end(), nal.begin(), nal.end());
          }
        }
        continue;
      }
      if (type == 6 || type == 9) continue;
      o.insert(o.end(), sc, sc + 4);
      o.insert(o.end(), nal.begin(), nal.end());
    }
    // A unit that held only parameter sets, SEI or delimiters disappears, so the result can be
    // shorter than the input.
    if (!o.empty()) out.push_back(o);
  }
  return out;
}

inline int h264_type(const Bytes& au) {
  int has = 0;
  return h264_first_vcl_type(au.data(), (int)au.size(), &has);
}

inline bool h264_has_params(const Bytes& au) {
  int has = 0;
  h264_first_vcl_type(au.data(), (int)au.size(), &has);
  return has != 0;
}

inline void h264_size(const Bytes& au, int* w, int* h) {
  *w = *h = 0;
  avc_parse_video_size(VIDEO_CODEC_H264, au.data(), (int)au.size(), w, h);
}

}  // namespace proxytest
