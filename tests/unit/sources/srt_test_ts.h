// Transport streams for the TS reader and SRT tests: a small writer of
// hand-made packets (PAT, PMT, PES with adaptation-field stuffing) and
// helpers around streams that ffmpeg makes.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/unit/media/media_test_util.h"

using Bytes = std::vector<uint8_t>;

class TsWriter {
 public:
  Bytes out;

  // One packet; a payload shorter than 184 bytes is padded by an adaptation
  // field of stuffing bytes. af_only: an adaptation field and no payload.
  void packet(int pid, bool unit_start, const Bytes& payload, bool af_only = false) {
    uint8_t cc = uint8_t(cc_[pid]++ & 0x0F);
    size_t room = 184;
    size_t n = payload.size() < room ? payload.size() : room;
    bool af = af_only || n < room;
    out.push_back(0x47);
    out.push_back(uint8_t((unit_start ? 0x40 : 0) | ((pid >> 8) & 0x1F)));
    out.push_back(uint8_t(pid));
    out.push_back(uint8_t((af ? (af_only ? 0x20 : 0x30) : 0x10) | cc));
    if (af) {
      size_t af_len = af_only ? 183 : room - n - 1;  // bytes after the length byte
      out.push_back(uint8_t(af_len));
      if (af_len > 0) {
        out.push_back(0x00);  // no flags
        out.insert(out.end(), af_len - 1, 0xFF);
      }
    }
    if (!af_only) out.insert(out.end(), payload.begin(), payload.begin() + long(n));
  }

  void section(int pid, const Bytes& sec, int pointer = 0) {
    Bytes p(1, uint8_t(pointer));
    p.insert(p.end(), size_t(pointer), 0xAB);  // tail of an earlier section
    p.insert(p.end(), sec.begin(), sec.end());
    p.resize(184, 0xFF);
    packet(pid, true, p);
  }

  void pat(const std::vector<std::pair<int, int>>& programs, int pointer = 0) {
    Bytes s = {0x00, 0, 0, 0, 1, 0xC1, 0, 0};
    for (auto& pr : programs) {
      s.push_back(uint8_t(pr.first >> 8));
      s.push_back(uint8_t(pr.first));
      s.push_back(uint8_t(0xE0 | (pr.second >> 8)));
      s.push_back(uint8_t(pr.second));
    }
    finish_section(s);
    section(0, s, pointer);
  }

  // streams: (stream type, pid)
  void pmt(int pid, int program, const std::vector<std::pair<int, int>>& streams) {
    Bytes s = {0x02, 0, 0, uint8_t(program >> 8), uint8_t(program), 0xC1, 0, 0, 0xE1, 0x00, 0xF0, 0x03, 0x0A, 0x01, 0x00};
    for (auto& st : streams) {
      s.push_back(uint8_t(st.first));
      s.push_back(uint8_t(0xE0 | (st.second >> 8)));
      s.push_back(uint8_t(st.second));
      s.push_back(0xF0);
      s.push_back(0x02);  // one small descriptor, skipped by the reader
      s.push_back(0x52);
      s.push_back(0x00);
    }
    finish_section(s);
    section(pid, s);
  }

  static Bytes pes_packet(int stream_id, int64_t pts, const Bytes& es, bool zero_length = false) {
    Bytes p = {0, 0, 1, uint8_t(stream_id), 0, 0, 0x80, 0x80, 5};
    size_t len = zero_length ? 0 : 3 + 5 + es.size();
    p[4] = uint8_t(len >> 8);
    p[5] = uint8_t(len);
    p.push_back(uint8_t(0x21 | ((pts >> 29) & 0x0E)));
    p.push_back(uint8_t(pts >> 22));
    p.push_back(uint8_t(0x01 | ((pts >> 14) & 0xFE)));
    p.push_back(uint8_t(pts >> 7));
    p.push_back(uint8_t(0x01 | ((pts << 1) & 0xFE)));
    p.insert(p.end(), es.begin(), es.end());
    return p;
  }

  // A PES split into packets; skip: index of a packet to leave out (a gap).
  void pes(int pid, int stream_id, int64_t pts, const Bytes& es, bool zero_length = false, int skip = -1) {
    Bytes p = pes_packet(stream_id, pts, es, zero_length);
    int index = 0;
    for (size_t pos = 0; pos < p.size(); pos += 184, index++) {
      Bytes part(p.begin() + long(pos), p.begin() + long(pos + 184 < p.size() ? pos + 184 : p.size()));
      if (index == skip) {
        cc_[pid]++;
        continue;
      }
      packet(pid, pos == 0, part);
    }
  }

 private:
  static void finish_section(Bytes& s) {
    size_t len = s.size() - 3 + 4;  // after the length field, CRC included
    s[1] = uint8_t(0xB0 | (len >> 8));
    s[2] = uint8_t(len);
    s.insert(s.end(), {0xDE, 0xAD, 0xBE, 0xEF});  // CRC, not checked
  }
  std::map<int, int> cc_;
};

// Packets of one elementary stream, counted by ffprobe ("v:0", "a:0").
inline int ffprobe_packets(const std::string& file, const char* stream) {
  std::string cmd = std::string("ffprobe -v error -select_streams ") + stream +
                    " -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " + file;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  int n = -1;
  if (fscanf(p, "%d", &n) != 1) n = -1;
  pclose(p);
  return n;
}

// ffmpeg-made transport stream: H.264 (hevc: H.265) and AAC, 320x240, 25
// frames per second, a key frame every 10 frames.
inline bool make_ts(const std::string& path, bool hevc, int frames) {
  char args[768];
  snprintf(args, sizeof(args),
           "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
           "-frames:v %d %s -c:a aac -ac 2 -t %.2f -f mpegts %s",
           frames,
           hevc ? "-c:v libx265 -preset ultrafast -x265-params log-level=none:keyint=10"
                : "-c:v libx264 -preset ultrafast -g 10",
           frames / 25.0, path.c_str());
  return run_ffmpeg(args);
}
