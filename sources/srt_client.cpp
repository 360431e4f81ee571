// SRT client: start and close, connect, and the receive thread.
#include "sources/srt_client.h"

#include <srt/srt.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "runtime/net_util.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "sources/url_mask.h"

namespace {

// Runs one SRT session on a receive thread: srt_start() checks the URL and launches it, the thread
// connects, waits for messages with an epoll and feeds them to the TS parser, whose payloads
// return through ts_output() to on_pes(). m_running asks the thread to stop, while m_thread_flag
// says that it still runs. Callbacks are called with m_cb_mutex held. srt_close() clears them,
// waits for the thread and only then releases the socket.
constexpr int SRT_ERR_TIMEOUT = 6003;  // SRT_ETIMEOUT
// Largest live-mode message; senders normally use 1316 (seven TS packets).
constexpr int SRT_MSG_MAX = SRT_LIVE_MAX_PLSIZE;

bool is_running(volatile uint32_t* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0; }

void on_srt_log(void*, int level, const char*, int, const char* area, const char* message) {
  // Syslog levels fall as severity rises, so <= LOG_ERR also takes in critical, alert and
  // emergency.
  int lv = level <= LOG_ERR ? HT_LOG_ERR : level == LOG_WARNING ? HT_LOG_WARN : HT_LOG_DBG;
  log_print(lv, "%s, %s: %s\r\n", "libsrt", area ? area : "", message ? message : "");
}

// libsrt once per process: started, and its messages into the log.
void srt_lib_init() {
  // The initializer of a local static runs once even when several clients start at the same time.
  // The log level is read here only, so a later change does not reach libsrt.
  static bool done = [] {
    srt_startup();
    srt_setlogflags(SRT_LOGF_DISABLE_TIME | SRT_LOGF_DISABLE_THREADNAME | SRT_LOGF_DISABLE_EOL);
    srt_setloghandler(nullptr, on_srt_log);
    srt_setloglevel(log_get_level() <= HT_LOG_DBG ? LOG_NOTICE : LOG_ERR);
    return true;
  }();
  (void)done;
}

bool sock_gone(SRTSOCKET s) {
  SRT_SOCKSTATUS st = srt_getsockstate(s);
  return st == SRTS_BROKEN || st == SRTS_CLOSING || st == SRTS_CLOSED || st == SRTS_NONEXIST;
}

}  // namespace

CSrtClient::CSrtClient()
    : m_url{},
      m_host{},
      m_port(0),
      m_streamid{},
      m_sock(SRT_INVALID_SOCK),
      m_eid(-1),
      m_running(0),
      m_thread_flag(0),
      m_nodata_limit(SRT_NODATA_LIMIT),
      m_sets{},
      m_video_codec(0),
      m_audio_codec(0),
      m_samplerate(44100),
      m_channels(2),
      m_video_notified(0),
      m_audio_notified(0),
      m_notify(nullptr),
      m_video(nullptr),
      m_audio(nullptr),
      m_user(nullptr),
      m_cb_mutex(sys_os_create_mutex()) {
  ts_parser_init(&m_parser, ts_output, this);
}

CSrtClient::~CSrtClient() {
  srt_close();
  ts_parser_free(&m_parser);
  sys_os_destroy_mutex(m_cb_mutex);
}

void CSrtClient::set_notify_callback(SrtNotifyCallback cb, void* user) {
  SysLock lock(m_cb_mutex);
  m_notify = cb;
  // Also handed to the video and audio callbacks, whose setters take no user pointer.
  m_user = user;
}

void CSrtClient::set_video_callback(SrtDataCallback cb) {
  SysLock lock(m_cb_mutex);
  m_video = cb;
}

void CSrtClient::set_audio_callback(SrtDataCallback cb) {
  SysLock lock(m_cb_mutex);
  m_audio = cb;
}

