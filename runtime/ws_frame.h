// WebSocket (RFC 6455) framing: decode one frame at the start of a receive
// buffer, unmasking it in place; encode a header in front of a payload that
// is already in place. No I/O, fragmentation or reassembly.
#pragma once
#include <cstdint>

// Largest payload accepted in a frame with an extended length.
#define WS_MAXMESSAGE 0xFFFFF

// Largest header ws_encode_data writes: bytes needed in front of a payload.
#define WS_MAX_HEADER 14

enum {
  WS_OP_CONT = 0,
  WS_OP_TEXT = 1,
  WS_OP_BINARY = 2,
  WS_OP_CLOSE = 8,
  WS_OP_PING = 9,
  WS_OP_PONG = 10,
};

// Decoder state, owned by the receiving connection.
struct WS_FRAME {
  uint32_t fin : 1;      // FIN bit of the last decoded frame (decoder)
  uint32_t mask : 1;     // the last decoded frame was masked (decoder)
  uint32_t opcode : 4;   // opcode of the last decoded frame (decoder)
  uint8_t mask_key[4];   // masking key as sent (decoder, masked frames only)
  uint32_t header_len;   // header bytes before the payload (decoder)
  uint32_t rlen;         // bytes currently held in data (caller)
  uint32_t payload_len;  // payload bytes of the frame (decoder)
  char* data;            // receive buffer, frame at its start (caller)
};

// Returns 1 when a complete frame starts at data (its payload, unmasked in
// place, is at data + header_len), 0 when more bytes are needed, -1 when the
// frame is larger than WS_MAXMESSAGE (logged).
//
// Receive pattern: append bytes and update rlen; repeat: decode; on 1 handle
// the frame, remove header_len + payload_len bytes from the front and go on
// while bytes remain; on 0 wait for more; on -1 stop.
int ws_decode_data(WS_FRAME* frame);

// Writes a FIN frame header for opcode immediately before payload (which
// needs WS_MAX_HEADER free bytes in front of it) and returns its length; the
// frame is payload - result, result + len bytes long. With mask set, a random
// key is drawn from the system's cryptographic source and payload is masked
// in place. Returns 0, writing nothing, when no random key can be drawn.
int ws_encode_data(char* payload, uint32_t len, int opcode, int mask);
