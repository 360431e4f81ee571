/*
 * Cuts a multipart stream that arrives in arbitrary pieces into JPEG parts and passes them to a
 * callback. feed appends the input to one growing buffer, and run works through the bytes from
 * m_nPos (first unconsumed) to m_nLen with a handler per state. A part header leads to a body of
 * known length, to a search for the next boundary line, or to skipping an oversized part, and then
 * back to the next header. m_nScanFrom remembers where a search resumes when more bytes come. init
 * supplies the boundary and callback and belongs before the first feed.
 */
#include "sources/mjpeg_multipart.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"

namespace {

// Input is taken in slices so that one large feed does not grow the buffer.
constexpr int kSlice = 65536;
// reserve doubles from here, so the buffer grows in few steps even for large pictures.
constexpr int kFirstCapacity = 65536;
// A run of more dashes than this does not start a boundary line.
constexpr int kMaxDashes = 64;
// The buffer's size stays well inside int.
constexpr uint32_t kMaxPartLimit = 256u << 20;

bool is_blank(int c) { return c == ' ' || c == '\t'; }

// [*b, *e) without blanks on either side.
void trim(const uint8_t** b, const uint8_t** e) {
  while (*b < *e && is_blank(**b)) (*b)++;
  while (*e > *b && is_blank((*e)[-1])) (*e)--;
}

// The range has no terminator, so the length is compared first; a longer or shorter word doesn't
// match.
bool equals_nocase(const uint8_t* b, const uint8_t* e, const char* word) {
  size_t n = strlen(word);
  return (size_t)(e - b) == n && strncasecmp((const char*)b, word, n) == 0;
}

// Content-Length value: digits only, saturating at 2^32 - 1.
bool parse_length(const uint8_t* b, const uint8_t* e, uint32_t* out) {
  // An empty value is an error, not a length of 0.
  if (b == e) return false;
  uint64_t v = 0;
  for (const uint8_t* p = b; p < e; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (uint64_t)(*p - '0');
    if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull;
  }
  *out = (uint32_t)v;
  return true;
}

// The media type of a Content-Type value is a JPEG picture.
bool is_jpeg_type(const uint8_t* b, const uint8_t* e) {
  // Parameters don't count: "image/jpeg; x=1" is compared as "image/jpeg".
  const uint8_t* t = b;
  while (t < e && *t != ';' && !is_blank(*t)) t++;
  return equals_nocase(b, t, "image/jpeg") || equals_nocase(b, t, "image/jpg");
}

}  // namespace

// Walks the parameters after each semicolon and returns the length of the boundary without its
// leading dashes. A value of "--frame" in quotes gives frame and 5. Returns 0 with an empty string
// when there is none or it doesn't fit.
int mjpeg_boundary(const char* content_type, char* out, int size) {
  if (!out || size <= 0) return 0;
  out[0] = '\0';
  if (!content_type) return 0;
  for (const char* p = strchr(content_type, ';'); p; p = strchr(p, ';')) {
    p++;
    while (is_blank(*p)) p++;
    if (strncasecmp(p, "boundary", 8) != 0) continue;
    const char* v = p + 8;
    while (is_blank(*v)) v++;
    // Also turns away a longer parameter name that merely begins with "boundary".
    if (*v != '=') continue;
    v++;
    while (is_blank(*v)) v++;
    const char* end;
    if (*v == '"') {
      v++;
      end = strchr(v, '"');
      if (!end) end = v + strlen(v);
    } else {
      end = v;
      while (*end && *end != ';' && !is_blank(*end) && *end != '\r' && *end != '\n') end++;
    }
    while (v < end && *v == '-') v++;
    // The leading dashes are gone because boundaryLine skips dashes on the line as well. A server
    // may thus include them in its header or not.
    int n = (int)(end - v);
    // A cut boundary would match the wrong lines, so one that is too long counts as missing.
    if (n >= size) return 0;
    memcpy(out, v, (size_t)n);
    out[n] = '\0';
    return n;
  }
  return 0;
}

CMjpegMultipart::CMjpegMultipart()
    : m_szBoundary{},
      m_nBoundaryLen(0),
      m_nMaxPart(MJPEG_MAX_PART),
      m_pCallback(nullptr),
      m_pUser(nullptr),
      m_state(HEADER),
      m_pBuf(nullptr),
      m_nCap(0),
      m_nLen(0),
      m_nPos(0),
      m_nScanFrom(0),
      m_bBoundarySeen(false),
      m_nGarbage(0),
      m_nNeed(0),
      m_nParts(0),
      m_nSkipped(0) {}

