// Audio encoder defaults, framing and resampling; audio decoder output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "media/audio_decoder.h"
#include "media/audio_encoder.h"
#include "tests/unit/common/test_util.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Entry i of data and entry i of samples describe the same packet, so the two vectors must grow
// together.
struct Packets {
  std::vector<Bytes> data;
  std::vector<int> samples;
};

// Callback given to the encoder, with the Packets as its user pointer. It copies the bytes, so a
// packet can still be examined after the call has returned and the encoder is gone.
void collect(uint8_t* data, int len, int extra, void* user) {
  Packets* p = static_cast<Packets*>(user);
  p->data.emplace_back(data, data + len);
  p->samples.push_back(extra);
}

// A sine of 440 Hz in any format; phase carries over between blocks.
AVFrame* make_audio(int fmt, int rate, int channels, int samples, double* phase) {
  // The caller owns the returned frame and frees it with av_frame_free. Format, sample count and
  // layout have to be set before av_frame_get_buffer, which sizes the planes from them.
  AVFrame* f = av_frame_alloc();
  f->format = fmt;
  f->sample_rate = rate;
  f->nb_samples = samples;
  av_channel_layout_default(&f->ch_layout, channels);
  if (av_frame_get_buffer(f, 0) < 0) abort();
  for (int i = 0; i < samples; i++) {
    // Half of full scale, so signed 16-bit samples peak near 16383. The level checks of the
    // decoder tests build on this amplitude.
    double v = 0.5 * sin(*phase);
    *phase += 2 * M_PI * 440 / rate;
    // Each channel gets the same value. Interleaved formats put channel c of sample i at index i *
    // channels + c of the one plane; planar float has a plane for each channel, indexed by i
    // alone.
    for (int c = 0; c < channels; c++) {
      switch (fmt) {
        case AV_SAMPLE_FMT_S16:
          reinterpret_cast<int16_t*>(f->data[0])[i * channels + c] = int16_t(v * 32767);
          break;
        case AV_SAMPLE_FMT_FLT:
          reinterpret_cast<float*>(f->data[0])[i * channels + c] = float(v);
          break;
        case AV_SAMPLE_FMT_FLTP:
          reinterpret_cast<float*>(f->extended_data[c])[i] = float(v);
          break;
        default:
          abort();
      }
    }
  }
  return f;
}

// The last field stays AV_SAMPLE_FMT_S16 whatever the codec; the defaults table still expects an
// AAC context to end up with planar float.
AudioEncodeParams params(int src_rate, int src_ch, int src_fmt, int codec, int rate, int ch, int kbps) {
  AudioEncodeParams p = {src_rate, src_ch, src_fmt, codec, rate, ch, kbps, AV_SAMPLE_FMT_S16};
  return p;
}

// A kbps of 0 asks for the codec's automatic bit rate. A frame_size or bits_per_sample of 0 means
// that the table does not pin down the exact value.
struct DefaultsCase {
  const char* name;
  int codec, rate, channels, kbps;
  int64_t bit_rate;
  int frame_size, sample_fmt, bits_per_sample;
};

