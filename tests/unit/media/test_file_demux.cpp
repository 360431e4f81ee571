// The file demuxer on files made by ffmpeg: pass-through with parameter
// sets, recoding of B-frames, High profile and H.265, audio recoded to the
// session's codec or passed through as it is, audio-only files, loops and
// refused paths.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cmath>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/audio_decoder.h"
#include "media/bitstream.h"
#include "media/bitstream_reader.h"
#include "media/file_demux.h"
#include "media/video_decoder.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/media/media_test_util.h"

namespace {

// Runs CFileDemux over small clips that ffmpeg generates and checks what reaches its callback. A
// test asks need() for a clip by name, opens it, chooses a video format, an audio format or audio
// pass-through, and play() then reads to the end while on_data() stores the units in a Sink. Those
// units are checked as bytes (NAL types, slice types, SPS fields) or decoded again and judged by
// count, size and brightness. Clips are named relative to the current folder and shared between
// tests, so need() has to come before the demuxer is opened.
typedef std::vector<uint8_t> Bytes;

struct Sink {
  std::vector<Bytes> video;
  std::vector<Bytes> audio;
  std::vector<int> samples;
  // unpaced counts callbacks whose pace is not 1. video_samples adds up the samples argument of
  // video units, which the pass-through test expects to stay 0.
  int unpaced = 0, video_samples = 0;
};

// Copies the bytes, so the Sink can be examined after reading has ended. audio and samples grow
// together: samples[i] belongs to audio[i]. Whatever is not video is stored as audio.
void on_data(uint8_t* data, int len, int type, int samples, int pace, void* user) {
  Sink* s = static_cast<Sink*>(user);
  if (pace != 1) s->unpaced++;
  if (type == FILE_MEDIA_VIDEO) {
    s->video.emplace_back(data, data + len);
    s->video_samples += samples;
  } else {
    s->audio.emplace_back(data, data + len);
    s->samples.push_back(samples);
  }
}

// Formats must be chosen before this call, because it reads the whole file. The callback is given
// the address of the local sink, so callers read nothing more from the demuxer once play() has
// returned.
Sink play(CFileDemux* demux) {
  Sink sink;
  demux->setCallback(on_data, &sink);
  int reads = 0;
  // The cap keeps a demuxer that never ends from hanging the test. If it is reached, the check
  // after the loop most likely still reads a frame and fails.
  while (demux->readFrame() && ++reads < 100000) {
  }
  EXPECT_FALSE(demux->readFrame()) << "stays at the end";
  return sink;
}

struct Pictures {
  int count = 0, width = 0, height = 0;
  std::vector<double> luma;  // mean of the top-left 16x16 block
};

// Averages 256 luma samples, stepping by linesize because rows may be padded. On the ramp clips
// this gives one number per picture that grows with its place in the film. The picture must be 8
// bits deep and at least 16x16.
void on_picture(AVFrame* f, void* user) {
  Pictures* p = static_cast<Pictures*>(user);
  p->count++;
  p->width = f->width;
  p->height = f->height;
  double sum = 0;
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) sum += f->data[0][y * f->linesize[0] + x];
  p->luma.push_back(sum / 256);
}

// Decodes access units as a browser would: no extradata, start from the
// first unit.
Pictures decode_h264(const std::vector<Bytes>& aus) {
  Pictures p;
  CVideoDecoder dec;
  // With no extradata the decoder knows only the parameter sets found in the stream, so a first
  // unit without SPS and PPS shows up as missing pictures.
  EXPECT_TRUE(dec.init(AV_CODEC_ID_H264, nullptr, 0));
  dec.setCallback(on_picture, &p);
  for (const Bytes& au : aus) {
    // The copy gives decode() a writable buffer while aus stays const.
    Bytes copy = au;
    dec.decode(copy.data(), int(copy.size()), 0);
  }
  // Brings out pictures the decoder still holds back; without it the count could fall short of the
  // units fed in.
  dec.flush();
  return p;
}

