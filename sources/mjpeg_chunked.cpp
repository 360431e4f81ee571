/*
 * Strips the chunk framing from a body that may be cut at any byte. feed hands runs of chunk data
 * straight to the sink and passes the framing bytes one at a time to step, which moves the state
 * from size line to data, its line end and the next size line. A chunk of size 0 leads to the
 * trailer instead, and an empty line there ends the body. The state lives in the object between
 * calls, so reset is needed before decoding another body.
 */
#include "sources/mjpeg_chunked.h"

namespace {

// Chunk sizes are bounded well below what the reader handles.
constexpr int kMaxDigits = 8;
// Limits a chunk extension as well, which shares the m_nLineLen counter.
constexpr int kMaxTrailerLine = 4096;

int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void CMjpegChunked::reset() {
  m_state = SIZE;
  m_nSize = 0;
  m_nDigits = 0;
  m_nLineLen = 0;
}

// One byte outside chunk data.
int CMjpegChunked::step(uint8_t c) {
  switch (m_state) {
    case SIZE: {
      int v = hex_value(c);
      if (v >= 0) {
        // Leading zeros count as digits too. Eight digits reach at most FFFFFFFF, so m_nSize can't
        // overflow.
        if (++m_nDigits > kMaxDigits) return MJPEG_CHUNKED_BAD;
        // For "1a" the size goes from 1 to 1 * 16 + 10 = 26.
        m_nSize = m_nSize * 16 + (uint64_t)v;
        return MJPEG_CHUNKED_OK;
      }
      if (m_nDigits == 0) return MJPEG_CHUNKED_BAD;
      if (c == ';' || c == ' ' || c == '\t') {
        m_state = EXT;
        return MJPEG_CHUNKED_OK;
      }
      if (c == '\r') {
        m_state = SIZE_LF;
        return MJPEG_CHUNKED_OK;
      }
      if (c != '\n') return MJPEG_CHUNKED_BAD;
      break;  // bare LF ends the size line
    }
    case EXT:
      if (++m_nLineLen > kMaxTrailerLine) return MJPEG_CHUNKED_BAD;
      if (c == '\r') m_state = SIZE_LF;
      // After a CR the state is already SIZE_LF and the next byte must be LF. A bare LF ends the
      // line at once.
      if (c != '\n') return MJPEG_CHUNKED_OK;
      break;
    case SIZE_LF:
      if (c != '\n') return MJPEG_CHUNKED_BAD;
      break;
    case DATA_CR:
      if (c == '\n') {
        reset();
        return MJPEG_CHUNKED_OK;
      }
      if (c != '\r') return MJPEG_CHUNKED_BAD;
      m_state = DATA_LF;
      return MJPEG_CHUNKED_OK;
    case DATA_LF:
      if (c != '\n') return MJPEG_CHUNKED_BAD;
      reset();
      return MJPEG_CHUNKED_OK;
    case TRAILER:
      if (c == '\r') {
        m_state = TRAILER_LF;
        return MJPEG_CHUNKED_OK;
      }
      if (c == '\n') {
        // An LF with nothing before it is the empty line that ends the trailer. After "0\r\n\r\n"
        // the same end is reached through TRAILER_LF.
        if (m_nLineLen == 0) m_state = DONE;
        m_nLineLen = 0;
        return m_state == DONE ? MJPEG_CHUNKED_END : MJPEG_CHUNKED_OK;
      }
      if (++m_nLineLen > kMaxTrailerLine) return MJPEG_CHUNKED_BAD;
      return MJPEG_CHUNKED_OK;
    case TRAILER_LF:
      if (c != '\n') return MJPEG_CHUNKED_BAD;
      if (m_nLineLen == 0) {
        m_state = DONE;
        return MJPEG_CHUNKED_END;
      }
      m_nLineLen = 0;
      m_state = TRAILER;
      return MJPEG_CHUNKED_OK;
    case DATA:
    // feed handles both of these states itself and doesn't call step in them.
    case DONE:
      return MJPEG_CHUNKED_OK;
  }
  // The size line is complete.
  m_nLineLen = 0;
  m_state = m_nSize == 0 ? TRAILER : DATA;
  return MJPEG_CHUNKED_OK;
}

int CMjpegChunked::feed(const uint8_t* data, int len, MjpegChunkSink sink, void* user) {
  int i = 0;
  while (i < len) {
    if (m_state == DONE) return MJPEG_CHUNKED_END;
    if (m_state == DATA) {
      // Compared in 64 bits. The cast to int is reached only when m_nSize is no larger than the
      // bytes at hand.
      int n = (uint64_t)(len - i) < m_nSize ? len - i : (int)m_nSize;
      int ret = sink(data + i, n, user);
      if (ret < 0) return ret;
      i += n;
      m_nSize -= (uint64_t)n;
      if (m_nSize == 0) m_state = DATA_CR;
      continue;
    }
    int ret = step(data[i++]);
    if (ret != MJPEG_CHUNKED_OK) return ret;
  }
  // DONE is seen here only when a finished decoder is fed no bytes; otherwise the loop has already
  // returned the end.
  return m_state == DONE ? MJPEG_CHUNKED_END : MJPEG_CHUNKED_OK;
}
