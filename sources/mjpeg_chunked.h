// Decoder of an HTTP/1.1 chunked body, byte by byte as it arrives (MJPEG
// servers such as ffmpeg's send the endless multipart body chunked).
#pragma once
#include <cstdint>

// Results of CMjpegChunked::feed.
enum { MJPEG_CHUNKED_OK = 0, MJPEG_CHUNKED_END = 1, MJPEG_CHUNKED_BAD = -2 };

// Receives the body's bytes; a negative result stops decoding and is
// returned by feed.
typedef int (*MjpegChunkSink)(const uint8_t* data, int len, void* user);

class CMjpegChunked {
 public:
  CMjpegChunked() { reset(); }
  void reset();
  // MJPEG_CHUNKED_OK, MJPEG_CHUNKED_END once the last chunk and trailer are
  // in (the rest of data is ignored), MJPEG_CHUNKED_BAD for a malformed
  // chunk, or the sink's negative result.
  int feed(const uint8_t* data, int len, MjpegChunkSink sink, void* user);

 private:
  enum State { SIZE, EXT, SIZE_LF, DATA, DATA_CR, DATA_LF, TRAILER, TRAILER_LF, DONE };
  int step(uint8_t c);

  State m_state;
  uint64_t m_nSize;    // size of the chunk being read, then bytes left of it
  int m_nDigits;
  int m_nLineLen;      // bytes of the current trailer line
};