// slice_type of every slice in an access unit (0 P, 1 B, 2 I, ... mod 5).
std::vector<int> slice_types(const Bytes& au) {
  std::vector<int> types;
  for (const Bytes& nal : split_units(au)) {
    // The low five bits are the NAL type. Only 1 (non-IDR slice) and 5 (IDR slice) go on to have a
    // slice header read; SPS, PPS and SEI are skipped.
    int t = nal[0] & 0x1F;
    if (t != 1 && t != 5) continue;
    uint8_t rbsp[64];
    // Both fields wanted are at the very start of the slice header, so 64 bytes are plenty. The
    // one-byte NAL header is skipped, and unescaping comes first because emulation prevention
    // bytes would shift the bits that follow.
    int n = nal_unescape(rbsp, sizeof(rbsp), nal.data() + 1, int(nal.size()) - 1);
    BitReader br;
    br_init(&br, rbsp, n);
    br_ue(&br);  // first_mb_in_slice
    types.push_back(int(br_ue(&br) % 5));
  }
  return types;
}

// A unit without an SPS gives an all-zero result. If there are several, each is parsed into the
// same struct in turn.
H264_SPS_INFO first_sps_of(const Bytes& au) {
  H264_SPS_INFO info = {};
  for (const Bytes& nal : split_units(au))
    if ((nal[0] & 0x1F) == 7) {
      EXPECT_EQ(h264_parse_sps(&info, nal.data(), int(nal.size())), 0);
    }
  return info;
}

