// What the media proxy needs from a network source client: the choice of
// client by URL scheme, the client's media description, and the interface
// through which the proxy starts, stops and questions a client. The client
// adapters live with the program that links the source clients; they call
// back into the proxy (CMediaProxy::onClientEvent/Video/Audio) on the
// client's threads, under the client's callback mutex.
#pragma once
#include <cstdint>

// Source client kinds, chosen by the first bytes of the URL (case-sensitive).
enum {
  PROXY_SOURCE_NONE = 0,
  PROXY_SOURCE_RTSP = 1,     // rtsp://, rtsps://
  PROXY_SOURCE_RTSP_WS = 2,  // ws://, wss:// (RTSP over WebSocket)
  PROXY_SOURCE_HTTP = 3,     // http://, https:// (probed: RTSP tunnel or MJPEG)
  PROXY_SOURCE_RTMP = 4,     // rtmp://, rtmpt://, rtmps://, rtmpe://, rtmpfp://, rtmpte://, rtmpts://
  PROXY_SOURCE_SRT = 5,      // srt://
  PROXY_SOURCE_PUBLISH = 6,  // publish:<application>/<name> (a WHIP publisher pushes it)
};

int media_proxy_source_kind(const char* url);

// Event codes of the source clients that the proxy acts on.
enum {
  PROXY_EVT_RTSP_PLAYING = 3,
  PROXY_EVT_MJPEG_CONNECTED = 23,
  PROXY_EVT_RTMP_VIDEO = 47,
  PROXY_EVT_RTMP_AUDIO = 48,
  PROXY_EVT_SRT_VIDEO = 67,
  PROXY_EVT_SRT_AUDIO = 68,
  PROXY_EVT_PUBLISH_READY = 80,  // a publisher's codecs are known (from its offer)
  PROXY_EVT_RTSP_AUTH_FAILED = 6,
  PROXY_EVT_MJPEG_AUTH_FAILED = 26,
};

// 1 for the codes after which the client's media description is read.
int media_proxy_is_describe_event(int evt);
// 1 for stopped, connection failed and no-data codes of the four clients.
int media_proxy_is_reconnect_event(int evt);

constexpr int PROXY_AAC_CONFIG_MAX = 64;

// Media description of a source as its client knows it. Zero means not
// known (codec 0: the medium is absent so far).
struct ProxySourceDesc {
  int video_codec;  // VIDEO_CODEC_*
  int width;
  int height;
  double framerate;
  int audio_codec;  // AUDIO_CODEC_*
  int samplerate;
  int channels;
  int g726_bits;
  uint8_t aac_config[PROXY_AAC_CONFIG_MAX];  // AudioSpecificConfig for raw AAC frames
  int aac_config_len;
  char unused[2][32];  // codec of a video (0) or audio (1) track the client cannot play; "" none
};

class CProxySource {
 public:
  virtual ~CProxySource() {}
  // Starts the client (its threads run on). 1 started, 0 refused.
  virtual int start() = 0;
  // Tears the session down and closes the client; no callback runs after it
  // returned. Never called from a callback.
  virtual void stop() = 0;
  // Copies what the client knows after event evt into d (fields of the
  // other medium are left alone).
  virtual void describe(int evt, ProxySourceDesc* d) = 0;
  // Parameter sets of the video codec, each with its start code (H.264 SPS
  // and PPS; H.265 VPS, SPS and PPS); bytes written.
  virtual int getParamSets(uint8_t* buf, int size) = 0;
  // Hands the stored parameter sets to the proxy's video path (under the
  // client's callback mutex); clients that push them themselves do nothing.
  virtual void pushParamSets() = 0;
  // Short name for the log ("rtsp", "rtmp", "srt", "mjpeg").
  virtual const char* name() const = 0;
};
