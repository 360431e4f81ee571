// RTMP client: start and close, connect, and the receive thread.
#include "sources/rtmp_client.h"

#include <fcntl.h>
#include <librtmp/rtmp.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "media/media_types.h"
#include "runtime/net_util.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "sources/flv_amf.h"
#include "sources/rtmp_log.h"
#include "sources/rtmp_tls.h"
#include "sources/url_mask.h"

namespace {

constexpr int RTMP_BUFFER_MS = 36000000;
constexpr uint32_t RTMP_CONNECT_TIMEOUT_MS = 5000;
constexpr int RTMP_READ_TIMEOUT_S = 30;  // librtmp's default

bool is_running(volatile uint32_t* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0; }

enum {
  MSG_FLEX_STREAM_SEND = 0x0F,  // AMF3 data: a format byte, then AMF0
  MSG_FLEX_MESSAGE = 0x11,      // AMF3 invoke: a format byte, then AMF0
  MSG_AGGREGATE = 0x16,
};

// librtmp decodes every invoke and data message itself, recursively and
// without limits: only well-formed AMF0 reaches it.
bool amf_acceptable(const RTMPPacket* pkt) {
  int type = pkt->m_packetType;
  int skip = type == MSG_FLEX_STREAM_SEND || type == MSG_FLEX_MESSAGE ? 1 : 0;
  if (type != RTMP_PACKET_TYPE_INFO && type != RTMP_PACKET_TYPE_INVOKE && !skip) return true;
  int len = int(pkt->m_nBodySize) - skip;
  return len > 0 && flv_amf0_check(reinterpret_cast<const uint8_t*>(pkt->m_body) + skip, len);
}

// Largest message accepted before play (commands and control are small).
constexpr uint32_t kMaxConnectMessage = 1024 * 1024;

// Message types an RTMP server sends (control, media, data, commands).
bool connect_message_type(int type) {
  return (type >= 1 && type <= 6) || type == RTMP_PACKET_TYPE_AUDIO || type == RTMP_PACKET_TYPE_VIDEO ||
         (type >= MSG_FLEX_STREAM_SEND && type <= RTMP_PACKET_TYPE_INVOKE) || type == MSG_AGGREGATE;
}

void ignore_sigpipe() {
  // librtmp writes with plain send(); a peer that closed must not end the process.
  struct sigaction old;
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
}

// Host and port of the parsed link as a socket address (IPv4 preferred).
bool resolve_link(RTMP* r, char* host, int host_size, sockaddr_storage* ss) {
  int n = r->Link.hostname.av_len < host_size - 1 ? r->Link.hostname.av_len : host_size - 1;
  if (n <= 0 || !r->Link.hostname.av_val) return false;
  memcpy(host, r->Link.hostname.av_val, size_t(n));
  host[n] = '\0';
  HT_ADDR addr;
  if (!get_address_by_name(host, 0, &addr)) return false;
  memset(ss, 0, sizeof(*ss));
  if (addr.ipv4) {
    sockaddr_in* a = reinterpret_cast<sockaddr_in*>(ss);
    *a = addr.addr4;
    a->sin_port = htons(r->Link.port);
  } else {
    sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(ss);
    *a = addr.addr6;
    a->sin6_port = htons(r->Link.port);
  }
  return true;
}

}  // namespace

CRtmpClient::CRtmpClient()
    : m_url{},
      m_rtmp_url{},
      m_rtmp(nullptr),
      m_running(0),
      m_thread_flag(0),
      m_wake_fd(-1),
      m_sock_mutex(sys_os_create_mutex()),
      m_sets{},
      m_nal_length_size(4),
      m_aac_config{},
      m_aac_config_len(0),
      m_video_codec(0),
      m_width(0),
      m_height(0),
      m_framerate(0),
      m_audio_codec(0),
      m_samplerate(44100),
      m_channels(2),
      m_video_notified(0),
      m_audio_notified(0),
      m_nodata_limit(RTMP_NODATA_LIMIT),
      m_length_warned(0),
      m_notify(nullptr),
      m_video(nullptr),
      m_audio(nullptr),
      m_user(nullptr),
      m_cb_mutex(sys_os_create_mutex()) {}

CRtmpClient::~CRtmpClient() {
  rtmp_close();
  sys_os_destroy_mutex(m_cb_mutex);
  sys_os_destroy_mutex(m_sock_mutex);
}

