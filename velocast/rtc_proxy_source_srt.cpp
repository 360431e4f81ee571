// The SRT client (MPEG-TS over SRT) as a media proxy source.
#include <new>

#include "sources/srt_client.h"
#include "velocast/rtc_proxy.h"

namespace {

// Fits the SRT client to the source interface of the media proxy. start() registers the static
// callbacks and then starts the client; events and frames come back through them with this object
// as the user pointer and go on to the proxy without their timestamps. Parameter sets are left to
// the client, both when the proxy asks for them and when they are to be pushed.
class CSrtProxySource : public CProxySource {
 public:
  CSrtProxySource(const ProxyConfig* cfg, CMediaProxy* proxy) : m_cfg(cfg), m_proxy(proxy) {}
  ~CSrtProxySource() override { m_client.srt_close(); }

  int start() override {
    m_client.set_notify_callback(on_notify, this);
    m_client.set_video_callback(on_video);
    m_client.set_audio_callback(on_audio);
    return m_client.srt_start(m_cfg->url, m_cfg->user, m_cfg->pass);
  }
  void stop() override { m_client.srt_close(); }

  // AAC comes as ADTS frames: the decoder needs no configuration.
  void describe(int evt, ProxySourceDesc* d) override {
    if (evt == PROXY_EVT_SRT_VIDEO) {
      // Only the codec is filled in here; width, height and frame rate stay as the caller had
      // them.
      d->video_codec = m_client.get_video_codec();
    } else if (evt == PROXY_EVT_SRT_AUDIO) {
      // Video and audio are described by separate events, so each branch touches only its own
      // medium's fields.
      d->audio_codec = m_client.get_audio_codec();
      d->samplerate = m_client.get_samplerate();
      d->channels = m_client.get_channels();
    }
  }
  int getParamSets(uint8_t* buf, int size) override { return m_client.get_param_sets(buf, size); }
  void pushParamSets() override { m_client.push_param_sets(); }
  const char* name() const override { return "srt"; }

 private:
  static void on_notify(int evt, void* user) { static_cast<CSrtProxySource*>(user)->m_proxy->onClientEvent(evt); }
  static void on_video(uint8_t* data, int len, uint32_t ts, void* user) {
    static_cast<CSrtProxySource*>(user)->m_proxy->onClientVideo(data, len);
  }
  static void on_audio(uint8_t* data, int len, uint32_t ts, void* user) {
    static_cast<CSrtProxySource*>(user)->m_proxy->onClientAudio(data, len);
  }

  // Borrowed, not copied: it must still exist when start() reads the URL and the login.
  const ProxyConfig* m_cfg;
  CMediaProxy* m_proxy;
  CSrtClient m_client;
};

}  // namespace

CProxySource* rtc_proxy_srt_source(const ProxyConfig* cfg, CMediaProxy* proxy) {
  return new (std::nothrow) CSrtProxySource(cfg, proxy);
}
