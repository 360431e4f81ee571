// CMediaProxy re-streams one configured network source to any number of
// browser sessions: it runs the source client (chosen by URL scheme), learns
// the codecs and picture size, passes each medium through or recodes it to
// what the sessions can send (H.264 video; PCMA, PCMU or Opus audio), and
// hands every access unit and audio frame to the registered consumers. It
// keeps the source connected, reconnecting after a growing delay. Proxies
// are shared per key and counted: getInstance / freeInstance.
//
// Video to consumers is H.264 in Annex B form; every key frame carries its
// parameter sets, and a new consumer starts on a key frame: from the GOP
// cache (then it is behind live and catches up through pump()), or from the
// next key frame.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "media/encoder_feedback.h"
#include "media/media_proxy_gop.h"
#include "media/media_proxy_source.h"
#include "runtime/sys_thread.h"

class CVideoDecoder;
class CVideoEncoder;
class CAudioDecoder;
class CAudioEncoder;
class CMediaProxy;
struct AVFrame;

enum { PROXY_MEDIA_VIDEO = 0, PROXY_MEDIA_AUDIO = 1 };

// Media flags of the source.
enum : uint32_t {
  PROXY_HAS_VIDEO = 1u << 0,
  PROXY_HAS_AUDIO = 1u << 1,
};

// Decisions per medium.
// PROXY_DROP: the medium cannot be sent and could not be recoded.
enum { PROXY_UNDECIDED = 0, PROXY_RECODE = 1, PROXY_PASS = -1, PROXY_DROP = 2 };

// One frame for a consumer; data is valid only during the call. samples:
// audio samples per channel the frame covers (0 when not known).
typedef void (*ProxyDataCallback)(uint8_t* data, int len, int kind, int samples, void* user);

struct ProxyVideoParams {
  int codec;  // 0 not set
  int width;
  int height;
  double framerate;
  int bitrate;  // kbit/s, 0 automatic
};

struct ProxyAudioParams {
  int codec;  // 0 not set
  int samplerate;
  int channels;
  int bitrate;  // kbit/s, 0 automatic
};

// The proxy's copy of its configuration entry.
struct ProxyConfig {
  char key[256];  // "<application>/<suffix>"
  char url[256];
  char user[32];
  char pass[32];
  int transfer;     // RTSP: 0 TCP, 1 UDP, 2 multicast
  int ondemand;
  int tls_verify;   // rtsps, https, wss: check the server's certificate
  int gop_cache;    // keep the last GOP for new viewers
  int has_video_output;  // an output element with video
  int has_audio_output;
  ProxyVideoParams video;  // output: unset values come from the source
  ProxyAudioParams audio;
};

// Makes the client for a source kind; null when there is none.
typedef CProxySource* (*ProxySourceFactory)(int kind, const ProxyConfig* cfg, CMediaProxy* proxy);

// Clock and sleep of the reconnect logic (tests replace them). sleep_ms
// returns early, with false, when the proxy stops.
struct ProxyTiming {
  uint64_t (*now_ms)();
  bool (*sleep_ms)(CMediaProxy* proxy, uint32_t ms);
};

// Called when a proxy's source delivers media again after a loss (on the
// client's thread).
typedef void (*ProxyReconnectHook)(const char* key);
// Called when a proxy became ready or decided how to send a medium (on the
// client's thread; it must not block).
typedef void (*ProxyStateHook)();

constexpr int PROXY_MAX_CONSUMERS = 16;
// Media for this long without a reconnect brings the delay back to 1 s.
constexpr uint64_t PROXY_HEALTHY_MS = 60000;

class CMediaProxy {
 public:
  // Existing proxy of the key with its count raised, or a new one (count 1)
  // that starts pulling its source. Null only when memory is short.
  static CMediaProxy* getInstance(const char* key, const ProxyConfig* cfg);
  // The existing proxy of the key with its count raised; null when there is
  // none (nothing is created). Given back with freeInstance.
  static CMediaProxy* findInstance(const char* key);
  // Drops one count; the last destroys the proxy (outside the table lock).
  static void freeInstance(const char* key);
  // Proxies that exist (tests, status).
  static int instanceCount();
  static void setSourceFactory(ProxySourceFactory factory);
  // Null restores the real clock and sleep.
  static void setTiming(const ProxyTiming* timing);
  // The proxy clock, milliseconds.
  static uint64_t nowMs();
  // Null: none.
  static void setReconnectHook(ProxyReconnectHook hook);
  static void setStateHook(ProxyStateHook hook);

