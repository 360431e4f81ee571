// Annex B helpers and the parameter-set readers, against synthetic units
// and against streams made by ffmpeg's encoders.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "media/bitstream.h"
#include "media/media_types.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/media/media_test_util.h"

namespace {

// Checks the Annex B helpers and the size parsers from both ends: small hand-written byte tables,
// and streams whose true size is known. The synthetic parameter sets start as a spec struct, which
// a make function writes bit by bit in syntax order, closes with trailing bits and then escapes.
// The result goes to the parser as a bare unit, or behind a start code to avc_parse_video_size,
// which has to find the unit itself. A field written out of order shifts each later one, so the
// writers and the parsers must agree on each condition that makes a field present. The last group
// runs ffmpeg and compares the parsed size with the size asked for.
typedef std::vector<uint8_t> Bytes;

// ---- start codes, unescaping, types ----

struct StartCodeCase {
  const char* name;
  Bytes buf;
  // Where the search starts. The expected offset is still counted from the front of buf, so a
  // begin of 1 in {0, 0, 0, 1, 0x41} gives 1.
  int begin;
  int expected;  // offset, or -1 for end
};

// A start code counts only if a byte follows it, so {0, 0, 1} alone gives -1. A zero directly
// before 00 00 01 belongs to the match: in {0x11, 0x22, 0, 0, 0, 1, 0x41} the answer is 2, not 3.
TEST(NalStartCode, Table) {
  const StartCodeCase cases[] = {
      {"four byte at front", {0, 0, 0, 1, 0x65, 0x88}, 0, 0},
      {"three byte at front", {0, 0, 1, 0x65}, 0, 0},
      {"no start code", {1, 2, 3}, 0, -1},
      {"ends in start code", {0x11, 0x22, 0, 0, 1}, 0, -1},
      {"needs a byte after it", {0, 0, 1}, 0, -1},
      {"later three byte", {0x11, 0x22, 0x33, 0, 0, 1, 0x41}, 0, 3},
      {"later four byte", {0x11, 0x22, 0, 0, 0, 1, 0x41}, 0, 2},
      {"zero before begin not taken", {0, 0, 0, 1, 0x41}, 1, 1},
      {"zeros without one", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, -1},
      {"deep in a long buffer", {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 1, 7, 9, 9, 9, 9}, 0, 15},
      {"after zeros in words", {0, 2, 0, 2, 0, 0, 2, 0, 0, 0, 0, 0, 1, 5}, 0, 9},
      {"empty", {}, 0, -1},
  };
  for (const StartCodeCase& c : cases) {
    // Every alignment of the buffer, so both the byte and the word scans run.
    for (int shift = 0; shift < 4; shift++) {
      // The filler is not zero, so it can never pass for the leading zero of a start code.
      Bytes padded(shift, 0xEE);
      padded.insert(padded.end(), c.buf.begin(), c.buf.end());
      const uint8_t* base = padded.data() + shift;
      const uint8_t* end = base + c.buf.size();
      const uint8_t* r = nal_find_start_code(base + c.begin, end);
      // The function returns end when nothing is found. An empty buffer has base equal to end and
      // takes the same path.
      int got = r == end ? -1 : int(r - base);
      EXPECT_EQ(got, c.expected) << c.name << " shift " << shift;
    }
  }
}

TEST(NalUnescape, Table) {
  struct Case {
    Bytes in, out;
    int capacity;
  } cases[] = {
      {{0, 0, 3, 1}, {0, 0, 1}, 64},
      {{0, 0, 3, 0, 0, 3, 0}, {0, 0, 0, 0, 0}, 64},
      {{0, 3, 1}, {0, 3, 1}, 64},            // one zero only
      {{0, 0, 3}, {0, 0}, 64},               // trailing 03 dropped
      {{0x67, 0x42, 0, 0, 3, 2, 9}, {0x67, 0x42, 0, 0, 2, 9}, 64},
      {{1, 2, 3, 4, 5}, {1, 2, 3}, 4},       // capacity - 1 bytes
      {{1, 2}, {}, 1},
  };
  for (const Case& c : cases) {
    // As large as the biggest capacity in the table. Only the n bytes reported as written are
    // compared.
    uint8_t dst[64];
    int n = nal_unescape(dst, c.capacity, c.in.data(), int(c.in.size()));
    EXPECT_EQ(Bytes(dst, dst + n), c.out);
  }
}

TEST(NalType, Table) {
  struct Case {
    Bytes buf;
    // The H.264 type is the low five bits of the header byte, the H.265 type is the six bits above
    // its lowest. So 0x67 gives 7 for one and 51 for the other, with or without a start code in
    // front.
    int h264, h265;
  } cases[] = {
      {{0, 0, 0, 1, 0x67, 0x42}, 7, 0x67 >> 1 & 0x3F},
      {{0x67, 0x42}, 7, 51},
      {{0, 0, 1, 0x65}, 5, 50},
      {{0, 0, 0, 1}, 0, 0},  // four bytes: taken as 00 00 01 + header 01
      {{0, 0, 0, 1, 0x40, 0x01}, 0, 32},
      {{0, 0, 1, 0x26, 0x01}, 6, 19},
      {{}, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h264_nal_type(c.buf.data(), int(c.buf.size())), c.h264);
    EXPECT_EQ(h265_nal_type(c.buf.data(), int(c.buf.size())), c.h265);
  }
  EXPECT_EQ(h264_nal_type(nullptr, 0), 0);
  // The pointer is good and the byte would read as type 7, so a result of 0 shows that the length
  // is checked before the byte is used.
  uint8_t one = 0x67;
  EXPECT_EQ(h264_nal_type(&one, 0), 0);
  EXPECT_EQ(h264_nal_type(&one, -1), 0);
}

TEST(NalUnits, SplitsThreeAndFourByteStartCodes) {
  Bytes s = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5, 6};
  auto units = split_units(s);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0], Bytes({0x67, 1, 2}));
  // The extra zero of the following four byte start code must not stay on the end of this unit,
  // which would make it {0x68, 3, 0}.
  EXPECT_EQ(units[1], Bytes({0x68, 3}));
  EXPECT_EQ(units[2], Bytes({0x65, 4, 5, 6}));

  Bytes none = {0x65, 1, 2};
  EXPECT_TRUE(split_units(none).empty());
}