CMjpegMultipart::~CMjpegMultipart() { free(m_pBuf); }

// Starts a new stream. The buffer and its capacity are kept for reuse; just the positions and
// counters go back to zero.
void CMjpegMultipart::init(const char* boundary, uint32_t max_part, MjpegPartCallback cb, void* user) {
  snprintf(m_szBoundary, sizeof(m_szBoundary), "%s", boundary ? boundary : "");
  m_nBoundaryLen = (int)strlen(m_szBoundary);
  m_nMaxPart = max_part < kMaxPartLimit ? max_part : kMaxPartLimit;
  m_pCallback = cb;
  m_pUser = user;
  m_state = HEADER;
  m_nLen = m_nPos = m_nScanFrom = 0;
  m_bBoundarySeen = false;
  m_nGarbage = 0;
  m_nNeed = 0;
  m_nParts = m_nSkipped = 0;
}

void CMjpegMultipart::compact() {
  if (m_nPos == 0) return;
  memmove(m_pBuf, m_pBuf + m_nPos, (size_t)(m_nLen - m_nPos));
  m_nLen -= m_nPos;
  // The scan position is an index into the same buffer and has to move with the data. It may lag
  // behind m_nPos, hence the clamp to 0.
  m_nScanFrom -= m_nPos;
  if (m_nScanFrom < 0) m_nScanFrom = 0;
  m_nPos = 0;
}

bool CMjpegMultipart::reserve(int total) {
  if (total <= m_nCap) return true;
  // For 70000 bytes the first allocation is 131072.
  int cap = m_nCap ? m_nCap : kFirstCapacity;
  while (cap < total) cap *= 2;
  // On failure realloc leaves the old block alone, and m_pBuf still owns it.
  auto* buf = (uint8_t*)realloc(m_pBuf, (size_t)cap);
  if (!buf) {
    log_print(HT_LOG_ERR, "%s, no memory for %d bytes\r\n", "CMjpegMultipart::feed", cap);
    return false;
  }
  m_pBuf = buf;
  m_nCap = cap;
  return true;
}

int CMjpegMultipart::feed(const uint8_t* data, int len) {
  if (!data || len <= 0) return MJPEG_MP_OK;
  while (len > 0) {
    int n = len < kSlice ? len : kSlice;
    // Consumed bytes are moved out only when the slice would not fit otherwise, which spares a
    // memmove on most calls and may avoid growing the buffer.
    if (m_nPos > 0 && m_nLen + n > m_nCap) compact();
    if (!reserve(m_nLen + n)) return MJPEG_MP_NO_MEMORY;
    memcpy(m_pBuf + m_nLen, data, (size_t)n);
    m_nLen += n;
    data += n;
    len -= n;
    int ret = run();
    if (ret < 0) return ret;
  }
  return MJPEG_MP_OK;
}

// Runs handlers until one asks for more input. A handler that returns without asking has consumed
// bytes or changed the state, so the loop moves on. One slice can therefore deliver several parts.
int CMjpegMultipart::run() {
  for (;;) {
    bool more = false;
    int ret = MJPEG_MP_OK;
    switch (m_state) {
      case HEADER: ret = onHeader(&more); break;
      case BODY_LENGTH: ret = onBodyLength(&more); break;
      case BODY_SCAN: ret = onBodyScan(&more); break;
      case SKIP_LENGTH: ret = onSkipLength(&more); break;
      case SKIP_SCAN: ret = onSkipScan(&more); break;
    }
    if (ret < 0) return ret;
    // With nothing left over, the buffer starts again at the front without a move.
    if (m_nPos == m_nLen) {
      m_nScanFrom -= m_nPos;
      if (m_nScanFrom < 0) m_nScanFrom = 0;
      m_nPos = m_nLen = 0;
    }
    if (more) return MJPEG_MP_OK;
  }
}

// Optional dashes, the boundary, then nothing (BOUNDARY_LINE) or "--"
// (CLOSING_LINE, after the last part).
int CMjpegMultipart::boundaryLine(const uint8_t* line, int len) const {
  int d = 0;
  while (d < len && line[d] == '-') d++;
  if (d > kMaxDashes) return NOT_BOUNDARY;
  // Without a known boundary, a line that starts with two or more dashes separates parts.
  if (m_nBoundaryLen == 0) return d >= 2 ? BOUNDARY_LINE : NOT_BOUNDARY;
  if (len - d < m_nBoundaryLen || memcmp(line + d, m_szBoundary, (size_t)m_nBoundaryLen) != 0) return NOT_BOUNDARY;
  const uint8_t* rest = line + d + m_nBoundaryLen;
  int tail = len - d - m_nBoundaryLen;
  while (tail > 0 && is_blank(rest[tail - 1])) tail--;
  // With the boundary frame, "--frame" and "--frame  " open a part, "--frame--" closes the body
  // and "--frame2" is ordinary data.
  if (tail == 0) return BOUNDARY_LINE;
  return tail == 2 && rest[0] == '-' && rest[1] == '-' ? CLOSING_LINE : NOT_BOUNDARY;
}

