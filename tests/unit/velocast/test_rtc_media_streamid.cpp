// The streamid grammar, the stream parameters and the audio defaults.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "velocast/rtc_media.h"

namespace {

// Expected pieces of one streamid; device is 1 when the stream part names a capture source and not
// a file.
struct SplitCase {
  const char* streamid;
  const char* app;
  const char* stream;
  const char* params;
  int device;
};

TEST(StreamidTest, SplitsApplicationStreamAndParameters) {
  // The application ends at the first "/", so "myapp/dir/clip.mp4" keeps "dir/clip.mp4" as its
  // stream. Parameters start after "?", or after the first "&" when there is no "?". The
  // application keeps its case, and device names are recognised in any case.
  const SplitCase cases[] = {
      {"myapp/clip.mp4", "myapp", "clip.mp4", "", 0},
      {"myapp/clip.mp4?ae=OPUS&w=640", "myapp", "clip.mp4", "ae=OPUS&w=640", 0},
      {"myapp/clip.mp4&ae=PCMA", "myapp", "clip.mp4", "ae=PCMA", 0},
      {"myapp/dir/clip.mp4", "myapp", "dir/clip.mp4", "", 0},
      {"clip.mp4", "", "clip.mp4", "", 0},                       // no "/": empty application
      {"/clip.mp4", "", "clip.mp4", "", 0},
      {"myapp/", "myapp", "", "", 0},
      {"myapp/a?b&c=1", "myapp", "a", "b&c=1", 0},               // "?" wins over a later "&"
      {"myapp/a&b?c=1", "myapp", "a&b", "c=1", 0},               // the first "?" of the whole streamid
      {"MyApp/screenlive", "MyApp", "screenlive", "", 1},
      {"myapp/videodevice+audiodevice?w=1280&h=720&ae=OPUS", "myapp", "videodevice+audiodevice",
       "w=1280&h=720&ae=OPUS", 1},
      {"myapp/window=My%20App", "myapp", "window=My%20App", "", 1},
      {"myapp/window", "myapp", "window", "", 0},                // a bare "window" is a file name
      {"myapp/AudioDevice2", "myapp", "AudioDevice2", "", 1},
      {"", "", "", "", 0},
  };
  for (const auto& c : cases) {
    // The descriptor is left uninitialised on purpose of the check: the parser has to set each
    // compared field itself, even for an empty streamid.
    RTC_STREAM_DESC d;
    rtc_media_parse_streamid(c.streamid, &d);
    EXPECT_STREQ(c.app, d.app) << c.streamid;
    EXPECT_STREQ(c.stream, d.stream) << c.streamid;
    EXPECT_STREQ(c.params, d.params) << c.streamid;
    EXPECT_EQ(c.device, d.device) << c.streamid;
  }
}

TEST(StreamidTest, LongFieldsAreCut) {
  std::string app(100, 'a');
  std::string stream(300, 's');
  RTC_STREAM_DESC d;
  // Both fields are over-long at once. The split is made on the full text, so cutting the
  // application to 63 characters does not push its remainder into the stream.
  rtc_media_parse_streamid((app + "/" + stream).c_str(), &d);
  EXPECT_EQ(63u, strlen(d.app));
  EXPECT_EQ(191u, strlen(d.stream));
}

// One stream name with its expected device parts. The kind1 and index1 columns are fillers when
// count is 1.
struct DeviceCase {
  const char* stream;
  int count;
  int kind0;
  int index0;
  const char* name0;
  int kind1;
  int index1;
};

TEST(StreamidTest, DeviceStreamNames) {
  // A "+" separates two parts, and each part is a device kind followed by a number or by "=" and a
  // name. Without a number the index is 0. Matching quotes around a name are removed before
  // percent decoding. An index is reduced to its low 8 bits, so 256 is stored as 0.
  const DeviceCase cases[] = {
      {"screenlive", 1, RTC_DEV_SCREEN, 0, nullptr, 0, 0},
      {"screenlive1", 1, RTC_DEV_SCREEN, 1, nullptr, 0, 0},
      {"videodevice", 1, RTC_DEV_VIDEO, 0, nullptr, 0, 0},
      {"VIDEODEVICE3", 1, RTC_DEV_VIDEO, 3, nullptr, 0, 0},
      {"audiodevice=Built-in%20Mic", 1, RTC_DEV_AUDIO, 0, "Built-in Mic", 0, 0},
      {"videodevice+audiodevice", 2, RTC_DEV_VIDEO, 0, nullptr, RTC_DEV_AUDIO, 0},
      {"screenlive2+audiodevice1", 2, RTC_DEV_SCREEN, 2, nullptr, RTC_DEV_AUDIO, 1},
      {"window=My%20App+audiodevice", 2, RTC_DEV_WINDOW, 0, "My App", RTC_DEV_AUDIO, 0},
      {"window=\"My App\"", 1, RTC_DEV_WINDOW, 0, "My App", 0, 0},
      {"window='Quoted'", 1, RTC_DEV_WINDOW, 0, "Quoted", 0, 0},
      {"window=%22Kept%22", 1, RTC_DEV_WINDOW, 0, "\"Kept\"", 0, 0},  // decoded after unquoting
      {"videodevice256", 1, RTC_DEV_VIDEO, 0, nullptr, 0, 0},        // stored as 8 bits
      {"screenlive+clip.mp4", 1, RTC_DEV_SCREEN, 0, nullptr, 0, 0},   // second part not a device
  };
  for (const auto& c : cases) {
    std::string sid = std::string("myapp/") + c.stream;
    RTC_STREAM_DESC d;
    rtc_media_parse_streamid(sid.c_str(), &d);
    // The parts are inspected only once the stream is known to be a device and the count is right,
    // hence the fatal assertions here.
    ASSERT_EQ(1, d.device) << c.stream;
    ASSERT_EQ(c.count, d.part_count) << c.stream;
    EXPECT_EQ(c.kind0, d.part[0].kind) << c.stream;
    EXPECT_EQ(c.index0, d.part[0].index) << c.stream;
    // has_name tells a device chosen by name from one chosen by index; the index is 0 in the named
    // rows and says nothing there.
    EXPECT_EQ(c.name0 != nullptr, d.part[0].has_name != 0) << c.stream;
    if (c.name0) {
      EXPECT_STREQ(c.name0, d.part[0].name) << c.stream;
    }
    if (c.count > 1) {
      EXPECT_EQ(c.kind1, d.part[1].kind) << c.stream;
      EXPECT_EQ(c.index1, d.part[1].index) << c.stream;
    }
  }
}

// Expected values after the parameter string has been applied on top of the starting rule.
struct VideoParamCase {
  const char* params;
  int codec;
  double fps;
  int width;
  int height;
  int bitrate;
};

TEST(StreamParamsTest, VideoParameters) {
  // Start from a rule of codec 0, 10 fps, 100x100, 50 kbit/s.
  const VideoParamCase cases[] = {
      {"", 0, 10, 100, 100, 50},
      {"ve=H264", 1, 10, 100, 100, 50},
      {"ve=h264", 1, 10, 100, 100, 50},
      {"ve=H265", 0, 10, 100, 100, 50},  // other values change nothing
      {"fps=29.97&w=1280&h=720&vb=2000", 0, 29.97, 1280, 720, 2000},
      {"w=640;h=480,vb=300", 0, 10, 640, 480, 300},
      {"w=\"320\"&h=240", 0, 10, 320, 240, 50},
      {"w=-5&h=99999&fps=1e9&vb=abc", 0, 10, 100, 100, 50},  // out of bounds: ignored
      {"w=0&h=0", 0, 10, 0, 0, 50},
      {"width=640", 0, 10, 100, 100, 50},  // names match exactly
  };
  for (const auto& c : cases) {
    // The order is codec, width, height, frame rate, bitrate. The structure is rebuilt for each
    // row, because parameters overwrite only what they name and earlier values would otherwise
    // carry over.
    RTC_VIDEO_PARAMS v = {0, 100, 100, 10.0, 50};
    rtc_media_apply_video_params(c.params, &v);
    EXPECT_EQ(c.codec, v.codec) << c.params;
    EXPECT_DOUBLE_EQ(c.fps, v.framerate) << c.params;
    EXPECT_EQ(c.width, v.width) << c.params;
    EXPECT_EQ(c.height, v.height) << c.params;
    EXPECT_EQ(c.bitrate, v.bitrate) << c.params;
  }
}

TEST(StreamParamsTest, AudioCodecNames) {
  // Names are compared without regard to case and several share a number: PCMU and G711U are 2,
  // MP4A-LATM and AAC are 4. An unknown or empty name gives 0, meaning no codec.
  const struct {
    const char* name;
    int codec;
  } cases[] = {{"PCMU", 2}, {"g711u", 2}, {"PCMA", 1}, {"G711A", 1}, {"G726", 3}, {"g722", 5},
               {"OPUS", 6}, {"Opus", 6},  {"MP4A-LATM", 4}, {"aac", 4}, {"MP3", 0}, {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(c.codec, rtc_media_audio_codec_by_name(c.name)) << c.name;
}

TEST(StreamParamsTest, AudioParameters) {
  RTC_AUDIO_PARAMS a = {2, 8000, 1, 0};
  rtc_media_apply_audio_params("ae=OPUS&sr=48000&ch=2&ab=64", &a);
  EXPECT_EQ(6, a.codec);
  EXPECT_EQ(48000, a.samplerate);
  EXPECT_EQ(2, a.channels);
  EXPECT_EQ(64, a.bitrate);
  // This second call works on the structure left by the first, so each rejected value must leave
  // the earlier one standing: ch=100 keeps 2 channels and sr=-1 keeps 48000.
  rtc_media_apply_audio_params("ae=MP3&sr=-1&ch=100&ab=x", &a);  // unknown or out of bounds
  EXPECT_EQ(6, a.codec);
  EXPECT_EQ(48000, a.samplerate);
  EXPECT_EQ(2, a.channels);
  EXPECT_EQ(64, a.bitrate);
}

// Zero in a requested or source column means that nothing is given there.
struct DefaultsCase {
  int codec, rate, channels;              // requested
  int src_codec, src_rate, src_channels;  // the source's
  int out_codec, out_rate, out_channels;
};

TEST(AudioDefaultsTest, Table) {
  // The codec is the requested one, else the source's, else 2. Only then are rate and channels
  // settled, since some codecs fix both. For the others a zero takes the source's value and a rate
  // is raised to the next supported one, so 22000 becomes 22050 and 7000 becomes 8000.
  const DefaultsCase cases[] = {
      {0, 0, 0, 0, 44100, 2, 2, 8000, 1},        // nothing anywhere: PCMU
      {0, 0, 0, 1, 8000, 1, 1, 8000, 1},         // the source's codec
      {1, 44100, 2, 0, 44100, 2, 1, 8000, 1},    // G.711 is always 8000 Hz mono
      {2, 16000, 0, 0, 48000, 6, 2, 8000, 1},
      {6, 8000, 1, 0, 44100, 1, 6, 48000, 2},    // Opus is always 48000 Hz stereo
      {4, 0, 0, 0, 44100, 6, 4, 44100, 2},       // more than 2 channels become 2
      {4, 0, 0, 0, 44100, 1, 4, 44100, 1},
      {4, 22000, 1, 0, 44100, 2, 4, 22050, 1},   // the next rate of the table
      {5, 16000, 1, 0, 8000, 1, 5, 16000, 1},
      {4, 7000, 2, 0, 8000, 2, 4, 8000, 2},
      {4, 96000, 2, 0, 8000, 2, 4, 96000, 2},
      {4, 192000, 2, 0, 8000, 2, 4, 48000, 2},   // above 96000: 48000
      {3, 0, 0, 0, 12000, 1, 3, 12000, 1},
      {0, 0, 3, 0, 8000, 2, 2, 8000, 1},         // PCMU after all
  };
  for (const auto& c : cases) {
    RTC_AUDIO_PARAMS a = {c.codec, c.rate, c.channels, 0};
    rtc_media_audio_defaults(&a, c.src_codec, c.src_rate, c.src_channels);
    // The requested values are printed on failure because several rows share a codec.
    EXPECT_EQ(c.out_codec, a.codec) << c.codec << " " << c.rate << " " << c.channels;
    EXPECT_EQ(c.out_rate, a.samplerate) << c.codec << " " << c.rate << " " << c.channels;
    EXPECT_EQ(c.out_channels, a.channels) << c.codec << " " << c.rate << " " << c.channels;
  }
}

}  // namespace