// Each file is made once per test program, when a test first needs it.
class FileDemux : public ::testing::Test {
 protected:
  // One folder serves the whole suite, so a clip encoded for one test is found again by the next.
  static void SetUpTestSuite() { dir_ = new ScopedTempDir(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Returns true at once if the clip is readable, else encodes it. A name that matches no line
  // below leaves args empty and gives false without running ffmpeg, so a new clip needs its own
  // line here.
  static bool need(const std::string& name) {
    if (access(name.c_str(), R_OK) == 0) return true;
    // Picture N is flat with luma 16 + 4N: 16 for the first and 212 for number 49, within the
    // video range of 16 to 235. The step of 4 survives lossy coding well enough to prove the order
    // of pictures.
    const std::string ramp = "-f lavfi -i color=c=black:s=320x240:r=25,format=yuv420p,geq=lum='16+N*4':cb=128:cr=128 ";
    const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=44100 ";
    // A key picture at least every 25 pictures and none added at scene cuts, so tests can count on
    // keys at 0, 25 and so on.
    const std::string x264 = "-c:v libx264 -pix_fmt yuv420p -g 25 -sc_threshold 0 ";
    const std::string testsrc = "-f lavfi -i testsrc=size=320x240:rate=25 ";
    std::string args;
    // Main profile without B-frames can be passed through; bframes.mp4 and high.mp4 each break one
    // of these two conditions.
    if (name == "clip.mp4") args = testsrc + tone + "-t 2 " + x264 + "-profile:v main -bf 0 -c:a aac -ac 2 ";
    // b-adapt=0 makes x264 place B-frames in a fixed pattern instead of deciding by content, so
    // the clip is sure to contain some.
    if (name == "bframes.mp4") args = ramp + tone + "-t 2 " + x264 + "-profile:v main -bf 2 -x264-params b-adapt=0 -c:a aac ";
    if (name == "high.mp4") args = ramp + "-t 1 " + x264 + "-profile:v high -bf 0 ";
    if (name == "hevc.mp4") args = ramp + tone + "-t 1 -c:v libx265 -x265-params log-level=none:keyint=25 -c:a aac ";
    if (name == "clip.ts") args = testsrc + tone + "-t 1 " + x264 + "-profile:v baseline -c:a aac ";
    if (name == "audio.m4a") args = tone + "-t 2 -c:a aac -ac 2 ";
    if (name == "opus.mkv") args = tone + "-t 2 -c:a libopus -ac 2 -b:a 48k -frame_duration 20 ";
    if (name == "opus_mono.webm") args = tone + "-t 1 -c:a libopus -ac 1 -frame_duration 60 ";
    if (name == "alaw.wav") args = tone + "-t 1 -ar 8000 -ac 1 -c:a pcm_alaw ";
    if (name == "alaw16k.wav") args = tone + "-t 1 -ar 16000 -ac 1 -c:a pcm_alaw ";
    if (name == "ntsc.mp4") args = "-f lavfi -i testsrc=size=320x240:rate=30000/1001 -t 1 " + x264;
    return !args.empty() && run_ffmpeg(args + name);
  }

  static ScopedTempDir* dir_;
};

ScopedTempDir* FileDemux::dir_ = nullptr;

TEST_F(FileDemux, Mp4FitsAndPassesThroughWithParameterSets) {
  ASSERT_TRUE(need("clip.mp4"));
  CFileDemux demux("clip.mp4", 1);
  ASSERT_TRUE(demux.isOpened());
  EXPECT_TRUE(demux.hasVideo());
  EXPECT_TRUE(demux.hasAudio());
  EXPECT_EQ(demux.getVideoCodec(), VIDEO_CODEC_H264);
  EXPECT_EQ(demux.getWidth(), 320);
  EXPECT_EQ(demux.getHeight(), 240);
  EXPECT_DOUBLE_EQ(demux.getFramerate(), 25.0);
  EXPECT_EQ(demux.getAudioCodec(), AUDIO_CODEC_AAC);
  EXPECT_EQ(demux.getSamplerate(), 44100);
  EXPECT_EQ(demux.getChannels(), 2);
  // The file's own codec, size and frame rate, so there is no reason to recode.
  ASSERT_TRUE(demux.setVideoFormat(VIDEO_CODEC_H264, 320, 240, 25, 0));
  EXPECT_FALSE(demux.isVideoRecoding());
  ASSERT_TRUE(demux.setAudioFormat(AUDIO_CODEC_G711A, 8000, 1, 0));

  Sink sink = play(&demux);
  ASSERT_EQ(sink.video.size(), 50u);
  EXPECT_EQ(sink.unpaced, 0);
  EXPECT_EQ(sink.video_samples, 0);
  for (size_t i = 0; i < sink.video.size(); i++) {
    const Bytes& au = sink.video[i];
    ASSERT_GE(au.size(), 5u);
    // MP4 stores a length before each NAL unit. A start code at the very first byte shows that it
    // was replaced.
    EXPECT_EQ(nal_find_start_code(au.data(), au.data() + au.size()), au.data()) << "Annex B " << i;
    int has_params = 0;
    int type = h264_first_vcl_type(au.data(), int(au.size()), &has_params);
    // Of the 50 pictures, 0 and 25 are keys and must bring their parameter sets along; the other
    // 48 must come without.
    bool key = i % 25 == 0;
    EXPECT_EQ(type, key ? 5 : 1) << i;
    EXPECT_EQ(has_params, key ? 1 : 0) << i;
  }
  auto first = split_units(sink.video[0]);
  // SPS (7), PPS (8) and at least one slice, in that order, since a decoder needs both sets before
  // it can read the slice.
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(first[0][0] & 0x1F, 7);
  EXPECT_EQ(first[1][0] & 0x1F, 8);
  // The second key picture, decoded on its own as by a browser joining late.
  std::vector<Bytes> late(sink.video.begin() + 25, sink.video.end());
  // Gives 25 pictures only if the second key picture carries its own SPS and PPS, as decode_h264()
  // supplies none.
  Pictures p = decode_h264(late);
  EXPECT_EQ(p.count, 25);
  EXPECT_EQ(p.width, 320);
  EXPECT_EQ(p.height, 240);
}

struct AudioCase {
  const char* name;
  int codec, rate, channels;
  // A bytes_per_packet of 0 means the size varies and is not checked.
  int samples_per_packet, bytes_per_packet;
};

TEST_F(FileDemux, AudioIsRecodedToTheSessionCodec) {
  ASSERT_TRUE(need("clip.mp4"));
  // Each packet holds 20 ms: 8000 * 0.02 = 160 samples, one byte each in G.711, and 48000 * 0.02 =
  // 960 for Opus.
  const AudioCase cases[] = {
      {"PCMA", AUDIO_CODEC_G711A, 8000, 1, 160, 160},
      {"PCMU", AUDIO_CODEC_G711U, 8000, 1, 160, 160},
      {"Opus", AUDIO_CODEC_OPUS, 48000, 2, 960, 0},
  };
  for (const AudioCase& c : cases) {
    CFileDemux demux("clip.mp4", 1);
    ASSERT_TRUE(demux.setAudioFormat(c.codec, c.rate, c.channels, 0)) << c.name;
    Sink sink = play(&demux);
    EXPECT_TRUE(sink.video.empty()) << "video not asked for: " << c.name;
    ASSERT_FALSE(sink.audio.empty()) << c.name;
    long total = 0;
    for (size_t i = 0; i < sink.audio.size(); i++) {
      EXPECT_EQ(sink.samples[i], c.samples_per_packet) << c.name;
      if (c.bytes_per_packet) {
        EXPECT_EQ(int(sink.audio[i].size()), c.bytes_per_packet) << c.name;
      }
      total += sink.samples[i];
    }
    // The clip lasts 2 s and the margin is 5 % of one second: 16000 +/- 400 samples for G.711,
    // 96000 +/- 2400 for Opus. That leaves room for codec delay and a partial last packet.
    EXPECT_NEAR(double(total), 2.0 * c.rate, 0.05 * c.rate) << c.name;

    // What arrives decodes to the tone.
    CAudioDecoder dec;
    ASSERT_TRUE(dec.init(media_audio_codec_id(c.codec), c.rate, c.channels, 0));
    struct Energy {
      double sum = 0;
      long n = 0;
    } e;
    dec.setCallback(
        [](AVFrame* f, void* user) {
          Energy* e = static_cast<Energy*>(user);
          const int16_t* s = reinterpret_cast<const int16_t*>(f->data[0]);
          // Reads interleaved 16-bit samples, so the count is samples times channels.
          for (int i = 0; i < f->nb_samples * f->ch_layout.nb_channels; i++) e->sum += double(s[i]) * s[i];
          e->n += f->nb_samples * f->ch_layout.nb_channels;
        },
        &e);
    for (Bytes& pkt : sink.audio) dec.decode(pkt.data(), int(pkt.size()));
    // Must stop the test here, as the mean below divides by n.
    ASSERT_GT(e.n, 0) << c.name;
    // Root mean square of the samples: silence would give 0, so packets of the right size but
    // without the tone fail here.
    EXPECT_GT(sqrt(e.sum / e.n), 1000) << c.name;
  }
}

// Every packet of the file, in order (what pass-through must hand out).
std::vector<Bytes> file_packets(const char* path) {
  // A file that cannot be opened gives an empty list. Packets are not sorted by stream, so this
  // suits files with a single stream.
  std::vector<Bytes> out;
  AVFormatContext* fc = nullptr;
  if (avformat_open_input(&fc, path, nullptr, nullptr) < 0) return out;
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(fc, pkt) >= 0) {
    out.emplace_back(pkt->data, pkt->data + pkt->size);
    // Each read hands over a new reference, which has to be released before the packet is used
    // again.
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fc);
  return out;
}

TEST_F(FileDemux, OpusPassesThroughUntouched) {
  // Opus counts at 48 kHz: 20 ms make 960 samples and 60 ms make 2880.
  const struct {
    const char* file;
    int samples;  // per packet at 48 kHz
  } cases[] = {{"opus.mkv", 960}, {"opus_mono.webm", 2880}};
  for (const auto& c : cases) {
    ASSERT_TRUE(need(c.file)) << c.file;
    CFileDemux demux(c.file, 1);
    ASSERT_TRUE(demux.setAudioPassThrough()) << c.file;
    EXPECT_TRUE(demux.isAudioPassThrough());
    EXPECT_FALSE(demux.setAudioFormat(AUDIO_CODEC_OPUS, 48000, 2, 0)) << "one audio path only";
    Sink sink = play(&demux);
    std::vector<Bytes> packets = file_packets(c.file);
    // Two empty lists would compare equal, so an unreadable file is ruled out first.
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets, sink.audio) << c.file << ": the file's packets, byte for byte";
    // The last packet may be shorter in the container, never in its TOC.
    for (int s : sink.samples) EXPECT_EQ(c.samples, s) << c.file;
  }
}

