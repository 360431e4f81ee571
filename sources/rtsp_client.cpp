// CRtspClient: start, stop, callbacks and the control connection's thread.
#include "sources/rtsp_client.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "sources/rtsp_url.h"
#include "sources/url_mask.h"

CRtspClient::CRtspClient() {
  memset(&m_rua, 0, sizeof(m_rua));
  m_scheme[0] = m_url[0] = m_host[0] = m_path[0] = '\0';
  memset(&m_vdepack, 0, sizeof(m_vdepack));
  memset(&m_adepack, 0, sizeof(m_adepack));
  m_cb_mutex = sys_os_create_mutex();
  marker_put(&m_running, 1);
  rcua_reset();
}

CRtspClient::~CRtspClient() {
  rtsp_shutdown();
  sys_os_destroy_mutex(m_cb_mutex);
}

void CRtspClient::set_notify_callback(RtspNotifyCallback cb, void* user) {
  SysLock lock(m_cb_mutex);
  m_notify = cb;
  m_user = user;
}

void CRtspClient::set_video_callback(RtspDataCallback cb) {
  SysLock lock(m_cb_mutex);
  m_video = cb;
}

void CRtspClient::set_audio_callback(RtspDataCallback cb) {
  SysLock lock(m_cb_mutex);
  m_audio = cb;
}

void CRtspClient::set_rtcp_callback(RtspRtcpCallback cb) {
  SysLock lock(m_cb_mutex);
  m_rtcp = cb;
}

void CRtspClient::set_rtp_transport(int mode) {
  m_rua.flags &= ~(RCUA_F_INTERLEAVED | RCUA_F_MC_REQUESTED);
  if (mode == RTSP_RTP_MULTICAST) {
    m_rua.flags |= RCUA_F_MC_REQUESTED;
  } else if (mode != RTSP_RTP_UDP) {
    m_rua.flags |= RCUA_F_INTERLEAVED;
  }
}

const uint8_t* CRtspClient::get_aac_config(int* len) const {
  if (len) *len = m_rua.aac_config_len;
  return m_rua.aac_config_len > 0 ? m_rua.aac_config : nullptr;
}

void CRtspClient::notify(int event) {
  SysLock lock(m_cb_mutex);
  if (m_notify) m_notify(event, m_user);
}

void CRtspClient::rcua_reset() {
  free(m_rua.rtp_pend);
  if (m_rua.rcv_buf && m_rua.rcv_buf != m_rua.rcv_inline) free(m_rua.rcv_buf);
  memset(&m_rua, 0, sizeof(m_rua));
  m_rua.flags = RCUA_F_INTERLEAVED;
  m_rua.state = RCUA_IDLE;
  m_rua.session_timeout = 60;
  snprintf(m_rua.user_agent, sizeof(m_rua.user_agent), "%s", RTSP_USER_AGENT);
  m_rua.sample_rate = 8000;
  m_rua.audio_channels = 1;
  m_rua.rcv_buf = m_rua.rcv_inline;
  m_rua.rcv_size = RTSP_RCV_BUF_SIZE;
  for (RTSP_CHANNEL& ch : m_rua.channels) {
    ch.rtp_fd = -1;
    ch.rtcp_fd = -1;
  }
  m_port = 554;
}

