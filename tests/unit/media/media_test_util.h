// Helpers of the media tests: a bit writer for synthetic parameter sets and
// media made by the ffmpeg program.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/bitstream.h"

struct BitWriter {
  std::vector<uint8_t> bytes;
  int bits = 0;

  void u(int n, uint32_t v) {
    for (int i = n - 1; i >= 0; i--) {
      if (bits % 8 == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() |= uint8_t(0x80 >> (bits % 8));
      bits++;
    }
  }
  void ue(uint32_t v) {
    uint64_t x = uint64_t(v) + 1;
    int len = 0;
    while ((x >> len) > 1) len++;
    u(len, 0);
    for (int i = len; i >= 0; i--) u(1, uint32_t((x >> i) & 1));
  }
  void se(int v) { ue(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * v)); }
  // rbsp_trailing_bits
  void trailing() {
    u(1, 1);
    while (bits % 8) u(1, 0);
  }
};

// Inserts emulation-prevention bytes (00 00 0x with x <= 3 -> 00 00 03 0x).
inline std::vector<uint8_t> escape_rbsp(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (uint8_t b : in) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Runs ffmpeg quietly with the given arguments; true on success.
inline bool run_ffmpeg(const std::string& args) {
  std::string cmd = "ffmpeg -hide_banner -nostdin -loglevel error -y " + args + " 2>/dev/null";
  return system(cmd.c_str()) == 0;
}

inline std::vector<uint8_t> file_bytes(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

// Annex B units (without start codes) of a byte stream.
inline std::vector<std::vector<uint8_t>> split_units(const uint8_t* data, int len) {
  std::vector<std::vector<uint8_t>> out;
  int pos = 0, n = 0;
  const uint8_t* nal = nullptr;
  while (nal_next_unit(data, len, &pos, &nal, &n)) out.emplace_back(nal, nal + n);
  return out;
}

inline std::vector<std::vector<uint8_t>> split_units(const std::vector<uint8_t>& s) {
  return split_units(s.data(), (int)s.size());
}

// libx265 3.5 keeps a few blocks of every encoder it opens (its frame
// filters); they are the library's, not ours.
#define MEDIA_TEST_LSAN_SUPPRESS_X265 \
  extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
