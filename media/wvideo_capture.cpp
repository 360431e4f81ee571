// Camera capture object: the shared instance table, set-up of the camera's
// media type, the choice of path, and teardown.
#include "media/wvideo_capture.h"

#include <linux/videodev2.h>

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "media/v4l2_enum.h"
#include "media/v4l2_formats.h"
#include "media/v4l2_media_type.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {

constexpr int kCaptureBuffers = 4;

// Created during static initialisation, before any capture object exists.
void* g_camera_table_mutex = sys_os_create_mutex();
CWVideoCapture* g_camera_table[MAX_VIDEO_CAPTURE];

}  // namespace

CWVideoCapture::CWVideoCapture(int index)
    : m_nIndex(index),
      m_nRefCnt(1),
      m_nWidth(640),
      m_nHeight(480),
      m_dFramerate(15.0),
      m_nBitrate(0),
      m_nFormatCode(0),
      m_bDecode(false),
      m_bEncode(false),
      m_pMutex(sys_os_create_mutex()),
      m_bInited(false),
      m_bRunning(false),
      m_nThreadAlive(0),
      m_pDevice(nullptr),
      m_nFourcc(0),
      m_nBytesPerLine(0),
      m_bSwapUV(0),
      m_bLost(false) {
  m_encoder.addCallback(onEncoded, this);
}

CWVideoCapture::~CWVideoCapture() {
  stopCapture();
  sys_os_destroy_mutex(m_pMutex);
  m_pMutex = nullptr;
  // The encoder and the decoder are destroyed (and drained) after this.
}

CWVideoCapture* CWVideoCapture::getInstance(int index) {
  if (index < 0 || index >= MAX_VIDEO_CAPTURE) return nullptr;
  SysLock lock(g_camera_table_mutex);
  CWVideoCapture*& slot = g_camera_table[index];
  if (slot) {
    slot->m_nRefCnt++;
    return slot;
  }
  slot = new CWVideoCapture(index);
  return slot;
}

void CWVideoCapture::freeInstance(int index) {
  if (index < 0 || index >= MAX_VIDEO_CAPTURE) return;
  SysLock lock(g_camera_table_mutex);
  CWVideoCapture*& slot = g_camera_table[index];
  if (!slot) return;
  if (--slot->m_nRefCnt > 0) return;
  delete slot;
  slot = nullptr;
}

int CWVideoCapture::getRefCount() {
  SysLock lock(g_camera_table_mutex);
  return m_nRefCnt;
}

int CWVideoCapture::getSourceCodec(int format_code) {
  return format_code == CAMERA_FMT_MJPEG ? VIDEO_CODEC_JPEG : VIDEO_CODEC_NONE;
}

int CWVideoCapture::setOutputCodec(int codec) {
  if (m_nFormatCode == CAMERA_FMT_MJPEG) {
    m_bDecode = m_bEncode = codec != VIDEO_CODEC_JPEG;
    return 1;
  }
  if (m_nFormatCode != 0) {
    m_bEncode = true;
    m_bDecode = false;
    return 1;
  }
  return 0;
}

char* CWVideoCapture::getFmtp(int pt) { return m_encoder.getFmtp(pt); }

void CWVideoCapture::addCallback(EncodedDataCallback cb, void* user) { m_callbacks.add(cb, user); }

void CWVideoCapture::delCallback(EncodedDataCallback cb, void* user) { m_callbacks.del(cb, user); }

void CWVideoCapture::onEncoded(uint8_t* data, int len, int extra, void* user) {
  static_cast<CWVideoCapture*>(user)->m_callbacks.deliver(data, len, extra);
}

void CWVideoCapture::onDecoded(AVFrame* frame, void* user) { static_cast<CWVideoCapture*>(user)->onDecodedFrame(frame); }

void CWVideoCapture::onDecodedFrame(AVFrame* frame) {
  if (m_bEncode) m_encoder.encode(frame);
}

