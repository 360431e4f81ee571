// Memory-mapped V4L2 capture buffers: set-up, streaming, and taking and
// returning one filled buffer at a time.
#pragma once
#include <cstddef>
#include <cstdint>

#include "media/v4l2_device.h"

constexpr int V4L2_STREAM_MAX_BUFFERS = 8;

struct V4L2_FRAME {
  uint32_t index;
  uint8_t* data;
  uint32_t bytesused;
  uint32_t length;  // size of the mapped buffer
};

// Result of CV4l2Stream::next.
enum { V4L2_NEXT_GONE = -1, V4L2_NEXT_NONE = 0, V4L2_NEXT_FRAME = 1 };

class CV4l2Stream {
 public:
  CV4l2Stream();
  ~CV4l2Stream();
  CV4l2Stream(const CV4l2Stream&) = delete;
  CV4l2Stream& operator=(const CV4l2Stream&) = delete;

  // Requests and maps count buffers of the current format.
  bool setup(CV4l2Device* dev, int count);
  // Queues every buffer and starts streaming.
  bool start();
  // Waits up to timeout_ms for a filled buffer. V4L2_NEXT_GONE when the
  // device has disappeared (ENODEV).
  int next(int timeout_ms, V4L2_FRAME* frame);
  // Gives a buffer back to the driver; false when that failed (errno set).
  bool release(const V4L2_FRAME& frame);
  // Stops streaming and unmaps and frees the buffers.
  void teardown();
  bool isStreaming() const { return m_bStreaming; }

 private:
  CV4l2Device* m_pDev;
  int m_nCount;
  void* m_pStart[V4L2_STREAM_MAX_BUFFERS];
  uint32_t m_nLength[V4L2_STREAM_MAX_BUFFERS];
  bool m_bStreaming;
};
