/*
 * Runs the buffer cycle of a V4L2 capture device: request, map, queue, stream, dequeue and queue
 * again. The calls go setup, start, then next and release in turn for every picture, and teardown
 * at the end. The device pointer is borrowed and must outlive the stream or its teardown, which
 * the destructor also runs. A picture from next points straight into a mapped buffer, so its bytes
 * may be used only until release.
 */
#include "media/v4l2_stream.h"

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "runtime/sys_log.h"

namespace {

v4l2_buffer mmap_buffer(uint32_t index) {
  v4l2_buffer b;
  // Zeroing also clears the reserved fields, which the V4L2 interface wants to be 0.
  memset(&b, 0, sizeof(b));
  b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b.memory = V4L2_MEMORY_MMAP;
  b.index = index;
  return b;
}

}  // namespace

CV4l2Stream::CV4l2Stream() : m_pDev(nullptr), m_nCount(0), m_pStart(), m_nLength(), m_bStreaming(false) {}

CV4l2Stream::~CV4l2Stream() { teardown(); }

bool CV4l2Stream::setup(CV4l2Device* dev, int count) {
  // Drops the buffers of an earlier setup first, so setup can be called again, for example after a
  // change of format.
  teardown();
  if (!dev || count <= 0) return false;
  if (count > V4L2_STREAM_MAX_BUFFERS) count = V4L2_STREAM_MAX_BUFFERS;
  v4l2_requestbuffers req;
  memset(&req, 0, sizeof(req));
  req.count = (uint32_t)count;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  if (dev->xioctl(VIDIOC_REQBUFS, &req) != 0 || req.count == 0) {
    log_print(HT_LOG_ERR, "%s, VIDIOC_REQBUFS failed, errno=%d\r\n", "CV4l2Stream::setup", errno);
    return false;
  }
  m_pDev = dev;
  // The driver may grant fewer or more buffers than requested; the arrays hold at most
  // V4L2_STREAM_MAX_BUFFERS.
  int granted = req.count > V4L2_STREAM_MAX_BUFFERS ? V4L2_STREAM_MAX_BUFFERS : (int)req.count;
  for (int i = 0; i < granted; i++) {
    v4l2_buffer b = mmap_buffer((uint32_t)i);
    if (dev->xioctl(VIDIOC_QUERYBUF, &b) != 0) break;
    void* p = dev->xmmap(b.length, b.m.offset);
    if (p == MAP_FAILED) break;
    m_pStart[i] = p;
    m_nLength[i] = b.length;
    // Counts up with every mapping, so that after a failure teardown unmaps just the buffers that
    // were mapped. It is also the index of the failed buffer in the log line below.
    m_nCount = i + 1;
  }
  if (m_nCount != granted) {
    log_print(HT_LOG_ERR, "%s, mapping buffer %d failed, errno=%d\r\n", "CV4l2Stream::setup", m_nCount, errno);
    teardown();
    return false;
  }
  return true;
}

bool CV4l2Stream::start() {
  if (!m_pDev || m_nCount == 0) return false;
  if (m_bStreaming) return true;
  // The driver can fill only queued buffers, so all of them are handed over before streaming
  // starts.
  for (int i = 0; i < m_nCount; i++) {
    v4l2_buffer b = mmap_buffer((uint32_t)i);
    if (m_pDev->xioctl(VIDIOC_QBUF, &b) != 0) {
      log_print(HT_LOG_ERR, "%s, VIDIOC_QBUF failed, errno=%d\r\n", "CV4l2Stream::start", errno);
      return false;
    }
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (m_pDev->xioctl(VIDIOC_STREAMON, &type) != 0) {
    log_print(HT_LOG_ERR, "%s, VIDIOC_STREAMON failed, errno=%d\r\n", "CV4l2Stream::start", errno);
    return false;
  }
  m_bStreaming = true;
  return true;
}

int CV4l2Stream::next(int timeout_ms, V4L2_FRAME* frame) {
  if (!m_bStreaming) return V4L2_NEXT_NONE;
  short revents = 0;
  int ret = m_pDev->xpoll(timeout_ms, &revents);
  if (ret < 0) return errno == ENODEV ? V4L2_NEXT_GONE : V4L2_NEXT_NONE;
  if (ret == 0) return V4L2_NEXT_NONE;
  // POLLERR also comes for a vanished device: the dequeue tells which.
  v4l2_buffer b = mmap_buffer(0);
  if (m_pDev->xioctl(VIDIOC_DQBUF, &b) != 0) return errno == ENODEV ? V4L2_NEXT_GONE : V4L2_NEXT_NONE;
  if (b.index >= (uint32_t)m_nCount) return V4L2_NEXT_NONE;
  frame->index = b.index;
  frame->data = static_cast<uint8_t*>(m_pStart[b.index]);
  frame->length = m_nLength[b.index];
  frame->bytesused = b.bytesused > frame->length ? frame->length : b.bytesused;
  // A damaged picture is still reported as a frame, with no bytes, because the caller has to
  // release its buffer.
  if (b.flags & V4L2_BUF_FLAG_ERROR) frame->bytesused = 0;
  return V4L2_NEXT_FRAME;
}

bool CV4l2Stream::release(const V4L2_FRAME& frame) {
  v4l2_buffer b = mmap_buffer(frame.index);
  return m_pDev && m_pDev->xioctl(VIDIOC_QBUF, &b) == 0;
}

void CV4l2Stream::teardown() {
  if (!m_pDev) return;
  if (m_bStreaming) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Streaming stops before the unmapping so the driver no longer fills the buffers. The request
    // for 0 buffers at the end frees them, which comes last because drivers may refuse it while
    // mappings exist.
    m_pDev->xioctl(VIDIOC_STREAMOFF, &type);
    m_bStreaming = false;
  }
  for (int i = 0; i < m_nCount; i++) m_pDev->xmunmap(m_pStart[i], m_nLength[i]);
  m_nCount = 0;
  v4l2_requestbuffers req;
  memset(&req, 0, sizeof(req));
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  m_pDev->xioctl(VIDIOC_REQBUFS, &req);
  m_pDev = nullptr;
}