// Works in two steps: find a boundary line, then wait for the whole header block behind it. While
// the block is incomplete m_nPos stays on the boundary line, and m_bBoundarySeen keeps the first
// step from running again.
int CMjpegMultipart::onHeader(bool* more) {
  const char* fn = "CMjpegMultipart::feed";
  while (!m_bBoundarySeen) {
    while (m_nPos < m_nLen && (m_pBuf[m_nPos] == '\r' || m_pBuf[m_nPos] == '\n')) m_nPos++;
    if (m_nPos == m_nLen) {
      *more = true;
      return MJPEG_MP_OK;
    }
    auto* lf = (uint8_t*)memchr(m_pBuf + m_nPos, '\n', (size_t)(m_nLen - m_nPos));
    if (!lf) {
      // The unfinished line counts too, so a stream without any LF can't fill the buffer for ever.
      if (m_nGarbage + (m_nLen - m_nPos) > MJPEG_MAX_GARBAGE) {
        log_print(HT_LOG_ERR, "%s, no boundary line in %d bytes\r\n", fn, m_nGarbage + (m_nLen - m_nPos));
        return MJPEG_MP_BAD_STREAM;
      }
      *more = true;
      return MJPEG_MP_OK;
    }
    int end = (int)(lf - m_pBuf);
    int l = end - m_nPos;
    if (l > 0 && m_pBuf[end - 1] == '\r') l--;
    // A closing line is passed over like other text, so a boundary line after it can still open a
    // new part.
    if (boundaryLine(m_pBuf + m_nPos, l) == BOUNDARY_LINE) {
      m_bBoundarySeen = true;
      break;
    }
    m_nGarbage += end + 1 - m_nPos;
    m_nPos = end + 1;
    if (m_nGarbage > MJPEG_MAX_GARBAGE) {
      log_print(HT_LOG_ERR, "%s, no boundary line in %d bytes\r\n", fn, m_nGarbage);
      return MJPEG_MP_BAD_STREAM;
    }
  }

  // The block: the boundary line, header lines, an empty line.
  auto* lf = (uint8_t*)memchr(m_pBuf + m_nPos, '\n', (size_t)(m_nLen - m_nPos));
  // The LF is certain to be there: m_bBoundarySeen is set only for a boundary line that is
  // complete in the buffer.
  int p = (int)(lf - m_pBuf) + 1;
  int headers = p;
  for (;;) {
    lf = (uint8_t*)memchr(m_pBuf + p, '\n', (size_t)(m_nLen - p));
    if (!lf) {
      if (m_nLen - m_nPos > MJPEG_MAX_PART_HEADER) {
        log_print(HT_LOG_ERR, "%s, part header longer than %d bytes\r\n", fn, MJPEG_MAX_PART_HEADER);
        return MJPEG_MP_BAD_STREAM;
      }
      *more = true;
      return MJPEG_MP_OK;
    }
    int end = (int)(lf - m_pBuf);
    int l = end - p;
    if (l > 0 && m_pBuf[end - 1] == '\r') l--;
    // The empty line ends the block. p stays at its start, so the parser below gets the header
    // lines without it.
    if (l == 0) break;
    p = end + 1;
  }
  uint32_t length = 0;
  int ret = parsePartHeader(headers, p, &length);
  if (ret < 0) return ret;
  m_nPos = (int)(lf - m_pBuf) + 1;
  m_bBoundarySeen = false;
  m_nScanFrom = m_nPos;
  // The size is known in advance here, so the part can be dropped by counting and never has to be
  // buffered whole.
  if (length > m_nMaxPart) {
    log_print(HT_LOG_WARN, "%s, part of %u bytes is larger than %u, skipped\r\n", fn, length, m_nMaxPart);
    m_nNeed = length;
    m_state = SKIP_LENGTH;
  } else if (length > 0) {
    m_nNeed = length;
    m_state = BODY_LENGTH;
  } else {
    // A length of 0 is handled like a missing one: the body ends at the next boundary line. If
    // that follows at once, no part is delivered.
    m_state = BODY_SCAN;
  }
  return MJPEG_MP_OK;
}

