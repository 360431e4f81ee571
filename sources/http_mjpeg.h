// HTTP MJPEG source client: one GET to a camera's http:// or https:// URL,
// then an endless multipart/x-mixed-replace body whose JPEG pictures go,
// whole, to the video callback. Basic or Digest credentials are sent after
// a 401 answer, on a new connection. Progress is reported by event codes.
#pragma once
#include <cstdint>

#include "sources/http_client.h"
#include "sources/mjpeg_chunked.h"
#include "sources/mjpeg_multipart.h"
#include "sources/mjpeg_sniff.h"
#include "sources/mjpeg_url.h"

// Event codes given to the notify callback (24 is not produced).
enum {
  MJPEG_NOTIFY_STOPPED = 20,         // the receive loop ended after the request was sent
  MJPEG_NOTIFY_CONNECTING = 21,      // first thing the receive thread does
  MJPEG_NOTIFY_CONNECT_FAILED = 22,  // resolve, connect, TLS or sending the request failed; the thread ends
  MJPEG_NOTIFY_CONNECTED = 23,       // multipart response accepted: the video codec is JPEG
  MJPEG_NOTIFY_RESUMED = 25,         // data again after MJPEG_NOTIFY_NO_DATA
  MJPEG_NOTIFY_AUTH_FAILED = 26,     // 401 although credentials were sent
  MJPEG_NOTIFY_NO_DATA = 27,         // nothing received for the no-data limit
};

// Results of mjpeg_rx.
enum {
  MJPEG_RX_MORE = 0,
  MJPEG_RX_PROGRESS = 1,
  MJPEG_RX_RECONNECT = 2,
  MJPEG_RX_CLOSED = -1,
  MJPEG_RX_BAD_STREAM = -2,
  MJPEG_RX_AUTH_FAILED = -3,
  MJPEG_RX_NO_MEMORY = -4,
};

typedef void (*MjpegNotifyCallback)(int evt, void* user);
// One whole JPEG picture; data is valid only during the call.
typedef void (*MjpegVideoCallback)(uint8_t* data, int len, void* user);

#define MJPEG_URL_SIZE 512
#define MJPEG_NODATA_LIMIT 10                    // one-second waits
#define MJPEG_RESPONSE_HEADER_MAX (16 * 1024)    // the response's header block

class CHttpMjpeg {
 public:
  CHttpMjpeg();
  ~CHttpMjpeg();  // closes
  CHttpMjpeg(const CHttpMjpeg&) = delete;
  CHttpMjpeg& operator=(const CHttpMjpeg&) = delete;

  void set_notify_callback(MjpegNotifyCallback cb, void* user);
  void set_video_callback(MjpegVideoCallback cb);
  // Seconds without data before MJPEG_NOTIFY_NO_DATA (default 10).
  void set_nodata_limit(int seconds) { m_nodata_limit = seconds > 0 ? seconds : 1; }
  // Largest picture delivered; larger ones are skipped (default 8 MiB).
  void set_max_part(uint32_t bytes) { m_max_part = bytes; }

  // Parses the URL (credentials in it replace user and pass) and starts the
  // receive thread. 0 for a scheme other than http/https, an empty host, or
  // when a thread runs already or cannot be started.
  int mjpeg_start(const char* url, const char* user, const char* pass);
  // Clears the callbacks, wakes and waits for the receive thread, releases
  // the connection. Safe to call more than once.
  void mjpeg_close();

  // VIDEO_CODEC_JPEG once the multipart response was accepted, else 0.
  int get_video_codec() const { return __atomic_load_n(&m_multipart_seen, __ATOMIC_ACQUIRE) ? 3 : 0; }
  const char* get_host() const { return m_url_parts.host; }
  int get_port() const { return m_url_parts.port; }
  const char* get_path() const { return m_url_parts.path; }
  // Pictures delivered and skipped on the current connection.
  uint32_t get_parts() const { return m_parts.parts(); }
  uint32_t get_skipped() const { return m_parts.skipped(); }

 private:
  static void* rx_thread_entry(void* arg);
  static void on_part(uint8_t* data, int len, void* user);
  static int on_body(const uint8_t* data, int len, void* user);
  void rx_thread();
  int mjpeg_conn();
  int send_request();
  int mjpeg_rx();
  int read_some(char* dst, int size);
  int on_response_header();
  int body_bytes(const uint8_t* data, int len);
  int feed_parts(const uint8_t* data, int len);
  int start_parts(const char* boundary);
  void reset_rx();
  void drop_connection();
  void notify(int evt);

  HTTP_CLIENT m_cln;
  MJPEG_URL m_url_parts;
  char m_url[MJPEG_URL_SIZE];
  volatile uint32_t m_running;
  volatile uint32_t m_thread_flag;
  uint32_t m_multipart_seen;
  int m_multipart;  // response header accepted, parts being read
  int m_chunked;    // Transfer-Encoding: chunked
  int m_sniffing;   // another content type: the boundary comes from the body
  char m_ctype[64];  // that content type, for the log
  CMjpegSniff m_sniff;
  int m_nodata_limit;
  uint32_t m_max_part;
  char m_hdr[MJPEG_RESPONSE_HEADER_MAX + 1];
  int m_hdr_len;
  CMjpegChunked m_chunks;
  CMjpegMultipart m_parts;

  MjpegNotifyCallback m_notify;
  MjpegVideoCallback m_video;
  void* m_user;
  void* m_cb_mutex;
  void* m_conn_mutex;  // guards the socket against the closing thread
};
