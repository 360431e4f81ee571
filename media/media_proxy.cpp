// CMediaProxy: the table of proxies by key, creation and destruction, the
// event thread that reconnects the source, and the source's description.
#include "media/media_proxy.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "media/audio_decoder.h"
#include "media/audio_encoder.h"
#include "media/video_decoder.h"
#include "media/video_encoder.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {

std::mutex g_table_mutex;
std::map<std::string, CMediaProxy*> g_table;
std::atomic<ProxySourceFactory> g_factory{nullptr};

uint64_t real_now_ms() { return sys_os_get_us() / 1000; }
bool real_sleep_ms(CMediaProxy* proxy, uint32_t ms) { return proxy->waitStopping(ms); }

const ProxyTiming kRealTiming = {real_now_ms, real_sleep_ms};
std::atomic<const ProxyTiming*> g_timing{&kRealTiming};
std::atomic<ProxyReconnectHook> g_reconnected{nullptr};
std::atomic<ProxyStateHook> g_state_hook{nullptr};


// Delay growth: doubled while below 10 s (2, 4, 8, 16, then 16 s each time).
constexpr int kDelayCap = 10;

}  // namespace

// ---- table ------------------------------------------------------------------

void CMediaProxy::setSourceFactory(ProxySourceFactory factory) { g_factory = factory; }

void CMediaProxy::setTiming(const ProxyTiming* timing) { g_timing = timing ? timing : &kRealTiming; }

uint64_t CMediaProxy::nowMs() { return g_timing.load()->now_ms(); }

void CMediaProxy::setReconnectHook(ProxyReconnectHook hook) { g_reconnected = hook; }

void CMediaProxy::setStateHook(ProxyStateHook hook) { g_state_hook = hook; }

void CMediaProxy::stateChanged() {
  ProxyStateHook hook = g_state_hook.load();
  if (hook) hook();
}

CMediaProxy* CMediaProxy::getInstance(const char* key, const ProxyConfig* cfg) {
  if (!key || !cfg) return nullptr;
  std::lock_guard<std::mutex> lock(g_table_mutex);
  auto it = g_table.find(key);
  if (it != g_table.end()) {
    it->second->m_refs++;
    return it->second;
  }
  CMediaProxy* proxy = new (std::nothrow) CMediaProxy(cfg);
  if (!proxy) return nullptr;
  snprintf(proxy->m_cfg.key, sizeof(proxy->m_cfg.key), "%s", key);
  if (!proxy->start()) {
    delete proxy;
    return nullptr;
  }
  g_table[key] = proxy;
  return proxy;
}

CMediaProxy* CMediaProxy::findInstance(const char* key) {
  if (!key) return nullptr;
  std::lock_guard<std::mutex> lock(g_table_mutex);
  auto it = g_table.find(key);
  if (it == g_table.end()) return nullptr;
  it->second->m_refs++;
  return it->second;
}

void CMediaProxy::freeInstance(const char* key) {
  if (!key) return;
  CMediaProxy* last = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    auto it = g_table.find(key);
    if (it == g_table.end()) return;
    if (--it->second->m_refs > 0) return;
    last = it->second;
    g_table.erase(it);
  }
  // Teardown waits for the client's threads: not under the table lock.
  last->destroy();
  delete last;
}

int CMediaProxy::instanceCount() {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  return (int)g_table.size();
}

// ---- life -------------------------------------------------------------------

CMediaProxy::CMediaProxy(const ProxyConfig* cfg) : m_cfg(*cfg) {
  m_cfg.url[sizeof(m_cfg.url) - 1] = '\0';
  m_cfg.user[sizeof(m_cfg.user) - 1] = '\0';
  m_cfg.pass[sizeof(m_cfg.pass) - 1] = '\0';
  m_kind = media_proxy_source_kind(m_cfg.url);
}

CMediaProxy::~CMediaProxy() {
  freeRecoders();
  free(m_join);
}

// The event thread connects the source first: a probe of an http URL may
// take seconds, which must not hold the table lock.
bool CMediaProxy::start() {
  if (!m_thread.start(eventThreadEntry, this)) {
    log_print(HT_LOG_ERR, "%s, create event thread failed, key = %s\r\n", "CMediaProxy::getInstance", m_cfg.key);
    return false;
  }
  return true;
}

