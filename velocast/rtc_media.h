// Media of a browser session: the streamid grammar and its parameters, the
// source openers, the frame rings that sources fill and the pacer drains,
// the start and stop of a session's media, and the audio the browser sends
// back.
#pragma once
#include <cstdint>

#include "velocast/rtc_config.h"

struct RTC_SUA;
struct RTC_TICK_BATCH;

// ---- streamid grammar -----------------------------------------------------

enum {
  RTC_DEV_NONE = 0,
  RTC_DEV_VIDEO = 1,   // "videodevice"[N | =name]
  RTC_DEV_AUDIO = 2,   // "audiodevice"[N | =name]
  RTC_DEV_SCREEN = 3,  // "screenlive"[N]
  RTC_DEV_WINDOW = 4,  // "window=" title
};

// One part of a device stream name.
struct RTC_DEVICE_PART {
  int kind;        // RTC_DEV_*
  uint8_t index;   // device number (0 when a name is given)
  int has_name;    // a name or title followed "="
  char name[256];  // unquoted and percent-decoded
};

struct RTC_STREAM_DESC {
  char app[64];      // before the first "/" (cut to 63)
  char stream[192];  // after it, up to "?" or else "&" (cut to 191)
  char params[256];  // after the first "?" (or else "&") of the streamid
  int device;        // 1: the stream name is a device name
  int part_count;    // device parts read (1 or 2)
  RTC_DEVICE_PART part[2];
};

// Splits a streamid; always fills out (never fails).
void rtc_media_parse_streamid(const char* streamid, RTC_STREAM_DESC* out);
// 1 when the stream name begins with a device word (any case).
int rtc_media_is_device_name(const char* stream);
// Reads one device part (the text up to "+" or the end, len bytes).
int rtc_media_parse_device_part(const char* text, int len, RTC_DEVICE_PART* out);

// ---- parameters -----------------------------------------------------------

// Applies ve, fps, w, h, vb of the parameter text. Values outside sane
// bounds are ignored.
void rtc_media_apply_video_params(const char* params, RTC_VIDEO_PARAMS* v);
// Applies ae, sr, ch, ab.
void rtc_media_apply_audio_params(const char* params, RTC_AUDIO_PARAMS* a);
// Audio codec number of an "ae" value, or 0 when unknown.
int rtc_media_audio_codec_by_name(const char* name);
// Completes audio parameters from the source's codec, rate and channels.
void rtc_media_audio_defaults(RTC_AUDIO_PARAMS* a, int src_codec, int src_rate, int src_channels);

// ---- sources --------------------------------------------------------------

// Session media flags.
enum : uint32_t {
  RTC_MEDIA_AUDIO = 1u << 0,
  RTC_MEDIA_VIDEO = 1u << 1,
  RTC_MEDIA_FILE = 1u << 2,
  RTC_MEDIA_DEVICE = 1u << 3,
  RTC_MEDIA_SCREEN = 1u << 4,
  RTC_MEDIA_WINDOW = 1u << 5,
  RTC_MEDIA_PROXY = 1u << 6,
};

// Application of a streamid (any case); null when not configured. The
// record is valid while the caller holds rtc_config_lock().
const RTC_APP* rtc_media_find_app(const char* name);
// Parses the session's streamid and opens its source; 1 on success, 0 when
// there is none, RTC_MEDIA_PENDING for a proxy whose source is not there yet.
int rtc_media_init(RTC_SUA* sua);
int rtc_media_file_init(RTC_SUA* sua, const char* name, const char* params);
int rtc_media_proxy_init(RTC_SUA* sua, const RTC_PROXY* proxy);
// rtc_media_init's result for a proxy held whose source is not there yet.
constexpr int RTC_MEDIA_PENDING = 2;
// A session waiting for its proxy: 1 when the source came and the session's
// media are fixed, 0 while it may still come, -1 when it came with nothing
// a session can send.
int rtc_media_proxy_ready(RTC_SUA* sua);
// Logs that a waiting session's proxy gave it nothing.
void rtc_media_proxy_give_up(RTC_SUA* sua);

// Device openers: each takes one counted hold on the shared capture object
// of its part (a monitor, a window title, a camera or an audio device) and
// fixes the session's parameters from what that object really codes. A
// session has at most one video part and one audio part; a second one of a
// kind is not opened.
int rtc_media_device_screen_init(RTC_SUA* sua, const RTC_DEVICE_PART* part, const char* params);
int rtc_media_device_video_init(RTC_SUA* sua, const RTC_DEVICE_PART* part, const char* params);
int rtc_media_device_audio_init(RTC_SUA* sua, const RTC_DEVICE_PART* part, const char* params);
int rtc_media_device_window_init(RTC_SUA* sua, const RTC_DEVICE_PART* part, const char* params);
// Video parameters of a device session before its capture is opened: the
// output rule, then ve fps w h vb; codec 0 is H.264, frame rate 0 is 25, and
// a width or height of 0 makes both 0 (the capture's own size).
void rtc_media_device_video_params(const RTC_SUA* sua, const char* params, RTC_VIDEO_PARAMS* v);
// Audio parameters of an audio device: the output rule, ae sr ch ab, then
// the defaults with PCMU, 8000 Hz, 1 channel as the source's.
void rtc_media_device_audio_params(const RTC_SUA* sua, const char* params, RTC_AUDIO_PARAMS* a);
// Key picture interval of a desktop capture: a still desktop sends pictures
// seldom, and a lost picture must not spoil it for long.
constexpr uint32_t RTC_DEVICE_KEY_INTERVAL_MS = 2000;
// Releases what the openers took (demuxer, capture holds, proxy hold).
void rtc_media_release(RTC_SUA* sua);

