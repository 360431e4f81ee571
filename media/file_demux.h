// File demuxer: reads a media file in the working folder and hands out H.264
// (or H.265) access units in Annex B form and audio coded in the session's
// codec. Video passes through when codec, size, profile and frame order suit
// the receiver, and is recoded otherwise; Opus, G.711 A-law and mu-law audio
// can pass through as it is (setAudioPassThrough), other audio is recoded.
// The file is played loop_nums times.
#pragma once
#include <cstdint>

#include "media/media_types.h"

struct AVFormatContext;
struct AVFrame;
struct AVPacket;
class CVideoDecoder;
class CAudioDecoder;
class CVideoEncoder;
class CAudioEncoder;

enum { FILE_MEDIA_VIDEO = 0, FILE_MEDIA_AUDIO = 1 };

// type: FILE_MEDIA_VIDEO or FILE_MEDIA_AUDIO; samples: audio samples per
// channel the frame covers (0 for video); pace: 1, file media is paced by
// the consumer. data is valid only during the call.
typedef void (*FileDataCallback)(uint8_t* data, int len, int type, int samples, int pace, void* user);

#define FILE_DEMUX_PATH_LEN 1024

class CFileDemux {
 public:
  // Opens the file; isOpened tells whether that worked. loop_nums of 0 or 1
  // plays it once.
  CFileDemux(const char* path, int loop_nums);
  ~CFileDemux();
  CFileDemux(const CFileDemux&) = delete;
  CFileDemux& operator=(const CFileDemux&) = delete;

  bool open(const char* path);
  // codec: VIDEO_CODEC_*; width/height: wanted size; bitrate kbit/s (0 auto).
  bool setVideoFormat(int codec, int width, int height, double framerate, int bitrate);
  // codec: AUDIO_CODEC_*; bitrate kbit/s (0 auto).
  bool setAudioFormat(int codec, int samplerate, int channels, int bitrate);
  // The file's audio frames go out as they are, without decoder or
  // encoder: only for Opus (at most 2 channels), and for G.711 at 8000 Hz
  // mono. G.711 is cut into 20 ms frames. False (nothing changed) for
  // other audio or after a format was set.
  bool setAudioPassThrough();
  bool isAudioPassThrough() const { return m_bAudioPass; }
  void setCallback(FileDataCallback cb, void* user);
  // Reads one packet and delivers what it yields; false after the last pass
  // or on a read error.
  bool readFrame();

  bool isOpened() const { return m_pFormatContext != nullptr; }
  bool hasVideo() const { return m_nVideoIndex >= 0; }
  bool hasAudio() const { return m_nAudioIndex >= 0; }
  int getVideoCodec() const;  // VIDEO_CODEC_*, 0 for others
  int getWidth() const;
  int getHeight() const;
  // Average frame rate when within 1..60, else the base rate, else 25.
  double getFramerate() const;
  int getAudioCodec() const;  // AUDIO_CODEC_*, 0 for others
  int getSamplerate() const;
  int getChannels() const;
  bool isVideoRecoding() const { return m_pVideoDecoder != nullptr; }
  // The recoder's encoder (key picture requests, estimates); null when the
  // video passes through.
  CVideoEncoder* videoEncoder() const { return m_pVideoEncoder; }
  int getPlayCount() const { return m_nPlayCount; }

 private:
  void closeInput();
  bool prepareAnnexB();
  bool canPassThrough(int codec_id, int width, int height);
  bool toAnnexB(AVPacket* pkt, uint8_t** data, int* len);
  void deliverVideo(AVPacket* pkt, int64_t ts);
  void passVideo(uint8_t* data, int len, bool key);
  void handleAudio(AVPacket* pkt);
  void passAudio(AVPacket* pkt);
  void finish();
  void output(uint8_t* data, int len, int type, int samples);
  uint8_t* scratch(int size);

  static void onVideoPicture(AVFrame* frame, void* user);
  static void onVideoEncoded(uint8_t* data, int len, int extra, void* user);
  static void onAudioFrame(AVFrame* frame, void* user);
  static void onAudioEncoded(uint8_t* data, int len, int extra, void* user);

  char m_szPath[FILE_DEMUX_PATH_LEN];
  int m_nAudioIndex;
  int m_nVideoIndex;
  int m_nNalLength;
  AVFormatContext* m_pFormatContext;
  CVideoDecoder* m_pVideoDecoder;
  CAudioDecoder* m_pAudioDecoder;
  CVideoEncoder* m_pVideoEncoder;
  CAudioEncoder* m_pAudioEncoder;
  bool m_bFirst;
  bool m_bVideoReady;  // setVideoFormat succeeded: video is delivered
  bool m_bAudioPass;   // audio frames are delivered as read
  bool m_bEnded;
  FileDataCallback m_pCallback;
  void* m_pUserdata;
  int m_nPlayCount;
  int m_nPlayLimit;
  AVPacket* m_pPacket;
  uint8_t* m_pScratch;  // parameter sets + picture, grown on demand
  unsigned int m_nScratchSize;
};