void CMediaProxy::destroy() {
  m_state |= kStopping;
  {
    std::lock_guard<std::mutex> lock(m_evt_mutex);
    m_evt_cond.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(m_proxy_mutex);
    stopSource();
  }
  putEvent(-1);
  m_thread.join(0xFFFFFFFFu);
  // A start that raced the stop is undone here.
  std::lock_guard<std::mutex> lock(m_proxy_mutex);
  stopSource();
  log_print(HT_LOG_INFO, "%s, key = %s, destroyed\r\n", "CMediaProxy::freeInstance", m_cfg.key);
}

void CMediaProxy::startSource() {
  ProxySourceFactory factory = g_factory.load();
  if (m_kind == PROXY_SOURCE_NONE || !factory) {
    if (m_starts.load() == 0)
      log_print(HT_LOG_WARN, "%s, key = %s, no source client for this url\r\n", "CMediaProxy::startSource", m_cfg.key);
    m_starts++;
    return;
  }
  m_starts++;
  m_source = factory(m_kind, &m_cfg, this);
  if (!m_source) return;
  log_print(HT_LOG_INFO, "%s, key = %s, %s client, connect %u\r\n", "CMediaProxy::startSource", m_cfg.key,
            m_source->name(), m_starts.load());
  if (!m_source->start())
    log_print(HT_LOG_WARN, "%s, key = %s, %s client did not start\r\n", "CMediaProxy::startSource", m_cfg.key,
              m_source->name());
}

void CMediaProxy::changeSource(const ProxyConfig* cfg) {
  if (!cfg) return;
  std::lock_guard<std::mutex> lock(m_proxy_mutex);
  if (m_state.load() & kStopping) return;
  stopSource();
  snprintf(m_cfg.url, sizeof(m_cfg.url), "%s", cfg->url);
  snprintf(m_cfg.user, sizeof(m_cfg.user), "%s", cfg->user);
  snprintf(m_cfg.pass, sizeof(m_cfg.pass), "%s", cfg->pass);
  m_cfg.transfer = cfg->transfer;
  m_cfg.tls_verify = cfg->tls_verify;
  m_kind = media_proxy_source_kind(m_cfg.url);
  m_source_hint = 0;
  // A first connect of the new source: no reconnect delay, no reconnect count.
  m_delay = 1;
  m_media_since = 0;
  m_starts = 0;
  resetConsumers();
  dropEvents();
  log_print(HT_LOG_INFO, "%s, key = %s, source changed\r\n", "CMediaProxy::changeSource", m_cfg.key);
  startSource();
}

void CMediaProxy::stopSource() {
  if (!m_source) return;
  m_source->stop();
  delete m_source;
  m_source = nullptr;
}

// ---- events -----------------------------------------------------------------

void CMediaProxy::putEvent(int evt) {
  std::lock_guard<std::mutex> lock(m_evt_mutex);
  if (m_evt_count >= kEvents) {
    // Full: the oldest goes; a reconnect event is never the only one lost.
    m_evt_head = (m_evt_head + 1) % kEvents;
    m_evt_count--;
  }
  m_events[(m_evt_head + m_evt_count) % kEvents] = evt;
  m_evt_count++;
  m_evt_cond.notify_all();
}

bool CMediaProxy::takeEvent(int* evt) {
  std::unique_lock<std::mutex> lock(m_evt_mutex);
  m_evt_cond.wait(lock, [this] { return m_evt_count > 0; });
  *evt = m_events[m_evt_head];
  m_evt_head = (m_evt_head + 1) % kEvents;
  m_evt_count--;
  return true;
}

void CMediaProxy::dropEvents() {
  std::lock_guard<std::mutex> lock(m_evt_mutex);
  m_evt_head = 0;
  m_evt_count = 0;
}

bool CMediaProxy::waitStopping(uint32_t ms) {
  std::unique_lock<std::mutex> lock(m_evt_mutex);
  m_evt_cond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return (m_state.load() & kStopping) != 0; });
  return (m_state.load() & kStopping) == 0;
}

void* CMediaProxy::eventThreadEntry(void* arg) {
  static_cast<CMediaProxy*>(arg)->eventLoop();
  return nullptr;
}

void CMediaProxy::eventLoop() {
  {
    std::lock_guard<std::mutex> lock(m_proxy_mutex);
    if (m_state.load() & kStopping) return;
    startSource();
  }
  for (;;) {
    int evt = 0;
    if (!takeEvent(&evt) || evt < 0 || (m_state.load() & kStopping)) break;
    log_print(HT_LOG_DBG, "%s, evt = %d\r\n", "CMediaProxy::notifyHandler", evt);
    if (evt == PROXY_EVT_RTSP_AUTH_FAILED || evt == PROXY_EVT_MJPEG_AUTH_FAILED) {
      log_print(HT_LOG_WARN, "%s, key = %s, the source refused the credentials\r\n", "CMediaProxy::notifyHandler",
                m_cfg.key);
    } else if (media_proxy_is_reconnect_event(evt)) {
      reconnect();
    } else if (evt == PROXY_EVT_RTMP_VIDEO || evt == PROXY_EVT_SRT_VIDEO) {
      std::lock_guard<std::mutex> lock(m_proxy_mutex);
      if (m_source) m_source->pushParamSets();
    }
  }
}