// Source and target have the same rate and channel count here, so the cases are about the codec
// settings alone. For G.711 the bit rate is rate * channels * 8, as in 16000 * 2 * 8 = 256000, and
// a frame is 20 ms, which is 320 samples at 16 kHz. For G.726 the bit rate sets the code width:
// 40000 / 8000 = 5 bits, 16000 / 8000 = 2 bits.
TEST(AudioEncoderDefaults, Table) {
  const DefaultsCase cases[] = {
      {"opus 48k stereo", AUDIO_CODEC_OPUS, 48000, 2, 0, 96000, 960, AV_SAMPLE_FMT_S16, 0},
      {"opus given rate", AUDIO_CODEC_OPUS, 48000, 2, 32, 32000, 960, AV_SAMPLE_FMT_S16, 0},
      {"aac 44.1k stereo", AUDIO_CODEC_AAC, 44100, 2, 0, 201600, 1024, AV_SAMPLE_FMT_FLTP, 0},
      {"pcma 8k mono, 20 ms", AUDIO_CODEC_G711A, 8000, 1, 0, 64000, 160, AV_SAMPLE_FMT_S16, 0},
      {"pcmu 8k mono, 20 ms", AUDIO_CODEC_G711U, 8000, 1, 0, 64000, 160, AV_SAMPLE_FMT_S16, 0},
      {"pcmu 16k stereo", AUDIO_CODEC_G711U, 16000, 2, 0, 256000, 320, AV_SAMPLE_FMT_S16, 0},
      {"g726 40 kbit/s", AUDIO_CODEC_G726, 8000, 1, 40, 40000, 0, AV_SAMPLE_FMT_S16, 5},
      {"g726 auto", AUDIO_CODEC_G726, 8000, 1, 0, 16000, 0, AV_SAMPLE_FMT_S16, 2},
      {"g722 auto", AUDIO_CODEC_G722, 16000, 1, 0, 64000, 0, AV_SAMPLE_FMT_S16, 0},
  };
  for (const DefaultsCase& c : cases) {
    CAudioEncoder enc;
    AudioEncodeParams p = params(c.rate, c.channels, AV_SAMPLE_FMT_S16, c.codec, c.rate, c.channels, c.kbps);
    ASSERT_TRUE(enc.init(&p)) << c.name;
    AVCodecContext* ctx = enc.getCodecContext();
    EXPECT_EQ(ctx->bit_rate, c.bit_rate) << c.name;
    if (c.frame_size) {
      EXPECT_EQ(enc.getFrameSize(), c.frame_size) << c.name;
    }
    // Also holds for G.726 and G.722, whose exact size is left open above: there must be a usable
    // block size to cut the audio into.
    EXPECT_GT(enc.getFrameSize(), 0) << c.name;
    EXPECT_EQ(ctx->sample_fmt, c.sample_fmt) << c.name;
    EXPECT_EQ(ctx->sample_rate, c.rate) << c.name;
    EXPECT_EQ(ctx->ch_layout.nb_channels, c.channels) << c.name;
    EXPECT_EQ(ctx->time_base.den, c.rate) << c.name;
    if (c.bits_per_sample) {
      EXPECT_EQ(ctx->bits_per_coded_sample, c.bits_per_sample) << c.name;
    }
    if (c.codec == AUDIO_CODEC_AAC) {
      EXPECT_EQ(ctx->profile, FF_PROFILE_AAC_LOW) << c.name;
    }
  }
}

// The AAC values equal rate * channels * 16 / 7, rounded down: 44100 * 2 gives 201600 exactly,
// 48000 * 1 gives 109714.28 and so 109714. An unknown codec gives 0.
TEST(AudioEncoderDefaults, AutoBitrates) {
  EXPECT_EQ(CAudioEncoder::autoBitrate(AUDIO_CODEC_AAC, 44100, 2), 201600);
  EXPECT_EQ(CAudioEncoder::autoBitrate(AUDIO_CODEC_AAC, 48000, 1), 109714);
  EXPECT_EQ(CAudioEncoder::autoBitrate(AUDIO_CODEC_OPUS, 48000, 2), 96000);
  EXPECT_EQ(CAudioEncoder::autoBitrate(AUDIO_CODEC_G711A, 8000, 1), 64000);
  EXPECT_EQ(CAudioEncoder::autoBitrate(AUDIO_CODEC_G726, 8000, 1), 16000);
  EXPECT_EQ(CAudioEncoder::autoBitrate(AUDIO_CODEC_G722, 16000, 1), 64000);
  EXPECT_EQ(CAudioEncoder::autoBitrate(0, 8000, 1), 0);
}

TEST(AudioEncoderDefaults, Refusals) {
  LogCapture log(0);
  CAudioEncoder none;
  AudioEncodeParams p = params(8000, 1, AV_SAMPLE_FMT_S16, 0, 8000, 1, 0);
  EXPECT_FALSE(none.init(&p));
  EXPECT_TRUE(log.contains("avcodec_find_encoder failed, 0\r\n"));
  double phase = 0;
  AVFrame* f = make_audio(AV_SAMPLE_FMT_S16, 8000, 1, 160, &phase);
  // After a failed init, encode has to refuse the frame. The frame stays the caller's and is freed
  // here.
  EXPECT_FALSE(none.encode(f));
  av_frame_free(&f);

  CAudioEncoder aac_many;  // only two planes are carried
  p = params(48000, 6, AV_SAMPLE_FMT_S16, AUDIO_CODEC_AAC, 48000, 6, 0);
  EXPECT_FALSE(aac_many.init(&p));
}

// block counts the samples per channel in one source frame, at the source rate; packet_samples
// counts them at the output rate.
struct FramingCase {
  const char* name;
  int src_fmt, src_rate, src_channels, block;
  int codec, rate, channels;
  int packet_samples, packet_bytes;  // bytes 0: not fixed
  double seconds;
};