TEST_F(FileDemux, G711PassesThroughIn20msFrames) {
  ASSERT_TRUE(need("alaw.wav"));
  CFileDemux demux("alaw.wav", 1);
  ASSERT_TRUE(demux.setAudioPassThrough());
  Sink sink = play(&demux);
  // The container may cut its packets at other places than the demuxer does, so both sides are
  // joined and compared as one run of bytes.
  Bytes joined;
  for (const Bytes& b : file_packets("alaw.wav")) joined.insert(joined.end(), b.begin(), b.end());
  Bytes got;
  long total = 0;
  for (size_t i = 0; i < sink.audio.size(); i++) {
    // 160 bytes are 20 ms at 8000 Hz; the last frame may be shorter.
    EXPECT_LE(sink.audio[i].size(), 160u);
    EXPECT_EQ(int(sink.audio[i].size()), sink.samples[i]) << "one byte a sample";
    got.insert(got.end(), sink.audio[i].begin(), sink.audio[i].end());
    total += sink.samples[i];
  }
  EXPECT_EQ(joined, got);
  EXPECT_EQ(8000, total);
}

TEST_F(FileDemux, AudioThatCannotPassIsRefused) {
  // AAC is no WebRTC codec; G.711 must be 8000 Hz mono as announced.
  for (const char* file : {"clip.mp4", "alaw16k.wav"}) {
    ASSERT_TRUE(need(file)) << file;
    CFileDemux demux(file, 1);
    EXPECT_FALSE(demux.setAudioPassThrough()) << file;
    EXPECT_FALSE(demux.isAudioPassThrough());
    EXPECT_TRUE(demux.setAudioFormat(AUDIO_CODEC_G711U, 8000, 1, 0)) << file << ": recoding still works";
  }
  ASSERT_TRUE(need("high.mp4"));
  // This clip is made without the tone, so it has no audio stream.
  CFileDemux silent("high.mp4", 1);
  EXPECT_FALSE(silent.setAudioPassThrough()) << "no audio at all";
}

