// Reader of a multipart/x-mixed-replace body as MJPEG cameras send it: parts
// introduced by a boundary line, each with a small header block and one
// JPEG picture. Bytes come in as they arrive; every whole picture goes to
// one callback.
//
// A part's end is its Content-Length or, without one (or with 0), the next
// boundary line. A part larger than the bound is skipped with a log line and
// the stream goes on. Bytes before a boundary line are passed over, up to a
// limit.
#pragma once
#include <cstdint>

constexpr uint32_t MJPEG_MAX_PART = 8u << 20;
constexpr int MJPEG_MAX_BOUNDARY = 128;
constexpr int MJPEG_MAX_PART_HEADER = 8192;
// Bytes without a boundary line that are passed over before the stream is
// taken as something else than multipart.
constexpr int MJPEG_MAX_GARBAGE = 65536;

// Results of CMjpegMultipart::feed (the client's mjpeg_rx codes).
enum { MJPEG_MP_OK = 0, MJPEG_MP_BAD_STREAM = -2, MJPEG_MP_NO_MEMORY = -4 };

// One whole picture; data is valid only during the call.
typedef void (*MjpegPartCallback)(uint8_t* data, int len, void* user);

// The boundary parameter of a Content-Type value ("multipart/x-mixed-replace;
// boundary=..." with any case, quoted or not) without its leading '-'
// characters. Returns its length; 0 when there is none or it does not fit.
int mjpeg_boundary(const char* content_type, char* out, int size);

class CMjpegMultipart {
 public:
  CMjpegMultipart();
  ~CMjpegMultipart();
  CMjpegMultipart(const CMjpegMultipart&) = delete;
  CMjpegMultipart& operator=(const CMjpegMultipart&) = delete;

  // Starts over for a new body. An empty boundary accepts any line that
  // begins with "--".
  void init(const char* boundary, uint32_t max_part, MjpegPartCallback cb, void* user);
  // MJPEG_MP_OK, or an error after which the body cannot be read on.
  int feed(const uint8_t* data, int len);

  uint32_t parts() const { return m_nParts; }
  uint32_t skipped() const { return m_nSkipped; }

 private:
  enum State { HEADER, BODY_LENGTH, BODY_SCAN, SKIP_LENGTH, SKIP_SCAN };

  int run();
  int onHeader(bool* more);
  int onBodyLength(bool* more);
  int onBodyScan(bool* more);
  int onSkipLength(bool* more);
  int onSkipScan(bool* more);
  int parsePartHeader(int start, int end, uint32_t* length);
  enum { NOT_BOUNDARY, BOUNDARY_LINE, CLOSING_LINE };
  int boundaryLine(const uint8_t* line, int len) const;
  bool startsPart(int c) const;
  int findDelimiter(int from, bool* undecided) const;
  bool reserve(int total);
  void compact();

  char m_szBoundary[MJPEG_MAX_BOUNDARY];
  int m_nBoundaryLen;
  uint32_t m_nMaxPart;
  MjpegPartCallback m_pCallback;
  void* m_pUser;

  State m_state;
  uint8_t* m_pBuf;
  int m_nCap;
  int m_nLen;       // bytes held
  int m_nPos;       // first byte not yet consumed
  int m_nScanFrom;  // where the boundary search goes on
  bool m_bBoundarySeen;  // HEADER: the boundary line of this part was found
  int m_nGarbage;
  uint32_t m_nNeed;  // body or skip bytes still to come
  uint32_t m_nParts;
  uint32_t m_nSkipped;
};
