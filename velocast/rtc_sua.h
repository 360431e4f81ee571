// Browser sessions: the session record, its pool of four with the used list,
// creation from a connect request, release, and the main task's handling of
// session messages.
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>

#include "media/rtp_audio_depack.h"
#include "runtime/hqueue.h"
#include "velocast/rtc_config.h"
#include "webrtc/rtp_sender.h"

struct PEER_CONNECTION;
class CFileDemux;
class CAudioDecoder;
class CAudioPlay;
class CVideoCapture;
class CAudioCapture;
class CScreenCapture;
class CWindowCapture;

// RTC_SUA.flags
enum : uint32_t {
  RTC_SUA_IN_USE = 1u << 0,
  RTC_SUA_MEDIA_RUNNING = 1u << 1,  // the source and media threads run while set
  RTC_SUA_PEER_RUNNING = 1u << 2,   // the peer connection thread runs while set
};

// Signaling state: the invite with the offer went out.
constexpr uint32_t RTC_SIG_INVITE_SENT = 2;
// A session not completed within this many seconds of its creation is released.
constexpr uint32_t RTC_SUA_SETUP_TIMEOUT_SEC = 30;

// Set-up timings of a session, monotonic microseconds (0: not reached).
struct RTC_SUA_TIMES {
  uint64_t connect;      // the connect request was taken
  uint64_t media;        // the source was opened
  uint64_t peer;         // the peer connection (key, certificate) was created
  uint64_t offer;        // the invite went out
  uint64_t answer;       // the answer was applied
  uint64_t completed;    // DTLS-SRTP done (main task)
  uint64_t first_video;  // the first video frame was sent
};

struct RTC_SUA {
  volatile uint32_t flags;  // RTC_SUA_*; atomic updates
  char sid[64];
  char streamid[256];
  uint32_t media_flags;  // RTC_MEDIA_* (rtc_media.h)
  char app[64];
  char stream[192];
  uint8_t video_index;
  uint8_t audio_index;
  RTC_VIDEO_PARAMS video;
  RTC_AUDIO_PARAMS audio;
  HQUEUE* video_queue;
  HQUEUE* audio_queue;
  volatile uint32_t video_tid;  // running marker of rtc_media_video_thread
  volatile uint32_t audio_tid;  // running marker of rtc_media_audio_thread
  void* proxy;
  CFileDemux* demux;
  char window_title[256];
  CVideoCapture* camera;
  CAudioCapture* audio_capture;
  CScreenCapture* screen_capture;
  CWindowCapture* window_capture;
  CAudioDecoder* recv_decoder;
  CAudioPlay* recv_player;
  RTP_SENDER rtp;
  uint32_t audio_ts;     // running RTP timestamp of the audio thread
  uint32_t create_time;  // seconds (rtc_sua_uptime) at creation
  volatile uint32_t sig_state;
  PEER_CONNECTION* pc;
  volatile uint32_t send_tid;          // running marker of rtc_media_send_thread
  volatile uint32_t device_audio_tid;  // running marker of the device audio loop
  volatile uint32_t peer_tid;          // running marker of the peer connection thread
  RTP_AUDIO_REASM reasm;               // audio the browser sends
  // Beyond the record's classic fields:
  uint32_t serial;             // tells this session's messages from a former one's
  int recv_codec;              // audio codec, rate and channels of the browser's stream
  int recv_rate;
  int recv_channels;
  int recv_play_failed;        // playback could not start: decode only
  uint32_t recv_frames;        // received audio frames
  uint32_t recv_blocks;        // decoded audio blocks
  RTC_SUA_TIMES times;         // set-up timings (debug log of the first frame)
};

// Logs (debug) where the time from the connect to the first video frame went.
void rtc_sua_log_times(RTC_SUA* sua);

// Creates the session pool and its used list; 1 on success.
int rtc_sua_pool_init();
// Destroys the session list and the session pool.
void rtc_sua_pool_deinit();
// Releases every session in use (stop sequence, after the main task ended).
void rtc_sua_release_all();

// Takes a free record (cleared) and logs it; null when all are in use.
RTC_SUA* rtc_sua_get_idle_sua();
// Gives back a record that never went into use (creation failed).
void rtc_sua_put_back(RTC_SUA* sua);
// Marks the record in use, stamps its creation time and lists it.
void rtc_sua_set_used(RTC_SUA* sua);
// Stops and releases a session in use (main task and stop sequence only).
void rtc_sua_set_idle_sua(RTC_SUA* sua);
// Pool index of a record, or 0xFFFFFFFF.
uint32_t rtc_sua_index(const RTC_SUA* sua);
// Record in use with that index, or null.
RTC_SUA* rtc_sua_by_index(uint32_t idx);
// Number of sessions in use.
uint32_t rtc_sua_count();

// A connect request was acknowledged: create the session, its media source
// and its peer connection from the params. Returns the session's pool index,
// or 0xFFFFFFFF when none was made.
uint32_t signal_handle_connect_param(const cJSON* params);
// Pool index of the session in use with this id, or 0xFFFFFFFF; *serial
// (optional) receives the session's serial.
uint32_t rtc_sua_find(const char* session_id, uint32_t* serial = nullptr);
// Applies the browser's SDP answer to the session with that id, whose invite
// must have been sent. Returns 1 when applied; failures are logged.
int rtc_sua_handle_answer(const char* session_id, const char* answer);
// The peer connection's offer-ready callback: sends the invite.
void signal_send_invite(const char* sdp, void* session);

// Posts a message about a session; serial names the session it concerns
// (0: whichever session has the index).
int rtc_sua_post(uint32_t type, RTC_SUA* sua, uint32_t state);

// Main-task handling of session messages. serial as in rtc_sua_post.
void rtc_sua_on_ice_state(uint32_t idx, uint32_t state, uint32_t serial);
void rtc_sua_on_timer();
void rtc_sua_stop(uint32_t idx, uint32_t serial);

// Clock of the set-up time-out (seconds); null restores sys_os_get_uptime.
typedef uint32_t (*rtc_uptime_fn)();
void rtc_sua_set_clock(rtc_uptime_fn fn);
uint32_t rtc_sua_uptime();