// The current type as the driver reports it: format code, size, line
// length and frame rate.
bool CWVideoCapture::readCurrentType() {
  v4l2_format f;
  memset(&f, 0, sizeof(f));
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (m_pDevice->xioctl(VIDIOC_G_FMT, &f) != 0) return false;
  int code = v4l2_format_code(f.fmt.pix.pixelformat, &m_bSwapUV);
  if (code == 0 || f.fmt.pix.width == 0 || f.fmt.pix.height == 0) return false;
  v4l2_streamparm p;
  memset(&p, 0, sizeof(p));
  p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (m_pDevice->xioctl(VIDIOC_G_PARM, &p) != 0) return false;
  const v4l2_fract& t = p.parm.capture.timeperframe;
  if (t.numerator == 0 || t.denominator == 0) return false;
  m_nFormatCode = code;
  m_nFourcc = f.fmt.pix.pixelformat;
  m_nWidth = (int)f.fmt.pix.width;
  m_nHeight = (int)f.fmt.pix.height;
  m_nBytesPerLine = f.fmt.pix.bytesperline;
  m_dFramerate = (double)t.denominator / t.numerator;
  return true;
}

bool CWVideoCapture::openCamera(int codec, int width, int height, double framerate) {
  V4L2_CAMERA_INFO cams[V4L2_MAX_CAMERAS];
  CV4l2System* system = v4l2_system();
  int count = v4l2_list_cameras(system, cams, V4L2_MAX_CAMERAS);
  if (m_nIndex >= count) return false;
  m_pDevice = system->openNode(cams[m_nIndex].path);
  if (!m_pDevice) return false;
  if (!v4l2_choose_type(m_pDevice, codec, width, height)) return false;
  v4l2_apply_framerate(m_pDevice, framerate);
  return readCurrentType() && m_stream.setup(m_pDevice, kCaptureBuffers);
}

void CWVideoCapture::closeCamera() {
  m_stream.teardown();
  delete m_pDevice;
  m_pDevice = nullptr;
}

int CWVideoCapture::initCapture(int codec, int width, int height, double framerate, int bitrate) {
  SysLock lock(m_pMutex);
  if (m_bLost) return 0;
  if (m_bInited) return 1;
  closeCamera();
  if (!openCamera(codec, width, height, framerate) || !setOutputCodec(codec)) {
    closeCamera();
    return 0;
  }
  if (m_bDecode && !m_decoder.isInitialized()) {
    m_decoder.setCallback(onDecoded, this);
    if (!m_decoder.init(media_video_codec_id(getSourceCodec(m_nFormatCode)), nullptr, 0)) {
      closeCamera();
      return 0;
    }
  }
  if (m_bEncode && !m_encoder.isInitialized()) {
    VideoEncodeParams params = {m_nWidth, m_nHeight, camera_format_pix_fmt(m_nFormatCode), 0, codec,
                                width ? width : m_nWidth, height ? height : m_nHeight, 0, m_dFramerate, bitrate, 0};
    if (!m_encoder.init(&params)) {
      closeCamera();
      return 0;
    }
  }
  m_nBitrate = bitrate;
  m_bInited = true;
  return 1;
}

int CWVideoCapture::startCapture() {
  SysLock lock(m_pMutex);
  if (m_bLost || !m_bInited) return 0;
  if (__atomic_load_n(&m_nThreadAlive, __ATOMIC_ACQUIRE)) return 1;
  if (!m_stream.start()) return 0;
  m_bRunning = true;
  __atomic_store_n(&m_nThreadAlive, 1, __ATOMIC_RELEASE);
  if (sys_os_create_thread(captureThread, this) == 0) {
    m_bRunning = false;
    __atomic_store_n(&m_nThreadAlive, 0, __ATOMIC_RELEASE);
    return 0;
  }
  return 1;
}

void CWVideoCapture::stopCapture() {
  SysLock lock(m_pMutex);
  m_bRunning = false;
  sys_os_wait_thread_exit(&m_nThreadAlive);
  closeCamera();
  m_bInited = false;
}
