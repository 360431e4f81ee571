/*
 * Walks the record headers of one datagram and notes which kinds of record it holds, without
 * keeping state between calls.
 */
#include "webrtc/dtls_record.h"

#include <cstring>

void dtls_record_scan(const uint8_t* data, int len, DTLS_RECORD_SCAN* scan) {
  memset(scan, 0, sizeof(*scan));
  if (!data) return;
  for (int pos = 0; pos + DTLS_RECORD_HEADER_SIZE <= len;) {
    const uint8_t* r = data + pos;
    int body = r[11] << 8 | r[12];
    bool epoch0 = r[3] == 0 && r[4] == 0;
    scan->records++;
    if (!epoch0) scan->encrypted = 1;
    if (r[0] == DTLS_CONTENT_APPLICATION_DATA) scan->app_data = 1;
    // An empty or cut-off body has no first byte to read, hence both length checks.
    if (epoch0 && r[0] == DTLS_CONTENT_HANDSHAKE && body > 0 && pos + DTLS_RECORD_HEADER_SIZE < len &&
        r[DTLS_RECORD_HEADER_SIZE] == DTLS_HANDSHAKE_CLIENT_HELLO)
      scan->client_hello = 1;
    pos += DTLS_RECORD_HEADER_SIZE + body;
  }
}
