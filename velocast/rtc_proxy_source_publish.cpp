// A WHIP publisher's stream as a media proxy source: it attaches to the
// publisher of its key (rtc_publish.h), which pushes H.264 units and audio
// frames into the proxy on the thread that receives the publisher's packets.
#include <cstring>
#include <new>

#include "runtime/sys_os.h"
#include "velocast/rtc_proxy.h"
#include "velocast/rtc_publish.h"

namespace {

const char kScheme[] = "publish:";

class CPublishProxySource : public CProxySource {
 public:
  CPublishProxySource(const ProxyConfig* cfg, CMediaProxy* proxy) : m_proxy(proxy) {
    memcpy(m_key, cfg->key, sizeof(m_key));
    m_key[sizeof(m_key) - 1] = '\0';
    m_sink = {on_video, on_audio, key_wanted, this};
  }
  ~CPublishProxySource() override { stop(); }

  // Refused while the key has no publisher (the proxy tries again).
  int start() override {
    if (!rtc_publish_attach(m_key, &m_sink)) return 0;
    m_proxy->onClientEvent(PROXY_EVT_PUBLISH_READY);
    return 1;
  }
  void stop() override { rtc_publish_detach(m_key, &m_sink); }
  void describe(int evt, ProxySourceDesc* d) override { rtc_publish_describe(m_key, d); }
  int getParamSets(uint8_t* buf, int size) override { return rtc_publish_param_sets(m_key, buf, size); }
  // The publisher's units carry its parameter sets as it sends them.
  void pushParamSets() override {}
  const char* name() const override { return "publish"; }

 private:
  static void on_video(uint8_t* data, int len, void* user) {
    static_cast<CPublishProxySource*>(user)->m_proxy->onClientVideo(data, len);
  }
  static void on_audio(uint8_t* data, int len, void* user) {
    static_cast<CPublishProxySource*>(user)->m_proxy->onClientAudio(data, len);
  }
  // Passed through, a viewer's key picture request is the publisher's to
  // serve; a recoder takes it itself.
  static int key_wanted(void* user) {
    CMediaProxy* proxy = static_cast<CPublishProxySource*>(user)->m_proxy;
    return proxy->videoDecision() != PROXY_RECODE && proxy->videoFeedback()->takeKeyFrame();
  }

  CMediaProxy* m_proxy;
  char m_key[256];
  RTC_PUBLISH_SINK m_sink;
};

}  // namespace

CProxySource* rtc_proxy_publish_source(const ProxyConfig* cfg, CMediaProxy* proxy) {
  if (strncmp(cfg->url, kScheme, sizeof(kScheme) - 1) != 0) return nullptr;
  return new (std::nothrow) CPublishProxySource(cfg, proxy);
}