int CRtspClient::rtsp_start(const char* url, const char* user, const char* pass) {
  if (marker_set(&m_tcp_alive)) {
    m_play_req = 1;  // a running session plays again (the receive thread sends it)
    return 1;
  }
  RTSP_URL u;
  if (!rtsp_parse_url(url, &u)) {
    log_print(HT_LOG_ERR, "%s, invalid url %s\r\n", "rtsp_start", MaskedUrl(url ? url : "").c_str());
    return 0;
  }
  uint32_t kind = 0;
  RtspTransportFactory factory = nullptr;
  if (strcasecmp(u.scheme, "http") == 0 || strcasecmp(u.scheme, "https") == 0) {
    kind = RCUA_F_HTTP_TUNNEL;
    factory = rtsp_get_http_factory();
  } else if (strcasecmp(u.scheme, "ws") == 0 || strcasecmp(u.scheme, "wss") == 0) {
    kind = RCUA_F_WEBSOCKET;
    factory = rtsp_get_ws_factory();
  }
  if (kind && !factory) {
    log_print(HT_LOG_ERR, "%s, no carrier for %s, url %s\r\n", "rtsp_start", u.scheme, MaskedUrl(url).c_str());
    return 0;
  }
  bool tls = strcasecmp(u.scheme, "rtsps") == 0 || strcasecmp(u.scheme, "https") == 0 ||
             strcasecmp(u.scheme, "wss") == 0;
  if (kind) m_rua.flags = (m_rua.flags & ~RCUA_F_MC_REQUESTED) | kind | RCUA_F_INTERLEAVED;
  if (tls) m_rua.flags |= RCUA_F_TLS;

  const char* name = u.user[0] ? u.user : (user ? user : "");
  const char* pw = u.user[0] ? u.pass : (pass ? pass : "");
  snprintf(m_rua.auth.auth_name, sizeof(m_rua.auth.auth_name), "%s", name);
  snprintf(m_rua.auth.auth_pwd, sizeof(m_rua.auth.auth_pwd), "%s", pw);
  snprintf(m_scheme, sizeof(m_scheme), "%s", u.scheme);
  snprintf(m_host, sizeof(m_host), "%s", u.host);
  snprintf(m_path, sizeof(m_path), "%s", u.path);
  m_port = u.port;
  rtsp_make_url(u.scheme, &u, m_url, sizeof(m_url));
  // Requests name the stream with rtsp (rtsps over TLS), also in a tunnel.
  rtsp_make_url(strcasecmp(u.scheme, "rtsps") == 0 ? "rtsps" : "rtsp", &u, m_rua.uri, sizeof(m_rua.uri));

  RTSP_TRANSPORT_ARGS args = {tls ? 1 : 0, m_tls_verify, m_scheme, m_host, m_port, m_path,
                              m_rua.auth.auth_name, m_rua.auth.auth_pwd, m_connect_timeout * 1000};
  delete m_transport;
  m_transport = kind ? factory(&args) : rtsp_tcp_transport_create(&args);
  if (!m_transport) return 0;

  marker_put(&m_running, 1);
  marker_put(&m_tcp_alive, 1);
  if (!sys_os_create_thread(tcp_rx_thread_entry, this)) {
    marker_put(&m_tcp_alive, 0);
    log_print(HT_LOG_ERR, "%s, sys_os_create_thread failed!!!\r\n", "rtsp_start");
    return 0;
  }
  log_print(HT_LOG_INFO, "%s, %s\r\n", "rtsp_start", MaskedUrl(m_url).c_str());
  return 1;
}

int CRtspClient::rtsp_send_teardown() {
  // The receive thread owns the session; it sends TEARDOWN when one is up.
  if (!marker_set(&m_tcp_alive)) return 0;
  m_teardown_req = 1;
  return 1;
}

void CRtspClient::rtsp_shutdown() {
  {
    SysLock lock(m_cb_mutex);
    m_notify = nullptr;
    m_video = nullptr;
    m_audio = nullptr;
    m_rtcp = nullptr;
    m_user = nullptr;
  }
  marker_put(&m_running, 0);
  // Each thread notices within a second; a carrier that blocks longer is
  // woken up.
  for (int i = 0; marker_set(&m_tcp_alive) && i < 300; i++) sys_os_sleep_ms(10);
  if (marker_set(&m_tcp_alive) && m_transport) m_transport->interrupt();
  sys_os_wait_thread_exit(&m_tcp_alive);
  sys_os_wait_thread_exit(&m_udp_alive);

  close_udp();
  delete m_transport;
  m_transport = nullptr;
  free(m_vbuf);
  free(m_abuf);
  m_vbuf = m_abuf = nullptr;
  memset(&m_vdepack, 0, sizeof(m_vdepack));
  memset(&m_adepack, 0, sizeof(m_adepack));
  memset(&m_rua.auth, 0, sizeof(m_rua.auth));
  m_scheme[0] = m_url[0] = m_host[0] = m_path[0] = '\0';
  m_width = m_height = 0;
  m_connected = 0;
  m_no_data_count = m_no_data_raised = 0;
  m_teardown_req = 0;
  m_play_req = 0;
  rcua_reset();
}