TEST(NalUnits, FirstPictureUnit) {
  struct Case {
    Bytes au;
    // Type of the first picture unit, 0 if there is none, and whether a parameter set came before
    // it.
    int h264_type, h264_params;
  } cases[] = {
      {{0, 0, 0, 1, 0x06, 5, 0, 0, 1, 0x65, 0x88}, 5, 0},                  // SEI then IDR
      {{0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 0x88}, 5, 1},  // with SPS
      {{0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x41, 0x9a}, 1, 0},              // AUD then P
      {{0, 0, 0, 1, 0x06, 5}, 0, 0},                                          // no picture
  };
  for (const Case& c : cases) {
    // Starts at a value that no case expects, so the flag has to be written even when no picture
    // is found.
    int has = -1;
    EXPECT_EQ(h264_first_vcl_type(c.au.data(), int(c.au.size()), &has), c.h264_type);
    EXPECT_EQ(has, c.h264_params);
  }
  // Headers 0x40, 0x42 and 0x26 are types 32, 33 and 19: VPS, SPS, then an IDR picture.
  Bytes hevc = {0, 0, 0, 1, 0x40, 1, 9, 0, 0, 1, 0x42, 1, 9, 0, 0, 1, 0x26, 1, 0xAF};
  int has = 0;
  EXPECT_EQ(h265_first_vcl_type(hevc.data(), int(hevc.size()), &has), 19);
  EXPECT_EQ(has, 1);
  Bytes hevc_none = {0, 0, 0, 1, 0x4E, 1, 5};
  // H.265 needs -1 for "none" because its type 0 is itself a picture type. Header 0x4E is type 39,
  // an SEI unit.
  EXPECT_EQ(h265_first_vcl_type(hevc_none.data(), int(hevc_none.size()), &has), -1);
}

// ---- H.264 SPS ----

struct SpsSpec {
  // The defaults describe a progressive picture of one macroblock. Chroma, separate_plane and
  // scaling reach the stream only for the profiles that has_chroma_info accepts, so setting them
  // with profile 66 changes nothing.
  int profile = 66, constraint = 0xC0, level = 31, sps_id = 0;
  int chroma = 1, separate_plane = 0;
  bool scaling = false;
  // poc_cycle is written only with poc_type 1.
  int poc_type = 0, poc_cycle = 0;
  // Sizes are in macroblocks, less one. A height map unit is 16 lines when frame_mbs_only is 1 and
  // 32 lines when it is 0.
  int width_mbs_minus1 = 0, height_map_minus1 = 0, frame_mbs_only = 1;
  bool crop = false;
  int crop_l = 0, crop_r = 0, crop_t = 0, crop_b = 0;
  int vui = 0;  // 0 none, 1 no restriction, 2 restriction, 3 with HRD and restriction
  // Written only when vui is 2 or 3. Otherwise the parser has nothing to report and gives -1.
  int reorder = 0;
  uint32_t first_scale_code = 0;  // nonzero: the ue code of the first delta_scale, as written
};

