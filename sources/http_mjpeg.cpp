// HTTP MJPEG client: start and close, and the receive thread with its
// no-data watch and reconnection after a 401.
#include "sources/http_mjpeg.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "sources/url_mask.h"

namespace {

// The acquire load pairs with the release stores of the flags, so a thread that sees m_thread_flag
// cleared also sees everything the receive thread wrote before.
bool is_set(volatile uint32_t* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0; }

void ignore_sigpipe() {
  // TLS writes (the close notification after the socket was shut down) use
  // plain write(); a peer that closed must not end the process.
  struct sigaction old;
  // Signal dispositions belong to the whole process, so only the default one is replaced; a
  // handler the program installed stays.
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
}

// The URL as logged: no user information and no query (cameras often take
// user and password there).
struct LoggedUrl {
  explicit LoggedUrl(const char* url) {
    MaskedUrl masked(url);
    const char* q = strchr(masked.c_str(), '?');
    int n = q ? (int)(q - masked.c_str()) : (int)strlen(masked.c_str());
    snprintf(text, sizeof(text), "%.*s%s", n, masked.c_str(), q ? "?***" : "");
  }
  char text[URL_MASK_SIZE + 8];
};

}  // namespace

CHttpMjpeg::CHttpMjpeg()
    : m_cln{},
      m_url_parts{},
      m_url{},
      m_running(0),
      m_thread_flag(0),
      m_multipart_seen(0),
      m_multipart(0),
      m_chunked(0),
      m_sniffing(0),
      m_ctype{},
      m_nodata_limit(MJPEG_NODATA_LIMIT),
      m_max_part(MJPEG_MAX_PART),
      m_hdr{},
      m_hdr_len(0),
      m_notify(nullptr),
      m_video(nullptr),
      m_user(nullptr),
      m_cb_mutex(sys_os_create_mutex()),
      m_conn_mutex(sys_os_create_mutex()) {}

// The mutexes go last, since mjpeg_close locks both and the receive thread uses them until it has
// ended.
CHttpMjpeg::~CHttpMjpeg() {
  mjpeg_close();
  sys_os_destroy_mutex(m_conn_mutex);
  sys_os_destroy_mutex(m_cb_mutex);
}

// The user pointer is shared: the video callback gets it too. mjpeg_close clears all three, so
// they must be set again before the next start.
void CHttpMjpeg::set_notify_callback(MjpegNotifyCallback cb, void* user) {
  SysLock lock(m_cb_mutex);
  m_notify = cb;
  m_user = user;
}

void CHttpMjpeg::set_video_callback(MjpegVideoCallback cb) {
  SysLock lock(m_cb_mutex);
  m_video = cb;
}

// The callback runs on the receive thread with m_cb_mutex held. It must not call mjpeg_close,
// which waits for that same thread to end.
void CHttpMjpeg::notify(int evt) {
  SysLock lock(m_cb_mutex);
  if (m_notify) m_notify(evt, m_user);
}

void CHttpMjpeg::on_part(uint8_t* data, int len, void* user) {
  auto* self = static_cast<CHttpMjpeg*>(user);
  SysLock lock(self->m_cb_mutex);
  if (self->m_video) self->m_video(data, len, self->m_user);
}

int CHttpMjpeg::mjpeg_start(const char* url, const char* user, const char* pass) {
  const char* fn = "CHttpMjpeg::mjpeg_start";
  // m_thread_flag is tested, not m_running: a thread that ended by itself leaves m_running at 1,
  // and a new start must still be possible then.
  if (!url || is_set(&m_thread_flag)) return 0;
  MJPEG_URL parts;
  if (!mjpeg_parse_url(url, &parts)) {
    log_print(HT_LOG_ERR, "%s, invalid url=%s\r\n", fn, LoggedUrl(url).text);
    return 0;
  }
  // User and password are filled in separately, so a URL that names only a user still takes the
  // password from the argument.
  if (!parts.user[0] && user && user[0]) snprintf(parts.user, sizeof(parts.user), "%s", user);
  if (!parts.pass[0] && pass && pass[0]) snprintf(parts.pass, sizeof(parts.pass), "%s", pass);
  // A thread that ended by itself leaves its connection in m_cln. It has to be freed before the
  // memset wipes the socket number and pointers.
  drop_connection();
  memset(&m_cln, 0, sizeof(m_cln));
  m_url_parts = parts;
  snprintf(m_url, sizeof(m_url), "%s", url);
  snprintf(m_cln.host, sizeof(m_cln.host), "%s", parts.host);
  m_cln.port = (uint32_t)parts.port;
  snprintf(m_cln.url, sizeof(m_cln.url), "%s", parts.path);
  snprintf(m_cln.auth_info.auth_name, sizeof(m_cln.auth_info.auth_name), "%s", parts.user);
  snprintf(m_cln.auth_info.auth_pwd, sizeof(m_cln.auth_info.auth_pwd), "%s", parts.pass);
  snprintf(m_cln.auth_info.auth_uri, sizeof(m_cln.auth_info.auth_uri), "%s", parts.path);
  memset(m_url_parts.pass, 0, sizeof(m_url_parts.pass));  // kept only in the connection's credentials
  // Cleared here and not in reset_rx, so get_video_codec keeps its answer after a close.
  __atomic_store_n(&m_multipart_seen, 0, __ATOMIC_RELEASE);
  reset_rx();
  log_print(HT_LOG_INFO, "%s, url=%s\r\n", fn, LoggedUrl(m_url).text);

  ignore_sigpipe();
  // Both flags are set before the thread exists. Set afterwards, they could overwrite the 0 a
  // quickly ending thread stored, and mjpeg_close would wait forever.
  __atomic_store_n(&m_running, 1, __ATOMIC_RELEASE);
  __atomic_store_n(&m_thread_flag, 1, __ATOMIC_RELEASE);
  if (!sys_os_create_thread(rx_thread_entry, this)) {
    __atomic_store_n(&m_running, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&m_thread_flag, 0, __ATOMIC_RELEASE);
    log_print(HT_LOG_ERR, "%s, sys_os_create_thread failed!!!\r\n", fn);
    return 0;
  }
  return 1;
}