void* CRtspClient::tcp_rx_thread_entry(void* arg) {
  static_cast<CRtspClient*>(arg)->tcp_rx_thread();
  return nullptr;
}

void* CRtspClient::udp_rx_thread_entry(void* arg) {
  static_cast<CRtspClient*>(arg)->udp_rx_thread();
  return nullptr;
}

int CRtspClient::rtsp_client_start() {
  int r = m_transport ? m_transport->open() : RTSP_TP_OPEN_FAILED;
  if (r != RTSP_TP_OPEN_OK) {
    if (r == RTSP_TP_OPEN_AUTH_FAILED) notify(RTSP_NOTIFY_AUTH_FAILED);
    return 0;
  }
  m_rua.cseq = 1;
  m_rua.state = RCUA_OPTIONS;
  return send_request(rcua_build_options()) ? 1 : 0;
}

void CRtspClient::keepalive() {
  uint32_t now = sys_os_get_uptime();
  if (now - m_rua.keepalive_time < uint32_t(m_rua.session_timeout - 5)) return;
  m_rua.cseq++;
  m_rua.keepalive_time = now;
  send_request((m_rua.flags & RCUA_F_GET_PARAMETER) ? rcua_build_get_parameter() : rcua_build_options());
}

void CRtspClient::owner_requests() {
  if (m_play_req.exchange(0) && m_rua.state == RCUA_PLAYING) {
    m_rua.cseq++;
    m_rua.play_start_ms = 0;
    send_request(rcua_build_play());
  }
  if (m_teardown_req.exchange(0) && m_rua.state != RCUA_IDLE) {
    m_rua.cseq++;
    m_rua.state = RCUA_IDLE;
    send_request(rcua_build_teardown());
  }
}

void CRtspClient::tcp_rx_thread() {
  notify(RTSP_NOTIFY_CONNECTING);
  if (!rtsp_client_start()) {
    if (m_transport) m_transport->close();
    notify(RTSP_NOTIFY_CONNECT_FAILED);
    log_print(HT_LOG_INFO, "%s, exit\r\n", "tcp_rx_thread");
    marker_put(&m_tcp_alive, 0);
    return;
  }
  m_connected = 1;
  while (marker_set(&m_running)) {
    int ret = rtsp_over_tcp_rx();
    if (ret == -1) break;
    if (m_rua.flags & RCUA_F_INTERLEAVED) {
      if (ret == 1) {
        if (++m_no_data_count >= m_no_data_limit && !m_no_data_raised) {
          m_no_data_raised = 1;
          notify(RTSP_NOTIFY_NO_DATA);
        }
      } else {
        if (m_no_data_raised) notify(RTSP_NOTIFY_RESUMED);
        m_no_data_raised = 0;
        m_no_data_count = 0;
      }
    }
    owner_requests();
    if (m_rua.state == RCUA_PLAYING) keepalive();
  }
  owner_requests();  // a TEARDOWN asked for just before the stop
  marker_put(&m_running, 0);  // the UDP thread ends with the session
  m_transport->close();
  free(m_rua.rtp_pend);
  m_rua.rtp_pend = nullptr;
  m_rua.rtp_t_len = m_rua.rtp_rcv_len = 0;
  notify(RTSP_NOTIFY_STOPPED);
  log_print(HT_LOG_INFO, "%s, exit\r\n", "tcp_rx_thread");
  marker_put(&m_tcp_alive, 0);
}