bool has_chroma_info(int profile) {
  // Profiles whose SPS carries the chroma format, bit depth and scaling list fields. If this list
  // and the parser's differ, all fields after the SPS id are read from the wrong bits.
  const int list[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  for (int p : list)
    if (p == profile) return true;
  return false;
}

void write_hrd(BitWriter* w) {
  w->ue(1);  // two CPB
  w->u(4, 2);
  w->u(4, 3);
  // The loop count must equal the coded count plus one, here 1 + 1, or the reader loses its place
  // in the fields after it.
  for (int i = 0; i < 2; i++) {
    w->ue(1000 + i);
    w->ue(2000 + i);
    w->u(1, 0);
  }
  w->u(5, 23);
  w->u(5, 23);
  w->u(5, 23);
  w->u(5, 24);
}

// Returns one escaped unit with its header byte but no start code; callers that want Annex B add
// their own.
Bytes make_sps(const SpsSpec& s) {
  BitWriter w;
  w.u(8, 0x67);
  w.u(8, s.profile);
  w.u(8, s.constraint);
  w.u(8, s.level);
  w.ue(s.sps_id);
  if (has_chroma_info(s.profile)) {
    w.ue(s.chroma);
    if (s.chroma == 3) w.u(1, s.separate_plane);
    w.ue(0);
    w.ue(0);
    w.u(1, 0);
    w.u(1, s.scaling);
    if (s.scaling) {
      // Eight lists, or twelve for 4:4:4, where the two extra chroma planes have 8x8 lists of
      // their own.
      int lists = s.chroma != 3 ? 8 : 12;
      for (int i = 0; i < lists; i++) {
        // Lists alternate between present and absent, so both values of the flag are met in one
        // unit.
        bool present = i % 2 == 0;
        w.u(1, present);
        if (!present) continue;
        // The first six lists are 4x4 with 16 entries, the rest 8x8 with 64.
        int size = i < 6 ? 16 : 64;
        for (int j = 0; j < size; j++) {
          // Writes the unsigned code as given in place of the first signed delta, which lets a
          // test spell values outside the legal range.
          if (i == 0 && j == 0 && s.first_scale_code) {
            w.ue(s.first_scale_code);
            continue;
          }
          w.se(j == 3 ? -8 : 1);  // next scale reaches 0 once
        }
      }
    }
  }
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(s.poc_type);
  if (s.poc_type == 0) w.ue(2);
  if (s.poc_type == 1) {
    w.u(1, 0);
    w.se(-3);
    w.se(2);
    w.ue(s.poc_cycle);
    // A cycle of 3 writes -1, 0 and 1, one offset of each sign.
    for (int i = 0; i < s.poc_cycle; i++) w.se(i - 1);
  }
  w.ue(4);
  w.u(1, 0);
  w.ue(s.width_mbs_minus1);
  w.ue(s.height_map_minus1);
  w.u(1, s.frame_mbs_only);
  // The extra flag for macroblock-adaptive coding exists only when frame_mbs_only is 0.
  if (!s.frame_mbs_only) w.u(1, 1);
  w.u(1, 1);
  w.u(1, s.crop);
  if (s.crop) {
    w.ue(s.crop_l);
    w.ue(s.crop_r);
    w.ue(s.crop_t);
    w.ue(s.crop_b);
  }
  w.u(1, s.vui != 0);
  if (s.vui) {
    w.u(1, 1);  // aspect ratio: extended SAR
    // The value 255 announces that an explicit width and height follow, here 4:3. Other values
    // have no such fields.
    w.u(8, 255);
    w.u(16, 4);
    w.u(16, 3);
    w.u(1, 0);  // overscan
    w.u(1, 1);  // video signal with colour description
    w.u(3, 5);
    w.u(1, 0);
    w.u(1, 1);
    w.u(24, 0x010101);
    w.u(1, 0);  // chroma loc
    w.u(1, 1);  // timing
    // The 31 zero bits ahead of the one cover at least three whole bytes wherever they fall, so
    // each unit with a VUI also needs emulation prevention.
    w.u(32, 1);
    w.u(32, 50);
    w.u(1, 1);
    w.u(1, s.vui == 3);  // nal hrd
    if (s.vui == 3) write_hrd(&w);
    w.u(1, s.vui == 3);  // vcl hrd
    if (s.vui == 3) write_hrd(&w);
    // The low delay flag is present only if at least one of the two HRD blocks is.
    if (s.vui == 3) w.u(1, 0);
    w.u(1, 0);  // pic_struct
    w.u(1, s.vui >= 2);
    if (s.vui >= 2) {
      w.u(1, 1);
      w.ue(2);
      w.ue(1);
      w.ue(16);
      w.ue(16);
      w.ue(s.reorder);
      w.ue(4);
    }
  }
  w.trailing();
  // Escaping comes last because it works on finished bytes. The inserted 03 bytes are not part of
  // the bit syntax.
  return escape_rbsp(w.bytes);
}

struct SpsCase {
  const char* name;
  SpsSpec spec;
  // Size expected after cropping. A reorder of -1 means the stream does not state a limit, which
  // differs from a stated 0.
  int width, height, reorder;
};

SpsSpec spec_1080p() {
  SpsSpec s;
  // 120 x 16 is 1920 wide and 68 x 16 is 1088 high. Four crop units of two lines take off 8,
  // leaving 1080.
  s.width_mbs_minus1 = 119;
  s.height_map_minus1 = 67;
  s.crop = true;
  s.crop_b = 4;
  return s;
}

std::vector<SpsCase> sps_cases() {
  std::vector<SpsCase> v;
  v.push_back({"baseline 1080p with bottom crop", spec_1080p(), 1920, 1080, -1});
  // The same s is changed from case to case and keeps its earlier settings until it is assigned
  // afresh, so moving or inserting a case can alter those after it.
  SpsSpec s = spec_1080p();
  s.crop = false;
  s.frame_mbs_only = 0;
  // 34 map units of 32 lines make 1088. The next case crops 4 units of 4 lines, giving 1072.
  s.height_map_minus1 = 33;
  v.push_back({"interlaced 34 map units", s, 1920, 1088, -1});
  s.crop = true;
  s.crop_b = 4;  // crop unit y is 4 for 4:2:0 fields
  v.push_back({"interlaced with crop", s, 1920, 1072, -1});
  s = SpsSpec();
  s.profile = 100;
  s.scaling = true;
  s.width_mbs_minus1 = 79;
  s.height_map_minus1 = 44;
  v.push_back({"high with scaling lists 720p", s, 1280, 720, -1});
  // Profile 100 and the scaling lists stay on from the case before, so this one also writes twelve
  // lists. The width is 1280 - 1 - 2 = 1277.
  s.chroma = 3;
  s.crop = true;
  s.crop_l = 1;
  s.crop_r = 2;
  v.push_back({"4:4:4 crops one pixel per unit", s, 1277, 720, -1});
  s.separate_plane = 1;
  s.crop_t = 1;
  v.push_back({"separate colour planes", s, 1277, 719, -1});
  s = SpsSpec();
  s.profile = 122;
  s.chroma = 2;
  s.width_mbs_minus1 = 39;
  s.height_map_minus1 = 29;
  s.crop = true;
  // 4:2:2 halves chroma only across, so 3 units take 6 pixels off 640 but just 3 lines off 480.
  s.crop_r = 3;
  s.crop_b = 3;
  v.push_back({"4:2:2 crop units 2 and 1", s, 634, 477, -1});
  // Monochrome has crop units of one pixel across, and field coding doubles the vertical one: 640
  // - 3 = 637 and 15 x 32 - 3 x 2 = 474.
  s.chroma = 0;
  s.frame_mbs_only = 0;
  s.height_map_minus1 = 14;
  v.push_back({"monochrome field crop unit 2", s, 637, 474, -1});
  s = SpsSpec();
  s.profile = 77;
  s.poc_type = 1;
  s.poc_cycle = 3;
  s.width_mbs_minus1 = 39;
  s.height_map_minus1 = 29;
  v.push_back({"poc type 1 with a cycle", s, 640, 480, -1});
  s.poc_type = 2;
  s.vui = 1;
  v.push_back({"vui without restriction", s, 640, 480, -1});
  s.vui = 2;
  s.reorder = 2;
  v.push_back({"vui says two reordered pictures", s, 640, 480, 2});
  s.vui = 3;
  // Zero must come back as 0 and not as the -1 used for an absent limit.
  s.reorder = 0;
  v.push_back({"vui with hrd says none reordered", s, 640, 480, 0});
  s = spec_1080p();
  s.constraint = 0;
  s.level = 0;
  s.sps_id = 63;  // 42 00 00 then a byte below 4: needs emulation prevention
  v.push_back({"escaped sps", s, 1920, 1080, -1});
  return v;
}

TEST(H264Sps, SizesTable) {
  for (const SpsCase& c : sps_cases()) {
    Bytes sps = make_sps(c.spec);
    H264_SPS_INFO info;
    ASSERT_EQ(h264_parse_sps(&info, sps.data(), int(sps.size())), 0) << c.name;
    EXPECT_EQ(info.width, c.width) << c.name;
    EXPECT_EQ(info.height, c.height) << c.name;
    EXPECT_EQ(info.profile_idc, c.spec.profile) << c.name;
    EXPECT_EQ(info.max_num_reorder_frames, c.reorder) << c.name;

    // An access unit delimiter goes first, so the SPS has to be searched for and cannot be assumed
    // to lead the buffer.
    Bytes annexb = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1};
    annexb.insert(annexb.end(), sps.begin(), sps.end());
    int w = -1, h = -1;
    avc_parse_video_size(VIDEO_CODEC_H264, annexb.data(), int(annexb.size()), &w, &h);
    EXPECT_EQ(w, c.width) << c.name;
    EXPECT_EQ(h, c.height) << c.name;
  }
}

