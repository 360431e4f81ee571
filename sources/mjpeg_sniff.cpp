/*
 * Gathers the start of a body in a fixed buffer over as many calls as it takes, then checks the
 * first non-blank line and copies its boundary out; the bytes taken stay held, the line included.
 */
#include "sources/mjpeg_sniff.h"

#include <cstring>

int CMjpegSniff::feed(const uint8_t* data, int len, int* used) {
  *used = 0;
  if (!data || len <= 0) return MJPEG_SNIFF_MORE;
  int room = (int)sizeof(m_buf) - m_len;
  int take = len < room ? len : room;
  memcpy(m_buf + m_len, data, (size_t)take);
  m_len += take;
  *used = take;
  int start = 0;
  while (start < m_len && (m_buf[start] == '\r' || m_buf[start] == '\n')) start++;
  // Told at once when the first bytes cannot begin a boundary line.
  for (int i = start; i < m_len && i < start + 2; i++)
    if (m_buf[i] != '-') return MJPEG_SNIFF_NOT_MULTIPART;
  for (int i = start; i < m_len; i++)
    if (m_buf[i] == '\n') return decide(start, i);
  // A full buffer without a line end can never complete the line, so asking for more would not
  // help.
  return m_len == (int)sizeof(m_buf) ? MJPEG_SNIFF_NOT_MULTIPART : MJPEG_SNIFF_MORE;
}

int CMjpegSniff::decide(int line_start, int line_end) {
  if (line_end > line_start && m_buf[line_end - 1] == '\r') line_end--;
  int p = line_start;
  while (p < line_end && m_buf[p] == '-') p++;
  int n = line_end - p;
  // For "--abc\r\n" line_end drops to 5 and p stops at 2, so n is 3.
  if (p - line_start < 2 || n <= 0 || n >= MJPEG_MAX_BOUNDARY) return MJPEG_SNIFF_NOT_MULTIPART;
  for (int i = p; i < line_end; i++)
    if (m_buf[i] <= ' ' || m_buf[i] >= 0x7F) return MJPEG_SNIFF_NOT_MULTIPART;
  memcpy(m_boundary, m_buf + p, (size_t)n);
  m_boundary[n] = '\0';
  return MJPEG_SNIFF_FOUND;
}