// ---- frames and rings -----------------------------------------------------

constexpr uint32_t RTC_FRAME_HEADROOM = 32;
// Frames a ring holds of stored media: the file reader refills a ring
// running below the low mark up to the high one.
constexpr uint32_t RTC_FILE_RING_HIGH = 30;
constexpr uint32_t RTC_FILE_RING_LOW = 12;
// Frames a ring holds of live media (devices, proxies); more are dropped.
constexpr uint32_t RTC_LIVE_QUEUE_SLOTS = 10;

// One ring entry.
struct RTC_MEDIA_FRAME {
  uint8_t* alloc;  // the copy's buffer (RTC_FRAME_HEADROOM free bytes in front)
  uint8_t* data;
  uint32_t len;
  int32_t samples;  // audio: samples per channel, 0 unknown
  int32_t pace;     // non-zero: pace to real time
};
static_assert(sizeof(RTC_MEDIA_FRAME) == 32, "ring entries are 32 bytes");

// The frame entries of every source: while the session's media run, copy
// the frame into its ring and wake its pacer lane (never blocking the
// source). Empty frames are ignored.
void rtc_media_put_video(RTC_SUA* sua, const uint8_t* data, int len, int pace);
void rtc_media_put_audio(RTC_SUA* sua, const uint8_t* data, int len, int samples, int pace);

// ---- running media --------------------------------------------------------

// Main task, once the session's peer connection completed: the session goes
// onto a pacer lane and its source starts feeding it (file reader jobs, the
// proxy's consumer callback and its cached GOP, the capture objects'
// callbacks). False when nothing could start.
bool rtc_media_start(RTC_SUA* sua);
// Undoes what start did, in reverse: the source stops feeding the session
// and the pacer lets it go; when this returns no other thread touches the
// session's media. Safe when never started and when called twice.
void rtc_media_stop(RTC_SUA* sua);
// Main task, every tick of a session with media: a window that closed, a
// camera or audio capture that stopped ends the session (or its audio).
void rtc_media_check(RTC_SUA* sua);
// The file readers: a small fixed set of threads shared by every session
// that plays a file. 0: sized by cores.
int rtc_media_readers_start(int threads = 0);
void rtc_media_readers_stop();
// Sends the frames of one pacer tick of a session: its audio and video
// packets (with the sender reports due) protected and sent together.
int rtc_media_send_tick(RTC_SUA* sua, const RTC_MEDIA_FRAME* frames, const int* media, int count, int64_t now_ns,
                        RTC_TICK_BATCH* batch);
// ---- pacing ---------------------------------------------------------------

struct RTC_PACE {
  int started;        // a paced frame was sent before
  uint32_t prev_ms;   // tick of the previous paced frame
  int64_t value_us;   // video: the previous sleep; audio: the running sum
};

// Milliseconds to sleep after a paced video frame at now_ms.
uint32_t rtc_pace_video(RTC_PACE* p, double framerate, uint32_t now_ms);
// Milliseconds to sleep after a paced audio frame of samples at rate.
uint32_t rtc_pace_audio(RTC_PACE* p, int samplerate, int samples, uint32_t now_ms);
// Absolute deadlines: each paced frame is due one frame time after the
// previous one on CLOCK_MONOTONIC, and the sender sleeps until then
// (clock_nanosleep, TIMER_ABSTIME), so sleeping costs nothing between
// frames and the time spent sending never adds up to drift.
struct RTC_SCHEDULE {
  int started;     // a paced frame was sent before
  int64_t due_ns;  // when the next paced frame is due
};
// A sender this much behind its schedule starts afresh from now instead of
// bursting to catch up (at least one frame time).
constexpr int64_t RTC_PACE_MAX_LATE_NS = 100000000;
// Length of a video frame at framerate (25 when not positive), of an audio
// frame of samples at samplerate (0 when either is not positive).
int64_t rtc_pace_video_ns(double framerate);
int64_t rtc_pace_audio_ns(int samplerate, int samples);
// Deadline of the next paced frame after one of frame_ns sent at now_ns.
int64_t rtc_pace_next(RTC_SCHEDULE* s, int64_t frame_ns, int64_t now_ns);
// CLOCK_MONOTONIC in nanoseconds, and a sleep until such a time.
int64_t rtc_pace_now_ns();
void rtc_pace_sleep_until(int64_t due_ns);
// RTP timestamp of the wall clock on a clock of rate Hz.
uint32_t rtc_media_wallclock_ts(uint32_t rate);

// ---- audio from the browser -----------------------------------------------

// Prepares the session's received-audio reassembly.
void rtc_media_recv_init(RTC_SUA* sua);
// Received-RTP callback of the peer connection (audio of the remote SSRC).
void rtc_media_recv_audio(uint8_t* packet, int len, void* user);
// Frees the received-audio decoder and player.
void rtc_media_recv_release(RTC_SUA* sua);
