// FLV tag body readers.
#include "sources/flv_tag.h"

#include <cstring>

#include "media/media_types.h"

namespace {

// Enhanced video header: bit 7 of the first byte, packet type in the low
// four bits, a FourCC in the next four bytes.
enum {
  EX_SEQUENCE_START = 0,
  EX_CODED_FRAMES = 1,
  EX_SEQUENCE_END = 2,
  EX_CODED_FRAMES_X = 3,  // no composition time
};

constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) | uint8_t(d);
}

uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
int be16(const uint8_t* p) { return (p[0] << 8) | p[1]; }

// Signed 24-bit number: FF FF FE reads as 0xFFFFFE, has its top bit set and becomes -2.
int32_t si24(const uint8_t* p) {
  int32_t v = (p[0] << 16) | (p[1] << 8) | p[2];
  return (v & 0x800000) ? v - 0x1000000 : v;
}

int codec_of_fourcc(uint32_t cc) {
  if (cc == fourcc('a', 'v', 'c', '1')) return VIDEO_CODEC_H264;
  if (cc == fourcc('h', 'v', 'c', '1')) return VIDEO_CODEC_H265;
  return 0;
}

// Relies on the caller having zeroed the tag: cts stays 0 for the packet types that carry none. An
// unknown FourCC leaves codec 0 but still counts as a readable header.
int parse_enhanced(const uint8_t* b, int n, FLV_VIDEO_TAG* t) {
  if (n < 5) return 0;
  t->enhanced = 1;
  t->raw_type = b[0] & 0x0F;
  t->codec = codec_of_fourcc(be32(b + 1));
  t->offset = 5;
  switch (t->raw_type) {
    case EX_SEQUENCE_START:
      t->packet_type = FLV_VIDEO_SEQUENCE_HEADER;
      break;
    case EX_CODED_FRAMES:
      // Three bytes of composition time follow the FourCC, so the payload begins at 8 instead of
      // 5.
      if (n < 8) return 0;
      t->packet_type = FLV_VIDEO_NALU;
      t->cts = si24(b + 5);
      t->offset = 8;
      break;
    case EX_CODED_FRAMES_X:
      t->packet_type = FLV_VIDEO_NALU;
      break;
    case EX_SEQUENCE_END:
      t->packet_type = FLV_VIDEO_END;
      break;
    default:
      t->packet_type = FLV_VIDEO_OTHER;
  }
  return 1;
}

int parse_legacy(const uint8_t* b, int n, FLV_VIDEO_TAG* t) {
  int id = b[0] & 0x0F;
  t->codec = id == FLV_CODEC_ID_AVC ? VIDEO_CODEC_H264 : id == FLV_CODEC_ID_HEVC ? VIDEO_CODEC_H265 : 0;
  // For other codecs only the first byte is known to be header, so nothing after it is
  // interpreted.
  if (!t->codec) {
    t->packet_type = FLV_VIDEO_OTHER;
    t->offset = 1;
    return 1;
  }
  // The header is the codec byte, the packet type and a three-byte composition time.
  if (n < 5) return 0;
  t->raw_type = b[1];
  t->packet_type = b[1] <= FLV_VIDEO_END ? int(b[1]) : int(FLV_VIDEO_OTHER);
  t->cts = si24(b + 2);
  t->offset = 5;
  return 1;
}

// One entry (2-byte length and its bytes) at rec[*pos]; kept in ps when ps
// is still empty and the entry fits. -1 when it runs past len.
int take_entry(const uint8_t* rec, int len, int* pos, PARAM_SET* ps) {
  if (len - *pos < 2) return -1;
  int n = be16(rec + *pos);
  *pos += 2;
  if (n > len - *pos) return -1;
  // Only storing is conditional. The position moves on for an unwanted, repeated, empty or
  // oversized entry as well, or the next length would be read from the wrong place.
  if (ps && ps->len == 0 && n > 0 && n <= PARAM_SET_MAX) param_set_store(ps, rec + *pos, n);
  *pos += n;
  return 0;
}

}  // namespace

int flv_parse_video_tag(const uint8_t* body, int len, FLV_VIDEO_TAG* tag) {
  if (!tag) return 0;
  memset(tag, 0, sizeof(*tag));
  if (!body || len < 1) return 0;
  // The mask drops the enhanced header bit: 0x90 and 0x17 both give frame type 1.
  int frame_type = (body[0] >> 4) & 7;
  tag->key = frame_type == 1;
  return (body[0] & 0x80) ? parse_enhanced(body, len, tag) : parse_legacy(body, len, tag);
}