// Blocks of source audio of one size, coded into frames of the codec's size.
TEST(AudioEncoderFraming, Table) {
  const FramingCase cases[] = {
      {"48k stereo float 10 ms to PCMA", AV_SAMPLE_FMT_FLT, 48000, 2, 480, AUDIO_CODEC_G711A, 8000, 1, 160, 160, 1.0},
      {"44.1k stereo s16 (AAC frames) to PCMU", AV_SAMPLE_FMT_S16, 44100, 2, 1024, AUDIO_CODEC_G711U, 8000, 1, 160,
       160, 1.0},
      {"44.1k stereo s16 to Opus", AV_SAMPLE_FMT_S16, 44100, 2, 1024, AUDIO_CODEC_OPUS, 48000, 2, 960, 0, 1.0},
      {"48k stereo planar float to Opus", AV_SAMPLE_FMT_FLTP, 48000, 2, 1024, AUDIO_CODEC_OPUS, 48000, 2, 960, 0, 1.0},
      {"8k mono s16 straight to PCMA", AV_SAMPLE_FMT_S16, 8000, 1, 80, AUDIO_CODEC_G711A, 8000, 1, 160, 160, 1.0},
      {"16k mono s16 to AAC", AV_SAMPLE_FMT_S16, 16000, 1, 320, AUDIO_CODEC_AAC, 44100, 2, 1024, 0, 1.0},
      {"one big block of 2 s to PCMA", AV_SAMPLE_FMT_S16, 8000, 1, 16000, AUDIO_CODEC_G711A, 8000, 1, 160, 160, 2.0},
  };
  for (const FramingCase& c : cases) {
    // Declared outside the inner block because destroying the encoder drains the codec and still
    // calls collect. The counts below are taken only after that.
    Packets out;
    {
      CAudioEncoder enc;
      enc.addCallback(collect, &out);
      AudioEncodeParams p = params(c.src_rate, c.src_channels, c.src_fmt, c.codec, c.rate, c.channels, 0);
      ASSERT_TRUE(enc.init(&p)) << c.name;
      double phase = 0;
      // Cut to whole blocks, so the source can be a little short: 44100 / 1024 gives 43 blocks, or
      // 44032 samples, which is about 7987 at 8 kHz and fills 49 packets of 160, not 50.
      int blocks = int(c.seconds * c.src_rate / c.block);
      for (int i = 0; i < blocks; i++) {
        AVFrame* f = make_audio(c.src_fmt, c.src_rate, c.src_channels, c.block, &phase);
        EXPECT_TRUE(enc.encode(f)) << c.name;
        av_frame_free(&f);
      }
    }
    int coded = 0, drained = 0;
    for (size_t i = 0; i < out.samples.size(); i++) {
      // A sample count of 0 marks a packet that came from draining the codec. Such packets are
      // counted apart and skip the size checks.
      if (out.samples[i] == 0) {
        drained++;
        continue;
      }
      EXPECT_EQ(out.samples[i], c.packet_samples) << c.name;
      if (c.packet_bytes) {
        EXPECT_EQ(int(out.data[i].size()), c.packet_bytes) << c.name;
      }
      coded++;
    }
    // The two packets of slack cover the source cut to whole blocks and audio still waiting for a
    // full frame. More than the expected number would mean that samples were made up or the rate
    // was wrong.
    int expected = int(c.seconds * c.rate / c.packet_samples);
    EXPECT_GE(coded, expected - 2) << c.name;
    EXPECT_LE(coded, expected) << c.name;
    EXPECT_LE(drained, 3) << c.name;
  }
}

// Samples left over from one call are kept for the next: 159 give no packet yet still count as
// success, and one more completes the frame of 160.
TEST(AudioEncoderFraming, LessThanAFrameGivesNothing) {
  Packets out;
  CAudioEncoder enc;
  enc.addCallback(collect, &out);
  AudioEncodeParams p = params(8000, 1, AV_SAMPLE_FMT_S16, AUDIO_CODEC_G711A, 8000, 1, 0);
  ASSERT_TRUE(enc.init(&p));
  double phase = 0;
  AVFrame* f = make_audio(AV_SAMPLE_FMT_S16, 8000, 1, 159, &phase);
  EXPECT_TRUE(enc.encode(f));
  EXPECT_TRUE(out.data.empty());
  av_frame_free(&f);
  f = make_audio(AV_SAMPLE_FMT_S16, 8000, 1, 1, &phase);
  EXPECT_TRUE(enc.encode(f));
  EXPECT_EQ(out.data.size(), 1u);
  av_frame_free(&f);
}