  // Registration. from_cache: start from the GOP cache when it holds one
  // (the consumer then gets video only through pump until it caught up);
  // otherwise the consumer waits for the next key frame. A pair already
  // registered is not added twice; false when the table is full.
  bool addCallback(ProxyDataCallback cb, void* user, bool from_cache = false);
  void delCallback(ProxyDataCallback cb, void* user);
  // Hands up to max_frames cached frames to a consumer that is behind.
  // Returns the frames it is still behind (0: live).
  int pump(ProxyDataCallback cb, void* user, int max_frames);

  // Description, read after getInstance (any thread).
  bool isReady() const { return (m_state.load() & kReady) != 0; }
  uint32_t mediaFlags() const { return m_media.load(); }
  int videoDecision() const { return m_vdecision.load(); }
  int audioDecision() const { return m_adecision.load(); }
  // Milliseconds (proxy clock) at which the proxy became ready, 0 before.
  uint64_t readySince() const { return m_ready_ms.load(); }
  // What consumers receive: fixed by the first decision of each medium.
  void getVideoOutput(ProxyVideoParams* out);
  void getAudioOutput(ProxyAudioParams* out);
  void getSourceDesc(ProxySourceDesc* out);
  const ProxyConfig& config() const { return m_cfg; }
  const char* key() const { return m_cfg.key; }
  // The client learns every medium at once (RTSP's SDP, MJPEG); RTMP and
  // SRT report video and audio one after the other.
  bool describesAllAtOnce() const {
    int kind = m_kind.load();
    return kind == PROXY_SOURCE_RTSP || kind == PROXY_SOURCE_RTSP_WS || kind == PROXY_SOURCE_HTTP ||
           kind == PROXY_SOURCE_PUBLISH;
  }
  // Milliseconds (proxy clock) of the first media since the last connect;
  // 0 while none came.
  uint64_t mediaSince() const { return m_media_since.load(); }
  // The source moved (url, credentials, transfer, certificate check, from
  // cfg; the key and the output stay): the client is replaced at once.
  // Consumers stay registered and go on from the new source's next key
  // frame. Any thread but the proxy's own.
  void changeSource(const ProxyConfig* cfg);
  // What the client factory learned about the source on an earlier connect
  // (e.g. which client an http URL needs), kept for the proxy's life; 0
  // when nothing. Used on the event thread only.
  int sourceHint() const { return m_source_hint; }
  void setSourceHint(int hint) { m_source_hint = hint; }
  // Current reconnect delay in seconds (tests).
  int reconnectDelay() const { return m_delay.load(); }
  // Source clients made so far (the first connect included).
  uint32_t clientStarts() const { return m_starts.load(); }
  // Reconnections after which the source delivered media again.
  uint32_t reconnections() const { return m_reconnects.load(); }
  // The viewers' key picture requests and estimates for recoded video:
  // every recoder the proxy makes takes them. They do nothing while the
  // video passes through (the source's next key picture is all there is).
  CEncoderFeedback* videoFeedback() { return &m_vfeedback; }

  // Called by the source client's adapter on the client's threads.
  void onClientEvent(int evt);
  void onClientVideo(uint8_t* data, int len);
  void onClientAudio(uint8_t* data, int len);

  // The proxy's timed wait: false when it stops meanwhile.
  bool waitStopping(uint32_t ms);

 private:
  enum : uint32_t { kReady = 1u << 0, kStopping = 1u << 1 };
  struct Consumer {
    ProxyDataCallback cb;
    void* user;
    uint64_t cursor;  // next video frame seq for this consumer
    bool need_key;
  };

  explicit CMediaProxy(const ProxyConfig* cfg);
  ~CMediaProxy();
  CMediaProxy(const CMediaProxy&) = delete;
  CMediaProxy& operator=(const CMediaProxy&) = delete;

