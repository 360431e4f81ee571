// MPEG transport stream reader (ISO/IEC 13818-1): PAT, PMT and PES
// reassembly per elementary stream. A PES packet is handed out when the next
// one of its PID starts. Continuity counters and the PCR are not looked at.
// All state is fixed-size except one reassembly buffer per elementary stream
// of a supported type, taken when its first PES starts.
#pragma once
#include <cstdint>

#define TS_PACKET_SIZE 188
#define TS_PES_BUFFER_SIZE 0x200000  // 2 MiB per stream
#define TS_MAX_PROGRAMS 8
#define TS_MAX_STREAMS 16  // per program
#define TS_MAX_BUFFERS 8   // reassembly buffers of one parser

enum {
  TS_STREAM_MPEG4 = 0x10,
  TS_STREAM_AAC_ADTS = 0x0F,
  TS_STREAM_H264 = 0x1B,
  TS_STREAM_H265 = 0x24,
};

// One PES payload of a stream; pts is the 33-bit PTS, -1 when the PES has
// none. payload points into the stream's buffer and may be rewritten by the
// callee; it is valid only during the call.
typedef void (*TsOutputCallback)(uint8_t* payload, int len, int stream_type, int64_t pts, void* user);

struct TS_STREAM {
  uint16_t pid;
  uint8_t stream_type;
  uint8_t started;  // its first payload unit start was seen
  uint8_t* buf;     // TS_PES_BUFFER_SIZE bytes, or null
  int len;
};

struct TS_PROGRAM {
  uint16_t program_number;
  uint16_t pmt_pid;
  int stream_count;
  TS_STREAM streams[TS_MAX_STREAMS];
};

struct TS_PARSER {
  int program_count;
  TS_PROGRAM programs[TS_MAX_PROGRAMS];
  int buffer_count;
  TsOutputCallback output;
  void* user;
};

// Elementary stream types that are reassembled and handed out: H.264, H.265,
// MPEG-4 Part 2 video and AAC with ADTS headers.
int ts_stream_type_supported(int stream_type);

void ts_parser_init(TS_PARSER* parser, TsOutputCallback output, void* user);
// Frees the reassembly buffers and forgets programs and streams.
void ts_parser_free(TS_PARSER* parser);
// One 188-byte packet. Returns 0, or -1 when it does not start with 0x47.
int ts_parser_parse_packet(TS_PARSER* parser, const uint8_t* pkt);
// The TS packets of a buffer (e.g. one SRT message): a 0x47 with at least
// 188 bytes from it starts a packet (unless the byte 188 further on is in
// the buffer and is not 0x47), any other byte is passed over, a tail shorter
// than a packet is dropped. Returns the packets parsed.
int ts_parser_parse_buffer(TS_PARSER* parser, const uint8_t* data, int len);
// Hands out every PES still held (at the end of a stream).
void ts_parser_flush(TS_PARSER* parser);

// The PES packet held by one stream, handed to the output; internal to the
// parser and its tests.
void ts_parser_parse_pes(TS_PARSER* parser, TS_STREAM* stream);