// Header lines in [start, end): Content-Length and Content-Type count.
int CMjpegMultipart::parsePartHeader(int start, int end, uint32_t* length) {
  const char* fn = "CMjpegMultipart::feed";
  *length = 0;
  // Other header fields are ignored as long as they have a colon. A part without Content-Type is
  // accepted, and of repeated lengths the last one counts.
  for (int p = start; p < end;) {
    auto* lf = (const uint8_t*)memchr(m_pBuf + p, '\n', (size_t)(end - p));
    const uint8_t* b = m_pBuf + p;
    const uint8_t* e = lf ? lf : m_pBuf + end;
    p = (int)(e - m_pBuf) + 1;
    if (e > b && e[-1] == '\r') e--;
    auto* colon = (const uint8_t*)memchr(b, ':', (size_t)(e - b));
    if (!colon) {
      log_print(HT_LOG_ERR, "%s, bad part header line\r\n", fn);
      return MJPEG_MP_BAD_STREAM;
    }
    const uint8_t *nb = b, *ne = colon, *vb = colon + 1, *ve = e;
    trim(&nb, &ne);
    trim(&vb, &ve);
    if (equals_nocase(nb, ne, "Content-Length")) {
      if (!parse_length(vb, ve, length)) {
        log_print(HT_LOG_ERR, "%s, bad part length\r\n", fn);
        return MJPEG_MP_BAD_STREAM;
      }
    } else if (equals_nocase(nb, ne, "Content-Type") && !is_jpeg_type(vb, ve)) {
      // The type comes from the server and may be long, so the log shows at most 64 bytes of it.
      log_print(HT_LOG_ERR, "%s, part type %.*s is not image/jpeg\r\n", fn, (int)(ve - vb > 64 ? 64 : ve - vb),
                (const char*)vb);
      return MJPEG_MP_BAD_STREAM;
    }
  }
  return MJPEG_MP_OK;
}

// Waits until the whole body is buffered and then delivers it in one piece. The content isn't
// searched, so bytes that look like a boundary do no harm here.
int CMjpegMultipart::onBodyLength(bool* more) {
  if ((uint32_t)(m_nLen - m_nPos) < m_nNeed) {
    *more = true;
    return MJPEG_MP_OK;
  }
  // The callback gets a pointer into the buffer. Later input may move or overwrite those bytes, so
  // they have to be used or copied during the call.
  if (m_pCallback) m_pCallback(m_pBuf + m_nPos, (int)m_nNeed, m_pUser);
  m_nParts++;
  // A delivered part proves the stream is in step, so the allowance for stray text starts afresh.
  m_nGarbage = 0;
  m_nPos += (int)m_nNeed;
  m_nNeed = 0;
  m_state = HEADER;
  return MJPEG_MP_OK;
}

// Drops what is there and remembers the rest: with 300000 bytes to skip and 65536 at hand, 234464
// remain for later calls.
int CMjpegMultipart::onSkipLength(bool* more) {
  uint32_t have = (uint32_t)(m_nLen - m_nPos);
  uint32_t n = have < m_nNeed ? have : m_nNeed;
  m_nPos += (int)n;
  m_nNeed -= n;
  if (m_nNeed > 0) {
    *more = true;
    return MJPEG_MP_OK;
  }
  m_nSkipped++;
  m_state = HEADER;
  return MJPEG_MP_OK;
}

// The start of the next boundary line at or after from (a line start is the
// body's first byte or a byte after LF), or -1. *undecided is set when a
// line at the end of the data may still turn out to be one; m_nScanFrom
// then points at it.
int CMjpegMultipart::findDelimiter(int from, bool* undecided) const {
  *undecided = false;
  int c = from;
  // The first byte of a body counts as a line start although no LF precedes it in the body. From
  // any other position the search first looks for an LF.
  bool body_start = from == m_nPos;
  for (;;) {
    if (!body_start) {
      auto* lf = (const uint8_t*)memchr(m_pBuf + c, '\n', (size_t)(m_nLen - c));
      if (!lf) return -1;
      c = (int)(lf - m_pBuf) + 1;
    }
    body_start = false;
    auto* lf = (const uint8_t*)memchr(m_pBuf + c, '\n', (size_t)(m_nLen - c));
    int avail = (lf ? (int)(lf - m_pBuf) : m_nLen) - c;
    int d = 0;
    while (d < avail && m_pBuf[c + d] == '-') d++;
    bool could_be = false;
    if (d <= kMaxDashes) {
      if (m_nBoundaryLen == 0) {
        // A line of dashes alone, or one still empty, may yet grow into a boundary line.
        could_be = d >= 2 || d == avail;
      } else {
        // Compares as much of the boundary as has arrived: with the boundary frame, a line that so
        // far reads "--fra" matches on 3 bytes and stays undecided.
        int n = avail - d < m_nBoundaryLen ? avail - d : m_nBoundaryLen;
        could_be = memcmp(m_pBuf + c + d, m_szBoundary, (size_t)n) == 0;
      }
    }
    if (!lf) {
      if (could_be) *undecided = true;
      return -1;
    }
    int l = avail;
    if (l > 0 && m_pBuf[c + l - 1] == '\r') l--;
    // The prefix test is just a quick filter; the finished line must also have a valid ending. A
    // closing line ends the part as well.
    if (could_be && boundaryLine(m_pBuf + c, l) != NOT_BOUNDARY) return c;
  }
}

