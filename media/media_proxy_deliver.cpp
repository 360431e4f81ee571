// Delivery of the media proxy: the consumer table, the GOP cache and the
// catch-up of consumers that start from it. Every video frame gets a
// sequence number; a consumer's cursor is the next frame it is owed. A
// consumer at the live edge is served by the client's thread; one behind
// (started from the cache) is served from the cache by pump() until it
// reaches the edge.
#include "media/bitstream.h"
#include "media/media_proxy.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

bool CMediaProxy::addCallback(ProxyDataCallback cb, void* user, bool from_cache) {
  if (!cb) return false;
  std::lock_guard<std::recursive_mutex> lock(m_cons_mutex);
  for (int i = 0; i < m_consumer_count; i++)
    if (m_consumers[i].cb == cb && m_consumers[i].user == user) return true;
  if (m_consumer_count >= PROXY_MAX_CONSUMERS) {
    log_print(HT_LOG_ERR, "%s, key = %s, consumer table full\r\n", "CMediaProxy::addCallback", m_cfg.key);
    return false;
  }
  Consumer c = {cb, user, m_seq, true};
  if (from_cache && m_cfg.gop_cache && m_gop.valid()) {
    c.cursor = m_gop.first();
    c.need_key = false;
  }
  m_consumers[m_consumer_count++] = c;
  // Passed through, the next key picture is the source's: a source that
  // can be asked for one (a publisher) is asked through the feedback.
  if (c.need_key && m_vdecision.load() == PROXY_PASS) m_vfeedback.requestKeyFrame(sys_os_get_us());
  return true;
}

void CMediaProxy::delCallback(ProxyDataCallback cb, void* user) {
  std::lock_guard<std::recursive_mutex> lock(m_cons_mutex);
  for (int i = 0; i < m_consumer_count; i++) {
    if (m_consumers[i].cb != cb || m_consumers[i].user != user) continue;
    for (int j = i + 1; j < m_consumer_count; j++) m_consumers[j - 1] = m_consumers[j];
    m_consumer_count--;
    return;
  }
}

int CMediaProxy::pump(ProxyDataCallback cb, void* user, int max_frames) {
  std::lock_guard<std::recursive_mutex> lock(m_cons_mutex);
  Consumer* c = nullptr;
  for (int i = 0; i < m_consumer_count && !c; i++)
    if (m_consumers[i].cb == cb && m_consumers[i].user == user) c = &m_consumers[i];
  if (!c) return 0;
  for (int sent = 0; c->cursor < m_seq && sent < max_frames; sent++) {
    if (m_gop.valid() && c->cursor < m_gop.first()) c->cursor = m_gop.first();  // a newer GOP began
    const uint8_t* data = nullptr;
    int len = 0;
    if (!m_gop.get(c->cursor, &data, &len)) {
      // The cache lost the frames it owes: join live at the next key frame.
      c->cursor = m_seq;
      c->need_key = true;
      break;
    }
    c->cursor++;
    c->cb(const_cast<uint8_t*>(data), len, PROXY_MEDIA_VIDEO, 0, c->user);
  }
  return (int)(m_seq - c->cursor);
}

void CMediaProxy::deliverVideo(const uint8_t* data, int len) {
  int has_params = 0;
  bool key = h264_first_vcl_type(data, len, &has_params) == 5;
  std::lock_guard<std::recursive_mutex> lock(m_cons_mutex);
  uint64_t seq = m_seq++;
  if (m_cfg.gop_cache) m_gop.add(data, len, key, seq);
  for (int i = 0; i < m_consumer_count; i++) {
    Consumer& c = m_consumers[i];
    if (c.cursor != seq) continue;  // behind: pump() serves it
    c.cursor = seq + 1;
    if (c.need_key && !key) continue;
    c.need_key = false;
    c.cb(const_cast<uint8_t*>(data), len, PROXY_MEDIA_VIDEO, 0, c.user);
  }
}

void CMediaProxy::deliverAudio(const uint8_t* data, int len, int samples) {
  std::lock_guard<std::recursive_mutex> lock(m_cons_mutex);
  for (int i = 0; i < m_consumer_count; i++)
    m_consumers[i].cb(const_cast<uint8_t*>(data), len, PROXY_MEDIA_AUDIO, samples, m_consumers[i].user);
}

// The stream broke off: nothing cached is worth showing, and every consumer
// resumes at a key frame.
void CMediaProxy::resetConsumers() {
  std::lock_guard<std::recursive_mutex> lock(m_cons_mutex);
  m_gop.clear();
  for (int i = 0; i < m_consumer_count; i++) {
    m_consumers[i].cursor = m_seq;
    m_consumers[i].need_key = true;
  }
}