// Waits the reconnect delay, then replaces the client. The delay doubles
// up to 16 s, and comes back to its start after a long healthy run.
void CMediaProxy::reconnect() {
  const ProxyTiming* timing = g_timing.load();
  uint64_t since = m_media_since.exchange(0);
  if (since && timing->now_ms() - since >= PROXY_HEALTHY_MS) m_delay = 1;
  if (m_delay < kDelayCap) m_delay = m_delay * 2;
  resetConsumers();
  log_print(HT_LOG_INFO, "%s, key = %s, reconnect in %d s\r\n", "CMediaProxy::notifyHandler", m_cfg.key,
            m_delay.load());
  if (!timing->sleep_ms(this, (uint32_t)m_delay.load() * 1000u)) return;
  dropEvents();
  std::lock_guard<std::mutex> lock(m_proxy_mutex);
  if (m_state.load() & kStopping) return;
  stopSource();
  startSource();
}

// Media from the client: the first after a (re)connect starts the healthy
// run; the first from a client after one that delivered before is a
// reconnection that worked.
void CMediaProxy::noteMedia() {
  if (!m_media_since.load()) {
    uint64_t now = nowMs();
    m_media_since = now ? now : 1;
  }
  uint32_t start = m_starts.load();
  uint32_t seen = m_media_start.load();
  if (seen == start || !m_media_start.compare_exchange_strong(seen, start)) return;
  if (seen == 0) return;  // the source's first media
  m_reconnects++;
  ProxyReconnectHook hook = g_reconnected.load();
  if (hook) hook(m_cfg.key);
}

// ---- description --------------------------------------------------------------

void CMediaProxy::onClientEvent(int evt) {
  if (media_proxy_is_describe_event(evt)) describe(evt);
  putEvent(evt);
}

void CMediaProxy::describe(int evt) {
  ProxySourceDesc d;
  int old_video = 0, old_audio = 0;
  {
    std::lock_guard<std::mutex> lock(m_desc_mutex);
    d = m_desc;
    old_video = d.video_codec;
    old_audio = d.audio_codec;
  }
  if (m_source) m_source->describe(evt, &d);
  logUnusedTracks(d);
  uint32_t media = 0;
  if (d.video_codec) media |= PROXY_HAS_VIDEO;
  if (d.audio_codec) media |= PROXY_HAS_AUDIO;
  {
    std::lock_guard<std::mutex> lock(m_desc_mutex);
    m_desc = d;
  }
  // A source that came back with another codec is decided again (the
  // consumers keep what they receive).
  if (old_video && d.video_codec && old_video != d.video_codec) m_vdecision = PROXY_UNDECIDED;
  if (old_audio && d.audio_codec && old_audio != d.audio_codec) m_adecision = PROXY_UNDECIDED;
  m_media |= media;
  if (!(m_state.fetch_or(kReady) & kReady)) {
    uint64_t now = nowMs();
    m_ready_ms = now ? now : 1;
  }
  stateChanged();
}

// Said once for the proxy's life: a source that keeps offering the track
// would say it at every reconnect.
void CMediaProxy::logUnusedTracks(const ProxySourceDesc& d) {
  static const char* const kMedium[2] = {"video", "audio"};
  for (int i = 0; i < 2; i++) {
    if (!d.unused[i][0] || m_unused_logged[i]) continue;
    m_unused_logged[i] = true;
    log_print(HT_LOG_WARN, "%s, key = %s, %s track of codec %s cannot be played, left out\r\n",
              "CMediaProxy::onClientEvent", m_cfg.key, kMedium[i], d.unused[i]);
  }
}

void CMediaProxy::getSourceDesc(ProxySourceDesc* out) {
  std::lock_guard<std::mutex> lock(m_desc_mutex);
  *out = m_desc;
}

void CMediaProxy::freeRecoders() {
  delete m_vdec;
  delete m_venc;
  delete m_adec;
  delete m_aenc;
  m_vdec = nullptr;
  m_venc = nullptr;
  m_adec = nullptr;
  m_aenc = nullptr;
}