// A source whose rate changes (HE-AAC, a new file) is resampled from then on.
TEST(AudioEncoderFraming, FollowsAChangeOfSourceRate) {
  Packets out;
  CAudioEncoder enc;
  enc.addCallback(collect, &out);
  AudioEncodeParams p = params(22050, 2, AV_SAMPLE_FMT_S16, AUDIO_CODEC_G711U, 8000, 1, 0);
  ASSERT_TRUE(enc.init(&p));
  double phase = 0;
  for (int i = 0; i < 10; i++) {  // 1 s at 22.05k, then 1 s at 44.1k
    AVFrame* f = make_audio(AV_SAMPLE_FMT_S16, 22050, 2, 2205, &phase);
    EXPECT_TRUE(enc.encode(f));
    av_frame_free(&f);
  }
  for (int i = 0; i < 10; i++) {
    AVFrame* f = make_audio(AV_SAMPLE_FMT_S16, 44100, 2, 4410, &phase);
    EXPECT_TRUE(enc.encode(f));
    av_frame_free(&f);
  }
  EXPECT_GE(out.data.size(), 98u);
  EXPECT_LE(out.data.size(), 100u);
}

// Four AAC frames of 1024 samples go in, and the codec holds some of the output back. The count is
// taken while the encoder lives, so whatever is added afterwards comes from its destructor.
TEST(AudioEncoderLifecycle, DestructionDrainsTheCodec) {
  Packets out;
  size_t before = 0;
  {
    CAudioEncoder enc;
    enc.addCallback(collect, &out);
    AudioEncodeParams p = params(48000, 2, AV_SAMPLE_FMT_S16, AUDIO_CODEC_AAC, 48000, 2, 0);
    ASSERT_TRUE(enc.init(&p));
    double phase = 0;
    AVFrame* f = make_audio(AV_SAMPLE_FMT_S16, 48000, 2, 4096, &phase);
    EXPECT_TRUE(enc.encode(f));
    av_frame_free(&f);
    before = out.data.size();
  }
  EXPECT_GT(out.data.size(), before);
  EXPECT_EQ(out.samples.back(), 0);
}

TEST(AudioEncoderFmtp, AacOnly) {
  CAudioEncoder aac;
  AudioEncodeParams p = params(44100, 2, AV_SAMPLE_FMT_S16, AUDIO_CODEC_AAC, 44100, 2, 0);
  ASSERT_TRUE(aac.init(&p));
  // The string is the caller's to release with free, hence the copy into text first.
  char* line = aac.getFmtp(97);
  ASSERT_NE(line, nullptr);
  std::string text(line);
  free(line);
  AVCodecContext* ctx = aac.getCodecContext();
  ASSERT_GT(ctx->extradata_size, 0);
  std::string hex;
  for (int i = 0; i < ctx->extradata_size; i++) {
    char b[3];
    snprintf(b, sizeof(b), "%02X", ctx->extradata[i]);
    hex += b;
  }
  EXPECT_EQ(text,
            "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
            "indexdeltalength=3;config=" +
                hex);
  // In binary 0001 0010 0001 0000: five bits of object type (2, AAC LC), four of rate index (4,
  // 44.1 kHz), four of channel configuration (2, stereo).
  EXPECT_EQ(hex.substr(0, 4), "1210");  // AAC LC, 44.1 kHz, stereo

  CAudioEncoder opus;
  p = params(48000, 2, AV_SAMPLE_FMT_S16, AUDIO_CODEC_OPUS, 48000, 2, 0);
  ASSERT_TRUE(opus.init(&p));
  EXPECT_EQ(opus.getFmtp(111), nullptr);
}

// samples counts per channel, while energy sums the squares over all channels. The format starts
// at -1, which no decoded frame has.
struct Decoded {
  int frames = 0, samples = 0, format = -1, rate = 0, channels = 0;
  double energy = 0;
};

void on_audio(AVFrame* f, void* user) {
  Decoded* d = static_cast<Decoded*>(user);
  d->frames++;
  d->samples += f->nb_samples;
  d->format = f->format;
  d->rate = f->sample_rate;
  d->channels = f->ch_layout.nb_channels;
  // Other formats add no energy, so a frame handed on unconverted would fail the loudness check as
  // well as the format check.
  if (f->format == AV_SAMPLE_FMT_S16) {
    const int16_t* s = reinterpret_cast<const int16_t*>(f->data[0]);
    for (int i = 0; i < f->nb_samples * d->channels; i++) d->energy += double(s[i]) * s[i];
  }
}