// Browsers cannot reorder pictures received over WebRTC: B-frames are
// recoded into a stream without them, pictures in display order.
TEST_F(FileDemux, BFramesAreRecoded) {
  ASSERT_TRUE(need("bframes.mp4"));
  CFileDemux demux("bframes.mp4", 1);
  ASSERT_TRUE(demux.setVideoFormat(VIDEO_CODEC_H264, 320, 240, 25, 0));
  EXPECT_TRUE(demux.isVideoRecoding());
  Sink sink = play(&demux);
  // Includes the pictures that decoder and encoder still hold when the file ends; without draining
  // them the count would be below 50.
  ASSERT_EQ(sink.video.size(), 50u);
  for (size_t i = 0; i < sink.video.size(); i++)
    for (int t : slice_types(sink.video[i])) EXPECT_NE(t, 1) << "B slice in picture " << i;
  H264_SPS_INFO sps = first_sps_of(sink.video[0]);
  EXPECT_LE(sps.max_num_reorder_frames, 0);
  // 66 is Baseline and 77 is Main.
  EXPECT_TRUE(sps.profile_idc == 66 || sps.profile_idc == 77);
  Pictures p = decode_h264(sink.video);
  ASSERT_EQ(p.count, 50);
  // Source pictures differ by 4, so a swapped picture shows as a fall and a repeated one as no
  // rise. Asking for more than 1 leaves room for coding loss.
  for (int i = 1; i < p.count; i++) EXPECT_GT(p.luma[i], p.luma[i - 1] + 1) << "display order at " << i;
}

TEST_F(FileDemux, HighProfileAndOtherSizesAreRecoded) {
  ASSERT_TRUE(need("clip.mp4"));
  ASSERT_TRUE(need("high.mp4"));
  {
    CFileDemux demux("high.mp4", 1);
    // Codec, size and frame rate match the file and it has no B-frames, so the High profile (100)
    // alone calls for recoding.
    ASSERT_TRUE(demux.setVideoFormat(VIDEO_CODEC_H264, 320, 240, 25, 0));
    EXPECT_TRUE(demux.isVideoRecoding());
    Sink sink = play(&demux);
    ASSERT_EQ(sink.video.size(), 25u);
    EXPECT_NE(first_sps_of(sink.video[0]).profile_idc, 100);
  }
  {
    CFileDemux demux("clip.mp4", 1);
    // The same clip passes through at 320x240; here only the size differs.
    ASSERT_TRUE(demux.setVideoFormat(VIDEO_CODEC_H264, 160, 120, 25, 0));
    EXPECT_TRUE(demux.isVideoRecoding());
    Sink sink = play(&demux);
    ASSERT_EQ(sink.video.size(), 50u);
    H264_SPS_INFO sps = first_sps_of(sink.video[0]);
    EXPECT_EQ(sps.width, 160);
    EXPECT_EQ(sps.height, 120);
    EXPECT_EQ(decode_h264(sink.video).count, 50);
  }
}

