// FLV tag readers on tags that ffmpeg wrote (H.264, AAC, G.711, onMetaData)
// and on H.265 tags built from ffmpeg's H.265 in the legacy codec-id-12 and
// the enhanced "hvc1" forms, plus cut and malformed tags.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "media/bitstream.h"
#include "media/media_types.h"
#include "sources/flv_amf.h"
#include "sources/flv_metadata.h"
#include "sources/flv_tag.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/sources/rtmp_test_flv.h"

namespace {

std::unique_ptr<ScopedTempDir> g_dir;

std::string path(const char* name) { return g_dir->path() + "/" + name; }

class FlvTagTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_dir = std::make_unique<ScopedTempDir>();
    ASSERT_TRUE(run_ffmpeg(
        "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-frames:v 30 -c:v libx264 -preset ultrafast -g 10 -c:a aac -ac 2 -t 1.2 -f flv " +
        path("avc.flv")));
    ASSERT_TRUE(run_ffmpeg("-i " + path("avc.flv") + " -c:v copy -bsf:v h264_mp4toannexb -an -f h264 " + path("avc.h264")));
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i sine=sample_rate=8000 -t 0.5 -c:a pcm_alaw -ac 1 -f flv " + path("alaw.flv")));
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i sine=sample_rate=8000 -t 0.5 -c:a pcm_mulaw -ac 1 -f flv " + path("mulaw.flv")));
    ASSERT_TRUE(make_hevc_stream(path("clip.hevc"), 12));
  }
  static void TearDownTestSuite() { g_dir.reset(); }
};

// Units without start codes, leaving out SEI, AUD and parameter sets.
std::vector<Bytes> h264_picture_units(const uint8_t* data, int len) {
  std::vector<Bytes> out;
  for (Bytes& u : split_units(data, len)) {
    int t = u[0] & 0x1F;
    if (t != 6 && t != 7 && t != 8 && t != 9) out.push_back(std::move(u));
  }
  return out;
}

TEST_F(FlvTagTest, H264TagsGiveAnnexBAccessUnitsAndParameterSets) {
  std::vector<FlvFileTag> tags = flv_read_tags(file_bytes(path("avc.flv")));
  ASSERT_FALSE(tags.empty());
  VIDEO_PARAM_SETS sets = {};
  int length_size = 0;
  int pictures = 0;
  int keys = 0;
  std::vector<Bytes> units;
  for (FlvFileTag& t : tags) {
    if (t.type != 9) continue;
    FLV_VIDEO_TAG tag;
    ASSERT_EQ(1, flv_parse_video_tag(t.body.data(), int(t.body.size()), &tag));
    ASSERT_EQ(VIDEO_CODEC_H264, tag.codec);
    EXPECT_EQ(0, tag.enhanced);
    EXPECT_EQ(5, tag.offset);
    if (tag.packet_type == FLV_VIDEO_SEQUENCE_HEADER) {
      ASSERT_EQ(0, flv_parse_avc_config(t.body.data() + 5, int(t.body.size()) - 5, &sets, &length_size));
      continue;
    }
    if (tag.packet_type == FLV_VIDEO_END) continue;  // ffmpeg ends the file with one
    ASSERT_EQ(FLV_VIDEO_NALU, tag.packet_type);
    int au = flv_nalus_to_annexb(t.body.data() + 5, int(t.body.size()) - 5, length_size);
    ASSERT_GT(au, 4);
    const uint8_t* p = t.body.data() + 5;
    EXPECT_EQ(0, memcmp(p, "\0\0\0\1", 4));
    int has_params = 0;
    int vcl = h264_first_vcl_type(p, au, &has_params);
    EXPECT_EQ(tag.key ? 5 : 1, vcl);
    keys += tag.key;
    pictures++;
    for (Bytes& u : h264_picture_units(p, au)) units.push_back(std::move(u));
  }
  EXPECT_EQ(30, pictures);
  EXPECT_EQ(3, keys);
  EXPECT_EQ(4, length_size);
  ASSERT_GT(sets.sps.len, 4);
  ASSERT_GT(sets.pps.len, 4);
  EXPECT_EQ(7, h264_nal_type(sets.sps.data, sets.sps.len));
  EXPECT_EQ(8, h264_nal_type(sets.pps.data, sets.pps.len));
  H264_SPS_INFO info;
  ASSERT_EQ(0, h264_parse_sps(&info, sets.sps.data + 4, sets.sps.len - 4));
  EXPECT_EQ(320, info.width);
  EXPECT_EQ(240, info.height);
  // The same pictures as ffmpeg's own conversion to Annex B.
  Bytes ref = file_bytes(path("avc.h264"));
  EXPECT_EQ(h264_picture_units(ref.data(), int(ref.size())), units);
}

