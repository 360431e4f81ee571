// A WHIP publisher's stream as a media proxy source: it attaches to the
// publisher of its key (rtc_publish.h), which pushes H.264 units and audio
// frames into the proxy on the thread that receives the publisher's packets.
#include <cstring>
#include <mutex>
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
  // The last SPS and PPS that passed (the proxy asks while a unit is being
  // handed over, under the publisher's lock: no lookup of the publisher).
  int getParamSets(uint8_t* buf, int size) override {
    std::lock_guard<std::mutex> lock(m_sets_mutex);
    if (!m_sps_len || !m_pps_len || m_sps_len + m_pps_len > size) return 0;
    memcpy(buf, m_sps, size_t(m_sps_len));
    memcpy(buf + m_sps_len, m_pps, size_t(m_pps_len));
    return m_sps_len + m_pps_len;
  }
  // The publisher's units carry its parameter sets as it sends them.
  void pushParamSets() override {}
  const char* name() const override { return "publish"; }

 private:
  static void on_video(uint8_t* data, int len, void* user) {
    auto* self = static_cast<CPublishProxySource*>(user);
    self->keepParamSet(data, len);
    self->m_proxy->onClientVideo(data, len);
  }
  // A unit is 00 00 00 01 and one NAL unit.
  void keepParamSet(const uint8_t* data, int len) {
    if (len < 5 || len > kSetMax || data[0] || data[1] || data[2] != 0 || data[3] != 1) return;
    int type = data[4] & 0x1F;
    if (type != 7 && type != 8) return;
    std::lock_guard<std::mutex> lock(m_sets_mutex);
    memcpy(type == 7 ? m_sps : m_pps, data, size_t(len));
    (type == 7 ? m_sps_len : m_pps_len) = len;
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

  static constexpr int kSetMax = 256;
  CMediaProxy* m_proxy;
  char m_key[256];
  std::mutex m_sets_mutex;
  uint8_t m_sps[kSetMax] = {};
  uint8_t m_pps[kSetMax] = {};
  int m_sps_len = 0;
  int m_pps_len = 0;
  RTC_PUBLISH_SINK m_sink;
};

}  // namespace

CProxySource* rtc_proxy_publish_source(const ProxyConfig* cfg, CMediaProxy* proxy) {
  if (strncmp(cfg->url, kScheme, sizeof(kScheme) - 1) != 0) return nullptr;
  return new (std::nothrow) CPublishProxySource(cfg, proxy);
}
