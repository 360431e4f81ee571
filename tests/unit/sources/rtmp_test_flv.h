// FLV files and tag bodies for the RTMP and FLV tests: reading the tags of a
// file that ffmpeg wrote, and building H.265 tags by hand (ffmpeg 5.1 cannot
// put H.265 into FLV) in both the legacy codec-id-12 form and the enhanced
// form with the "hvc1" FourCC.
#pragma once
#include <cstdint>
#include <vector>

#include "tests/unit/media/media_test_util.h"

using Bytes = std::vector<uint8_t>;

struct FlvFileTag {
  int type;  // 8 audio, 9 video, 18 script data
  uint32_t ts;
  Bytes body;
};

inline std::vector<FlvFileTag> flv_read_tags(const Bytes& f) {
  std::vector<FlvFileTag> tags;
  if (f.size() < 13 || f[0] != 'F' || f[1] != 'L' || f[2] != 'V') return tags;
  size_t pos = ((size_t)f[5] << 24 | (size_t)f[6] << 16 | (size_t)f[7] << 8 | f[8]) + 4;
  while (pos + 11 <= f.size()) {
    size_t size = (size_t)f[pos + 1] << 16 | (size_t)f[pos + 2] << 8 | f[pos + 3];
    if (pos + 11 + size > f.size()) break;
    FlvFileTag t;
    t.type = f[pos] & 0x1F;
    t.ts = uint32_t(f[pos + 4]) << 16 | uint32_t(f[pos + 5]) << 8 | f[pos + 6] | uint32_t(f[pos + 7]) << 24;
    t.body.assign(f.begin() + long(pos + 11), f.begin() + long(pos + 11 + size));
    tags.push_back(std::move(t));
    pos += 11 + size + 4;
  }
  return tags;
}

inline void put_be(Bytes& out, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; i--) out.push_back(uint8_t(v >> (8 * i)));
}

inline Bytes flv_file_header() { return Bytes{'F', 'L', 'V', 1, 0x05, 0, 0, 0, 9, 0, 0, 0, 0}; }

inline void flv_put_tag(Bytes& out, int type, uint32_t ts, const Bytes& body) {
  out.push_back(uint8_t(type));
  put_be(out, uint32_t(body.size()), 3);
  put_be(out, ts & 0xFFFFFF, 3);
  out.push_back(uint8_t(ts >> 24));
  put_be(out, 0, 3);
  out.insert(out.end(), body.begin(), body.end());
  put_be(out, uint32_t(body.size() + 11), 4);
}

inline int hevc_type(const Bytes& nal) { return nal.empty() ? -1 : (nal[0] >> 1) & 0x3F; }

// H.265 access units of an Annex B stream (units without start codes).
inline std::vector<std::vector<Bytes>> hevc_access_units(const Bytes& stream) {
  std::vector<std::vector<Bytes>> aus;
  bool seen_vcl = false;
  for (Bytes& nal : split_units(stream)) {
    if (nal.size() < 3) continue;
    int type = hevc_type(nal);
    bool vcl = type < 32;
    bool first_slice = vcl && (nal[2] & 0x80);
    bool prefix = type == 32 || type == 33 || type == 34 || type == 35 || type == 39;
    bool starts = aus.empty() || (seen_vcl && ((vcl && first_slice) || prefix));
    if (starts) {
      aus.emplace_back();
      seen_vcl = false;
    }
    if (vcl) seen_vcl = true;
    aus.back().push_back(std::move(nal));
  }
  return aus;
}

// HEVCDecoderConfigurationRecord with one VPS, SPS and PPS (4-byte NAL
// lengths; the array_completeness bit set as muxers usually write it).
inline Bytes hevc_config_record(const Bytes& vps, const Bytes& sps, const Bytes& pps) {
  Bytes r = {1, 0x01, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 93, 0xF0, 0, 0xFC, 0xFD, 0xF8, 0xF8, 0, 0, 0x0F, 3};
  const Bytes* sets[3] = {&vps, &sps, &pps};
  for (const Bytes* s : sets) {
    r.push_back(uint8_t(0x80 | hevc_type(*s)));
    put_be(r, 1, 2);
    put_be(r, uint32_t(s->size()), 2);
    r.insert(r.end(), s->begin(), s->end());
  }
  return r;
}

inline Bytes length_prefixed(const std::vector<Bytes>& units) {
  Bytes out;
  for (const Bytes& u : units) {
    put_be(out, uint32_t(u.size()), 4);
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// Video tag bodies for H.265: enhanced selects the "hvc1" header, else the
// legacy codec id 12. x_frames: enhanced CodedFramesX (no composition time).
inline Bytes hevc_sequence_tag(bool enhanced, const Bytes& record) {
  Bytes b = enhanced ? Bytes{0x90, 'h', 'v', 'c', '1'} : Bytes{0x1C, 0, 0, 0, 0};
  b.insert(b.end(), record.begin(), record.end());
  return b;
}

inline Bytes hevc_frame_tag(bool enhanced, bool key, const std::vector<Bytes>& units, bool x_frames = false) {
  uint8_t frame_type = key ? 0x10 : 0x20;
  Bytes b;
  if (!enhanced) {
    b = {uint8_t(frame_type | 12), 1, 0, 0, 0};
  } else if (x_frames) {
    b = {uint8_t(0x80 | frame_type | 3), 'h', 'v', 'c', '1'};
  } else {
    b = {uint8_t(0x80 | frame_type | 1), 'h', 'v', 'c', '1', 0, 0, 0};
  }
  Bytes payload = length_prefixed(units);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// ffmpeg-made H.265 Annex B: count frames of size w x h.
inline bool make_hevc_stream(const std::string& path, int frames, int w = 320, int h = 240) {
  char args[512];
  snprintf(args, sizeof(args),
           "-f lavfi -i testsrc=size=%dx%d:rate=25 -frames:v %d -c:v libx265 -preset ultrafast "
           "-x265-params log-level=none:keyint=10 -f hevc %s",
           w, h, frames, path.c_str());
  return run_ffmpeg(args);
}
