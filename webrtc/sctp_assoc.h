// Minimal receiving end of the SCTP association (RFC 4960) that a browser
// opens inside DTLS for a data channel: answers INIT and COOKIE ECHO,
// acknowledges each DATA chunk and hands string messages (PPID 51) to a
// callback. Sends no data, keeps no retransmission or reassembly state.
#pragma once
#include <cstdint>

struct DTLS_SRTP;

enum {
  SCTP_PORT = 5000,
  SCTP_OWN_TAG = 1234,            // also the initial TSN offered
  SCTP_INITIATE_TAG = 0x12345678, // initiate tag of the INIT-ACK
  SCTP_SEND_BUFFER = 1500,
  SCTP_PPID_STRING = 51,          // WebRTC string
  SCTP_COMMON_HEADER = 12,
};

// Chunk types.
enum {
  SCTP_CHUNK_DATA = 0,
  SCTP_CHUNK_INIT = 1,
  SCTP_CHUNK_INIT_ACK = 2,
  SCTP_CHUNK_SACK = 3,
  SCTP_CHUNK_COOKIE_ECHO = 10,
  SCTP_CHUNK_COOKIE_ACK = 11,
};

typedef void (*sctp_message_fn)(const char* text, int len, void* user_data);
typedef void (*sctp_open_fn)(void* user_data);
// Writes one packet towards the peer; bytes written or < 0.
typedef int (*sctp_write_fn)(void* ctx, const uint8_t* data, int len);

struct SCTP_ASSOC {
  uint16_t local_port;
  uint16_t remote_port;
  uint32_t verification_tag;  // the browser's initiate tag
  uint32_t own_tag;
  DTLS_SRTP* dtls;
  void* user_data;
  sctp_message_fn on_message;
  sctp_open_fn on_open;
  int open;
  uint8_t send_buffer[SCTP_SEND_BUFFER];
  sctp_write_fn write;  // where answers go (dtls_srtp_write after sctp_setup)
  void* write_ctx;
};

// After a successful DTLS handshake: ports 5000/5000, own tag 1234, answers
// written through dtls. Callbacks and the open flag are left as they are.
void sctp_setup(SCTP_ASSOC* assoc, DTLS_SRTP* dtls, void* user_data);
// Sends answers through another writer (tests, other transports).
void sctp_set_writer(SCTP_ASSOC* assoc, sctp_write_fn write, void* ctx);

// Processes one SCTP packet delivered by the DTLS layer.
void sctp_incoming_data(SCTP_ASSOC* assoc, const uint8_t* packet, int len);
