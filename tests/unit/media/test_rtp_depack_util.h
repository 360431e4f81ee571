// Helpers of the depacketizer tests: GStreamer pipelines run at test time
// (their payloaders' packets are captured with rtpstreampay into a file),
// hand-made RTP packets and a sink that records deliveries.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "media/rtp_depack.h"
#include "tests/unit/common/test_util.h"

namespace depack_test {

using Bytes = std::vector<uint8_t>;

// Runs a gst-launch style pipeline to its end with the system's Python and
// GStreamer; true on EOS.
inline bool run_gst(const std::string& pipeline) {
  static const char kScript[] =
      "import sys, gi\n"
      "gi.require_version('Gst', '1.0')\n"
      "from gi.repository import Gst\n"
      "Gst.init(None)\n"
      "p = Gst.parse_launch(sys.argv[1])\n"
      "p.set_state(Gst.State.PLAYING)\n"
      "m = p.get_bus().timed_pop_filtered(120 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)\n"
      "if m and m.type == Gst.MessageType.ERROR: print(m.parse_error(), file=sys.stderr)\n"
      "p.set_state(Gst.State.NULL)\n"
      "sys.exit(0 if m and m.type == Gst.MessageType.EOS else 1)\n";
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    execl("/usr/bin/python3", "python3", "-c", kScript, pipeline.c_str(), (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline Bytes file_bytes(const std::string& path) {
  std::string s = read_file(path);
  return Bytes(s.begin(), s.end());
}

// Packets of an RFC 4571 stream (16-bit length before each).
inline std::vector<Bytes> read_rtp_stream(const std::string& path) {
  Bytes all = file_bytes(path);
  std::vector<Bytes> out;
  size_t pos = 0;
  while (pos + 2 <= all.size()) {
    size_t n = size_t(all[pos] << 8 | all[pos + 1]);
    pos += 2;
    if (pos + n > all.size()) break;
    out.emplace_back(all.begin() + long(pos), all.begin() + long(pos + n));
    pos += n;
  }
  return out;
}

// NAL units of an Annex B buffer, without start codes.
inline std::vector<Bytes> annexb_units(const Bytes& b) {
  std::vector<Bytes> out;
  size_t i = 0, start = SIZE_MAX;
  while (i + 3 <= b.size()) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      if (start != SIZE_MAX) {
        size_t end = i;
        while (end > start && b[end - 1] == 0) end--;
        out.emplace_back(b.begin() + long(start), b.begin() + long(end));
      }
      i += 3;
      start = i;
      continue;
    }
    i++;
  }
  if (start != SIZE_MAX && start <= b.size()) out.emplace_back(b.begin() + long(start), b.end());
  return out;
}

struct Delivery {
  Bytes data;
  uint32_t ts;
  uint16_t seq;
};

inline void collect(uint8_t* data, int len, uint32_t ts, uint16_t seq, void* user) {
  static_cast<std::vector<Delivery>*>(user)->push_back({Bytes(data, data + len), ts, seq});
}

// A context of one kind with its own buffer (reserve in front, like the
// RTSP client's).
struct Depack {
  explicit Depack(int kind, int size = 1 << 20) : buf(size_t(size)) {
    rtp_codec_depack_init(&ctx, kind, buf.data() + RTP_DEPACK_RESERVE, size - RTP_DEPACK_RESERVE, collect, &out);
  }
  int feed(Bytes pkt) { return rtp_codec_depack_rx(&ctx, pkt.data(), int(pkt.size())); }
  RTP_CODEC_DEPACK ctx;
  Bytes buf;
  std::vector<Delivery> out;
};

inline Bytes rtp(uint16_t seq, uint32_t ts, bool marker, const Bytes& payload, int pt = 96,
                 uint32_t ssrc = 0x11223344) {
  Bytes b = {0x80,          uint8_t((marker ? 0x80 : 0) | pt),
             uint8_t(seq >> 8), uint8_t(seq),
             uint8_t(ts >> 24), uint8_t(ts >> 16),
             uint8_t(ts >> 8),  uint8_t(ts),
             uint8_t(ssrc >> 24), uint8_t(ssrc >> 16),
             uint8_t(ssrc >> 8), uint8_t(ssrc)};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes filled(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(first + i * 13);
  return b;
}

}  // namespace depack_test
