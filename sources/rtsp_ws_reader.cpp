// RTSP over WebSocket, receive side: the server's frames to RTSP bytes.
#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "sources/rtsp_ws_transport.h"

// Turns the server's WebSocket frames into a plain run of RTSP bytes, using one flat buffer whose
// front frame starts at offset 0. After init() the owner calls take(); when that returns 0 it
// reads into space(), reports the count with commit() and calls take() again. A frame stays in the
// buffer while its payload is handed out piece by piece, and is dropped on a later pass.
CRtspWsReader::~CRtspWsReader() { free(m_buf); }

bool CRtspWsReader::init(uint32_t capacity) {
  if (!m_buf || m_cap != capacity) {
    free(m_buf);
    m_buf = static_cast<char*>(malloc(capacity));
    m_cap = m_buf ? capacity : 0;
  }
  reset();
  if (!m_buf) log_print(HT_LOG_ERR, "%s, malloc failed!\r\n", "rtsp_over_ws_start");
  return m_buf != nullptr;
}

void CRtspWsReader::reset() {
  m_used = 0;
  m_in_frame = false;
  m_need_bytes = false;
  m_cur_off = m_cur_len = 0;
  memset(&m_frame, 0, sizeof(m_frame));
}

char* CRtspWsReader::space(int* room) {
  *room = m_buf ? (int)(m_cap - m_used) : 0;
  return m_buf ? m_buf + m_used : nullptr;
}

void CRtspWsReader::commit(int n) {
  if (n <= 0) return;
  m_used += (uint32_t)n;
  m_need_bytes = false;
}

void CRtspWsReader::consume_frame() {
  // With a 4-byte header, 200 payload bytes and m_used 300, the 96 bytes behind the frame move to
  // the front.
  uint32_t n = m_frame.header_len + m_frame.payload_len;
  if (n > m_used) n = m_used;
  memmove(m_buf, m_buf + n, m_used - n);
  m_used -= n;
  m_in_frame = false;
  m_cur_off = m_cur_len = 0;
}

int CRtspWsReader::take(char* out, int size, PingFn on_ping, void* user) {
  const char* fn = "rtsp_ws_data_process";
  for (;;) {
    if (m_cur_off < m_cur_len) {
      uint32_t n = m_cur_len - m_cur_off < (uint32_t)size ? m_cur_len - m_cur_off : (uint32_t)size;
      memcpy(out, m_buf + m_frame.header_len + m_cur_off, n);
      m_cur_off += n;
      return (int)n;
    }
    if (m_in_frame) consume_frame();
    if (m_used < 2) {
      m_need_bytes = true;
      return 0;
    }
    m_frame.data = m_buf;
    m_frame.rlen = m_used;
    int r = ws_decode_data(&m_frame);
    if (r < 0) return RX_ERROR;
    if (r == 0) {
      if (m_used >= m_cap) {
        log_print(HT_LOG_ERR, "%s, frame larger than the receive buffer\r\n", fn);
        return RX_ERROR;
      }
      // Part of a frame is buffered; the flag keeps ready() false until commit(), or a caller that
      // waits on ready() would spin without reading more.
      m_need_bytes = true;
      return 0;
    }
    m_in_frame = true;
    const uint8_t* payload = reinterpret_cast<const uint8_t*>(m_buf + m_frame.header_len);
    switch (m_frame.opcode) {
      // Fragments and whole messages are handed out alike; an empty payload leaves both counters
      // 0, so the next pass drops the frame.
      case WS_OP_CONT:
      case WS_OP_TEXT:
      case WS_OP_BINARY:
        m_cur_off = 0;
        m_cur_len = m_frame.payload_len;
        break;
      case WS_OP_CLOSE:
        log_print(HT_LOG_INFO, "%s, recv close message\r\n", fn);
        return RX_CLOSED;
      case WS_OP_PING:
        if (m_frame.payload_len > 125) {
          log_print(HT_LOG_ERR, "%s, ping of %u bytes\r\n", fn, m_frame.payload_len);
          return RX_ERROR;
        }
        if (on_ping) on_ping(payload, (int)m_frame.payload_len, user);
        break;
      case WS_OP_PONG:
        log_print(HT_LOG_DBG, "%s, recv pong message\r\n", fn);
        break;
      default:
        log_print(HT_LOG_ERR, "%s, recv unkonw message %d\r\n", fn, (int)m_frame.opcode);
        return RX_ERROR;
    }
  }
}