TEST(H264Sps, EscapedCaseHoldsEmulationPrevention) {
  SpsSpec s = spec_1080p();
  s.constraint = 0;
  s.level = 0;
  // The code for 63 is six zeros, a one and six more zeros. Its first byte is therefore 0x02,
  // which after 00 00 must be preceded by an inserted 03.
  s.sps_id = 63;
  Bytes sps = make_sps(s);
  ASSERT_GE(sps.size(), 5u);
  EXPECT_EQ(Bytes(sps.begin(), sps.begin() + 5), Bytes({0x67, 0x42, 0, 0, 3}));
}

TEST(H264Sps, RejectsCutAndWrongUnits) {
  Bytes sps = make_sps(spec_1080p());
  H264_SPS_INFO info;
  // Tries each length from 0 to two bytes short of the whole unit.
  for (size_t cut = 0; cut + 1 < sps.size(); cut++)
    EXPECT_NE(h264_parse_sps(&info, sps.data(), int(cut)), 0) << cut;
  Bytes pps = {0x68, 0xCE, 0x3C, 0x80};
  EXPECT_NE(h264_parse_sps(&info, pps.data(), int(pps.size())), 0);
  SpsSpec huge = spec_1080p();
  huge.width_mbs_minus1 = 5000;  // 80016 pixels wide
  Bytes big = make_sps(huge);
  EXPECT_NE(h264_parse_sps(&info, big.data(), int(big.size())), 0);
}