TEST_F(FlvTagTest, AacTagsAndMetadata) {
  std::vector<FlvFileTag> tags = flv_read_tags(file_bytes(path("avc.flv")));
  int configs = 0;
  int frames = 0;
  int metadata = 0;
  for (FlvFileTag& t : tags) {
    if (t.type == 18) {
      FLV_METADATA meta;
      ASSERT_EQ(0, flv_parse_metadata(t.body.data(), int(t.body.size()), &meta, 0));
      EXPECT_EQ(320, meta.width);
      EXPECT_EQ(240, meta.height);
      EXPECT_DOUBLE_EQ(25.0, meta.framerate);
      EXPECT_EQ(VIDEO_CODEC_H264, meta.video_codec);
      EXPECT_EQ(AUDIO_CODEC_AAC, meta.audio_codec);
      EXPECT_EQ(48000, meta.samplerate);
      EXPECT_EQ(2, meta.channels);
      metadata++;
    }
    if (t.type != 8) continue;
    FLV_AUDIO_TAG tag;
    ASSERT_EQ(1, flv_parse_audio_tag(t.body.data(), int(t.body.size()), &tag));
    ASSERT_EQ(AUDIO_CODEC_AAC, tag.codec);
    EXPECT_EQ(2, tag.offset);
    if (tag.aac_packet_type == 0) {
      int rate = 0, channels = 0;
      flv_aac_config_info(t.body[2], t.body[3], &rate, &channels);
      EXPECT_EQ(48000, rate);
      EXPECT_EQ(2, channels);
      configs++;
    } else {
      EXPECT_EQ(1, tag.aac_packet_type);
      frames++;
    }
  }
  EXPECT_EQ(1, metadata);
  EXPECT_EQ(1, configs);
  EXPECT_GT(frames, 40);
}

TEST_F(FlvTagTest, G711Tags) {
  struct Case {
    const char* file;
    int codec;
  } cases[] = {{"alaw.flv", AUDIO_CODEC_G711A}, {"mulaw.flv", AUDIO_CODEC_G711U}};
  for (const Case& c : cases) {
    int frames = 0;
    for (FlvFileTag& t : flv_read_tags(file_bytes(path(c.file)))) {
      if (t.type == 18) {
        FLV_METADATA meta;
        ASSERT_EQ(0, flv_parse_metadata(t.body.data(), int(t.body.size()), &meta, 0));
        EXPECT_EQ(c.codec, meta.audio_codec) << c.file;
        EXPECT_EQ(1, meta.channels) << c.file;
        EXPECT_EQ(0, meta.video_codec);
      }
      if (t.type != 8) continue;
      FLV_AUDIO_TAG tag;
      ASSERT_EQ(1, flv_parse_audio_tag(t.body.data(), int(t.body.size()), &tag));
      EXPECT_EQ(c.codec, tag.codec) << c.file;
      EXPECT_EQ(0, tag.stereo);
      EXPECT_EQ(1, tag.offset);
      EXPECT_EQ(-1, tag.aac_packet_type);
      frames++;
    }
    EXPECT_GT(frames, 0) << c.file;
  }
}

TEST(FlvAac, ConfigTable) {
  struct Case {
    uint8_t b0, b1;
    int rate, channels;
  } cases[] = {{0x12, 0x10, 44100, 2}, {0x15, 0x88, 8000, 1}, {0x11, 0x90, 48000, 2}, {0x17, 0x88, 44100, 1}};
  for (const Case& c : cases) {
    int rate = 0, channels = 0;
    flv_aac_config_info(c.b0, c.b1, &rate, &channels);
    EXPECT_EQ(c.rate, rate) << int(c.b0) << " " << int(c.b1);
    EXPECT_EQ(c.channels, channels);
  }
}

class FlvHevcTest : public FlvTagTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FlvHevcTest, HandMadeH265Tags) {
  const bool enhanced = GetParam();
  std::vector<std::vector<Bytes>> aus = hevc_access_units(file_bytes(path("clip.hevc")));
  ASSERT_EQ(12u, aus.size());
  Bytes vps, sps, pps;
  for (const Bytes& u : aus[0]) {
    if (hevc_type(u) == 32) vps = u;
    if (hevc_type(u) == 33) sps = u;
    if (hevc_type(u) == 34) pps = u;
  }
  ASSERT_FALSE(vps.empty() || sps.empty() || pps.empty());