TEST_F(FileDemux, H265IsRecodedToH264) {
  ASSERT_TRUE(need("hevc.mp4"));
  CFileDemux demux("hevc.mp4", 1);
  EXPECT_EQ(demux.getVideoCodec(), VIDEO_CODEC_H265);
  ASSERT_TRUE(demux.setVideoFormat(VIDEO_CODEC_H264, 320, 240, 25, 0));
  EXPECT_TRUE(demux.isVideoRecoding());
  ASSERT_TRUE(demux.setAudioFormat(AUDIO_CODEC_OPUS, 48000, 2, 0));
  Sink sink = play(&demux);
  ASSERT_EQ(sink.video.size(), 25u);
  // The recoded stream must open with an SPS (7), or a decoder could not start on it.
  EXPECT_EQ(h264_nal_type(sink.video[0].data(), int(sink.video[0].size())), 7);
  Pictures p = decode_h264(sink.video);
  EXPECT_EQ(p.count, 25);
  EXPECT_EQ(p.width, 320);
  for (int i = 1; i < p.count; i++) EXPECT_GT(p.luma[i], p.luma[i - 1] + 1) << i;
  EXPECT_FALSE(sink.audio.empty());
}

TEST_F(FileDemux, TransportStreamPassesThrough) {
  // Baseline profile has no B-frames, so nothing needs recoding.
  ASSERT_TRUE(need("clip.ts"));
  CFileDemux demux("clip.ts", 1);
  ASSERT_TRUE(demux.setVideoFormat(VIDEO_CODEC_H264, 320, 240, 25, 0));
  EXPECT_FALSE(demux.isVideoRecoding());
  Sink sink = play(&demux);
  ASSERT_EQ(sink.video.size(), 25u);
  int has_params = 0;
  EXPECT_EQ(h264_first_vcl_type(sink.video[0].data(), int(sink.video[0].size()), &has_params), 5);
  EXPECT_EQ(has_params, 1);
  EXPECT_EQ(decode_h264(sink.video).count, 25);
}

TEST_F(FileDemux, AudioOnlyFile) {
  ASSERT_TRUE(need("audio.m4a"));
  CFileDemux demux("audio.m4a", 1);
  ASSERT_TRUE(demux.isOpened());
  EXPECT_FALSE(demux.hasVideo());
  EXPECT_TRUE(demux.hasAudio());
  EXPECT_FALSE(demux.setVideoFormat(VIDEO_CODEC_H264, 320, 240, 25, 0));
  ASSERT_TRUE(demux.setAudioFormat(AUDIO_CODEC_G711U, 8000, 1, 0));
  Sink sink = play(&demux);
  EXPECT_TRUE(sink.video.empty());
  long total = 0;
  for (int s : sink.samples) total += s;
  // 2 s at 8000 Hz, give or take 5 %.
  EXPECT_NEAR(double(total), 16000, 800);
}

TEST_F(FileDemux, LoopNumsPlaysTheFileAgain) {
  ASSERT_TRUE(need("clip.mp4"));
  // Pairs of loop_nums and the plays expected: 0 plays the file once, just as 1 does.
  const int loops[][2] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}};
  for (auto& l : loops) {
    CFileDemux demux("clip.mp4", l[0]);
    ASSERT_TRUE(demux.setVideoFormat(VIDEO_CODEC_H264, 320, 240, 25, 0));
    ASSERT_TRUE(demux.setAudioFormat(AUDIO_CODEC_G711A, 8000, 1, 0));
    Sink sink = play(&demux);
    EXPECT_EQ(sink.video.size(), 50u * l[1]) << "loop_nums " << l[0];
    EXPECT_EQ(demux.getPlayCount(), l[1]);
    // 2 s in packets of 20 ms make 100 per pass; the margin of 3 grows with the passes.
    EXPECT_NEAR(double(sink.audio.size()), 100.0 * l[1], 3.0 * l[1]) << "loop_nums " << l[0];
    // Every pass starts with parameter sets and a key picture.
    for (int pass = 0; pass < l[1]; pass++) {
      // A pass has 50 pictures, so pass 2 begins at index 100.
      const Bytes& au = sink.video[size_t(pass) * 50];
      EXPECT_EQ(h264_nal_type(au.data(), int(au.size())), 7) << pass;
    }
  }
}

