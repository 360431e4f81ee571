// What the viewers of one encoder ask of it through their RTCP feedback:
// key pictures, at most one forced per ENCODER_KEY_GAP_MS whoever asks, and
// a bit rate that follows the lowest recent estimate among them, between a
// floor and the configured rate. A drop is taken at once; a rise at most
// ENCODER_RISE_PER_SECOND of the rate (at least ENCODER_RISE_MIN_BPS) per
// second. Any thread may call every method.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

constexpr uint32_t ENCODER_KEY_GAP_MS = 500;
constexpr int ENCODER_MAX_VIEWERS = 16;
// An estimate not renewed for this long no longer counts (the viewer left
// or stopped sending feedback).
constexpr uint64_t ENCODER_ESTIMATE_FRESH_US = 5000000;
constexpr double ENCODER_RISE_PER_SECOND = 0.15;
constexpr int64_t ENCODER_RISE_MIN_BPS = 50000;
// The floor: a tenth of the configured rate, at least this (never above the
// configured rate).
constexpr int64_t ENCODER_FLOOR_MIN_BPS = 150000;

class CEncoderFeedback {
 public:
  CEncoderFeedback();
  CEncoderFeedback(const CEncoderFeedback&) = delete;
  CEncoderFeedback& operator=(const CEncoderFeedback&) = delete;

  // A viewer lost the picture: true when this request forces the next
  // picture to be a key picture, false when one was forced less than
  // ENCODER_KEY_GAP_MS ago (that one serves it too).
  bool requestKeyFrame(uint64_t now_us);
  // The encoding thread, before each picture: a forced key picture is due.
  bool takeKeyFrame();

  // A viewer's estimate in bit/s (REMB); viewer names it until dropViewer.
  // When all slots are taken by fresh estimates, it is ignored.
  void setEstimate(const void* viewer, int64_t bps, uint64_t now_us);
  void dropViewer(const void* viewer);
  // Bit rate (bit/s) for the next picture of an encoder configured for
  // configured bit/s; configured when no viewer gave a fresh estimate.
  int64_t nextBitrate(int64_t configured, uint64_t now_us);
  // Viewers with an estimate (tests, status).
  int viewerCount();

  static int64_t floorBitrate(int64_t configured);

 private:
  struct Viewer {
    const void* id;
    int64_t bps;
    uint64_t at_us;
  };
  int64_t lowestFresh(int64_t configured, uint64_t now_us) const;

  std::atomic<uint64_t> m_lastKeyUs{0};
  std::atomic<bool> m_keyForced{false};  // some key picture was forced before
  std::atomic<bool> m_keyDue{false};
  std::mutex m_mutex;  // the viewers and the rate
  Viewer m_viewers[ENCODER_MAX_VIEWERS] = {};
  int m_count = 0;
  int64_t m_current = 0;  // 0: none chosen yet
  uint64_t m_lastUs = 0;
};