  Bytes seq = hevc_sequence_tag(enhanced, hevc_config_record(vps, sps, pps));
  FLV_VIDEO_TAG tag;
  ASSERT_EQ(1, flv_parse_video_tag(seq.data(), int(seq.size()), &tag));
  EXPECT_EQ(VIDEO_CODEC_H265, tag.codec);
  EXPECT_EQ(enhanced ? 1 : 0, tag.enhanced);
  EXPECT_EQ(FLV_VIDEO_SEQUENCE_HEADER, tag.packet_type);
  VIDEO_PARAM_SETS sets = {};
  int length_size = 0;
  ASSERT_EQ(0, flv_parse_hevc_config(seq.data() + tag.offset, int(seq.size()) - tag.offset, &sets, &length_size));
  EXPECT_EQ(4, length_size);
  EXPECT_EQ(vps, Bytes(sets.vps.data + 4, sets.vps.data + sets.vps.len));
  EXPECT_EQ(sps, Bytes(sets.sps.data + 4, sets.sps.data + sets.sps.len));
  EXPECT_EQ(pps, Bytes(sets.pps.data + 4, sets.pps.data + sets.pps.len));
  uint8_t all[1024];
  int n = video_param_sets_copy(&sets, VIDEO_CODEC_H265, all, sizeof(all));
  int w = 0, h = 0;
  avc_parse_video_size(VIDEO_CODEC_H265, all, n, &w, &h);
  EXPECT_EQ(320, w);
  EXPECT_EQ(240, h);

  for (size_t i = 0; i < aus.size(); i++) {
    std::vector<Bytes> pictures;
    for (const Bytes& u : aus[i])
      if (hevc_type(u) < 32) pictures.push_back(u);
    bool key = hevc_type(pictures[0]) >= 16 && hevc_type(pictures[0]) <= 23;
    Bytes body = hevc_frame_tag(enhanced, key, pictures, enhanced && (i % 2));
    ASSERT_EQ(1, flv_parse_video_tag(body.data(), int(body.size()), &tag));
    EXPECT_EQ(FLV_VIDEO_NALU, tag.packet_type);
    EXPECT_EQ(key ? 1 : 0, tag.key);
    int au = flv_nalus_to_annexb(body.data() + tag.offset, int(body.size()) - tag.offset, length_size);
    EXPECT_EQ(pictures, split_units(body.data() + tag.offset, au)) << i;
    EXPECT_EQ(0, memcmp(body.data() + tag.offset, "\0\0\0\1", 4));
  }
}

INSTANTIATE_TEST_SUITE_P(LegacyAndEnhanced, FlvHevcTest, ::testing::Values(false, true));

TEST(FlvNalus, UnitsBecomeOneAccessUnit) {
  Bytes a(20, 0x41), b(30, 0x65);
  a[0] = 0x41;
  b[0] = 0x65;
  Bytes data = length_prefixed({a, b});
  ASSERT_EQ(58, flv_nalus_to_annexb(data.data(), int(data.size()), 4));
  EXPECT_EQ((std::vector<Bytes>{a, b}), split_units(data.data(), 58));

  // A unit that runs past the end ends the access unit before it.
  data = length_prefixed({a, b});
  data.resize(data.size() - 1);
  EXPECT_EQ(24, flv_nalus_to_annexb(data.data(), int(data.size()), 4));

  // Empty units are passed over; units already in Annex B stay as they are.
  Bytes annexb = {0, 0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x41, 0x9A};
  data = length_prefixed({Bytes(), annexb, a});
  int n = flv_nalus_to_annexb(data.data(), int(data.size()), 4);
  ASSERT_EQ(int(annexb.size()) + 24, n);
  EXPECT_EQ(annexb, Bytes(data.begin(), data.begin() + long(annexb.size())));

  // Three-byte lengths give three-byte start codes; smaller ones are refused.
  data = {0, 0, 2, 0x65, 0x88, 0, 0, 1, 0x41};
  ASSERT_EQ(9, flv_nalus_to_annexb(data.data(), int(data.size()), 3));
  EXPECT_EQ((Bytes{0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x41}), data);
  EXPECT_EQ(-1, flv_nalus_to_annexb(data.data(), int(data.size()), 2));
}

