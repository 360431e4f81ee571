// link: sources media runtime
// The MPEG-TS reader and the SRT client's handling of its PES output on
// arbitrary bytes, cut into messages as SRT delivers them: nothing is read
// outside the input or the reassembly buffers, every H.264/H.265 access unit
// handed out begins with a start code, every audio frame is one whole ADTS
// frame.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/sys_log.h"
#include "sources/srt_client.h"
#include "sources/ts_parser.h"

namespace {

constexpr size_t MESSAGE = 1316;

bool starts_with_start_code(const uint8_t* d, int n) {
  return (n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 1) || (n >= 5 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1);
}

void on_video(uint8_t* d, int n, uint32_t, void* user) {
  CSrtClient* client = static_cast<CSrtClient*>(user);
  int codec = client->get_video_codec();
  if (n <= 0) __builtin_trap();
  if ((codec == 1 || codec == 4) && !starts_with_start_code(d, n)) __builtin_trap();
  volatile uint8_t last = d[n - 1];
  (void)last;
}

void on_audio(uint8_t* d, int n, uint32_t, void*) {
  if (n < 7 || d[0] != 0xFF || (d[1] & 0xF0) != 0xF0) __builtin_trap();
  int frame = ((d[3] & 3) << 11) | (d[4] << 3) | (d[5] >> 5);
  if (frame != n) __builtin_trap();
}

void on_pes(uint8_t* p, int len, int type, int64_t pts, void* user) {
  static_cast<CSrtClient*>(user)->on_pes(p, len, type, pts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  log_set_level(HT_LOG_FATAL);
  CSrtClient client;
  client.set_notify_callback(nullptr, &client);
  client.set_video_callback(on_video);
  client.set_audio_callback(on_audio);
  TS_PARSER parser;
  ts_parser_init(&parser, on_pes, &client);
  for (size_t pos = 0; pos < size; pos += MESSAGE) {
    size_t n = size - pos < MESSAGE ? size - pos : MESSAGE;
    std::vector<uint8_t> msg(data + pos, data + pos + n);  // exact size: over-reads are caught
    ts_parser_parse_buffer(&parser, msg.data(), int(msg.size()));
  }
  ts_parser_flush(&parser);
  if (parser.program_count > TS_MAX_PROGRAMS || parser.buffer_count > TS_MAX_BUFFERS) __builtin_trap();
  ts_parser_free(&parser);
  uint8_t sets[1024];
  if (client.get_param_sets(sets, sizeof(sets)) > int(sizeof(sets))) __builtin_trap();
  return 0;
}
