// One recording stream on the PulseAudio server through the asynchronous
// API, driven by the caller's thread: pump() waits at most a given time for
// data and hands out whole blocks, so a stalled or vanished server never
// holds the caller longer than that. The stream is created corked; start()
// uncorks it, so nothing old piles up between set-up and start.
#pragma once
#include <cstdint>

struct pa_mainloop;
struct pa_context;
struct pa_stream;

class CPulseRecorder {
 public:
  typedef void (*block_callback)(const uint8_t* data, int bytes, void* user);

  CPulseRecorder();
  ~CPulseRecorder();
  CPulseRecorder(const CPulseRecorder&) = delete;
  CPulseRecorder& operator=(const CPulseRecorder&) = delete;

  // Connects and creates the stream of a source: format is a
  // pa_sample_format_t; blocks of block_ms; the server keeps at most
  // buffer_ms. False with *error (a PulseAudio error number).
  bool open(const char* source, int format, uint32_t rate, int channels, int block_ms, int buffer_ms, int* error);
  bool start(int* error);
  // Runs the loop for up to timeout_ms and hands out every complete block.
  // False once the stream or the connection failed (*error tells why).
  bool pump(int timeout_ms, block_callback cb, void* user, int* error);
  void close();

  int blockBytes() const { return m_nBlockBytes; }

 private:
  bool waitReady(int* error);
  bool takeData(block_callback cb, void* user);

  pa_mainloop* m_pLoop;
  pa_context* m_pContext;
  pa_stream* m_pStream;
  uint8_t* m_pBlock;  // one block being filled, owned
  int m_nBlockBytes;
  int m_nFilled;
};
