// link: media runtime
// H.264 encoding of 720p25 pictures with the encoder's settings (time per
// picture), and reading a 720p25 file through the demuxer: pass-through,
// recoded from B-frames, and audio recoded to Opus (pictures per second).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "media/file_demux.h"
#include "media/video_encoder.h"

namespace {

// Two groups of benchmarks share this picture size. The encode group builds 50 pictures in memory,
// feeds them round and round to one encoder and totals the output bytes through a callback. The
// read group needs two MP4 files, which the ffmpeg tool writes on the first call of files(). Each
// timed pass then opens a new demuxer, reads until readFrame() returns false and counts the
// callbacks by media type.
const int kW = 1280, kH = 720;

// Pictures with moving content so that the encoder has work to do.
std::vector<AVFrame*> make_pictures(int fmt, int n) {
  av_log_set_level(AV_LOG_ERROR);
  std::vector<AVFrame*> pics;
  for (int i = 0; i < n; i++) {
    AVFrame* f = av_frame_alloc();
    f->format = fmt;
    f->width = kW;
    f->height = kH;
    // av_frame_get_buffer sizes the planes from format, width and height, so those must be set
    // first. The caller owns the finished frames and frees them.
    if (av_frame_get_buffer(f, 0) < 0) abort();
    // A diagonal gradient sliding 4 pixels per picture with a moving box:
    // camera-like motion rather than noise.
    int planes = fmt == AV_PIX_FMT_BGRA ? 1 : 3;
    for (int p = 0; p < planes; p++) {
      int rows = p == 0 ? kH : kH / 2;
      int cols = fmt == AV_PIX_FMT_BGRA ? kW * 4 : (p == 0 ? kW : kW / 2);
      for (int y = 0; y < rows; y++) {
        // Rows are linesize bytes apart, which may be more than cols because of alignment padding.
        uint8_t* row = f->data[p] + size_t(y) * f->linesize[p];
        for (int x = 0; x < cols; x++) {
          // x counts bytes of the plane, not pixels. For picture 10 the box spans bytes 121 to 319
          // of rows 101 to 299.
          bool box = x > i * 12 && x < i * 12 + 200 && y > 100 && y < 300;
          row[x] = box ? uint8_t(235 - p * 60) : uint8_t((x / 2 + y + i * 4 + p * 40) & 0xFF);
        }
      }
    }
    pics.push_back(f);
  }
  return pics;
}

void count_bytes(uint8_t* data, int len, int extra, void* user) { *static_cast<int64_t*>(user) += len; }

void encode_bench(benchmark::State& state, int fmt) {
  std::vector<AVFrame*> pics = make_pictures(fmt, 50);
  int64_t bytes = 0;
  // Declared after bytes, so it is destroyed first and its callback never holds the address of a
  // dead counter.
  CVideoEncoder enc;
  enc.addCallback(count_bytes, &bytes);
  VideoEncodeParams p = {kW, kH, fmt, 0, VIDEO_CODEC_H264, kW, kH, 0, 25, 0, 0};
  if (!enc.init(&p)) {
    state.SkipWithError("encoder init failed");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    // After picture 49 the sequence jumps back to picture 0, so the motion breaks once every 50
    // pictures.
    enc.encode(pics[i++ % pics.size()]);
  }
  state.SetItemsProcessed(state.iterations());
  // Bit rate at 25 pictures per second of playback, independent of encoding speed: 500,000 bytes
  // over 100 pictures are 4000 kbit, or 40 per picture, giving 1000 kbit/s.
  state.counters["kbit_per_s"] = benchmark::Counter(double(bytes) * 8 / 1000 * 25 / double(state.iterations()));
  for (AVFrame* f : pics) av_frame_free(&f);
}

void BM_EncodeH264_720p25(benchmark::State& state) { encode_bench(state, AV_PIX_FMT_YUV420P); }
BENCHMARK(BM_EncodeH264_720p25)->Unit(benchmark::kMillisecond)->MinTime(3);

// Screen capture path: BGRA converted to YUV 4:2:0 before encoding.
void BM_EncodeH264_720p25_FromBGRA(benchmark::State& state) { encode_bench(state, AV_PIX_FMT_BGRA); }
BENCHMARK(BM_EncodeH264_720p25_FromBGRA)->Unit(benchmark::kMillisecond)->MinTime(3);

// Test files live in a private folder that is the working folder.
struct Files {
  bool ok = false;
  std::string dir;
  Files() {
    char tmpl[] = "/tmp/vc_bench_XXXXXX";
    // The folder change applies to the whole process, and the relative file names used later
    // depend on it. dir is set only after both calls succeed, so the destructor deletes nothing
    // else.
    if (!mkdtemp(tmpl) || chdir(tmpl) != 0) return;
    dir = tmpl;
    const std::string src =
        "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 "
        "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 8 -c:v libx264 -preset veryfast -g 25 -c:a aac ";
    // Both files hold the same 8 seconds, 200 pictures, and differ only in the number of B-frames.
    // One failed command leaves ok false.
    ok = system((src + "-profile:v main -bf 0 pass.mp4").c_str()) == 0 &&
         system((src + "-profile:v main -bf 2 bframes.mp4").c_str()) == 0;
  }
  ~Files() {
    if (!dir.empty()) {
      std::string cmd = "rm -rf '" + dir + "'";
      if (system(cmd.c_str()) != 0) {
      }
    }
  }
};

Files& files() {
  // Built on first use, so a run of only the encode benchmarks never starts ffmpeg. The folder is
  // removed at normal program exit.
  static Files f;
  return f;
}

struct Counts {
  int64_t video = 0, audio = 0;
};

void on_data(uint8_t* data, int len, int type, int samples, int pace, void* user) {
  Counts* c = static_cast<Counts*>(user);
  if (type == FILE_MEDIA_VIDEO)
    c->video++;
  else
    c->audio++;
}

void read_bench(benchmark::State& state, const char* name, int audio_codec) {
  av_log_set_level(AV_LOG_ERROR);
  if (!files().ok) {
    state.SkipWithError("ffmpeg could not make the files");
    return;
  }
  Counts c;
  for (auto _ : state) {
    // Opening and configuring the demuxer is part of the measured time, since every pass starts
    // the file afresh.
    CFileDemux demux(name, 1);
    if (!demux.setVideoFormat(VIDEO_CODEC_H264, kW, kH, 25, 0)) {
      state.SkipWithError("setVideoFormat failed");
      return;
    }
    // With audio_codec 0 the audio format is left unset. Opus gets 48000 Hz and two channels, any
    // other codec 8000 Hz and one.
    if (audio_codec) demux.setAudioFormat(audio_codec, audio_codec == AUDIO_CODEC_OPUS ? 48000 : 8000,
                                          audio_codec == AUDIO_CODEC_OPUS ? 2 : 1, 0);
    demux.setCallback(on_data, &c);
    while (demux.readFrame()) {
    }
  }
  // c adds up over all passes and kIsRate divides by the elapsed time, which UseRealTime makes
  // wall time.
  state.counters["frames_per_s"] = benchmark::Counter(double(c.video), benchmark::Counter::kIsRate);
  state.counters["audio_packets"] = benchmark::Counter(double(c.audio) / double(state.iterations()));
}

void BM_ReadPassThrough_720p25(benchmark::State& state) { read_bench(state, "pass.mp4", 0); }
BENCHMARK(BM_ReadPassThrough_720p25)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadPassThroughAudioOpus_720p25(benchmark::State& state) {
  read_bench(state, "pass.mp4", AUDIO_CODEC_OPUS);
}
BENCHMARK(BM_ReadPassThroughAudioOpus_720p25)->Unit(benchmark::kMillisecond)->UseRealTime();

// This differs from the pass-through run in its audio too, so the result includes conversion to
// G.711 as well as the video work.
void BM_ReadRecodedBFrames_720p25(benchmark::State& state) { read_bench(state, "bframes.mp4", AUDIO_CODEC_G711A); }
BENCHMARK(BM_ReadRecodedBFrames_720p25)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
