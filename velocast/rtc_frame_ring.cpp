#include "velocast/rtc_frame_ring.h"

#include <cstdlib>

bool RtcFrameRing::push(const RTC_MEDIA_FRAME& f, uint32_t limit) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (limit > kSlots) limit = kSlots;
  if (m_count >= limit) return false;
  m_slots[(m_head + m_count) % kSlots] = f;
  m_count++;
  return true;
}

bool RtcFrameRing::peek(RTC_MEDIA_FRAME* f) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_count == 0) return false;
  *f = m_slots[m_head];
  return true;
}

bool RtcFrameRing::pop(RTC_MEDIA_FRAME* f) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_count == 0) return false;
  *f = m_slots[m_head];
  m_slots[m_head] = RTC_MEDIA_FRAME{};
  m_head = (m_head + 1) % kSlots;
  m_count--;
  return true;
}

uint32_t RtcFrameRing::count() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_count;
}

void RtcFrameRing::clear() {
  RTC_MEDIA_FRAME f;
  while (pop(&f)) free(f.alloc);
}
