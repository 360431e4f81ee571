// A look at the DTLS record headers of a datagram (RFC 6347, 4.1), enough to
// keep out what the peer cannot have sent at this point of the handshake.
// Bodies are not parsed; a record cut short ends the walk.
#pragma once
#include <cstdint>

enum {
  DTLS_RECORD_HEADER_SIZE = 13,  // type, version, epoch, sequence number, length
  DTLS_CONTENT_HANDSHAKE = 22,
  DTLS_CONTENT_APPLICATION_DATA = 23,
  DTLS_HANDSHAKE_CLIENT_HELLO = 1,
};

struct DTLS_RECORD_SCAN {
  int records;       // headers walked
  int client_hello;  // an unencrypted handshake record starting a ClientHello
  int encrypted;     // a record of an epoch above 0
  int app_data;      // an application data record
};

// Walks the record headers of one datagram into *scan (zeroed first).
void dtls_record_scan(const uint8_t* data, int len, DTLS_RECORD_SCAN* scan);
