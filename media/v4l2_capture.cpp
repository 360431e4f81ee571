// The camera's capture thread and the three picture paths of
// CWVideoCapture: pass-through, decode and encode, encode.
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "media/wvideo_capture.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {

// Short enough that a stop is noticed quickly, long enough for 5 fps.
constexpr int kPollTimeoutMs = 250;

// Plane pointers of a picture that lies in buf with the driver's line
// length; returns the bytes the picture covers, or -1.
int wrap_planes(AVFrame* pic, uint8_t* buf, uint32_t bytes_per_line, bool swap_uv) {
  AVPixelFormat fmt = (AVPixelFormat)pic->format;
  int ret = av_image_fill_arrays(pic->data, pic->linesize, buf, fmt, pic->width, pic->height, 1);
  if (ret < 0) return -1;
  if (bytes_per_line > (uint32_t)pic->linesize[0]) {
    // Padded rows: every plane's line grows in the same ratio (V4L2 rule).
    int lines[4] = {0};
    int base = pic->linesize[0];
    for (int p = 0; p < 4; p++) lines[p] = (int)((int64_t)pic->linesize[p] * bytes_per_line / base);
    ret = av_image_fill_pointers(pic->data, fmt, pic->height, buf, lines);
    if (ret < 0) return -1;
    memcpy(pic->linesize, lines, sizeof(lines));
  }
  if (swap_uv) {
    uint8_t* u = pic->data[1];
    pic->data[1] = pic->data[2];
    pic->data[2] = u;
  }
  return ret;
}

}  // namespace

void CWVideoCapture::markLost() {
  if (m_bLost.exchange(true)) return;
  log_print(HT_LOG_ERR, "%s, camera %d disappeared (ENODEV), capture stopped\r\n", "CWVideoCapture::capture", m_nIndex);
}

int CWVideoCapture::encodeRaw(const V4L2_FRAME& frame) {
  if (!m_encoder.isInitialized()) return 0;
  const VideoEncodeParams& src = m_encoder.getParams();
  AVFrame* pic = m_encoder.getInputFrame();
  if (!pic) return 0;
  pic->format = src.SrcPixFmt;
  pic->width = src.SrcWidth;
  pic->height = src.SrcHeight;
  int need = wrap_planes(pic, frame.data, m_nBytesPerLine, m_bSwapUV != 0);
  if (need < 0 || (uint32_t)need > frame.bytesused) return 0;  // a short picture is not encoded
  return m_encoder.encode(pic) ? 1 : 0;
}

// The codec reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the data:
// zero them in the mapped buffer when it has room.
int CWVideoCapture::decodeMjpeg(const V4L2_FRAME& frame) {
  if (frame.length - frame.bytesused < AV_INPUT_BUFFER_PADDING_SIZE) {
    log_print(HT_LOG_WARN, "%s, picture fills its buffer, skipped\r\n", "CWVideoCapture::capture");
    return 0;
  }
  memset(frame.data + frame.bytesused, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  return m_decoder.decode(frame.data, (int)frame.bytesused, 0) ? 1 : 0;
}

int CWVideoCapture::capture() {
  if (!m_bInited || m_bLost) return 0;
  V4L2_FRAME frame;
  int got = m_stream.next(kPollTimeoutMs, &frame);
  if (got == V4L2_NEXT_GONE) markLost();
  if (got != V4L2_NEXT_FRAME) return 0;

  int ret = 0;
  if (frame.bytesused == 0) {
    ret = 0;
  } else if (m_bDecode) {
    ret = decodeMjpeg(frame);
  } else if (m_bEncode) {
    ret = encodeRaw(frame);
  } else {
    m_callbacks.deliver(frame.data, (int)frame.bytesused, 1);
    ret = 1;
  }
  if (!m_stream.release(frame) && errno == ENODEV) markLost();
  return ret;
}

void* CWVideoCapture::captureThread(void* arg) {
  auto* self = static_cast<CWVideoCapture*>(arg);
  while (self->m_bRunning && !self->m_bLost) {
    if (!self->capture()) sys_os_sleep_ms(10);
  }
  __atomic_store_n(&self->m_nThreadAlive, 0, __ATOMIC_RELEASE);
  return nullptr;
}
