// The HTTP MJPEG client as a media proxy source.
#include <new>

#include "media/media_types.h"
#include "sources/http_mjpeg.h"
#include "velocast/rtc_proxy.h"

namespace {

// Fits the MJPEG client to the source interface of the media proxy. start() registers static
// callbacks with this object as the user pointer; they cast it back and hand events and pictures
// on to the proxy. Both stop() and the destructor close the client, so an object deleted without
// stop() is closed too.
class CMjpegProxySource : public CProxySource {
 public:
  CMjpegProxySource(const ProxyConfig* cfg, CMediaProxy* proxy) : m_cfg(cfg), m_proxy(proxy) {}
  ~CMjpegProxySource() override { m_client.mjpeg_close(); }

  int start() override {
    m_client.set_notify_callback(on_notify, this);
    m_client.set_video_callback(on_video);
    return m_client.mjpeg_start(m_cfg->url, m_cfg->user, m_cfg->pass);
  }
  void stop() override { m_client.mjpeg_close(); }
  void describe(int evt, ProxySourceDesc* d) override {
    if (evt == PROXY_EVT_MJPEG_CONNECTED) d->video_codec = VIDEO_CODEC_JPEG;
  }
  // Each JPEG picture decodes by itself, so there are no parameter sets to give.
  int getParamSets(uint8_t* buf, int size) override { return 0; }
  void pushParamSets() override {}
  const char* name() const override { return "mjpeg"; }

 private:
  static void on_notify(int evt, void* user) { static_cast<CMjpegProxySource*>(user)->m_proxy->onClientEvent(evt); }
  static void on_video(uint8_t* data, int len, void* user) {
    static_cast<CMjpegProxySource*>(user)->m_proxy->onClientVideo(data, len);
  }

  // Borrowed, not copied: start() reads the URL and the login from it, so it must still exist
  // then.
  const ProxyConfig* m_cfg;
  CMediaProxy* m_proxy;
  CHttpMjpeg m_client;
};

}  // namespace

CProxySource* rtc_proxy_mjpeg_source(const ProxyConfig* cfg, CMediaProxy* proxy) {
  return new (std::nothrow) CMjpegProxySource(cfg, proxy);
}
