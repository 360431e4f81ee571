/*
 * Records from a PulseAudio source by stepping a private main loop on the calling thread. open()
 * connects the context and then the stream, waiting for each in waitReady(). start() queues the
 * uncork request, and each pump() runs the loop once before takeData() recuts the server's
 * fragments into blocks of a fixed size. A partly filled block stays in m_pBlock from one pump to
 * the next. close() is also the failure path of open().
 */
#include "media/pulse_record.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

namespace {

// Applies to each waitReady() call, so open() can take about twice as long: once for the context,
// once for the stream.
constexpr int64_t kSetupTimeoutMs = 3000;

// A monotonic clock keeps the deadlines right when the system time is changed.
int64_t mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

CPulseRecorder::CPulseRecorder()
    : m_pLoop(nullptr), m_pContext(nullptr), m_pStream(nullptr), m_pBlock(nullptr), m_nBlockBytes(0), m_nFilled(0) {}

CPulseRecorder::~CPulseRecorder() { close(); }

// Serves both phases of set-up: while m_pStream is null it waits for the context, afterwards for
// the stream. The context is checked in both, because the stream depends on its connection.
bool CPulseRecorder::waitReady(int* error) {
  int64_t deadline = mono_ms() + kSetupTimeoutMs;
  for (;;) {
    pa_context_state_t cs = pa_context_get_state(m_pContext);
    if (!PA_CONTEXT_IS_GOOD(cs)) {
      *error = pa_context_errno(m_pContext);
      return false;
    }
    if (m_pStream) {
      pa_stream_state_t ss = pa_stream_get_state(m_pStream);
      if (ss == PA_STREAM_READY) return true;
      if (!PA_STREAM_IS_GOOD(ss)) {
        *error = pa_context_errno(m_pContext);
        return false;
      }
    } else if (cs == PA_CONTEXT_READY) {
      return true;
    }
    if (mono_ms() > deadline) {
      *error = PA_ERR_TIMEOUT;
      return false;
    }
    // The wait is given in microseconds. Waking at least every 50 ms lets the deadline be checked
    // even when the server sends nothing.
    if (pa_mainloop_prepare(m_pLoop, 50 * 1000) < 0 || pa_mainloop_poll(m_pLoop) < 0 ||
        pa_mainloop_dispatch(m_pLoop) < 0) {
      *error = PA_ERR_INTERNAL;
      return false;
    }
  }
}

bool CPulseRecorder::open(const char* source, int format, uint32_t rate, int channels, int block_ms, int buffer_ms,
                          int* error) {
  int err = 0;
  if (!error) error = &err;
  *error = 0;
  close();
  pa_sample_spec ss;
  ss.format = (pa_sample_format_t)format;
  ss.rate = rate;
  ss.channels = (uint8_t)channels;
  if (!pa_sample_spec_valid(&ss) || block_ms <= 0 || buffer_ms < block_ms) {
    *error = PA_ERR_INVALID;
    return false;
  }
  // For example, 10 ms of 16-bit stereo at 48000 Hz is 480 frames of 4 bytes, 1920 bytes.
  m_nBlockBytes = (int)pa_usec_to_bytes((pa_usec_t)block_ms * 1000, &ss);
  m_pBlock = static_cast<uint8_t*>(malloc((size_t)m_nBlockBytes));
  m_pLoop = pa_mainloop_new();
  if (m_pLoop) m_pContext = pa_context_new(pa_mainloop_get_api(m_pLoop), "velocast");
  if (!m_pBlock || !m_pContext) {
    *error = PA_ERR_INTERNAL;
    close();
    return false;
  }
  if (pa_context_connect(m_pContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 || !waitReady(error)) {
    // Keeps an error that waitReady() has set, such as the time-out; a failed connect has left 0
    // here.
    if (!*error) *error = pa_context_errno(m_pContext);
    close();
    return false;
  }
  m_pStream = pa_stream_new(m_pContext, "desktop audio", &ss, nullptr);
  pa_buffer_attr attr;
  attr.maxlength = (uint32_t)pa_usec_to_bytes((pa_usec_t)buffer_ms * 1000, &ss);
  attr.fragsize = (uint32_t)m_nBlockBytes;
  // These three concern playback only; -1 leaves them to the server.
  attr.tlength = attr.prebuf = attr.minreq = (uint32_t)-1;
  pa_stream_flags_t flags = (pa_stream_flags_t)(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
  if (!m_pStream || pa_stream_connect_record(m_pStream, source, &attr, flags) < 0 || !waitReady(error)) {
    if (!*error) *error = pa_context_errno(m_pContext);
    close();
    return false;
  }
  m_nFilled = 0;
  return true;
}

bool CPulseRecorder::start(int* error) {
  int err = 0;
  if (!error) error = &err;
  if (!m_pStream) {
    *error = PA_ERR_BADSTATE;
    return false;
  }
  // The request is asynchronous: true from start() means it was queued, not that the server has
  // carried it out.
  pa_operation* op = pa_stream_cork(m_pStream, 0, nullptr, nullptr);
  if (!op) {
    *error = pa_context_errno(m_pContext);
    return false;
  }
  pa_operation_unref(op);  // goes out with the next pump
  return true;
}

// Moves what the server delivered into blocks; false when reading failed.
bool CPulseRecorder::takeData(block_callback cb, void* user) {
  for (;;) {
    if (pa_stream_readable_size(m_pStream) == 0) return true;
    const void* data = nullptr;
    size_t len = 0;
    // Peeking does not consume: the fragment stays at the front until pa_stream_drop() below. An
    // empty buffer (len 0) must not be dropped, but a hole (null data, len above 0) must.
    if (pa_stream_peek(m_pStream, &data, &len) < 0) return false;
    if (len == 0) return true;
    size_t pos = 0;
    while (pos < len) {
      // With 1920-byte blocks and 1000 bytes already filled, a fragment of 3000 gives 920 to
      // finish the first block, 1920 for a second, and 160 that wait for the next fragment.
      size_t room = (size_t)(m_nBlockBytes - m_nFilled);
      size_t n = len - pos < room ? len - pos : room;
      if (data)
        memcpy(m_pBlock + m_nFilled, static_cast<const uint8_t*>(data) + pos, n);
      else
        memset(m_pBlock + m_nFilled, 0, n);  // a hole: silence
      m_nFilled += (int)n;
      pos += n;
      if (m_nFilled == m_nBlockBytes) {
        // The callback gets m_pBlock itself, which is refilled afterwards, so it must copy what it
        // keeps. It must not call close(), which would free the block and stream still in use
        // here.
        cb(m_pBlock, m_nBlockBytes, user);
        m_nFilled = 0;
      }
    }
    pa_stream_drop(m_pStream);
  }
}

bool CPulseRecorder::pump(int timeout_ms, block_callback cb, void* user, int* error) {
  int err = 0;
  if (!error) error = &err;
  if (!m_pStream) {
    *error = PA_ERR_BADSTATE;
    return false;
  }
  if (pa_mainloop_prepare(m_pLoop, timeout_ms * 1000) < 0 || pa_mainloop_poll(m_pLoop) < 0 ||
      pa_mainloop_dispatch(m_pLoop) < 0) {
    *error = PA_ERR_INTERNAL;
    return false;
  }
  // Dispatching is what updates these states, so they are checked after it and before the stream
  // is read.
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(m_pContext)) ||
      !PA_STREAM_IS_GOOD(pa_stream_get_state(m_pStream))) {
    *error = pa_context_errno(m_pContext);
    if (!*error) *error = PA_ERR_CONNECTIONTERMINATED;
    return false;
  }
  if (!takeData(cb, user)) {
    *error = pa_context_errno(m_pContext);
    return false;
  }
  return true;
}

// Releases in reverse order of creation, as the stream uses the context and the context uses the
// loop. The cleared pointers make a repeated call harmless.
void CPulseRecorder::close() {
  if (m_pStream) {
    pa_stream_disconnect(m_pStream);
    pa_stream_unref(m_pStream);
    m_pStream = nullptr;
  }
  if (m_pContext) {
    pa_context_disconnect(m_pContext);
    pa_context_unref(m_pContext);
    m_pContext = nullptr;
  }
  if (m_pLoop) {
    pa_mainloop_free(m_pLoop);
    m_pLoop = nullptr;
  }
  free(m_pBlock);
  m_pBlock = nullptr;
  m_nBlockBytes = 0;
  m_nFilled = 0;
}
