// A bounded ring of coded frames between a source (capture thread, file
// reader, proxy) and the pacer: producers never wait, a full ring refuses.
#pragma once
#include <cstdint>
#include <mutex>

#include "velocast/rtc_media.h"

class RtcFrameRing {
 public:
  static constexpr uint32_t kSlots = 40;
  RtcFrameRing() = default;
  ~RtcFrameRing() { clear(); }
  RtcFrameRing(const RtcFrameRing&) = delete;
  RtcFrameRing& operator=(const RtcFrameRing&) = delete;

  // Takes the frame (its buffer is the ring's from then on); false when the
  // ring holds limit frames or more (the caller keeps the buffer).
  bool push(const RTC_MEDIA_FRAME& f, uint32_t limit = kSlots);
  // The oldest frame, without taking it; false when empty.
  bool peek(RTC_MEDIA_FRAME* f) const;
  // Takes the oldest frame; false when empty.
  bool pop(RTC_MEDIA_FRAME* f);
  uint32_t count() const;
  // Frees every frame.
  void clear();

 private:
  mutable std::mutex m_mutex;
  RTC_MEDIA_FRAME m_slots[kSlots] = {};
  uint32_t m_head = 0;
  uint32_t m_count = 0;
};
