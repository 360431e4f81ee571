#include "media/waudio_capture.h"

#include <pulse/sample.h>

#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {

constexpr int kBlockMs = 10;
constexpr int kBufferMs = 100;  // what the server keeps for us at most
constexpr int kPumpMs = 20;
constexpr int kMaxChannels = 8;

struct AudioTable {
  void* mutex = sys_os_create_mutex();
  CWAudioCapture* slot[AUDIO_CAPTURE_MAX] = {};
};

AudioTable& audio_table() {
  static AudioTable table;
  return table;
}

// Records in the source's own format when the encoder takes it; float
// otherwise (the server converts).
void pick_format(int pa_format, int* rec_format, int* av_format) {
  switch (pa_format) {
    case PA_SAMPLE_S16LE:
      *rec_format = PA_SAMPLE_S16LE;
      *av_format = AV_SAMPLE_FMT_S16;
      return;
    case PA_SAMPLE_S32LE:
      *rec_format = PA_SAMPLE_S32LE;
      *av_format = AV_SAMPLE_FMT_S32;
      return;
    default:
      *rec_format = PA_SAMPLE_FLOAT32LE;
      *av_format = AV_SAMPLE_FMT_FLT;
      return;
  }
}

}  // namespace

CWAudioCapture* CWAudioCapture::getInstance(int index) {
  if (index < 0 || index >= AUDIO_CAPTURE_MAX) return nullptr;
  AudioTable& t = audio_table();
  SysLock lock(t.mutex);
  if (t.slot[index]) {
    t.slot[index]->m_nRefCnt++;
    return t.slot[index];
  }
  t.slot[index] = new CWAudioCapture(index);
  return t.slot[index];
}

void CWAudioCapture::freeInstance(int index) {
  if (index < 0 || index >= AUDIO_CAPTURE_MAX) return;
  AudioTable& t = audio_table();
  SysLock lock(t.mutex);
  CWAudioCapture* obj = t.slot[index];
  if (!obj) return;
  if (--obj->m_nRefCnt <= 0) {
    t.slot[index] = nullptr;
    delete obj;
  }
}

CWAudioCapture::CWAudioCapture(int index)
    : m_nDeviceIndex(index),
      m_nRefCnt(1),
      m_nChannels(2),
      m_nSamplerate(8000),
      m_nBitrate(0),
      m_nFrameBits(16),
      m_pMutex(sys_os_create_mutex()),
      m_bInited(false),
      m_nRunning(0),
      m_nThreadId(0),
      m_Source(),
      m_nSrcFmt(AV_SAMPLE_FMT_S16),
      m_pFrame(nullptr) {}

CWAudioCapture::~CWAudioCapture() {
  teardown();
  av_frame_free(&m_pFrame);
  sys_os_destroy_mutex(m_pMutex);
}

int CWAudioCapture::initCapture(int codec, int samplerate, int channels, int bitrate) {
  SysLock lock(m_pMutex);
  if (m_bInited) return 1;
  int err = 0;
  if (!pulse_source_at(m_nDeviceIndex, &m_Source, &err)) {
    log_print(HT_LOG_ERR, "%s, getDeviceByIndex failed. index=%d, hr=%ld\r\n", "CWAudioCapture::initCapture",
              m_nDeviceIndex, (long)err);
    return 0;
  }
  int rec_format = 0;
  pick_format(m_Source.sample_format, &rec_format, &m_nSrcFmt);
  int src_channels = m_Source.channels > kMaxChannels ? kMaxChannels : m_Source.channels;
  if (!m_Recorder.open(m_Source.name, rec_format, m_Source.rate, src_channels, kBlockMs, kBufferMs, &err)) {
    log_print(HT_LOG_ERR, "%s, m_pAudioClient->Initialize failed. hr=%ld\r\n", "CWAudioCapture::initCapture",
              (long)err);
    return 0;
  }
  if (!m_pFrame) m_pFrame = av_frame_alloc();
  if (!m_pFrame) {
    m_Recorder.close();
    return 0;
  }
  av_channel_layout_uninit(&m_pFrame->ch_layout);
  av_channel_layout_default(&m_pFrame->ch_layout, src_channels);
  m_pFrame->format = m_nSrcFmt;
  m_pFrame->sample_rate = (int)m_Source.rate;

  AudioEncodeParams p = {(int)m_Source.rate, src_channels, m_nSrcFmt, codec, samplerate, channels, bitrate,
                         AV_SAMPLE_FMT_S16};
  if (!m_Encoder.init(&p)) {
    log_print(HT_LOG_ERR, "%s, init encoder failed\r\n", "CWAudioCapture::initCapture");
    m_Recorder.close();
    return 0;
  }
  m_nChannels = channels;
  m_nSamplerate = samplerate;
  m_nBitrate = bitrate;
  m_nFrameBits = av_get_bytes_per_sample((AVSampleFormat)m_nSrcFmt) * 8 * src_channels;
  m_bInited = true;
  return 1;
}