void CRtmpClient::set_notify_callback(RtmpNotifyCallback cb, void* user) {
  SysLock lock(m_cb_mutex);
  m_notify = cb;
  m_user = user;
}

void CRtmpClient::set_video_callback(RtmpDataCallback cb) {
  SysLock lock(m_cb_mutex);
  m_video = cb;
}

void CRtmpClient::set_audio_callback(RtmpDataCallback cb) {
  SysLock lock(m_cb_mutex);
  m_audio = cb;
}

int CRtmpClient::rtmp_start(const char* url, const char* user, const char* pass) {
  if (!url || !url[0] || is_running(&m_thread_flag)) return 0;
  snprintf(m_url, sizeof(m_url), "%s", url);
  if (url_strip_userinfo(m_url, m_rtmp_url, sizeof(m_rtmp_url)))
    log_print(HT_LOG_WARN, "%s, user information in the url is not used. url=%s\r\n", "CRtmpClient::rtmp_start",
              MaskedUrl(m_url).c_str());
  log_print(HT_LOG_INFO, "%s, url=%s\r\n", "CRtmpClient::rtmp_start", MaskedUrl(m_url).c_str());
  ignore_sigpipe();
  __atomic_store_n(&m_running, 1, __ATOMIC_RELEASE);
  __atomic_store_n(&m_thread_flag, 1, __ATOMIC_RELEASE);
  if (!sys_os_create_thread(rx_thread_entry, this)) {
    __atomic_store_n(&m_running, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&m_thread_flag, 0, __ATOMIC_RELEASE);
    log_print(HT_LOG_ERR, "%s, sys_os_create_thread failed!!!\r\n", "CRtmpClient::rtmp_start");
    return 0;
  }
  return 1;
}

void CRtmpClient::rtmp_close() {
  {
    SysLock lock(m_cb_mutex);
    m_notify = nullptr;
    m_video = nullptr;
    m_audio = nullptr;
    m_user = nullptr;
  }
  __atomic_store_n(&m_running, 0, __ATOMIC_RELEASE);
  {
    // Wakes a read blocked on the connection; the duplicate keeps the
    // descriptor number ours while librtmp may close its own.
    SysLock lock(m_sock_mutex);
    if (m_wake_fd >= 0) shutdown(m_wake_fd, SHUT_RDWR);
  }
  sys_os_wait_thread_exit(&m_thread_flag);
  if (m_rtmp) {
    RTMP_Close(m_rtmp);
    RTMP_Free(m_rtmp);
    m_rtmp = nullptr;
  }
  release_wake_fd();
}

// The duplicate would keep the connection open after librtmp closed it.
void CRtmpClient::release_wake_fd() {
  SysLock lock(m_sock_mutex);
  if (m_wake_fd >= 0) close(m_wake_fd);
  m_wake_fd = -1;
}

