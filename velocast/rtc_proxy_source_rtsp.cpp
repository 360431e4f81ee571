// The RTSP client as a media proxy source: rtsp and rtsps, and RTSP carried
// by an HTTP tunnel or a WebSocket (the client picks the carrier by scheme).
#include <cstdio>
#include <cstring>
#include <new>

#include "media/media_types.h"
#include "sources/rtsp_client.h"
#include "velocast/rtc_proxy.h"

namespace {

// Runs an RTSP client as a source of the media proxy. start() sets callbacks, transport and TLS
// checking before it starts the client, whose events and frames then reach the proxy through
// static callbacks. Once the stream plays, describe() copies codec, size and audio details from
// the client, and getParamSets() joins its parameter sets in one buffer. A transfer setting other
// than UDP or multicast ends up as TCP.
int rtp_transport(int transfer) {
  if (transfer == RTC_TRANSFER_UDP) return RTSP_RTP_UDP;
  if (transfer == RTC_TRANSFER_MULTICAST) return RTSP_RTP_MULTICAST;
  return RTSP_RTP_TCP;
}

// Appends a unit when it fits.
int append(uint8_t* buf, int size, int used, const uint8_t* unit, int len) {
  // The room left is compared, not the sum used + len, which could overflow. With size 100 and
  // used 90, a unit of 20 bytes is over the 10 left, and used stays 90.
  if (len <= 0 || len > size - used) return used;
  memcpy(buf + used, unit, (size_t)len);
  return used + len;
}

class CRtspProxySource : public CProxySource {
 public:
  CRtspProxySource(const ProxyConfig* cfg, CMediaProxy* proxy, const char* url) : m_cfg(cfg), m_proxy(proxy) {
    // A copy is needed because the caller may build the URL in a local buffer, as the WebSocket
    // case of the factory does.
    snprintf(m_url, sizeof(m_url), "%s", url);
  }
  ~CRtspProxySource() override { m_client.rtsp_shutdown(); }

  int start() override {
    m_client.set_notify_callback(on_notify, this);
    m_client.set_video_callback(on_video);
    m_client.set_audio_callback(on_audio);
    m_client.set_rtp_transport(rtp_transport(m_cfg->transfer));
    m_client.set_tls_verify(m_cfg->tls_verify);
    return m_client.rtsp_start(m_url, m_cfg->user, m_cfg->pass);
  }

  void stop() override {
    // The teardown request has to go out while the connection is still there, so it comes before
    // the shutdown. The destructor does only the shutdown.
    m_client.rtsp_send_teardown();
    m_client.rtsp_shutdown();
  }

  void describe(int evt, ProxySourceDesc* d) override {
    if (evt != PROXY_EVT_RTSP_PLAYING) return;
    d->video_codec = m_client.get_video_codec();
    if (m_client.get_video_width() > 0 && m_client.get_video_height() > 0) {
      d->width = m_client.get_video_width();
      d->height = m_client.get_video_height();
    }
    for (int i = 0; i < 2; i++) snprintf(d->unused[i], sizeof(d->unused[i]), "%s", m_client.get_unused_codec(i));
    d->audio_codec = m_client.get_audio_codec();
    // Without an audio codec the other audio fields keep what they held.
    if (d->audio_codec) {
      d->samplerate = m_client.get_audio_samplerate();
      d->channels = m_client.get_audio_channels();
      d->g726_bits = m_client.get_g726_bits();
      int len = 0;
      const uint8_t* config = m_client.get_aac_config(&len);
      // Cleared first, so that a configuration that is missing or larger than the array leaves
      // length 0 instead of an old length.
      d->aac_config_len = 0;
      if (config && len > 0 && len <= (int)sizeof(d->aac_config)) {
        memcpy(d->aac_config, config, (size_t)len);
        d->aac_config_len = len;
      }
    }
  }

  int getParamSets(uint8_t* buf, int size) override {
    uint8_t vps[1024], sps[1024], pps[1024];
    // Each length goes in as the room in its array and is then used as the length of the set.
    int vps_len = sizeof(vps), sps_len = sizeof(sps), pps_len = sizeof(pps);
    int used = 0;
    if (m_client.get_video_codec() == VIDEO_CODEC_H264) {
      if (!m_client.rtsp_get_h264_params(sps, &sps_len, pps, &pps_len)) return 0;
    } else if (m_client.get_video_codec() == VIDEO_CODEC_H265) {
      // The client takes VPS last, but it is written to the buffer first: the order is VPS, SPS,
      // PPS, as a decoder needs them.
      if (!m_client.rtsp_get_h265_params(sps, &sps_len, pps, &pps_len, vps, &vps_len)) return 0;
      used = append(buf, size, used, vps, vps_len);
    } else {
      return 0;
    }
    used = append(buf, size, used, sps, sps_len);
    return append(buf, size, used, pps, pps_len);
  }
  // The client pushes the SDP's sets itself right after PLAY is answered.
  void pushParamSets() override {}
  const char* name() const override { return "rtsp"; }

 private:
  static void on_notify(int evt, void* user) { static_cast<CRtspProxySource*>(user)->m_proxy->onClientEvent(evt); }
  static void on_video(uint8_t* data, int len, uint32_t ts, uint16_t seq, void* user) {
    static_cast<CRtspProxySource*>(user)->m_proxy->onClientVideo(data, len);
  }
  static void on_audio(uint8_t* data, int len, uint32_t ts, uint16_t seq, void* user) {
    static_cast<CRtspProxySource*>(user)->m_proxy->onClientAudio(data, len);
  }

  const ProxyConfig* m_cfg;
  CMediaProxy* m_proxy;
  // Has the same 8 spare bytes as the buffer in which the factory builds a ws or wss URL, so that
  // URL is not cut here.
  char m_url[sizeof(ProxyConfig::url) + 8];
  CRtspClient m_client;
};

}  // namespace

CProxySource* rtc_proxy_rtsp_source(const ProxyConfig* cfg, CMediaProxy* proxy, const char* url) {
  return new (std::nothrow) CRtspProxySource(cfg, proxy, url);
}