TEST_F(FileDemux, LoopOfARecodedFile) {
  ASSERT_TRUE(need("bframes.mp4"));
  CFileDemux demux("bframes.mp4", 2);
  ASSERT_TRUE(demux.setVideoFormat(VIDEO_CODEC_H264, 320, 240, 25, 0));
  Sink sink = play(&demux);
  // Twice 50: no picture may be lost in the codecs where the file starts over.
  EXPECT_EQ(sink.video.size(), 100u);
  EXPECT_EQ(decode_h264(sink.video).count, 100);
}

TEST_F(FileDemux, FrameRateOfTheFile) {
  ASSERT_TRUE(need("ntsc.mp4"));
  CFileDemux demux("ntsc.mp4", 1);
  // 30000 / 1001 is 29.97003, so a rate rounded to 30 fails.
  EXPECT_NEAR(demux.getFramerate(), 29.97, 0.001);
}

// The stream name comes from the browser: only plain files inside the
// working folder are opened, never an absolute path, a ".." step or a URL.
TEST_F(FileDemux, RefusesPathsOutsideTheWorkingFolder) {
  ASSERT_TRUE(need("clip.mp4"));
  // The folder has to exist, so that "sub/../clip.mp4" would lead to the real clip and its refusal
  // is due to the ".." step.
  ASSERT_EQ(mkdir("sub", 0700) == 0 || errno == EEXIST, true);
  LogCapture log(0);  // it moves into its own folder: come back
  ASSERT_EQ(chdir(dir_->path().c_str()), 0);
  // Names the very clip that opens as "./clip.mp4" below, so what is refused is the form of the
  // path.
  const std::string absolute = dir_->path() + "/clip.mp4";
  const std::string paths[] = {absolute, "/etc/passwd", "sub/../clip.mp4", "../clip.mp4",
                               "http://127.0.0.1:9/clip.mp4", "file:clip.mp4", "missing.mp4", ""};
  for (const std::string& p : paths) {
    CFileDemux demux(p.c_str(), 1);
    EXPECT_FALSE(demux.isOpened()) << p;
    // A demuxer that did not open must still answer these calls, each with false.
    EXPECT_FALSE(demux.hasVideo());
    EXPECT_FALSE(demux.setVideoFormat(VIDEO_CODEC_H264, 320, 240, 25, 0));
    EXPECT_FALSE(demux.setAudioFormat(AUDIO_CODEC_G711A, 8000, 1, 0));
    EXPECT_FALSE(demux.readFrame());
  }
  // A refused path is logged with the same words as a missing file.
  EXPECT_TRUE(log.contains("avformat_open_input failed, missing.mp4\r\n"));
  EXPECT_TRUE(log.contains("avformat_open_input failed, sub/../clip.mp4\r\n"));
  // A leading "./" is accepted, but it must not hide a ".." further on.
  CFileDemux inside("./sub/../clip.mp4", 1);
  EXPECT_FALSE(inside.isOpened());
  CFileDemux plain("./clip.mp4", 1);
  EXPECT_TRUE(plain.isOpened());
}

TEST_F(FileDemux, WithoutConsumerNothingBreaks) {
  ASSERT_TRUE(need("bframes.mp4"));
  CFileDemux demux("bframes.mp4", 1);
  ASSERT_TRUE(demux.setVideoFormat(VIDEO_CODEC_H264, 320, 240, 25, 0));
  ASSERT_TRUE(demux.setAudioFormat(AUDIO_CODEC_OPUS, 48000, 2, 0));
  // No callback was set, so the output has no receiver. Twenty reads feed the codecs and stop well
  // before the end of the 2 s clip.
  for (int i = 0; i < 20; i++) EXPECT_TRUE(demux.readFrame());
  // Destroyed mid-file: what the codecs hold goes nowhere.
}

}  // namespace