// TCP connect with a time-out (librtmp's own connect has none and knows only
// IPv4), then librtmp's TLS, handshake and connect request on the socket.
int CRtmpClient::connect_socket() {
  RTMP* r = m_rtmp;
  if (r->Link.socksport) return RTMP_Connect(r, nullptr);
  char host[256];
  sockaddr_storage ss;
  if (!resolve_link(r, host, sizeof(host), &ss)) return 0;
  int fd = tcp_connect_timeout(reinterpret_cast<sockaddr*>(&ss), RTMP_CONNECT_TIMEOUT_MS);
  if (fd <= 0) return 0;
  {
    SysLock lock(m_sock_mutex);
    if (!is_running(&m_running)) {
      close(fd);
      return 0;
    }
    m_wake_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  }
  timeval tv = {r->Link.timeout > 0 ? r->Link.timeout : RTMP_READ_TIMEOUT_S, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  r->m_sb.sb_socket = fd;
  r->m_sb.sb_timedout = 0;
  r->m_pausing = 0;
  r->m_fDuration = 0.0;
  r->m_bSendCounter = 1;
  rtmp_tls_set_host(host);
  return RTMP_Connect1(r, nullptr);
}

int CRtmpClient::rtmp_connect() {
  const char* fn = "CRtmpClient::rtmp_connect";
  notify(RTMP_NOTIFY_CONNECTING);
  m_rtmp = RTMP_Alloc();
  if (!m_rtmp) {
    log_print(HT_LOG_ERR, "%s, RTMP_Alloc failed\r\n", fn);
    return 0;
  }
  rtmp_log_init();
  rtmp_tls_init();
  RTMP_Init(m_rtmp);
  const char* failed = nullptr;
  if (!RTMP_SetupURL(m_rtmp, m_rtmp_url)) {
    failed = "%s, RTMP_SetupURL failed. url=%s\r\n";
  } else {
    m_rtmp->Link.lFlags |= RTMP_LF_LIVE;
    RTMP_SetBufferMS(m_rtmp, RTMP_BUFFER_MS);
    if (!connect_socket())
      failed = "%s, RTMP_Connect failed. url=%s\r\n";
    else if (!connect_stream())
      failed = "%s, RTMP_ConnectStream failed. url=%s\r\n";
  }
  if (!failed) return 1;
  log_print(HT_LOG_ERR, failed, fn, MaskedUrl(m_url).c_str());
  RTMP_Close(m_rtmp);
  RTMP_Free(m_rtmp);
  m_rtmp = nullptr;
  return 0;
}

// RTMP_ConnectStream's loop (create the stream, play, wait for the start)
// with the AMF check in front of librtmp's handling.
int CRtmpClient::connect_stream() {
  RTMP* r = m_rtmp;
  r->m_mediaChannel = 0;
  RTMPPacket pkt;
  memset(&pkt, 0, sizeof(pkt));
  while (!r->m_bPlaying && RTMP_IsConnected(r) && RTMP_ReadPacket(r, &pkt)) {
    // Before play a server sends small control and command messages only.
    // Anything else is not RTMP: give up before librtmp allocates (and,
    // for a partial message replaced by the next header, loses) a body of
    // the size the bytes claim with every further read.
    if (pkt.m_nBodySize > kMaxConnectMessage || !connect_message_type(pkt.m_packetType)) {
      log_print(HT_LOG_ERR, "%s, not RTMP: message type %d of %u bytes before play\r\n", "CRtmpClient::connect_stream",
                pkt.m_packetType, pkt.m_nBodySize);
      RTMPPacket_Free(&pkt);
      return 0;
    }
    if (!RTMPPacket_IsReady(&pkt) || !pkt.m_nBodySize || !pkt.m_body) continue;
    int type = pkt.m_packetType;
    bool ok = amf_acceptable(&pkt);
    if (ok && type != RTMP_PACKET_TYPE_AUDIO && type != RTMP_PACKET_TYPE_VIDEO && type != RTMP_PACKET_TYPE_INFO &&
        type != MSG_AGGREGATE)
      RTMP_ClientPacket(r, &pkt);
    RTMPPacket_Free(&pkt);
    if (!ok) {
      log_print(HT_LOG_ERR, "%s, bad AMF in message type %d\r\n", "CRtmpClient::connect_stream", type);
      return 0;
    }
  }
  return r->m_bPlaying;
}

// 1 when a read will find data, 0 after ms without any, -1 when the
// connection is gone.
int CRtmpClient::wait_readable(int ms) {
  RTMP* r = m_rtmp;
  if (!RTMP_IsConnected(r)) return -1;
  if (r->m_sb.sb_size > 0) return 1;
  // Over HTTP the client's own requests fetch the data: read at once.
  if (r->Link.protocol & RTMP_FEATURE_HTTP) return 1;
  if (r->m_sb.sb_ssl && rtmp_tls_pending(r->m_sb.sb_ssl) > 0) return 1;
  pollfd pfd = {r->m_sb.sb_socket, POLLIN, 0};
  int n = poll(&pfd, 1, ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  return n > 0 ? 1 : 0;
}

void* CRtmpClient::rx_thread_entry(void* arg) {
  static_cast<CRtmpClient*>(arg)->rx_thread();
  return nullptr;
}

void CRtmpClient::rx_thread() {
  if (!rtmp_connect()) {
    release_wake_fd();
    notify(RTMP_NOTIFY_CONNECT_FAILED);
    __atomic_store_n(&m_thread_flag, 0, __ATOMIC_RELEASE);
    return;
  }
  int idle = 0;
  bool silent = false;
  int ret = 0;
  while (ret >= 0 && is_running(&m_running)) {
    int ready = wait_readable(1000);
    if (ready < 0) break;
    if (ready == 0) {
      if (++idle >= m_nodata_limit && !silent) {
        silent = true;
        notify(RTMP_NOTIFY_NO_DATA);
      }
      continue;
    }
    RTMPPacket pkt;
    memset(&pkt, 0, sizeof(pkt));
    if (!RTMP_ReadPacket(m_rtmp, &pkt)) {
      RTMPPacket_Free(&pkt);
      // A read that timed out inside a chunk has lost bytes: the stream
      // cannot be followed any further.
      if (!RTMP_IsConnected(m_rtmp) || RTMP_IsTimedout(m_rtmp)) break;
      continue;
    }
    idle = 0;
    if (silent) {
      silent = false;
      notify(RTMP_NOTIFY_RESUMED);
    }
    if (RTMPPacket_IsReady(&pkt) && pkt.m_nBodySize > 0 && pkt.m_body) handle_packet(&pkt, &ret);
    RTMPPacket_Free(&pkt);
    if (ret < 0) log_print(HT_LOG_ERR, "%s, ret = %d\r\n", "CRtmpClient::rx_thread", ret);
  }
  RTMP_Close(m_rtmp);
  release_wake_fd();
  notify(RTMP_NOTIFY_STOPPED);
  __atomic_store_n(&m_thread_flag, 0, __ATOMIC_RELEASE);
}

void CRtmpClient::handle_packet(RTMPPacket* pkt, int* ret) {
  if (!amf_acceptable(pkt)) {
    log_print(HT_LOG_ERR, "%s, bad AMF in message type %d\r\n", "CRtmpClient::rx_thread", pkt->m_packetType);
    *ret = -1;
    return;
  }
  // Aggregates are not played; librtmp would read the tags inside them.
  if (pkt->m_packetType == MSG_AGGREGATE) return;
  // librtmp answers control messages itself; media and metadata come back.
  if (!RTMP_ClientPacket(m_rtmp, pkt)) return;
  *ret = on_message(pkt->m_packetType, reinterpret_cast<uint8_t*>(pkt->m_body), int(pkt->m_nBodySize),
                    pkt->m_nTimeStamp);
}

int CRtmpClient::on_message(int type, uint8_t* body, int len, uint32_t ts) {
  if (!body || len <= 0) return 0;
  switch (type) {
    case RTMP_PACKET_TYPE_VIDEO:
      return rtmp_video_rx(body, len, ts);
    case RTMP_PACKET_TYPE_AUDIO: {
      int format = body[0] >> 4;
      if (format == 7 || format == 8) return rtmp_g711_rx(body, len, ts);
      if (format == 10) return rtmp_aac_rx(body, len, ts);
      return 0;
    }
    case RTMP_PACKET_TYPE_INFO:
      return rtmp_metadata_rx(body, len);
    default:
      return 0;
  }
}

void CRtmpClient::notify(int evt) {
  SysLock lock(m_cb_mutex);
  if (m_notify) m_notify(evt, m_user);
}

void CRtmpClient::video_out(uint8_t* data, int len, uint32_t ts) {
  SysLock lock(m_cb_mutex);
  if (m_video) m_video(data, len, ts, m_user);
}

void CRtmpClient::audio_out(uint8_t* data, int len, uint32_t ts) {
  SysLock lock(m_cb_mutex);
  if (m_audio) m_audio(data, len, ts, m_user);
}

int CRtmpClient::get_video_codec() {
  SysLock lock(m_cb_mutex);
  return m_video_codec;
}

int CRtmpClient::get_width() {
  SysLock lock(m_cb_mutex);
  return m_width;
}

int CRtmpClient::get_height() {
  SysLock lock(m_cb_mutex);
  return m_height;
}

double CRtmpClient::get_framerate() {
  SysLock lock(m_cb_mutex);
  return m_framerate;
}

int CRtmpClient::get_audio_codec() {
  SysLock lock(m_cb_mutex);
  return m_audio_codec;
}

int CRtmpClient::get_samplerate() {
  SysLock lock(m_cb_mutex);
  return m_samplerate;
}

int CRtmpClient::get_channels() {
  SysLock lock(m_cb_mutex);
  return m_channels;
}

int CRtmpClient::get_aac_config(uint8_t* buf, int size) {
  SysLock lock(m_cb_mutex);
  if (!buf || size < m_aac_config_len) return 0;
  memcpy(buf, m_aac_config, size_t(m_aac_config_len));
  return m_aac_config_len;
}

int CRtmpClient::get_param_sets(uint8_t* buf, int size) {
  SysLock lock(m_cb_mutex);
  return video_param_sets_copy(&m_sets, m_video_codec, buf, size);
}

void CRtmpClient::push_param_sets() {
  SysLock lock(m_cb_mutex);
  push_sets_locked();
}

void CRtmpClient::push_sets_locked() { video_param_sets_push(&m_sets, m_video_codec, m_video, m_user); }
