// The RTMP client as a media proxy source.
#include <new>

#include "sources/rtmp_client.h"
#include "velocast/rtc_proxy.h"

namespace {

// Fits the RTMP client to the source interface of the media proxy. start() registers the static
// callbacks before the client runs, and these pass events, video and audio on to the proxy through
// the user pointer. describe() reads the stream's properties back from the client, one medium per
// event. The timestamps that come with the frames are not passed on.
class CRtmpProxySource : public CProxySource {
 public:
  CRtmpProxySource(const ProxyConfig* cfg, CMediaProxy* proxy) : m_cfg(cfg), m_proxy(proxy) {}
  ~CRtmpProxySource() override { m_client.rtmp_close(); }

  int start() override {
    m_client.set_notify_callback(on_notify, this);
    m_client.set_video_callback(on_video);
    m_client.set_audio_callback(on_audio);
    return m_client.rtmp_start(m_cfg->url, m_cfg->user, m_cfg->pass);
  }
  void stop() override { m_client.rtmp_close(); }

  void describe(int evt, ProxySourceDesc* d) override {
    if (evt == PROXY_EVT_RTMP_VIDEO) {
      d->video_codec = m_client.get_video_codec();
      // The size is written only when both sides are known; otherwise the description keeps the
      // width and height it had.
      if (m_client.get_width() > 0 && m_client.get_height() > 0) {
        d->width = m_client.get_width();
        d->height = m_client.get_height();
      }
      d->framerate = m_client.get_framerate();
    } else if (evt == PROXY_EVT_RTMP_AUDIO) {
      d->audio_codec = m_client.get_audio_codec();
      d->samplerate = m_client.get_samplerate();
      d->channels = m_client.get_channels();
      d->aac_config_len = m_client.get_aac_config(d->aac_config, sizeof(d->aac_config));
    }
  }
  int getParamSets(uint8_t* buf, int size) override { return m_client.get_param_sets(buf, size); }
  void pushParamSets() override { m_client.push_param_sets(); }
  const char* name() const override { return "rtmp"; }

 private:
  static void on_notify(int evt, void* user) { static_cast<CRtmpProxySource*>(user)->m_proxy->onClientEvent(evt); }
  static void on_video(uint8_t* data, int len, uint32_t ts, void* user) {
    static_cast<CRtmpProxySource*>(user)->m_proxy->onClientVideo(data, len);
  }
  static void on_audio(uint8_t* data, int len, uint32_t ts, void* user) {
    static_cast<CRtmpProxySource*>(user)->m_proxy->onClientAudio(data, len);
  }

  // Borrowed, not copied: start() reads the URL and the login through this pointer, so the
  // configuration must outlive that call.
  const ProxyConfig* m_cfg;
  CMediaProxy* m_proxy;
  CRtmpClient m_client;
};

}  // namespace

CProxySource* rtc_proxy_rtmp_source(const ProxyConfig* cfg, CMediaProxy* proxy) {
  return new (std::nothrow) CRtmpProxySource(cfg, proxy);
}
