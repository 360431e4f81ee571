// The boundary of a multipart body read from its first line, for servers
// that send MJPEG parts under another content type (VLC's HTTP output says
// application/octet-stream): the body must begin, after any blank lines,
// with a line of two or more '-' and the boundary.
#pragma once
#include <cstdint>

#include "sources/mjpeg_multipart.h"

enum { MJPEG_SNIFF_MORE = 0, MJPEG_SNIFF_FOUND = 1, MJPEG_SNIFF_NOT_MULTIPART = -1 };

class CMjpegSniff {
 public:
  void reset() { m_len = 0; }
  // Takes bytes of the body until its first line is whole; *used tells how
  // many of these were taken. MJPEG_SNIFF_FOUND: boundary() holds the
  // boundary without its dashes and held() what was taken so far.
  int feed(const uint8_t* data, int len, int* used);
  const char* boundary() const { return m_boundary; }
  const uint8_t* held() const { return m_buf; }
  int held_len() const { return m_len; }

 private:
  int decide(int line_start, int line_end);

  uint8_t m_buf[MJPEG_MAX_BOUNDARY + 16] = {};
  int m_len = 0;
  char m_boundary[MJPEG_MAX_BOUNDARY] = "";
};