// AAC decodes to float planar; the owner gets signed 16-bit at the same rate
// and layout.
TEST(AudioDecoder, PlanarFloatHandedOnAsS16) {
  Packets coded;
  int extra_len = 0;
  uint8_t extra[64];
  {
    // The encoder must be gone before decoding starts, because the drained packets are needed: 43
    // full frames hold only 44032 of the 44100 samples. The extradata is copied out since the
    // codec context goes with it.
    CAudioEncoder enc;
    enc.addCallback(collect, &coded);
    AudioEncodeParams p = params(44100, 2, AV_SAMPLE_FMT_S16, AUDIO_CODEC_AAC, 44100, 2, 0);
    ASSERT_TRUE(enc.init(&p));
    extra_len = enc.getCodecContext()->extradata_size;
    ASSERT_LE(extra_len, 64);
    memcpy(extra, enc.getCodecContext()->extradata, extra_len);
    double phase = 0;
    AVFrame* f = make_audio(AV_SAMPLE_FMT_S16, 44100, 2, 44100, &phase);
    EXPECT_TRUE(enc.encode(f));
    av_frame_free(&f);
  }
  Decoded d;
  CAudioDecoder dec;
  dec.setCallback(on_audio, &d);
  ASSERT_TRUE(dec.init(AV_CODEC_ID_AAC, 44100, 2, 0, extra, extra_len));
  EXPECT_EQ(dec.getCodecContext()->sample_fmt, AV_SAMPLE_FMT_FLTP);
  for (Bytes& pkt : coded.data) EXPECT_TRUE(dec.decode(pkt.data(), int(pkt.size())));
  EXPECT_EQ(d.format, AV_SAMPLE_FMT_S16);
  EXPECT_EQ(d.rate, 44100);
  EXPECT_EQ(d.channels, 2);
  EXPECT_GE(d.samples, 44100);
  // With a peak near 16383 the mean square is about 1.3e8 per channel, so about 2.7e8 for the two,
  // far above the limit.
  EXPECT_GT(d.energy / d.samples, 1e6);  // the sine is there, not silence
}

TEST(AudioDecoder, G711RoundTripAndG726Defaults) {
  for (int codec : {AUDIO_CODEC_G711A, AUDIO_CODEC_G711U}) {
    Packets coded;
    {
      CAudioEncoder enc;
      enc.addCallback(collect, &coded);
      AudioEncodeParams p = params(8000, 1, AV_SAMPLE_FMT_S16, codec, 8000, 1, 0);
      ASSERT_TRUE(enc.init(&p));
      double phase = 0;
      AVFrame* f = make_audio(AV_SAMPLE_FMT_S16, 8000, 1, 1600, &phase);
      EXPECT_TRUE(enc.encode(f));
      av_frame_free(&f);
    }
    // 1600 samples fill exactly ten frames of 160, so nothing is left over and the count can be
    // exact.
    ASSERT_EQ(coded.data.size(), 10u);
    Decoded d;
    CAudioDecoder dec;
    dec.setCallback(on_audio, &d);
    ASSERT_TRUE(dec.init(media_audio_codec_id(codec), 8000, 1, 0));
    for (Bytes& pkt : coded.data) EXPECT_TRUE(dec.decode(pkt.data(), int(pkt.size())));
    EXPECT_EQ(d.samples, 1600);
    // 1600 samples at 8 kHz are 0.2 s, or 88 whole periods of 440 Hz, so the RMS is that of a full
    // sine: 16383.5 / sqrt(2), about 11585. The tolerance of 600, about 5 %, leaves room for the
    // G.711 rounding.
    double rms = sqrt(d.energy / d.samples);
    EXPECT_NEAR(rms, 0.5 * 32767 / sqrt(2.0), 600);
  }

  CAudioDecoder g726;
  // With nothing but rate and channels given, the decoder must settle on 2 bits per sample, 8000 *
  // 2 = 16000 bit/s, the same as the encoder's automatic choice; with differing code widths the
  // stream would be misread.
  ASSERT_TRUE(g726.init(AV_CODEC_ID_ADPCM_G726, 8000, 1, 0));
  EXPECT_EQ(g726.getCodecContext()->bits_per_coded_sample, 2);
  EXPECT_EQ(g726.getCodecContext()->bit_rate, 16000);
  CAudioDecoder none;
  // Codec id 0 is AV_CODEC_ID_NONE. As with the encoder, a decoder whose init failed must refuse
  // data.
  EXPECT_FALSE(none.init(0, 8000, 1, 0));
  uint8_t b[4] = {1, 2, 3, 4};
  EXPECT_FALSE(none.decode(b, 4));
}

}  // namespace