void CHttpMjpeg::mjpeg_close() {
  {
    // Taking the mutex waits for a running callback; after this block no event or picture reaches
    // the caller, not even MJPEG_NOTIFY_STOPPED.
    SysLock lock(m_cb_mutex);
    m_notify = nullptr;
    m_video = nullptr;
    m_user = nullptr;
  }
  // Cleared before m_conn_mutex is taken: mjpeg_conn tests it under that mutex, so a fresh socket
  // is either closed there or already in m_cln for the shutdown below.
  __atomic_store_n(&m_running, 0, __ATOMIC_RELEASE);
  {
    // Wakes a blocked read; the socket itself is closed after the thread.
    SysLock lock(m_conn_mutex);
    if (m_cln.cfd > 0) shutdown(m_cln.cfd, SHUT_RDWR);
  }
  sys_os_wait_thread_exit(&m_thread_flag);
  drop_connection();
  reset_rx();
}

void CHttpMjpeg::drop_connection() {
  SysLock lock(m_conn_mutex);
  http_cln_free(&m_cln);
}

// m_parts is left alone here; start_parts initialises it again when the next response is accepted.
void CHttpMjpeg::reset_rx() {
  m_hdr_len = 0;
  m_hdr[0] = '\0';
  m_multipart = 0;
  m_chunked = 0;
  m_sniffing = 0;
  m_sniff.reset();
  m_chunks.reset();
}

void* CHttpMjpeg::rx_thread_entry(void* arg) {
  static_cast<CHttpMjpeg*>(arg)->rx_thread();
  return nullptr;
}

void CHttpMjpeg::rx_thread() {
  const char* fn = "CHttpMjpeg::rx_thread";
  notify(MJPEG_NOTIFY_CONNECTING);
  bool connected = mjpeg_conn() != 0;
  if (!connected) notify(MJPEG_NOTIFY_CONNECT_FAILED);
  int idle = 0;
  bool idle_told = false;
  while (connected && is_set(&m_running)) {
    // Bytes that TLS has already decrypted no longer show on the socket, so poll would wait
    // although data is there.
    bool pending = m_cln.ssl && SSL_pending(m_cln.ssl) > 0;
    if (!pending) {
      pollfd pfd = {m_cln.cfd, POLLIN, 0};
      int ret = poll(&pfd, 1, 1000);
      if (ret < 0 && errno == EINTR) continue;
      if (ret < 0) {
        log_print(HT_LOG_ERR, "%s, select err[%s], sret[%d]!!!\r\n", fn, strerror(errno), ret);
        break;
      }
      if (ret == 0) {
        // Each empty wait lasts one second. With a limit of 10 the tenth one in a row notifies,
        // and idle_told keeps later ones quiet until the socket is readable again.
        if (++idle >= m_nodata_limit && !idle_told) {
          idle_told = true;
          notify(MJPEG_NOTIFY_NO_DATA);
        }
        continue;
      }
    }
    if (idle_told) notify(MJPEG_NOTIFY_RESUMED);
    idle_told = false;
    idle = 0;
    int ret = mjpeg_rx();
    // The credentials stay in m_cln across drop_connection, so the next request can carry them.
    if (ret == MJPEG_RX_RECONNECT) {
      drop_connection();
      reset_rx();
      connected = mjpeg_conn() != 0;
      if (!connected) notify(MJPEG_NOTIFY_CONNECT_FAILED);
      continue;
    }
    if (ret < 0) {
      if (ret == MJPEG_RX_AUTH_FAILED) notify(MJPEG_NOTIFY_AUTH_FAILED);
      log_print(HT_LOG_ERR, "%s, mjpeg_rx failed. ret = %d\r\n", fn, ret);
      break;
    }
  }
  // A failed connection has already been reported as MJPEG_NOTIFY_CONNECT_FAILED and gets no stop
  // event.
  if (connected) notify(MJPEG_NOTIFY_STOPPED);
  log_print(HT_LOG_DBG, "%s, exit\r\n", fn);
  // This must stay the last access to the object: once the flag is 0, mjpeg_close returns and the
  // destructor may finish.
  __atomic_store_n(&m_thread_flag, 0, __ATOMIC_RELEASE);
}
