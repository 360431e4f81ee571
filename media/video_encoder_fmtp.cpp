// SDP format parameters of the encoder's stream.
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media/bitstream.h"
#include "media/video_encoder.h"
#include "runtime/text_util.h"

namespace {

// Points into the codec's extradata and owns nothing. Null data means that no unit of the type was
// found.
struct NalRef {
  const uint8_t* data;
  int len;
};

// Last unit of each wanted type; types are H.264 or H.265 by the flag.
void find_units(const uint8_t* buf, int len, bool h265, const int* types, NalRef* out, int count) {
  int pos = 0, nal_len = 0;
  const uint8_t* nal = nullptr;
  while (nal_next_unit(buf, len, &pos, &nal, &nal_len)) {
    if (nal_len < 1) continue;
    // H.265 keeps the type in the six bits above the lowest one, so 0x40 gives 32; H.264 uses the
    // low five bits, so 0x67 gives 7.
    int type = h265 ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
    for (int i = 0; i < count; i++)
      if (type == types[i]) out[i] = NalRef{nal, nal_len};
  }
}

// Parameter sets are small; longer ones are not described.
const int kMaxParamSet = 1024;
// Base64 length plus the terminator: 4 * 342 + 1 = 1369 for 1024 bytes.
const int kTextSize = 4 * ((kMaxParamSet + 2) / 3) + 1;

bool base64_of(const NalRef& r, char (&text)[kTextSize]) {
  text[0] = '\0';
  return r.len <= kMaxParamSet && base64_encode(r.data, r.len, text, kTextSize) > 0;
}

char* h264_fmtp(const uint8_t* extra, int extra_len, int pt) {
  // Sequence and picture parameter set; the line needs both.
  const int types[2] = {7, 8};
  NalRef units[2] = {};
  find_units(extra, extra_len, false, types, units, 2);
  if (!units[0].data || !units[1].data) return nullptr;
  uint8_t sps[64];
  // Emulation prevention bytes have to go first, or the fixed offsets below could be shifted. Four
  // bytes cover the header, profile, constraint flags and level.
  if (nal_unescape(sps, sizeof(sps), units[0].data, units[0].len) < 4) return nullptr;
  // Bytes 4D 40 1F after the header print as 4D401F.
  unsigned plid = ((unsigned)sps[1] << 16) | ((unsigned)sps[2] << 8) | sps[3];
  char sps64[kTextSize], pps64[kTextSize];
  if (!base64_of(units[0], sps64) || !base64_of(units[1], pps64)) return nullptr;
  size_t size = 2 * kTextSize + 128;
  char* out = (char*)malloc(size);
  if (out)
    snprintf(out, size, "a=fmtp:%d packetization-mode=1;profile-level-id=%06X;sprop-parameter-sets=%s,%s", pt, plid,
             sps64, pps64);
  return out;
}

char* h265_fmtp(const uint8_t* extra, int extra_len, int pt) {
  // Video, sequence and picture parameter sets, in the order of the sprop fields.
  const int types[3] = {32, 33, 34};
  NalRef units[3] = {};
  find_units(extra, extra_len, true, types, units, 3);
  if (!units[0].data || !units[1].data || !units[2].data) return nullptr;
  uint8_t vps[64];
  // Byte 17, the level, is the last one read. Byte 6 packs profile space, tier and profile, so
  // 0x01 means space 0, tier 0, profile 1; bytes 11 to 16 hold the constraint flags.
  if (nal_unescape(vps, sizeof(vps), units[0].data, units[0].len) <= 17) return nullptr;
  char interop[16];
  snprintf(interop, sizeof(interop), "%02X%02X%02X%02X%02X%02X", vps[11], vps[12], vps[13], vps[14], vps[15],
           vps[16]);
  char text[3][kTextSize];
  for (int i = 0; i < 3; i++)
    if (!base64_of(units[i], text[i])) return nullptr;
  size_t size = 3 * kTextSize + 192;
  char* out = (char*)malloc(size);
  if (out)
    snprintf(out, size,
             "a=fmtp:%d profile-space=%u;profile-id=%u;tier-flag=%u;level-id=%u;interop-constraints=%s;"
             "sprop-vps=%s;sprop-sps=%s;sprop-pps=%s",
             pt, (unsigned)(vps[6] >> 6), (unsigned)(vps[6] & 0x1F), (unsigned)((vps[6] >> 5) & 1),
             (unsigned)vps[17], interop, text[0], text[1], text[2]);
  return out;
}

char* mpeg4_fmtp(const uint8_t* extra, int extra_len, int pt) {
  // Two hex digits per byte, plus room for the fixed text and the terminator.
  size_t size = 2 * (size_t)extra_len + 44;
  char* out = (char*)malloc(size);
  if (!out) return nullptr;
  int n = snprintf(out, size, "a=fmtp:%d profile-level-id=%d;config=", pt, 1);
  // Each round needs space for two digits and the terminator, so a byte is never cut in half.
  for (int i = 0; i < extra_len && n + 3 <= (int)size; i++) n += snprintf(out + n, size - n, "%02X", extra[i]);
  return out;
}

}  // namespace

char* CVideoEncoder::getFmtp(int pt) {
  // No context exists before init. Otherwise the answer comes from the extradata of the codec, and
  // null means the stream cannot be described.
  if (!m_pCodecCtx) return nullptr;
  const uint8_t* extra = m_pCodecCtx->extradata;
  int len = m_pCodecCtx->extradata_size;
  switch (m_EncodeParams.DstCodec) {
    case VIDEO_CODEC_H264:
      return len > 8 ? h264_fmtp(extra, len, pt) : nullptr;
    case VIDEO_CODEC_H265:
      return len > 11 ? h265_fmtp(extra, len, pt) : nullptr;
    case VIDEO_CODEC_MP4:
      return len > 0 ? mpeg4_fmtp(extra, len, pt) : nullptr;
    default:
      return nullptr;
  }
}
