// Transport stream packets, PAT and PMT sections, and PES reassembly.
#include "sources/ts_parser.h"

#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"

namespace {

constexpr int PAT_PID = 0;
constexpr int PAT_TABLE_ID = 0;
constexpr int PMT_TABLE_ID = 2;
constexpr int SECTION_CRC_LEN = 4;

int be16(const uint8_t* p) { return (p[0] << 8) | p[1]; }

TS_PROGRAM* find_program(TS_PARSER* parser, int pmt_pid) {
  for (int i = 0; i < parser->program_count; i++)
    if (parser->programs[i].pmt_pid == pmt_pid) return &parser->programs[i];
  return nullptr;
}

TS_STREAM* find_stream(TS_PARSER* parser, int pid) {
  for (int i = 0; i < parser->program_count; i++) {
    TS_PROGRAM* prog = &parser->programs[i];
    for (int j = 0; j < prog->stream_count; j++)
      if (prog->streams[j].pid == pid) return &prog->streams[j];
  }
  return nullptr;
}

void release_buffer(TS_PARSER* parser, TS_STREAM* st) {
  if (!st->buf) return;
  free(st->buf);
  st->buf = nullptr;
  parser->buffer_count--;
}

bool take_buffer(TS_PARSER* parser, TS_STREAM* st) {
  if (st->buf) return true;
  if (parser->buffer_count >= TS_MAX_BUFFERS) return false;
  st->buf = static_cast<uint8_t*>(malloc(TS_PES_BUFFER_SIZE));
  if (!st->buf) return false;
  parser->buffer_count++;
  return true;
}

// Start of a section after the pointer field; null when it lies outside.
const uint8_t* section_start(const uint8_t* p, int len, bool unit_start, int* left) {
  int skip = unit_start ? 1 + p[0] : 0;
  if (skip >= len) return nullptr;
  *left = len - skip;
  return p + skip;
}

// Section length from the 12-bit field, bounded by the bytes present.
int section_end(const uint8_t* s, int left) {
  int end = 3 + (be16(s + 1) & 0x0FFF);
  return end < left ? end : left;
}

void ts_parser_parse_pat(TS_PARSER* parser, const uint8_t* s, int left) {
  if (left < 8) return;
  if (s[0] != PAT_TABLE_ID) {
    log_print(HT_LOG_WARN, "%s, table_id=%d\r\n", "ts_parser_parse_pmt", s[0]);
    return;
  }
  int end = section_end(s, left) - SECTION_CRC_LEN;
  for (int pos = 8; pos + 4 <= end; pos += 4) {
    int number = be16(s + pos);
    int pid = be16(s + pos + 2) & 0x1FFF;
    if (number == 0 || find_program(parser, pid)) continue;
    if (parser->program_count >= TS_MAX_PROGRAMS) {
      log_print(HT_LOG_WARN, "%s, too many programs, pid: %d\r\n", "ts_parser_parse_pmt", pid);
      return;
    }
    TS_PROGRAM* prog = &parser->programs[parser->program_count++];
    memset(prog, 0, sizeof(*prog));
    prog->program_number = uint16_t(number);
    prog->pmt_pid = uint16_t(pid);
  }
}

void ts_parser_add_stream(TS_PARSER* parser, TS_PROGRAM* prog, int pid, int type) {
  const char* fn = "ts_parser_add_stream";
  for (int i = 0; i < prog->stream_count; i++) {
    TS_STREAM* st = &prog->streams[i];
    if (st->pid != pid) continue;
    if (st->stream_type != type) {
      // A new PMT version may change what a PID carries.
      log_print(HT_LOG_INFO, "%s, stream type change, pid: %d, stream type: %d -> %d\r\n", fn, pid, st->stream_type,
                type);
      release_buffer(parser, st);
      st->stream_type = uint8_t(type);
      st->started = 0;
      st->len = 0;
    }
    return;
  }
  if (prog->stream_count >= TS_MAX_STREAMS) {
    log_print(HT_LOG_WARN, "%s, too many streams, pid: %d\r\n", fn, pid);
    return;
  }
  TS_STREAM* st = &prog->streams[prog->stream_count++];
  memset(st, 0, sizeof(*st));
  st->pid = uint16_t(pid);
  st->stream_type = uint8_t(type);
  log_print(HT_LOG_INFO, "%s, add stream, pid: %d, stream type: %d (%X)\r\n", fn, pid, type, type);
}

void ts_parser_parse_program_map(TS_PARSER* parser, TS_PROGRAM* prog, const uint8_t* s, int left) {
  if (left < 12) return;
  if (s[0] != PMT_TABLE_ID) {
    log_print(HT_LOG_WARN, "%s, table_id=%d\r\n", "ts_parser_parse_program_map", s[0]);
    return;
  }
  int end = section_end(s, left) - SECTION_CRC_LEN;
  int pos = 12 + (be16(s + 10) & 0x0FFF);  // past the program descriptors
  while (pos + 5 <= end) {
    int type = s[pos];
    int pid = be16(s + pos + 1) & 0x1FFF;
    int info_len = be16(s + pos + 3) & 0x0FFF;
    ts_parser_add_stream(parser, prog, pid, type);
    pos += 5 + info_len;
  }
}

void append_payload(TS_PARSER* parser, TS_STREAM* st, const uint8_t* p, int len, bool unit_start) {
  if (unit_start) {
    if (st->started && st->len > 0) ts_parser_parse_pes(parser, st);
    st->len = 0;
    st->started = 1;
  } else if (!st->started) {
    return;
  }
  if (!ts_stream_type_supported(st->stream_type)) return;
  if (!take_buffer(parser, st)) {
    if (unit_start) log_print(HT_LOG_WARN, "%s, no buffer for pid %d\r\n", "ts_parser_parse_stream", st->pid);
    return;
  }
  if (st->len + len > TS_PES_BUFFER_SIZE) {
    log_print(HT_LOG_WARN, "%s, packet size(%d) is too big!!!\r\n", "ts_parser_parse_stream", st->len + len);
    return;
  }
  memcpy(st->buf + st->len, p, size_t(len));
  st->len += len;
}

void ts_parser_parse_stream(TS_PARSER* parser, const uint8_t* p, int len, int pid, bool unit_start) {
  int left = 0;
  if (pid == PAT_PID) {
    const uint8_t* s = section_start(p, len, unit_start, &left);
    if (s) ts_parser_parse_pat(parser, s, left);
    return;
  }
  if (TS_PROGRAM* prog = find_program(parser, pid)) {
    const uint8_t* s = section_start(p, len, unit_start, &left);
    if (s) ts_parser_parse_program_map(parser, prog, s, left);
    return;
  }
  if (TS_STREAM* st = find_stream(parser, pid)) append_payload(parser, st, p, len, unit_start);
}

}  // namespace