// delta_scale lies in -128..127; anything else is a broken unit, however
// large the number its bits spell.
TEST(H264Sps, RejectsScalingDeltasOutOfRange) {
  SpsSpec s;
  s.profile = 100;
  s.scaling = true;
  H264_SPS_INFO info;
  // An odd code 2k - 1 stands for +k and an even code 2k for -k, so 399 is +200 and 258 is -129,
  // the first value below the range.
  for (uint32_t code : {399u, 258u, 0xFFFFFFFEu}) {  // +200, -129, -2147483647
    s.first_scale_code = code;
    Bytes sps = make_sps(s);
    EXPECT_NE(h264_parse_sps(&info, sps.data(), int(sps.size())), 0) << code;
  }
  s.first_scale_code = 254;  // -127 still counts
  Bytes sps = make_sps(s);
  EXPECT_EQ(h264_parse_sps(&info, sps.data(), int(sps.size())), 0);
}

TEST(H264Sps, BareUnitAndNoSps) {
  Bytes sps = make_sps(spec_1080p());
  int w = 0, h = 0;
  avc_parse_video_size(VIDEO_CODEC_H264, sps.data(), int(sps.size()), &w, &h);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  Bytes pps_only = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
  // The 7s must survive: with no SPS in the stream the outputs are left as they were.
  w = h = 7;
  avc_parse_video_size(VIDEO_CODEC_H264, pps_only.data(), int(pps_only.size()), &w, &h);
  EXPECT_EQ(w, 7);
  EXPECT_EQ(h, 7);
  avc_parse_video_size(VIDEO_CODEC_H264, sps.data(), 4, &w, &h);  // 4 bytes: not examined
  EXPECT_EQ(w, 7);
}

TEST(H264Sps, LogsTheSize) {
  // Has to exist before the call whose output it captures. The logged height is the cropped 1080,
  // not the coded 1088.
  LogCapture log(0);
  Bytes sps = make_sps(spec_1080p());
  int w = 0, h = 0;
  avc_parse_video_size(VIDEO_CODEC_H264, sps.data(), int(sps.size()), &w, &h);
  EXPECT_TRUE(log.contains("avc_parse_video_size, H264 width[1920],height[1080]\r\n"));
}

// ---- H.265 SPS ----

struct HevcSpec {
  int sub_layers_minus1 = 0;
  int chroma = 1;
  // The coded size. What is shown can be smaller once the window is taken off.
  int width = 1920, height = 1080;
  bool window = false;
  // Written only when window is true, so the default bottom offset has no effect otherwise.
  int offsets[4] = {0, 0, 0, 4};  // conformance window: left, right, top, bottom
  // H.265 levels are stored times 30, so 123 is level 4.1.
  int profile = 1, level = 123;
};