int CSrtClient::srt_start(const char* url, const char* user, const char* pass) {
  const char* fn = "CSrtClient::srt_start";
  if (!url || is_running(&m_thread_flag)) return 0;
  // Parsed into locals first, so a bad URL leaves the values of the last start in place.
  char host[SRT_HOST_LEN];
  char streamid[SRT_STREAMID_LEN];
  int port = 0;
  if (!srt_parse_url(url, host, sizeof(host), &port, streamid, sizeof(streamid))) {
    log_print(HT_LOG_ERR, "%s, invalid url=%s\r\n", fn, MaskedUrl(url).c_str());
    return 0;
  }
  snprintf(m_url, sizeof(m_url), "%s", url);
  // Starts with a fresh parser, so no half-collected data of an earlier session joins the new
  // stream. No receive thread uses it now: m_thread_flag was clear.
  ts_parser_free(&m_parser);
  ts_parser_init(&m_parser, ts_output, this);
  snprintf(m_host, sizeof(m_host), "%s", host);
  snprintf(m_streamid, sizeof(m_streamid), "%s", streamid);
  m_port = port;
  log_print(HT_LOG_INFO, "%s, url=%s, ip=%s, port=%d, streamid=%s\r\n", fn, MaskedUrl(m_url).c_str(), m_host, m_port,
            m_streamid);
  srt_lib_init();
  // Both are set before the thread exists: it would leave its loop at once if m_running were still
  // 0, and srt_close() would not wait for it without m_thread_flag.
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

void CSrtClient::srt_close() {
  {
    SysLock lock(m_cb_mutex);
    // Cleared first, so the thread's last events, SRT_NOTIFY_STOPPED among them, reach no one.
    m_notify = nullptr;
    m_video = nullptr;
    m_audio = nullptr;
    m_user = nullptr;
  }
  __atomic_store_n(&m_running, 0, __ATOMIC_RELEASE);
  // Must not be reached from a callback on the receive thread, which would then wait for itself.
  // The socket goes afterwards because the thread uses m_sock and m_eid without a lock.
  sys_os_wait_thread_exit(&m_thread_flag);
  release_socket();
}

void CSrtClient::release_socket() {
  // The :: picks libsrt's function; without it the name would mean the member function. Resetting
  // both handles makes a second call do nothing.
  if (m_sock != SRT_INVALID_SOCK) ::srt_close(m_sock);
  m_sock = SRT_INVALID_SOCK;
  if (m_eid >= 0) srt_epoll_release(m_eid);
  m_eid = -1;
}

int CSrtClient::srt_connect() {
  const char* fn = "CSrtClient::srt_connect";
  notify(SRT_NOTIFY_CONNECTING);
  m_sock = srt_create_socket();
  if (m_sock == SRT_INVALID_SOCK) {
    log_print(HT_LOG_ERR, "%s, srt_create_socket failure. err=%s\r\n", fn, srt_getlasterror_str());
    return 0;
  }
  // The stream id travels in the connection handshake, so it has to be set before connecting.
  if (srt_setsockflag(m_sock, SRTO_STREAMID, m_streamid, int(strlen(m_streamid))) == SRT_ERROR) {
    log_print(HT_LOG_ERR, "%s, srt_setsockopt SRTO_STREAMID failure. err=%s\r\n", fn, srt_getlasterror_str());
    release_socket();
    return 0;
  }
  HT_ADDR addr;
  if (!get_address_by_name(m_host, 1, &addr)) {
    log_print(HT_LOG_ERR, "%s, invalid ip %s\r\n", fn, m_host);
    release_socket();
    return 0;
  }
  sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  int ss_len = 0;
  if (addr.ipv4) {
    sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&ss);
    *a = addr.addr4;
    a->sin_port = htons(uint16_t(m_port));
    ss_len = sizeof(*a);
  } else {
    sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&ss);
    *a = addr.addr6;
    a->sin6_port = htons(uint16_t(m_port));
    ss_len = sizeof(*a);
  }
  if (::srt_connect(m_sock, reinterpret_cast<sockaddr*>(&ss), ss_len) == SRT_ERROR) {
    log_print(HT_LOG_ERR, "%s, srt_connect failure. ip=%s, port=%d\r\n", fn, m_host, m_port);
    log_print(HT_LOG_INFO, "%s, reject reason: %s\r\n", fn, srt_rejectreason_str(srt_getrejectreason(m_sock)));
    release_socket();
    return 0;
  }
  m_eid = srt_epoll_create();
  // SRT_EPOLL_ERR wakes the wait when the connection breaks, so sock_gone() gets to see it.
  int modes = SRT_EPOLL_IN | SRT_EPOLL_ERR;
  if (m_eid < 0 || srt_epoll_add_usock(m_eid, m_sock, &modes) == SRT_ERROR) {
    log_print(HT_LOG_ERR, "%s, srt_epoll_add_usock failed, epoll=%d, fd=%d, modes=%d, %s\r\n", fn, m_eid, m_sock, modes,
              srt_getlasterror_str());
    release_socket();
    return 0;
  }
  return 1;
}