int ts_stream_type_supported(int stream_type) {
  return stream_type == TS_STREAM_H264 || stream_type == TS_STREAM_H265 || stream_type == TS_STREAM_MPEG4 ||
         stream_type == TS_STREAM_AAC_ADTS;
}

void ts_parser_init(TS_PARSER* parser, TsOutputCallback output, void* user) {
  memset(parser, 0, sizeof(*parser));
  parser->output = output;
  parser->user = user;
}

void ts_parser_free(TS_PARSER* parser) {
  for (int i = 0; i < parser->program_count; i++) {
    TS_PROGRAM* prog = &parser->programs[i];
    for (int j = 0; j < prog->stream_count; j++) release_buffer(parser, &prog->streams[j]);
  }
  parser->program_count = 0;
}

int ts_parser_parse_packet(TS_PARSER* parser, const uint8_t* pkt) {
  if (!parser || !pkt || pkt[0] != 0x47) return -1;
  unsigned tei = pkt[1] >> 7;
  if (tei) log_print(HT_LOG_WARN, "%s, transport error indicator: %u\n", "ts_parser_parse_packet", tei);
  bool unit_start = (pkt[1] & 0x40) != 0;
  int pid = ((pkt[1] & 0x1F) << 8) | pkt[2];
  int afc = (pkt[3] >> 4) & 3;
  int pos = 4;
  if (afc == 2 || afc == 3) pos += 1 + pkt[4];
  if ((afc == 1 || afc == 3) && pos < TS_PACKET_SIZE)
    ts_parser_parse_stream(parser, pkt + pos, TS_PACKET_SIZE - pos, pid, unit_start);
  return 0;
}

int ts_parser_parse_buffer(TS_PARSER* parser, const uint8_t* data, int len) {
  int count = 0;
  int pos = 0;
  while (len - pos >= TS_PACKET_SIZE) {
    // A 0x47 inside garbage is not taken when the byte a packet later,
    // still in the buffer, is no sync byte.
    bool next_ok = len - pos < 2 * TS_PACKET_SIZE || data[pos + TS_PACKET_SIZE] == 0x47;
    if (data[pos] != 0x47 || !next_ok) {
      pos++;
      continue;
    }
    ts_parser_parse_packet(parser, data + pos);
    pos += TS_PACKET_SIZE;
    count++;
  }
  return count;
}

void ts_parser_flush(TS_PARSER* parser) {
  for (int i = 0; i < parser->program_count; i++) {
    TS_PROGRAM* prog = &parser->programs[i];
    for (int j = 0; j < prog->stream_count; j++) {
      TS_STREAM* st = &prog->streams[j];
      if (st->started && st->len > 0) ts_parser_parse_pes(parser, st);
      st->len = 0;
    }
  }
}
