// Browser sessions: the session object, the table of max_sessions slots with
// its lookups, creation from a connect request, the one path of release,
// and the main task's handling of session messages.
#pragma once
#include <cjson/cJSON.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "media/rtp_audio_depack.h"
#include "runtime/ppstack.h"
#include "velocast/rtc_config.h"
#include "velocast/rtc_pacer.h"
#include "webrtc/peer_connection.h"
#include "webrtc/rtp_history.h"
#include "webrtc/rtp_sender.h"

class CFileDemux;
class CAudioDecoder;
class CAudioPlay;

// RTC_SUA.flags
enum : uint32_t {
  RTC_SUA_IN_USE = 1u << 0,
  RTC_SUA_MEDIA_RUNNING = 1u << 1,  // the source and media threads run while set
  RTC_SUA_SOURCE_WAIT = 1u << 2,    // its proxy's source is not there yet: no peer connection so far
  RTC_SUA_LISTED = 1u << 3,         // found by its session id (in use and not ending)
};

// Where a session is in its life (shown by the status endpoint).
enum class SuaPhase : uint32_t {
  Free = 0,
  Setup = 1,      // created; offer, answer, ICE and DTLS under way
  Media = 2,      // DTLS-SRTP done, the send thread runs
  Releasing = 3,  // ended; its threads and holds are being released
};
const char* rtc_sua_phase_name(SuaPhase phase);

// Why a session ended. Every end but the browser's own close is told to the
// browser through the signaling server, with this text as the reason.
enum class SuaEnd : uint32_t {
  None = 0,
  BrowserClose,   // the browser (or the signaling server for it) sent close
  BrowserLeft,    // DTLS close_notify or RTCP BYE from the browser
  IceFailed,
  Disconnected,   // consent lost
  SetupTimeout,
  SourceEnded,
  SendFailed,
  Stopping,
  SourceUnavailable,  // its proxy's source did not come within the set-up time-out
  ServerError,
};
const char* rtc_sua_end_text(SuaEnd end);

// Signaling state: the invite with the offer went out; an answer was taken.
constexpr uint32_t RTC_SIG_INVITE_SENT = 2;
constexpr uint32_t RTC_SIG_ANSWER_TAKEN = 3;
// A session whose media has not started within this many seconds of its
// creation is released.
constexpr uint32_t RTC_SUA_SETUP_TIMEOUT_SEC = 30;
// Largest number of sessions the table can be configured for.
constexpr uint32_t RTC_SUA_LIMIT = RTC_MAX_SESSIONS_LIMIT;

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

// The plain part of a session.
struct RTC_SUA_FIELDS {
  char sid[64];
  char streamid[256];
  uint32_t media_flags;  // RTC_MEDIA_* (rtc_media.h)
  char app[64];
  char stream[192];
  uint8_t video_index;
  uint8_t audio_index;
  RTC_VIDEO_PARAMS video;
  RTC_AUDIO_PARAMS audio;
  char window_title[256];
  RTP_SENDER rtp;
  uint32_t audio_ts;     // running RTP timestamp of the audio
  uint32_t create_time;  // seconds (rtc_sua_uptime) at creation
  uint64_t create_us;    // monotonic microseconds at creation
  RTP_AUDIO_REASM reasm;  // audio the browser sends
  int recv_codec;         // audio codec, rate and channels of the browser's stream
  int recv_rate;
  int recv_channels;
  int recv_play_failed;   // playback could not start: decode only
  uint32_t recv_frames;   // received audio frames
  uint64_t recv_rtp;      // RTP packets from the browser (atomic access)
  uint32_t recv_blocks;   // decoded audio blocks
  RTC_SUA_TIMES times;    // set-up timings (debug log of the first frame)
  // The connect's ICE servers, for a peer connection made when the source
  // comes (main task).
  ICE_SERVER ice_servers[PC_MAX_ICE_SERVERS];
  int ice_server_count;
  uint64_t keyframes_forced;  // key pictures the browser's requests forced; atomic access
};

struct PcDeleter {
  void operator()(PEER_CONNECTION* pc) const { pc_destroy(pc); }
};
using PcPtr = std::unique_ptr<PEER_CONNECTION, PcDeleter>;

struct HistoryDeleter {
  void operator()(RTP_HISTORY* h) const { rtp_history_destroy(h); }
};
using HistoryPtr = std::unique_ptr<RTP_HISTORY, HistoryDeleter>;

// A counted hold on a shared object (a capture device or a media proxy):
// given back once, through the function that took it, with its key (a
// device index, a window title or a proxy key, as text).
class SuaHold {
 public:
  typedef void (*FreeFn)(void* object, const char* key);
  SuaHold() = default;
  ~SuaHold() { release(); }
  SuaHold(const SuaHold&) = delete;
  SuaHold& operator=(const SuaHold&) = delete;