int flv_parse_avc_config(const uint8_t* rec, int len, VIDEO_PARAM_SETS* sets, int* nal_length_size) {
  if (!rec || !sets || len < 6) return -1;
  memset(sets, 0, sizeof(*sets));
  // The low two bits hold the size minus one, so 0xFF gives 4.
  if (nal_length_size) *nal_length_size = (rec[4] & 3) + 1;
  int pos = 6;
  // The SPS count has only the low five bits of its byte (0xE1 means one), while the PPS count
  // further down uses the whole byte.
  int count = rec[5] & 0x1F;
  for (int i = 0; i < count; i++)
    if (take_entry(rec, len, &pos, &sets->sps) < 0) return -1;
  if (pos >= len) return -1;
  count = rec[pos++];
  for (int i = 0; i < count; i++)
    if (take_entry(rec, len, &pos, &sets->pps) < 0) return -1;
  return 0;
}

int flv_parse_hevc_config(const uint8_t* rec, int len, VIDEO_PARAM_SETS* sets, int* nal_length_size) {
  if (!rec || !sets || len < 23) return -1;
  memset(sets, 0, sizeof(*sets));
  if (nal_length_size) *nal_length_size = (rec[21] & 3) + 1;
  int arrays = rec[22];
  int pos = 23;
  for (int a = 0; a < arrays; a++) {
    // Each array starts with a type byte and a two-byte entry count.
    if (len - pos < 3) return -1;
    // The top two bits are array_completeness and a reserved bit.
    int type = rec[pos] & 0x3F;
    int count = be16(rec + pos + 1);
    pos += 3;
    // Arrays of other types get no destination, but their entries are still walked and checked so
    // that the next array is found.
    PARAM_SET* ps = type == 32 ? &sets->vps : type == 33 ? &sets->sps : type == 34 ? &sets->pps : nullptr;
    for (int i = 0; i < count; i++)
      if (take_entry(rec, len, &pos, ps) < 0) return -1;
  }
  return 0;
}

// Works in place because w never passes r: a start code is as long as the length field it
// replaces. With size 4, 00 00 00 02 65 88 becomes 00 00 00 01 65 88 and the result is 6.
int flv_nalus_to_annexb(uint8_t* data, int len, int nal_length_size) {
  if (nal_length_size != 3 && nal_length_size != 4) return -1;
  if (!data || len <= 0) return 0;
  static const uint8_t start_code[4] = {0, 0, 0, 1};
  const int sc_len = nal_length_size;  // the start code takes the length field's place
  const uint8_t* sc = start_code + (4 - sc_len);
  int w = 0;
  int r = 0;
  while (len - r >= nal_length_size) {
    uint32_t n = 0;
    for (int i = 0; i < nal_length_size; i++) n = (n << 8) | data[r + i];
    r += nal_length_size;
    if (n > uint32_t(len - r)) break;
    int unit = int(n);
    // An empty unit leaves no output, so from here on w lags behind r and later units have to be
    // moved down.
    if (unit == 0) continue;
    if (unit >= 4 && memcmp(data + r, start_code, 4) == 0) {
      memmove(data + w, data + r, size_t(unit));  // already Annex B inside
      w += unit;
    } else {
      memmove(data + w, sc, size_t(sc_len));
      // The ranges may overlap, hence memmove. While nothing has been dropped, the unit already
      // lies in its place and the move is skipped.
      if (w + sc_len != r) memmove(data + w + sc_len, data + r, size_t(unit));
      w += sc_len + unit;
    }
    r += unit;
  }
  return w;
}

int flv_parse_audio_tag(const uint8_t* body, int len, FLV_AUDIO_TAG* tag) {
  if (!tag) return 0;
  memset(tag, 0, sizeof(*tag));
  // 0 is a valid AAC packet type, so absence needs a value of its own; a one-byte AAC body keeps
  // -1.
  tag->aac_packet_type = -1;
  if (!body || len < 1) return 0;
  tag->sound_format = body[0] >> 4;
  tag->stereo = body[0] & 1;
  tag->offset = 1;
  switch (tag->sound_format) {
    case FLV_SOUND_G711A:
      tag->codec = AUDIO_CODEC_G711A;
      break;
    case FLV_SOUND_G711U:
      tag->codec = AUDIO_CODEC_G711U;
      break;
    case FLV_SOUND_AAC:
      tag->codec = AUDIO_CODEC_AAC;
      if (len >= 2) {
        tag->aac_packet_type = body[1];
        tag->offset = 2;
      }
      break;
    default:
      break;
  }
  return 1;
}

// After five bits of object type come four bits of frequency index, split over both bytes, and
// four of channels. 0x12 0x10 gives index 4, which is 44100, and 2 channels.
void flv_aac_config_info(uint8_t b0, uint8_t b1, int* samplerate, int* channels) {
  static const int rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  int index = ((b0 & 7) << 1) | (b1 >> 7);
  if (samplerate) *samplerate = index < 13 ? rates[index] : 44100;
  if (channels) *channels = (b1 >> 3) & 15;
}