TEST(FlvConfig, MalformedRecords) {
  VIDEO_PARAM_SETS sets;
  int size = 0;
  // AVC: one SPS of 4 bytes, one PPS of 2 bytes; lengthSizeMinusOne 1.
  Bytes avc = {1, 0x42, 0, 0x1E, 0xFD, 0xE1, 0, 4, 0x67, 0x42, 0, 0x1E, 1, 0, 2, 0x68, 0xCE};
  ASSERT_EQ(0, flv_parse_avc_config(avc.data(), int(avc.size()), &sets, &size));
  EXPECT_EQ(2, size);
  EXPECT_EQ(8, sets.sps.len);
  EXPECT_EQ(6, sets.pps.len);
  for (size_t cut = 0; cut < avc.size(); cut++) {
    Bytes part(avc.begin(), avc.begin() + long(cut));
    EXPECT_EQ(-1, flv_parse_avc_config(part.data(), int(part.size()), &sets, &size)) << cut;
  }
  // An SPS longer than what is kept is passed over; the next one is taken.
  Bytes big = {1, 0x42, 0, 0x1E, 0xFF, 0xE2, 0x01, 0x2C};
  big.insert(big.end(), 300, 0x67);
  big.insert(big.end(), {0, 2, 0x67, 0x42, 0});
  ASSERT_EQ(0, flv_parse_avc_config(big.data(), int(big.size()), &sets, &size));
  EXPECT_EQ(6, sets.sps.len);
  EXPECT_EQ(0, sets.pps.len);

  // HEVC: the array type is read without its completeness bit; cut records fail.
  Bytes vps = {0x40, 1, 0x0C}, sps = {0x42, 1, 0x01}, pps = {0x44, 1, 0xC1};
  Bytes hevc = hevc_config_record(vps, sps, pps);
  ASSERT_EQ(0, flv_parse_hevc_config(hevc.data(), int(hevc.size()), &sets, &size));
  EXPECT_EQ(7, sets.vps.len);
  EXPECT_EQ(7, sets.sps.len);
  EXPECT_EQ(7, sets.pps.len);
  for (size_t cut = 0; cut < hevc.size(); cut++) {
    Bytes part(hevc.begin(), hevc.begin() + long(cut));
    EXPECT_EQ(-1, flv_parse_hevc_config(part.data(), int(part.size()), &sets, &size)) << cut;
  }
}

// Every cut of every tag kind, each in a buffer of its exact size.
TEST_F(FlvTagTest, CutTagsAreReadWithinTheirLength) {
  std::vector<Bytes> bodies;
  for (FlvFileTag& t : flv_read_tags(file_bytes(path("avc.flv"))))
    if (bodies.size() < 8) bodies.push_back(t.body);
  Bytes v = {1, 2, 3}, s = {0x42, 1, 1}, p = {0x44, 1};
  bodies.push_back(hevc_sequence_tag(true, hevc_config_record(v, s, p)));
  bodies.push_back(hevc_sequence_tag(false, hevc_config_record(v, s, p)));
  bodies.push_back(hevc_frame_tag(true, true, {Bytes{0x26, 1, 0xAF}}));
  for (const Bytes& body : bodies) {
    for (size_t cut = 0; cut <= body.size() && cut < 400; cut++) {
      std::unique_ptr<uint8_t[]> buf(new uint8_t[cut ? cut : 1]);
      memcpy(buf.get(), body.data(), cut);
      int n = int(cut);
      FLV_VIDEO_TAG vt;
      if (flv_parse_video_tag(buf.get(), n, &vt) && vt.offset <= n) {
        VIDEO_PARAM_SETS sets;
        int size = 4;
        flv_parse_avc_config(buf.get() + vt.offset, n - vt.offset, &sets, &size);
        flv_parse_hevc_config(buf.get() + vt.offset, n - vt.offset, &sets, &size);
        int au = flv_nalus_to_annexb(buf.get() + vt.offset, n - vt.offset, 4);
        EXPECT_LE(au, n - vt.offset);
      }
      FLV_AUDIO_TAG at;
      if (flv_parse_audio_tag(buf.get(), n, &at)) EXPECT_LE(at.offset, n);
      FLV_METADATA meta;
      flv_parse_metadata(buf.get(), n, &meta, 0);
    }
  }
}

