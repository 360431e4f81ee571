// PulseAudio player: bounded ring filled by playAudio, drained by a playback
// thread into a pa_simple stream. pa_simple_write blocks until the server
// has room; doing that on our own thread keeps the receive thread that calls
// playAudio free, and a ring of fixed size keeps memory and delay bounded.
#include "media/waudio_play.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {

const int kMinRate = 1000;
const int kMaxRate = 384000;
const int kMaxChannels = 8;
const int kRingMs = 1500;     // holds a whole 8 KiB G.711 block decoded (1 s) and then some
const int kChunkMs = 20;      // one write to the server
const int kLatencyMs = 100;   // target fill of the server's buffer

// A failure to reach the sound server is remembered process-wide, so new
// sessions do not reconnect (and log) again and again without a server.
std::atomic<uint32_t> g_holdoff_ms{5000};
std::atomic<bool> g_server_failed{false};
std::atomic<uint32_t> g_server_fail_ms{0};

bool server_held_off() {
  if (!g_server_failed.load()) return false;
  return sys_os_get_ms() - g_server_fail_ms.load() < g_holdoff_ms.load();
}

void server_failed() {
  g_server_fail_ms.store(sys_os_get_ms());
  g_server_failed.store(true);
}

bool is_server_error(int err) {
  switch (err) {
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_TIMEOUT:
    case PA_ERR_INVALIDSERVER:
    case PA_ERR_ACCESS:
    case PA_ERR_PROTOCOL:
    case PA_ERR_VERSION:
      return true;
    default:
      return false;
  }
}

// Volume 0..255 on the decibel scale of hundredths: v/255 * 10000 - 10000.
int32_t volume_gain_q16(int v) {
  if (v >= 255) return 65536;
  if (v <= 0) return 0;
  double centi_db = (double)v / 255.0 * 10000.0 - 10000.0;
  return (int32_t)(std::pow(10.0, centi_db / 2000.0) * 65536.0);
}

}  // namespace

void CWAudioPlay::setRetryHoldoff(uint32_t ms) {
  g_holdoff_ms.store(ms);
  g_server_failed.store(false);
}

CWAudioPlay::CWAudioPlay()
    : m_pMutex(sys_os_create_mutex()),
      m_pSignal(sys_os_create_sig()),
      m_pStream(nullptr),
      m_pRing(nullptr),
      m_nRingSize(0),
      m_nRingHead(0),
      m_nRingUsed(0),
      m_pChunk(nullptr),
      m_nChunkSize(0),
      m_nFrameBytes(2),
      m_nVolume(255),
      m_nGainQ16(65536),
      m_nRunning(0),
      m_nThreadId(0),
      m_nLastError(AUDIO_PLAY_ERR_NONE),
      m_nDropped(0),
      m_bStreamFailed(false) {}

CWAudioPlay::~CWAudioPlay() {
  stopPlay();
  sys_os_destroy_sig(m_pSignal);
  sys_os_destroy_mutex(m_pMutex);
}

int CWAudioPlay::setVolume(int volume) {
  if (volume < 0 || volume > 255) return 0;
  m_nVolume = volume;
  __atomic_store_n(&m_nGainQ16, volume_gain_q16(volume), __ATOMIC_RELAXED);
  return 1;
}

int CWAudioPlay::getVolume() { return m_nVolume; }

static pa_simple* open_stream(int rate, int channels, int* err) {
  pa_sample_spec ss;
  ss.format = PA_SAMPLE_S16LE;
  ss.rate = (uint32_t)rate;
  ss.channels = (uint8_t)channels;
  pa_buffer_attr attr;
  attr.maxlength = (uint32_t)-1;
  attr.tlength = (uint32_t)pa_usec_to_bytes((pa_usec_t)kLatencyMs * 1000, &ss);
  attr.prebuf = (uint32_t)-1;
  attr.minreq = (uint32_t)-1;
  attr.fragsize = (uint32_t)-1;
  return pa_simple_new(nullptr, "velocast", PA_STREAM_PLAYBACK, nullptr, "browser audio", &ss, nullptr, &attr, err);
}