// The boundary line at c (its LF is in the buffer) opens a part, rather
// than closing the body.
bool CMjpegMultipart::startsPart(int c) const {
  auto* lf = (const uint8_t*)memchr(m_pBuf + c, '\n', (size_t)(m_nLen - c));
  int l = (int)(lf - m_pBuf) - c;
  if (l > 0 && m_pBuf[c + l - 1] == '\r') l--;
  return boundaryLine(m_pBuf + c, l) == BOUNDARY_LINE;
}

int CMjpegMultipart::onBodyScan(bool* more) {
  bool undecided = false;
  int from = m_nScanFrom < m_nPos ? m_nPos : m_nScanFrom;
  int c = findDelimiter(from, &undecided);
  if (c >= 0) {
    int end = c;
    // The line break before the boundary belongs to the delimiter and not to the picture. At most
    // one is removed, so further line ends stay in the part.
    if (end > m_nPos && m_pBuf[end - 1] == '\n') end--;
    if (end > m_nPos && m_pBuf[end - 1] == '\r') end--;
    // A whole oversized part can arrive before the limit check further down has run, so the limit
    // is tested here too.
    if ((uint32_t)(end - m_nPos) > m_nMaxPart) {
      log_print(HT_LOG_WARN, "%s, part without length larger than %u, skipped\r\n", "CMjpegMultipart::feed",
                m_nMaxPart);
      m_nSkipped++;
    } else if (end > m_nPos) {
      if (m_pCallback) m_pCallback(m_pBuf + m_nPos, end - m_nPos, m_pUser);
      m_nParts++;
      m_nGarbage = 0;
    }
    m_nPos = c;
    // After a closing line this is false, and onHeader then looks for a new boundary line.
    m_bBoundarySeen = startsPart(c);
    m_state = HEADER;
    return MJPEG_MP_OK;
  }
  // Go on from the last line start that may still be a boundary line.
  m_nScanFrom = m_nLen;
  if (undecided) {
    int s = m_nLen;
    while (s > m_nPos && m_pBuf[s - 1] != '\n') s--;
    // Points at the LF before the undecided line, because findDelimiter needs to meet that LF to
    // recognise the line start. At the body's first byte there is no LF, so m_nPos itself is used.
    m_nScanFrom = s > m_nPos ? s - 1 : m_nPos;
  }
  // The part is too large already and its end isn't in sight. Its bytes are dropped now, and
  // m_nSkipped goes up in onSkipScan when the boundary is found, so the part counts once.
  if ((uint32_t)(m_nLen - m_nPos) > m_nMaxPart) {
    log_print(HT_LOG_WARN, "%s, part without length larger than %u, skipped\r\n", "CMjpegMultipart::feed", m_nMaxPart);
    m_state = SKIP_SCAN;
    m_nPos = m_nScanFrom;
  }
  *more = true;
  return MJPEG_MP_OK;
}

// Looks for the boundary as onBodyScan does but keeps no body bytes, so the buffer doesn't grow
// with the length of the skipped part.
int CMjpegMultipart::onSkipScan(bool* more) {
  bool undecided = false;
  int from = m_nScanFrom < m_nPos ? m_nPos : m_nScanFrom;
  int c = findDelimiter(from, &undecided);
  if (c >= 0) {
    m_nPos = c;
    m_bBoundarySeen = startsPart(c);
    m_nSkipped++;
    m_state = HEADER;
    return MJPEG_MP_OK;
  }
  // Drop all but a line that may still become the boundary.
  int keep = m_nLen;
  if (undecided) {
    while (keep > m_nPos && m_pBuf[keep - 1] != '\n') keep--;
    // Keeps the LF in front of the undecided line, so the next search sees that line start again.
    if (keep > m_nPos) keep--;
  }
  m_nPos = keep;
  m_nScanFrom = keep;
  *more = true;
  return MJPEG_MP_OK;
}