Bytes make_hevc_sps(const HevcSpec& s) {
  BitWriter w;
  // Two byte header: type 33 (SPS), layer 0, temporal id plus one equal to 1.
  w.u(16, 0x4201);
  w.u(4, 0);
  w.u(3, s.sub_layers_minus1);
  w.u(1, 1);
  w.u(2, 0);
  w.u(1, 0);
  w.u(5, s.profile);
  w.u(32, 0x60000000);
  w.u(4, 0xB);
  w.u(32, 0);
  w.u(12, 0);
  w.u(8, s.level);
  // The coded field has three bits, so 7 is the most it can say and the loops must not go past it.
  int layers = s.sub_layers_minus1 > 7 ? 7 : s.sub_layers_minus1;
  for (int i = 0; i < layers; i++) {
    w.u(1, i % 2 == 0);  // profile present on even layers
    w.u(1, 1);           // level present
  }
  // With any sub-layers at all, the flag pairs are padded to eight. Three sub-layers are followed
  // by five empty pairs; none means no padding.
  if (layers > 0)
    for (int i = layers; i < 8; i++) w.u(2, 0);
  for (int i = 0; i < layers; i++) {
    // The bodies follow all the flags and must repeat the same even/odd choice. For three
    // sub-layers that is 96 + 8 + 96 = 200 bits to step over, all ones, so a wrong skip spoils the
    // sizes read next.
    if (i % 2 == 0) {
      w.u(32, 0xFFFFFFFF);  // 88 bits of sub-layer profile
      w.u(32, 0xFFFFFFFF);
      w.u(24, 0xFFFFFF);
    }
    w.u(8, 0xFF);
  }
  w.ue(0);
  w.ue(s.chroma);
  if (s.chroma == 3) w.u(1, 0);
  w.ue(s.width);
  w.ue(s.height);
  w.u(1, s.window);
  if (s.window)
    for (int o : s.offsets) w.ue(o);
  w.ue(0);
  w.ue(0);
  w.ue(4);  // log2_max_pic_order_cnt_lsb_minus4, rest left out
  w.trailing();
  return escape_rbsp(w.bytes);
}

TEST(H265Sps, Table) {
  struct Case {
    const char* name;
    HevcSpec spec;
    int result;
  };
  HevcSpec base;
  HevcSpec layers = base;
  layers.sub_layers_minus1 = 3;
  HevcSpec window = base;
  // The parser reports the coded 1088 and only flags the window. Taking it off is left to
  // avc_parse_video_size.
  window.height = 1088;
  window.window = true;
  HevcSpec chroma3 = base;
  chroma3.chroma = 3;
  HevcSpec six = base;
  six.sub_layers_minus1 = 6;
  const Case cases[] = {
      {"1080p", base, 0},
      {"sub-layers with profile and level", layers, 0},
      {"window is not subtracted", window, 0},
      {"4:4:4", chroma3, 0},
      {"six sub-layers", six, 0},
  };
  for (const Case& c : cases) {
    Bytes sps = make_hevc_sps(c.spec);
    H265_SPS_INFO info;
    memset(&info, 0, sizeof(info));
    ASSERT_EQ(h265_parser_parse(&info, sps.data(), int(sps.size())), c.result) << c.name;
    EXPECT_EQ(info.pic_width_in_luma_samples, uint32_t(c.spec.width)) << c.name;
    EXPECT_EQ(info.pic_height_in_luma_samples, uint32_t(c.spec.height)) << c.name;
    EXPECT_EQ(info.general_profile_idc, uint32_t(c.spec.profile)) << c.name;
    EXPECT_EQ(info.general_level_idc, uint32_t(c.spec.level)) << c.name;
    EXPECT_EQ(info.chroma_format_idc, uint32_t(c.spec.chroma)) << c.name;
    EXPECT_EQ(info.conformance_window_flag, c.spec.window ? 1u : 0u) << c.name;
  }
}

TEST(H265Sps, RejectsWithMessages) {
  LogCapture log(0);
  HevcSpec seven;
  // Six is the highest value accepted, and the table above covers it; seven still fits the three
  // bit field.
  seven.sub_layers_minus1 = 7;
  Bytes sps = make_hevc_sps(seven);
  H265_SPS_INFO info;
  memset(&info, 0, sizeof(info));
  EXPECT_EQ(h265_parser_parse(&info, sps.data(), int(sps.size())), -1);
  EXPECT_TRUE(log.contains("h265_parser_parse, sps_max_sub_layers_minus1[7]>6!!!\r\n"));

  HevcSpec chroma;
  chroma.chroma = 4;
  sps = make_hevc_sps(chroma);
  memset(&info, 0, sizeof(info));
  EXPECT_EQ(h265_parser_parse(&info, sps.data(), int(sps.size())), -1);
  EXPECT_TRUE(log.contains("h265_parser_parse, chroma_format_idc[4]!!!\r\n"));

  // A correct SPS header followed by 511 filler bytes, which must be refused.
  Bytes long_unit(513, 0x55);
  long_unit[0] = 0x42;
  long_unit[1] = 0x01;
  EXPECT_EQ(h265_parser_parse(&info, long_unit.data(), int(long_unit.size())), -1);
}

