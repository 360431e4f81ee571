// The last key frame of a proxied stream and every access unit after it, so
// that a new viewer starts at once instead of waiting for the next key
// frame. Bounded by one GOP, a byte budget and a frame count; a GOP that
// outgrows either is dropped whole (a viewer then waits for a key frame).
// Not locked: the proxy's consumer lock guards it.
#pragma once
#include <cstdint>

constexpr uint32_t PROXY_GOP_MAX_BYTES = 8u * 1024u * 1024u;
constexpr int PROXY_GOP_MAX_FRAMES = 1024;

class CProxyGopCache {
 public:
  explicit CProxyGopCache(uint32_t max_bytes = PROXY_GOP_MAX_BYTES, int max_frames = PROXY_GOP_MAX_FRAMES);
  ~CProxyGopCache();
  CProxyGopCache(const CProxyGopCache&) = delete;
  CProxyGopCache& operator=(const CProxyGopCache&) = delete;

  // Frame seq of the stream (numbers rise by one per frame). A key frame
  // starts a new GOP; another frame extends the current one when it
  // follows it directly.
  void add(const uint8_t* data, int len, bool key, uint64_t seq);
  // Forgets everything (the stream broke off).
  void clear();
  // Holds a key frame and each frame after it up to end().
  bool valid() const { return m_valid; }
  uint64_t first() const { return m_first; }
  uint64_t end() const { return m_first + (uint64_t)m_count; }
  int frames() const { return m_count; }
  uint32_t bytes() const { return m_used; }
  // Frame seq when held.
  bool get(uint64_t seq, const uint8_t** data, int* len) const;

 private:
  bool reserve(uint32_t need);

  struct Entry {
    uint32_t offset;
    uint32_t len;
  };
  uint32_t m_max_bytes;
  int m_max_frames;
  uint8_t* m_buf = nullptr;
  uint32_t m_cap = 0;
  uint32_t m_used = 0;
  Entry* m_entries = nullptr;
  int m_count = 0;
  uint64_t m_first = 0;
  bool m_valid = false;
};