  // Takes object (non-null) with the function that gives it back; a hold
  // already taken is given back first.
  void take(void* object, FreeFn free_fn, const char* key);
  void release();
  void* get() const { return m_object; }
  template <class T>
  T* as() const {
    return static_cast<T*>(m_object);
  }
  const char* key() const { return m_key; }

 private:
  void* m_object = nullptr;
  FreeFn m_free = nullptr;
  char m_key[256] = "";
};

// The media source a session holds. release() is the one way out: it gives
// back every member (proxy, demuxer, then the capture objects), and the
// destructor runs it too.
class SuaSource {
 public:
  SuaSource();
  ~SuaSource();
  SuaSource(const SuaSource&) = delete;
  SuaSource& operator=(const SuaSource&) = delete;

  void release();
  SuaHold proxy;
  std::unique_ptr<CFileDemux> demux;
  SuaHold camera;
  SuaHold screen_capture;
  SuaHold window_capture;
  SuaHold audio_capture;
};

// Audio the browser sends: decoder and player, used on the peer connection's
// thread.
struct SuaRecv {
  SuaRecv();
  ~SuaRecv();
  SuaRecv(const SuaRecv&) = delete;
  SuaRecv& operator=(const SuaRecv&) = delete;
  void release();
  std::unique_ptr<CAudioDecoder> decoder;
  std::unique_ptr<CAudioPlay> player;
};

// What runs for a session's media once its peer connection completed: the
// rings its source fills, its place on a pacer lane, its consumer callbacks
// on the source and the file reader's jobs. Started and stopped on the main
// task (rtc_media_start, rtc_media_stop).
struct SuaMedia {
  RTC_PACED paced;
  std::atomic<int> running{0};    // sources may put frames while set
  std::atomic<int> file_ended{0};  // the reader reached the end of the file
  uint32_t live_limit = 0;        // frames a ring holds of live media
  std::atomic<uint32_t> started{0};  // SUA_MEDIA_* of what start did (stop undoes it); the lane reads it
  int proxy_behind = 0;           // cached frames the proxy has still to hand over
  int proxy_per_tick = 0;
  int audio_alone = 0;            // an audio device without a video part
  int audio_lost = 0;             // its capture stopped (told once)
};

// One browser session: taken from the table when a connect arrives and
// destroyed when it ends. Its parts are acquired in the order source,
// history, peer connection (with the browser's audio), media; ending it is
// one path: stop (main task: the media stop, the browser is told), then
// destroy (the peer connection, the browser's audio, the history and the
// source go, in that order). Other threads reach it only through typed calls
// that end on the main task (rtc_sua_report_state, rtc_sua_request_end).
struct RTC_SUA : RTC_SUA_FIELDS {
  RTC_SUA();
  ~RTC_SUA();
  RTC_SUA(const RTC_SUA&) = delete;
  RTC_SUA& operator=(const RTC_SUA&) = delete;

  uint32_t slot = PPS_INVALID_INDEX;     // index in the table
  std::atomic<uint32_t> flags{0};       // RTC_SUA_*
  std::atomic<uint32_t> serial{0};      // tells this session's messages from a former one's
  std::atomic<uint32_t> phase{0};       // SuaPhase
  std::atomic<uint32_t> sig_state{0};   // RTC_SIG_INVITE_SENT once the offer went out
  std::atomic<uint32_t> pc_events{0};   // a bit per PcState reported and not yet handled
  std::atomic<int> pc_state{0};         // latest PcState reported
  std::atomic<uint32_t> end{0};         // SuaEnd, set when the session is ended
  std::atomic<uint32_t> end_request{0}; // SuaEnd asked for by another thread, not yet handled

  SuaSource source;
  // Sent video packets for resends (with RTCP feedback on).
  HistoryPtr history;
  SuaRecv recv;
  std::mutex pc_use;  // held while another thread uses pc (answers, statistics)
  PcPtr pc;
  std::unique_ptr<char[]> answer;  // the browser's answer, applied by a session worker
  SuaMedia media;

  SuaPhase get_phase() const { return static_cast<SuaPhase>(phase.load()); }
  // Typed calls of the main task.
  void on_peer_states(uint32_t events);  // the states reported since the last call
  void on_end_request(SuaEnd why);
  void on_timer(uint32_t now);
  // Frees the parts in reverse order of acquisition (the destructor too).
  void release_parts();
};

// Logs (debug) where the time from the connect to the first video frame went.
void rtc_sua_log_times(RTC_SUA* sua);

// Creates the session table with capacity slots (0: the configured
// max_sessions, within 1 and RTC_SUA_LIMIT) and its used list; 1 on success.
int rtc_sua_pool_init(uint32_t capacity = 0);
// Destroys the table (every session must be gone).
void rtc_sua_pool_deinit();
// Slots of the table: the most sessions held at once.
uint32_t rtc_sua_capacity();
// Ends every session in use and waits until all are destroyed (stop
// sequence, after the main task ended).
void rtc_sua_release_all();

