/*
 * Merges the feedback of several viewers into two answers for one encoder: whether a key picture
 * is due, and which bit rate to use next. Key requests run on atomics alone, while estimates and
 * the current rate share m_mutex. Times are microseconds supplied by the caller.
 */
#include "media/encoder_feedback.h"

CEncoderFeedback::CEncoderFeedback() = default;

bool CEncoderFeedback::requestKeyFrame(uint64_t now_us) {
  uint64_t last = m_lastKeyUs.load();
  // m_keyForced lets the first request through whatever the clock reads. The now_us >= last test
  // keeps the unsigned subtraction from wrapping.
  if (m_keyForced.load() && now_us >= last && now_us - last < uint64_t(ENCODER_KEY_GAP_MS) * 1000) return false;
  // Two viewers asking at once: one of them forces it.
  if (!m_lastKeyUs.compare_exchange_strong(last, now_us)) return false;
  m_keyForced.store(true);
  m_keyDue.store(true);
  return true;
}

// Reading and clearing in one step means a request arriving meanwhile is kept for the next
// picture.
bool CEncoderFeedback::takeKeyFrame() { return m_keyDue.exchange(false); }

void CEncoderFeedback::setEstimate(const void* viewer, int64_t bps, uint64_t now_us) {
  if (!viewer || bps < 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (int i = 0; i < m_count; i++) {
    if (m_viewers[i].id == viewer) {
      m_viewers[i].bps = bps;
      m_viewers[i].at_us = now_us;
      return;
    }
  }
  if (m_count < ENCODER_MAX_VIEWERS) {
    m_viewers[m_count++] = {viewer, bps, now_us};
    return;
  }
  // Full: a viewer that went silent gives its place.
  for (int i = 0; i < m_count; i++) {
    if (now_us > m_viewers[i].at_us && now_us - m_viewers[i].at_us > ENCODER_ESTIMATE_FRESH_US) {
      m_viewers[i] = {viewer, bps, now_us};
      return;
    }
  }
}

void CEncoderFeedback::dropViewer(const void* viewer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (int i = 0; i < m_count; i++) {
    if (m_viewers[i].id == viewer) {
      // The last entry fills the gap; the order of viewers has no meaning.
      m_viewers[i] = m_viewers[--m_count];
      return;
    }
  }
}

int CEncoderFeedback::viewerCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_count;
}

int64_t CEncoderFeedback::floorBitrate(int64_t configured) {
  // 4000000 gives 400000, 1000000 gives 150000, and 100000 stays 100000.
  int64_t floor = configured / 10;
  if (floor < ENCODER_FLOOR_MIN_BPS) floor = ENCODER_FLOOR_MIN_BPS;
  return floor < configured ? floor : configured;
}

// The caller must hold m_mutex.
int64_t CEncoderFeedback::lowestFresh(int64_t configured, uint64_t now_us) const {
  int64_t lowest = configured;
  for (int i = 0; i < m_count; i++) {
    const Viewer& v = m_viewers[i];
    if (now_us > v.at_us && now_us - v.at_us > ENCODER_ESTIMATE_FRESH_US) continue;
    if (v.bps < lowest) lowest = v.bps;
  }
  return lowest;
}

int64_t CEncoderFeedback::nextBitrate(int64_t configured, uint64_t now_us) {
  if (configured <= 0) return configured;
  std::lock_guard<std::mutex> lock(m_mutex);
  int64_t floor = floorBitrate(configured);
  int64_t target = lowestFresh(configured, now_us);
  if (target < floor) target = floor;
  if (m_current <= 0 || m_current > configured) m_current = configured;
  if (target < m_current) {
    m_current = target;
  } else if (target > m_current) {
    uint64_t dt = now_us > m_lastUs ? now_us - m_lastUs : 0;
    // A long pause between calls earns at most one second of rise.
    if (dt > 1000000) dt = 1000000;
    double per_second = (double)m_current * ENCODER_RISE_PER_SECOND;
    if (per_second < (double)ENCODER_RISE_MIN_BPS) per_second = (double)ENCODER_RISE_MIN_BPS;
    // At 1000000 bit/s and 40 ms since the last call the step is 150000 * 0.04 = 6000. Below about
    // 333333 bit/s the fixed minimum rise takes over.
    int64_t step = (int64_t)(per_second * (double)dt / 1e6);
    m_current = m_current + step < target ? m_current + step : target;
  }
  m_lastUs = now_us;
  return m_current;
}
