// Joins a DTLS ClientHello that arrives as several handshake fragments
// (possibly out of order, duplicated, in separate datagrams) into a single
// record, because mbed TLS 2.28 only accepts an unfragmented ClientHello.
// Every other record passes through unchanged.
#pragma once
#include <cstdint>

enum {
  DTLS_RECORD_HEADER_SIZE = 13,     // type, version, epoch, sequence, length
  DTLS_HANDSHAKE_HEADER_SIZE = 12,  // type, length, message_seq, offset, fragment length
  DTLS_HELLO_MAX = 8192,            // largest ClientHello body that is joined
};

struct DTLS_HELLO_REASM {
  int active;                  // a ClientHello is being collected
  uint16_t message_seq;
  uint32_t length;             // body length announced by the fragments
  uint32_t received;           // body bytes present so far
  uint8_t version[2];          // record version of the first fragment taken
  uint64_t record_seq;         // highest 48-bit record sequence seen
  uint8_t body[DTLS_HELLO_MAX];
  uint8_t have[DTLS_HELLO_MAX / 8];  // one bit per body byte present
};

void dtls_reasm_reset(DTLS_HELLO_REASM* r);

// Processes one received datagram. Records that are fragments of a
// ClientHello are taken in; when the last missing fragment arrives, the whole
// ClientHello is written as one record in its place. Other records are
// copied unchanged. Malformed ClientHello fragments are dropped.
// Returns the bytes written to out (0 when nothing is left for the TLS
// layer), or -1 when the result does not fit into out_size.
int dtls_reasm_datagram(DTLS_HELLO_REASM* r, const uint8_t* in, int in_len, uint8_t* out, int out_size);

// 1 when the datagram starts with a record that holds exactly one whole,
// unencrypted ClientHello: the only thing a server may read first.
int dtls_reasm_is_whole_hello(const uint8_t* data, int len);
