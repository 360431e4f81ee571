// RTSP over a WebSocket (ws and wss), for cameras and servers that offer
// RTSP inside one: an HTTP upgrade with the ONVIF subprotocol, whose answer
// must prove it read our key (Sec-WebSocket-Accept); then each RTSP
// request goes out as one masked binary frame, and the payloads of the
// server's data frames are the RTSP stream (answers and interleaved
// packets). Pings are answered; a close frame ends the session.
#pragma once
#include <cstdint>

#include "runtime/ws_frame.h"
#include "sources/rtsp_transport.h"

#define RTSP_WS_SUBPROTOCOL "rtsp.onvif.org"
// Receive buffer: room for the largest frame the decoder accepts.
constexpr uint32_t RTSP_WS_RCV_BUF = 1024 * 1024 + 64;
// Largest RTSP request sent in one frame.
constexpr int RTSP_WS_REQUEST_MAX = 8192;

CRtspTransport* rtsp_ws_transport_create(const RTSP_TRANSPORT_ARGS* args);

// Sec-WebSocket-Accept for a key: base64 of SHA-1 over key and the
// WebSocket GUID.
void rtsp_ws_accept_value(const char* key, char* out, int size);

// The receive side: bytes from the server in, RTSP bytes out. Not locked.
class CRtspWsReader {
 public:
  typedef void (*PingFn)(const uint8_t* payload, int len, void* user);
  CRtspWsReader() = default;
  ~CRtspWsReader();
  CRtspWsReader(const CRtspWsReader&) = delete;
  CRtspWsReader& operator=(const CRtspWsReader&) = delete;

  bool init(uint32_t capacity = RTSP_WS_RCV_BUF);
  void reset();
  // Where the next bytes from the server go, and how many fit.
  char* space(int* room);
  void commit(int n);
  // Copies up to size RTSP bytes out of the data frames received: the count,
  // 0 when more bytes from the server are needed, RX_CLOSED after a close
  // frame, RX_ERROR for a frame that cannot be taken (unknown opcode, too
  // large, a ping too long to answer). Pings go to on_ping.
  enum { RX_ERROR = -1, RX_CLOSED = -2 };
  int take(char* out, int size, PingFn on_ping, void* user);
  // A data frame's bytes, or a whole frame, wait to be taken.
  bool ready() const {
    uint32_t front = m_in_frame ? m_frame.header_len + m_frame.payload_len : 0;
    return m_cur_off < m_cur_len || (m_used >= front + 2 && !m_need_bytes);
  }

 private:
  void consume_frame();

  char* m_buf = nullptr;
  uint32_t m_cap = 0;
  uint32_t m_used = 0;
  WS_FRAME m_frame{};
  bool m_in_frame = false;  // the frame at the front was decoded
  bool m_need_bytes = false;
  uint32_t m_cur_off = 0;  // the front frame's payload handed out so far
  uint32_t m_cur_len = 0;
};