int CWAudioCapture::startCapture() {
  SysLock lock(m_pMutex);
  if (!m_bInited) return 0;
  if (isCapturing()) return 1;
  int err = 0;
  if (!m_Recorder.start(&err)) {
    log_print(HT_LOG_ERR, "%s, m_pAudioClient->Start failed. hr=%ld\r\n", "CWAudioCapture::startCapture", (long)err);
    return 0;
  }
  __atomic_store_n(&m_nRunning, 1, __ATOMIC_RELEASE);
  __atomic_store_n(&m_nThreadId, 1, __ATOMIC_RELEASE);
  if (!sys_os_create_thread(captureThread, this)) {
    __atomic_store_n(&m_nThreadId, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&m_nRunning, 0, __ATOMIC_RELEASE);
    return 0;
  }
  return 1;
}

void* CWAudioCapture::captureThread(void* arg) {
  CWAudioCapture* self = static_cast<CWAudioCapture*>(arg);
  self->recordLoop();
  __atomic_store_n(&self->m_nThreadId, 0, __ATOMIC_RELEASE);  // last touch of the object
  return nullptr;
}

void CWAudioCapture::recordLoop() {
  while (__atomic_load_n(&m_nRunning, __ATOMIC_ACQUIRE)) {
    int err = 0;
    if (!m_Recorder.pump(kPumpMs, onBlock, this, &err)) {
      log_print(HT_LOG_ERR, "%s, recording stopped, %s. hr=%ld\r\n", "CWAudioCapture::captureThread",
                m_Source.description, (long)err);
      __atomic_store_n(&m_nRunning, 0, __ATOMIC_RELEASE);
      return;
    }
  }
}

// One 10 ms block of the device as one audio frame for the encoder.
void CWAudioCapture::onBlock(const uint8_t* data, int bytes, void* user) {
  CWAudioCapture* self = static_cast<CWAudioCapture*>(user);
  if (!self->m_Encoder.isInitialized()) return;
  AVFrame* f = self->m_pFrame;
  f->data[0] = const_cast<uint8_t*>(data);
  f->extended_data = f->data;
  f->linesize[0] = bytes;
  f->nb_samples = bytes * 8 / self->m_nFrameBits;
  f->key_frame = 1;
  self->m_Encoder.encode(f);
}

char* CWAudioCapture::getFmtp(int pt) { return m_Encoder.getFmtp(pt); }

void CWAudioCapture::addCallback(EncodedDataCallback cb, void* user) { m_Encoder.addCallback(cb, user); }

void CWAudioCapture::delCallback(EncodedDataCallback cb, void* user) { m_Encoder.delCallback(cb, user); }

void CWAudioCapture::stopCapture() { teardown(); }

void CWAudioCapture::teardown() {
  SysLock lock(m_pMutex);
  __atomic_store_n(&m_nRunning, 0, __ATOMIC_RELEASE);
  sys_os_wait_thread_exit(&m_nThreadId);
  m_Recorder.close();
  m_bInited = false;
}