void* CSrtClient::rx_thread_entry(void* arg) {
  static_cast<CSrtClient*>(arg)->rx_thread();
  return nullptr;
}

void CSrtClient::rx_thread() {
  if (!srt_connect()) {
    notify(SRT_NOTIFY_CONNECT_FAILED);
    __atomic_store_n(&m_thread_flag, 0, __ATOMIC_RELEASE);
    return;
  }
  int idle = 0;
  bool silent = false;
  uint8_t msg[SRT_MSG_MAX];
  while (is_running(&m_running)) {
    SRTSOCKET ready[1];
    int nready = 1;
    // The one-second limit bounds how long a stop request goes unnoticed here and is the unit in
    // which idle counts.
    if (srt_epoll_wait(m_eid, ready, &nready, nullptr, nullptr, 1000, nullptr, nullptr, nullptr, nullptr) < 0) {
      int err = srt_getlasterror(nullptr);
      if (err != SRT_ERR_TIMEOUT) {
        log_print(HT_LOG_ERR, "%s, srt_epoll_wait failed. err=%d\r\n", "CSrtClient::rx_thread", err);
        break;
      }
      // With a limit of 10 the event comes at the tenth time-out since the last message, and
      // silent holds back a repeat until data has returned.
      if (++idle >= m_nodata_limit && !silent) {
        silent = true;
        notify(SRT_NOTIFY_NO_DATA);
      }
      continue;
    }
    if (sock_gone(m_sock)) {
      srt_epoll_remove_usock(m_eid, m_sock);
      break;
    }
    int n = srt_recvmsg(m_sock, reinterpret_cast<char*>(msg), sizeof(msg));
    if (n < 0) {
      log_print(HT_LOG_WARN, "%s, srt_recvmsg failed, sock=%d, ret=%d, err=%s\r\n", "CSrtClient::rx_thread", m_sock, n,
                srt_getlasterror_str());
      continue;
    }
    if (silent) {
      silent = false;
      // Told before the parser runs, so the owner hears of the return ahead of the data.
      notify(SRT_NOTIFY_RESUMED);
    }
    idle = 0;
    ts_parser_parse_buffer(&m_parser, msg, n);
  }
  notify(SRT_NOTIFY_STOPPED);
  // Last access to the object: once the flag is 0, srt_close() can return and the object may be
  // destroyed.
  __atomic_store_n(&m_thread_flag, 0, __ATOMIC_RELEASE);
}

void CSrtClient::ts_output(uint8_t* payload, int len, int stream_type, int64_t pts, void* user) {
  static_cast<CSrtClient*>(user)->on_pes(payload, len, stream_type, pts);
}

void CSrtClient::notify(int evt) {
  SysLock lock(m_cb_mutex);
  if (m_notify) m_notify(evt, m_user);
}

void CSrtClient::video_out(uint8_t* data, int len, uint32_t ts) {
  SysLock lock(m_cb_mutex);
  if (m_video) m_video(data, len, ts, m_user);
}

void CSrtClient::audio_out(uint8_t* data, int len, uint32_t ts) {
  SysLock lock(m_cb_mutex);
  if (m_audio) m_audio(data, len, ts, m_user);
}

int CSrtClient::get_video_codec() {
  SysLock lock(m_cb_mutex);
  return m_video_codec;
}

int CSrtClient::get_audio_codec() {
  SysLock lock(m_cb_mutex);
  return m_audio_codec;
}

int CSrtClient::get_samplerate() {
  SysLock lock(m_cb_mutex);
  return m_samplerate;
}

int CSrtClient::get_channels() {
  SysLock lock(m_cb_mutex);
  return m_channels;
}

int CSrtClient::get_param_sets(uint8_t* buf, int size) {
  SysLock lock(m_cb_mutex);
  return video_param_sets_copy(&m_sets, m_video_codec, buf, size);
}

void CSrtClient::push_param_sets() {
  // The callback runs on the calling thread here; the lock keeps it from overlapping with
  // video_out() on the receive thread.
  SysLock lock(m_cb_mutex);
  video_param_sets_push(&m_sets, m_video_codec, m_video, m_user);
}