int CWAudioPlay::startPlay(int samplerate, int channels) {
  // A running player stops first, outside the lock: its thread needs the
  // lock to finish.
  stopPlay();
  SysLock lock(m_pMutex);
  m_nLastError = AUDIO_PLAY_ERR_NONE;
  if (samplerate < kMinRate || samplerate > kMaxRate || channels < 1 || channels > kMaxChannels) {
    log_print(HT_LOG_ERR, "%s, bad format. samplerate=%d, channels=%d\r\n", "CWAudioPlay::startPlay", samplerate,
              channels);
    m_nLastError = AUDIO_PLAY_ERR_PARAM;
    return 0;
  }
  if (server_held_off()) {
    m_nLastError = AUDIO_PLAY_ERR_NO_SERVER;
    return 0;
  }

  int err = 0;
  m_pStream = open_stream(samplerate, channels, &err);
  if (!m_pStream) {
    log_print(HT_LOG_ERR, "%s, pa_simple_new failed: %s\r\n", "CWAudioPlay::startPlay", pa_strerror(err));
    if (is_server_error(err)) {
      server_failed();
      m_nLastError = AUDIO_PLAY_ERR_NO_SERVER;
    } else {
      m_nLastError = AUDIO_PLAY_ERR_STREAM;
    }
    return 0;
  }
  g_server_failed.store(false);

  m_nFrameBytes = channels * 2;
  int frames_per_ms = samplerate / 1000 > 0 ? samplerate / 1000 : 1;
  m_nChunkSize = frames_per_ms * kChunkMs * m_nFrameBytes;
  m_nRingSize = (int)((int64_t)samplerate * kRingMs / 1000) * m_nFrameBytes;
  m_pChunk = (uint8_t*)malloc((size_t)m_nChunkSize);
  m_pRing = (uint8_t*)malloc((size_t)m_nRingSize);
  if (!m_pChunk || !m_pRing) {
    log_print(HT_LOG_ERR, "%s, memory malloc failed\r\n", "CWAudioPlay::startPlay");
    release();
    m_nLastError = AUDIO_PLAY_ERR_NOMEM;
    return 0;
  }
  m_nRingHead = 0;
  m_nRingUsed = 0;
  m_nDropped = 0;
  m_bStreamFailed = false;
  m_nSamplerate = samplerate;
  m_nChannels = channels;

  __atomic_store_n(&m_nRunning, 1, __ATOMIC_RELEASE);
  // Running marker, cleared by the thread as its last action.
  __atomic_store_n(&m_nThreadId, 1, __ATOMIC_RELEASE);
  if (sys_os_create_thread(playThread, this) == 0) {
    __atomic_store_n(&m_nThreadId, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&m_nRunning, 0, __ATOMIC_RELEASE);
    release();
    m_nLastError = AUDIO_PLAY_ERR_THREAD;
    return 0;
  }
  m_bStarted = true;
  return 1;
}

void CWAudioPlay::stopPlay() {
  {
    SysLock lock(m_pMutex);
    m_bStarted = false;
    __atomic_store_n(&m_nRunning, 0, __ATOMIC_RELEASE);
  }
  // Wait outside the lock: the thread takes it to read the ring.
  sys_os_sig_sign(m_pSignal);
  sys_os_wait_thread_exit(&m_nThreadId);
  SysLock lock(m_pMutex);
  release();
}

void CWAudioPlay::release() {
  if (m_pStream) {
    pa_simple_free(m_pStream);
    m_pStream = nullptr;
  }
  free(m_pRing);
  m_pRing = nullptr;
  free(m_pChunk);
  m_pChunk = nullptr;
  m_nRingSize = 0;
  m_nRingHead = 0;
  m_nRingUsed = 0;
  m_nChunkSize = 0;
}

void CWAudioPlay::playAudio(uint8_t* data, int len) {
  if (!data || len <= 0) return;
  {
    SysLock lock(m_pMutex);
    if (!m_bStarted || m_bStreamFailed) return;
    if (len > m_nRingSize - m_nRingUsed) {
      m_nDropped += (uint64_t)len;
      return;
    }
    int tail = (m_nRingHead + m_nRingUsed) % m_nRingSize;
    int first = len < m_nRingSize - tail ? len : m_nRingSize - tail;
    memcpy(m_pRing + tail, data, (size_t)first);
    if (first < len) memcpy(m_pRing, data + first, (size_t)(len - first));
    m_nRingUsed += len;
  }
  sys_os_sig_sign(m_pSignal);
}

// Moves up to one chunk of whole sample frames from the ring; returns bytes.
int CWAudioPlay::takeChunk() {
  SysLock lock(m_pMutex);
  int n = m_nRingUsed < m_nChunkSize ? m_nRingUsed : m_nChunkSize;
  n -= n % m_nFrameBytes;
  if (n <= 0) return 0;
  int first = n < m_nRingSize - m_nRingHead ? n : m_nRingSize - m_nRingHead;
  memcpy(m_pChunk, m_pRing + m_nRingHead, (size_t)first);
  if (first < n) memcpy(m_pChunk + first, m_pRing, (size_t)(n - first));
  m_nRingHead = (m_nRingHead + n) % m_nRingSize;
  m_nRingUsed -= n;
  return n;
}

void CWAudioPlay::applyVolume(int len) {
  int32_t gain = __atomic_load_n(&m_nGainQ16, __ATOMIC_RELAXED);
  if (gain >= 65536) return;
  int16_t* s = (int16_t*)m_pChunk;
  int count = len / 2;
  for (int i = 0; i < count; i++) s[i] = (int16_t)(((int32_t)s[i] * gain) >> 16);
}

void* CWAudioPlay::playThread(void* arg) {
  CWAudioPlay* self = static_cast<CWAudioPlay*>(arg);
  self->playLoop();
  __atomic_store_n(&self->m_nThreadId, 0, __ATOMIC_RELEASE);  // last touch of the object
  return nullptr;
}

void CWAudioPlay::playLoop() {
  while (__atomic_load_n(&m_nRunning, __ATOMIC_ACQUIRE)) {
    int n = takeChunk();
    if (n == 0) {
      sys_os_sig_wait_timeout(m_pSignal, kChunkMs);
      continue;
    }
    applyVolume(n);
    int err = 0;
    if (pa_simple_write(m_pStream, m_pChunk, (size_t)n, &err) < 0) {
      log_print(HT_LOG_ERR, "%s, pa_simple_write failed: %s\r\n", "CWAudioPlay::playLoop", pa_strerror(err));
      SysLock lock(m_pMutex);
      m_bStreamFailed = true;  // playAudio drops from now on
      m_nRingUsed = 0;
      return;
    }
  }
}