TEST(H265Sps, SizeFromParameterSets) {
  HevcSpec s;
  s.width = 1280;
  s.height = 720;
  Bytes sps = make_hevc_sps(s);
  // A VPS goes before the SPS and a PPS after it, so the size must come from the middle unit.
  Bytes annexb = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0, 0, 0, 1};
  annexb.insert(annexb.end(), sps.begin(), sps.end());
  const uint8_t pps[] = {0, 0, 0, 1, 0x44, 0x01, 0xC1, 0x72};
  annexb.insert(annexb.end(), pps, pps + sizeof(pps));
  int w = 0, h = 0;
  avc_parse_video_size(VIDEO_CODEC_H265, annexb.data(), int(annexb.size()), &w, &h);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
}

// The size shown is the coded size less the conformance window, whose
// offsets count in chroma samples.
TEST(H265Sps, SizeLessConformanceWindow) {
  struct Case {
    const char* name;
    int chroma, width, height;
    int offsets[4];
    // With all four sides in 4:2:0, 1296 - 2 x (4 + 4) = 1280 and 736 - 2 x (2 + 6) = 720. In the
    // last case 184 x 2 equals the whole height of 368, so no size is given.
    int shown_w, shown_h;
  };
  const Case cases[] = {
      {"4:2:0 640x368 shown as 640x360", 1, 640, 368, {0, 0, 0, 4}, 640, 360},
      {"4:2:0 1920x1088 shown as 1920x1080", 1, 1920, 1088, {0, 0, 0, 4}, 1920, 1080},
      {"4:2:0 all four sides", 1, 1296, 736, {4, 4, 2, 6}, 1280, 720},
      {"4:2:2 halves only across", 2, 656, 368, {0, 8, 0, 8}, 640, 360},
      {"4:4:4 counts in luma samples", 3, 648, 368, {4, 4, 4, 4}, 640, 360},
      {"monochrome counts in luma samples", 0, 640, 368, {0, 0, 0, 8}, 640, 360},
      {"a window as large as the picture gives no size", 1, 640, 368, {0, 0, 0, 184}, 0, 0},
  };
  for (const Case& c : cases) {
    HevcSpec s;
    s.chroma = c.chroma;
    s.width = c.width;
    s.height = c.height;
    s.window = true;
    memcpy(s.offsets, c.offsets, sizeof(s.offsets));
    Bytes annexb = {0, 0, 0, 1};
    Bytes sps = make_hevc_sps(s);
    annexb.insert(annexb.end(), sps.begin(), sps.end());
    int w = 0, h = 0;
    avc_parse_video_size(VIDEO_CODEC_H265, annexb.data(), int(annexb.size()), &w, &h);
    EXPECT_EQ(w, c.shown_w) << c.name;
    EXPECT_EQ(h, c.shown_h) << c.name;
  }
}

// ---- JPEG and MPEG-4 ----

Bytes jpeg_headers(uint8_t sof, int width, int height) {
  // Start marker and an APP0 segment. Segment lengths count their own two bytes but not the
  // marker, so 16 here steps exactly to the next marker.
  Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  // The table segment is 2 length bytes, 1 id byte and 64 entries: 67.
  b.insert(b.end(), {0xFF, 0xDB, 0, 67, 0});
  b.insert(b.end(), 64, 1);
  // Height comes before width, both high byte first: 480 is 01 E0 and 640 is 02 80. The length 17
  // is 8 fixed bytes plus 3 for each of three components.
  b.insert(b.end(), {0xFF, sof, 0, 17, 8, uint8_t(height >> 8), uint8_t(height), uint8_t(width >> 8),
                     uint8_t(width), 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
  // Padding that keeps the frame header clear of the last 8 bytes, where the parser does not
  // accept it.
  b.insert(b.end(), 16, 0);
  return b;
}

TEST(JpegSize, Table) {
  Bytes base = jpeg_headers(0xC0, 640, 480);
  int w = 0, h = 0;
  avc_parse_video_size(VIDEO_CODEC_JPEG, base.data(), int(base.size()), &w, &h);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);

  // Only the marker differs from the baseline image, yet no size is taken from a progressive
  // frame.
  Bytes progressive = jpeg_headers(0xC2, 640, 480);
  w = h = 0;
  avc_parse_video_size(VIDEO_CODEC_JPEG, progressive.data(), int(progressive.size()), &w, &h);
  EXPECT_EQ(w, 0);

  Bytes garbage = base;
  garbage[2] = 0x12;  // no marker where one is expected
  EXPECT_EQ(jpeg_parse_size(garbage.data(), int(garbage.size()), &w, &h), -1);
  // The frame header starts at offset 89, so the cut keeps just its 0xFF.
  Bytes cut(base.begin(), base.begin() + 90);  // SOF0 beyond length - 8
  EXPECT_EQ(jpeg_parse_size(cut.data(), int(cut.size()), &w, &h), -1);
}

// ---- streams made by ffmpeg's encoders ----

class EncodedStreams : public ::testing::Test {
 protected:
  // As a fixture member it is built before each test body and lasts until that body is done.
  ScopedTempDir dir_;
};

TEST_F(EncodedStreams, H264SizesFromX264) {
  // Sizes that are not multiples of 16 need cropping: 642x362 is coded as 656x368. 1280x720 and
  // 176x144 fit exactly.
  const int sizes[][2] = {{1920, 1080}, {1280, 720}, {642, 362}, {176, 144}, {1366, 768}};
  for (auto& s : sizes) {
    std::string size = std::to_string(s[0]) + "x" + std::to_string(s[1]);
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc=size=" + size + ":rate=25 -frames:v 1 -c:v libx264 -profile:v high "
                           "-pix_fmt yuv420p -f h264 out.h264"))
        << size;
    Bytes stream = file_bytes("out.h264");
    int w = 0, h = 0;
    avc_parse_video_size(VIDEO_CODEC_H264, stream.data(), int(stream.size()), &w, &h);
    EXPECT_EQ(w, s[0]) << size;
    EXPECT_EQ(h, s[1]) << size;
  }
}