// Makes a session in a free slot and logs it; null when all are taken.
RTC_SUA* rtc_sua_get_idle_sua();
// Destroys a session that never went into use (creation failed).
void rtc_sua_put_back(RTC_SUA* sua);
// Marks the session in use, stamps its creation time and lists it.
void rtc_sua_set_used(RTC_SUA* sua);
// Ends a session in use (main task and stop sequence only): it leaves the
// used list, the browser is told why, its media stop at once; then it is
// destroyed by a session worker (here when none runs), and its slot is free
// once that is done.
void rtc_sua_set_idle_sua(RTC_SUA* sua, SuaEnd why = SuaEnd::None);
// Slot of a session, or 0xFFFFFFFF.
uint32_t rtc_sua_index(const RTC_SUA* sua);
// Session in use in that slot, or null. Outside the main task, call it
// under rtc_sua_lock() and use the result only while holding it.
RTC_SUA* rtc_sua_by_index(uint32_t idx);
// Slots taken (sessions in use or being destroyed).
uint32_t rtc_sua_count();

// The session workers: a fixed set of threads that apply answers (whose
// names may take seconds to resolve) and destroy ended sessions, so the main
// task and the signaling link never wait for either. 0: sized by cores.
int rtc_sua_workers_start(int threads = 0);
// Runs what is queued (the last destroys) and ends the workers.
void rtc_sua_workers_stop();
// Jobs queued or running (tests).
int rtc_sua_workers_pending();

// A connect request was acknowledged: create the session, its media source
// and its peer connection from the params. Returns the session's pool index,
// or 0xFFFFFFFF when none was made (the browser is told why through the
// signaling server).
uint32_t signal_handle_connect_param(const cJSON* params);
// Pool index of the session in use with this id, or 0xFFFFFFFF; *serial
// (optional) receives the session's serial.
uint32_t rtc_sua_find(const char* session_id, uint32_t* serial = nullptr);
// Takes the browser's SDP answer for the session with that id, whose invite
// must have been sent, and applies it on a session worker (inline when none
// runs): names in an answer may take seconds to resolve, and the signaling
// link must not wait for them. Returns 1 when taken; failures are logged.
int rtc_sua_handle_answer(const char* session_id, const char* answer);
// The peer connection's offer-ready callback: sends the invite.
void signal_send_invite(const char* sdp, void* session);
// The peer connection's state callback: records the state in the session
// and posts it to the main task, which hands it to the session
// (RTC_SUA::on_peer_states). A state change is never lost: a post that the
// queue refuses is found by the next timer tick.
void signal_oniceconnectionstatechange(PcState state, void* session);

// Posts a message about a session; serial names the session it concerns
// (0: whichever session has the index).
int rtc_sua_post(uint32_t type, RTC_SUA* sua, uint32_t state);
// Asks the main task to end a session (the first request's reason wins;
// only it is posted). Recorded in the session, so it is never lost to a
// full queue. For the threads that serve the session; 1 when recorded.
int rtc_sua_request_end(RTC_SUA* sua, SuaEnd why);
// The same for the session in use with that id (the receive thread's close);
// 0 when there is none.
int rtc_sua_request_end_by_id(const char* session_id, SuaEnd why);

// Main-task handling of a message about a session: its end request, then
// the states its peer connection recorded.
void rtc_sua_on_message(uint32_t idx, uint32_t serial);
// Every session's recorded states and end requests (the timer tick looks,
// for posts a full queue refused).
void rtc_sua_poll_states();
void rtc_sua_on_timer();
// Sessions waiting for their proxy's source: those whose source came get
// their peer connection, those whose set-up time-out passed end with
// "source unavailable" (main task, each tick).
void rtc_sua_poll_waiting(uint32_t now);
void rtc_sua_stop(uint32_t idx, uint32_t serial, SuaEnd why = SuaEnd::BrowserClose);

// Clock of the set-up time-out (seconds); null restores sys_os_get_uptime.
typedef uint32_t (*rtc_uptime_fn)();
void rtc_sua_set_clock(rtc_uptime_fn fn);
uint32_t rtc_sua_uptime();

// Sessions set up or playing "<app>/<stream>" key (the application name
// without regard to case).
int rtc_sua_viewers(const char* key);
// The video size of a playing session of key (H.264); 0 when none plays.
int rtc_sua_stream_video(const char* key, int* width, int* height);
// Asks the main task to end every session that plays the proxy of key;
// returns how many.
int rtc_sua_end_proxy_sessions(const char* key, SuaEnd why);

// JSON array of the sessions taken, one object per session (the status
// endpoint). Returns the length written (cut to size - 1).
int rtc_sua_status_json(char* out, int size);