TEST(FlvVideoTag, HeaderForms) {
  struct Case {
    Bytes body;
    int ok, codec, enhanced, type, offset, key;
    int32_t cts;
  } cases[] = {
      {{0x17, 0, 0, 0, 0}, 1, VIDEO_CODEC_H264, 0, FLV_VIDEO_SEQUENCE_HEADER, 5, 1, 0},
      {{0x27, 1, 0xFF, 0xFF, 0xD8}, 1, VIDEO_CODEC_H264, 0, FLV_VIDEO_NALU, 5, 0, -40},
      {{0x1C, 1, 0, 0, 40}, 1, VIDEO_CODEC_H265, 0, FLV_VIDEO_NALU, 5, 1, 40},
      {{0x17, 1, 0}, 0, VIDEO_CODEC_H264, 0, 0, 0, 1, 0},
      {{0x12, 0, 0}, 1, 0, 0, FLV_VIDEO_OTHER, 1, 1, 0},  // Sorenson: not ours
      {{0x91, 'h', 'v', 'c', '1', 0, 0, 80}, 1, VIDEO_CODEC_H265, 1, FLV_VIDEO_NALU, 8, 1, 80},
      {{0x93, 'h', 'v', 'c', '1'}, 1, VIDEO_CODEC_H265, 1, FLV_VIDEO_NALU, 5, 1, 0},
      {{0x91, 'h', 'v', 'c', '1', 0}, 0, VIDEO_CODEC_H265, 1, 0, 0, 1, 0},
      {{0xA2, 'a', 'v', 'c', '1'}, 1, VIDEO_CODEC_H264, 1, FLV_VIDEO_END, 5, 0, 0},
      {{0x90, 'a', 'v', '0', '1'}, 1, 0, 1, FLV_VIDEO_SEQUENCE_HEADER, 5, 1, 0},
      {{0x90, 'h', 'v'}, 0, 0, 0, 0, 0, 1, 0},
      {{}, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    FLV_VIDEO_TAG t;
    ASSERT_EQ(c.ok, flv_parse_video_tag(c.body.data(), int(c.body.size()), &t)) << int(c.body.size());
    if (!c.ok) continue;
    EXPECT_EQ(c.codec, t.codec);
    EXPECT_EQ(c.enhanced, t.enhanced);
    EXPECT_EQ(c.type, t.packet_type);
    EXPECT_EQ(c.offset, t.offset);
    EXPECT_EQ(c.key, t.key);
    EXPECT_EQ(c.cts, t.cts);
  }
}

TEST(FlvAmf, StructureCheck) {
  // "onMetaData", then an object with one number and one nested object.
  Bytes ok = {0x02, 0, 2, 'o', 'n', 0x03, 0, 1, 'w', 0x00, 0, 0, 0, 0, 0, 0, 0, 0,
              0, 1, 'o', 0x03, 0, 0, 0x09, 0, 0, 0x09, 0x05, 0x0A, 0, 0, 0, 2, 0x01, 1, 0x06};
  EXPECT_EQ(1, flv_amf0_check(ok.data(), int(ok.size())));
  for (size_t cut = 1; cut < ok.size(); cut++) {
    if (cut == 5 || cut == 28 || cut == 29) continue;  // whole values end there
    Bytes part(ok.begin(), ok.begin() + long(cut));
    EXPECT_EQ(0, flv_amf0_check(part.data(), int(part.size()))) << cut;
  }
  struct Case {
    Bytes body;
    int ok;
  } cases[] = {
      {{0x11, 0x0A}, 0},                          // AMF3 switch
      {{0x10, 0, 1, 'x', 0, 0, 9}, 0},            // typed object
      {{0x07, 0, 1}, 0},                          // reference
      {{0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x05}, 0},  // strict array longer than the body
      {{0x0C, 0, 0, 0, 2, 'a', 'b'}, 1},
      {{0x08, 0, 0, 0, 9, 0, 0, 0x09}, 1},  // ECMA array count is only a hint
      {{}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ok, flv_amf0_check(c.body.data(), int(c.body.size())));

  // Deep nesting is refused before librtmp's recursive decoder sees it.
  Bytes deep;
  for (int i = 0; i < 100000; i++) deep.insert(deep.end(), {0x03, 0, 1, 'a'});
  EXPECT_EQ(0, flv_amf0_check(deep.data(), int(deep.size())));
  FLV_METADATA meta;
  EXPECT_EQ(-1, flv_parse_metadata(deep.data(), int(deep.size()), &meta, 0));
  Bytes nested;
  for (int i = 0; i < FLV_AMF_MAX_DEPTH; i++) nested.insert(nested.end(), {0x03, 0, 1, 'a'});
  nested.push_back(0x05);
  for (int i = 0; i < FLV_AMF_MAX_DEPTH; i++) nested.insert(nested.end(), {0, 0, 0x09});
  EXPECT_EQ(1, flv_amf0_check(nested.data(), int(nested.size())));
  EXPECT_EQ(0, flv_parse_metadata(nested.data(), int(nested.size()), &meta, 0));
}

}  // namespace