  bool start();
  void destroy();
  static void* eventThreadEntry(void* arg);
  void eventLoop();
  void putEvent(int evt);
  bool takeEvent(int* evt);
  void dropEvents();
  void reconnect();
  void startSource();
  void stopSource();
  void describe(int evt);
  void noteMedia();
  static void stateChanged();
  void logUnusedTracks(const ProxySourceDesc& d);

  // Video and audio paths (media_proxy_video.cpp, media_proxy_audio.cpp).
  int needVideoRecodec(const uint8_t* data, int len);
  int needAudioRecodec();
  void learnAudioFormat(const uint8_t* data, int len);
  bool videoRecoderInit(int src_codec, int w, int h, const ProxyVideoParams& out);
  bool audioRecoderInit(const ProxySourceDesc& src, const ProxyAudioParams& out);
  void videoOutputFor(const ProxySourceDesc& src, ProxyVideoParams* out) const;
  void audioOutputFor(const ProxySourceDesc& src, ProxyAudioParams* out) const;
  void passVideo(uint8_t* data, int len);
  int getParamSets(uint8_t* buf, int size);
  static void onDecodedVideo(AVFrame* frame, void* user);
  static void onEncodedVideo(uint8_t* data, int len, int extra, void* user);
  static void onDecodedAudio(AVFrame* frame, void* user);
  static void onEncodedAudio(uint8_t* data, int len, int extra, void* user);
  void freeRecoders();

  // Delivery (media_proxy_deliver.cpp).
  void deliverVideo(const uint8_t* data, int len);
  void deliverAudio(const uint8_t* data, int len, int samples);
  void resetConsumers();

  std::atomic<int> m_refs{1};
  std::atomic<uint32_t> m_state{0};
  ProxyConfig m_cfg;
  std::atomic<int> m_kind{PROXY_SOURCE_NONE};

  // Source description (m_desc_mutex).
  std::mutex m_desc_mutex;
  ProxySourceDesc m_desc{};
  std::atomic<uint32_t> m_media{0};
  std::atomic<uint64_t> m_ready_ms{0};

  // Reconnects.
  std::atomic<int> m_delay{1};
  std::atomic<uint64_t> m_media_since{0};  // first media after the last (re)connect
  std::atomic<uint32_t> m_starts{0};
  std::atomic<uint32_t> m_media_start{0};  // start number of the last client that delivered media
  std::atomic<uint32_t> m_reconnects{0};

  // The client (m_proxy_mutex guards set-up and teardown).
  std::mutex m_proxy_mutex;
  CProxySource* m_source = nullptr;
  int m_source_hint = 0;

  // Events: a small ring, and the wake-up of timed waits.
  static constexpr int kEvents = 32;
  std::mutex m_evt_mutex;
  std::condition_variable m_evt_cond;
  int m_events[kEvents] = {};
  int m_evt_head = 0;
  int m_evt_count = 0;
  SysThread m_thread;

  // Consumers and the GOP cache (m_cons_mutex, held while consumers run).
  std::recursive_mutex m_cons_mutex;
  Consumer m_consumers[PROXY_MAX_CONSUMERS] = {};
  int m_consumer_count = 0;
  uint64_t m_seq = 0;  // video frames delivered so far
  CProxyGopCache m_gop;

  // Decisions and recoders: used on the client's thread only.
  std::atomic<int> m_vdecision{PROXY_UNDECIDED};
  std::atomic<int> m_adecision{PROXY_UNDECIDED};
  ProxyVideoParams m_vout{};  // fixed at the first video decision
  ProxyAudioParams m_aout{};  // fixed at the first audio decision
  bool m_vout_fixed = false;
  bool m_aout_fixed = false;
  int m_vdec_codec = 0;  // source codec the recoder was made for
  ProxySourceDesc m_adec_src{};
  bool m_video_forced_logged = false;
  bool m_audio_forced_logged = false;
  bool m_bframes_logged = false;
  bool m_unused_logged[2] = {false, false};  // client threads, one at a time
  CVideoDecoder* m_vdec = nullptr;
  CVideoEncoder* m_venc = nullptr;
  CEncoderFeedback m_vfeedback;  // outlives the recoders
  CAudioDecoder* m_adec = nullptr;
  CAudioEncoder* m_aenc = nullptr;
  uint8_t* m_join = nullptr;  // parameter sets + key frame
  int m_join_cap = 0;

  friend struct MediaProxyTestPeer;
};