TEST_F(EncodedStreams, H264InterlacedFromX264) {
  // Interlaced coding makes the SPS count height in units of 32 lines, so 576 is 18 units.
  ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc=size=720x576:rate=25 -frames:v 2 -c:v libx264 -flags +ildct+ilme "
                         "-x264-params tff=1 -f h264 out.h264"));
  Bytes stream = file_bytes("out.h264");
  int w = 0, h = 0;
  avc_parse_video_size(VIDEO_CODEC_H264, stream.data(), int(stream.size()), &w, &h);
  EXPECT_EQ(w, 720);
  EXPECT_EQ(h, 576);
}

TEST_F(EncodedStreams, H265SizesFromX265) {
  // ultrafast codes in 16x16 units at least: 360 lines are coded as 368.
  const char* presets[] = {"medium", "ultrafast"};
  // 642 and 362 are not multiples of 8, the smallest coding block, so they need a window under
  // either preset.
  const int sizes[][2] = {{1280, 720}, {640, 360}, {1920, 1080}, {642, 362}};
  for (const char* preset : presets) {
    for (auto& s : sizes) {
      std::string wxh = std::to_string(s[0]) + "x" + std::to_string(s[1]);
      ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc=size=" + wxh + ":rate=25 -frames:v 1 -c:v libx265 -preset " +
                             preset + " -x265-params log-level=none -f hevc out.hevc"))
          << wxh << " " << preset;
      Bytes stream = file_bytes("out.hevc");
      int w = 0, h = 0;
      avc_parse_video_size(VIDEO_CODEC_H265, stream.data(), int(stream.size()), &w, &h);
      EXPECT_EQ(w, s[0]) << wxh << " " << preset;
      EXPECT_EQ(h, s[1]) << wxh << " " << preset;
    }
  }
}

TEST_F(EncodedStreams, JpegAndMpeg4Sizes) {
  ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc=size=320x240 -frames:v 1 -c:v mjpeg -f mjpeg out.jpg"));
  Bytes jpg = file_bytes("out.jpg");
  int w = 0, h = 0;
  avc_parse_video_size(VIDEO_CODEC_JPEG, jpg.data(), int(jpg.size()), &w, &h);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);

  const char* variants[] = {"", "-vtag xvid -bf 2", "-flags +ildct -vol 1"};
  for (const char* v : variants) {
    ASSERT_TRUE(run_ffmpeg(std::string("-f lavfi -i testsrc=size=352x288:rate=30000/1001 -frames:v 1 -c:v mpeg4 ") + v +
                           " -f m4v out.m4v"))
        << v;
    Bytes m4v = file_bytes("out.m4v");
    // Cleared for each variant, so a size left from the JPEG or an earlier variant cannot pass.
    w = h = 0;
    avc_parse_video_size(VIDEO_CODEC_MP4, m4v.data(), int(m4v.size()), &w, &h);
    EXPECT_EQ(w, 352) << v;
    EXPECT_EQ(h, 288) << v;
  }
}

TEST(OtherCodec, NoSize) {
  // These bytes open like an MPEG-4 video object layer, so it is the codec number, not the
  // content, that must stop the parsing and leave w and h alone.
  Bytes b = {0, 0, 1, 0x20, 1, 2, 3, 4, 5};
  int w = 3, h = 4;
  avc_parse_video_size(0, b.data(), int(b.size()), &w, &h);
  avc_parse_video_size(9, b.data(), int(b.size()), &w, &h);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 4);
}

}  // namespace
