#include "media/media_proxy_gop.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr uint32_t kFirstCapacity = 256u * 1024u;
}

CProxyGopCache::CProxyGopCache(uint32_t max_bytes, int max_frames)
    : m_max_bytes(max_bytes), m_max_frames(max_frames > 0 ? max_frames : 1) {}

CProxyGopCache::~CProxyGopCache() {
  free(m_buf);
  free(m_entries);
}

void CProxyGopCache::clear() {
  m_used = 0;
  m_count = 0;
  m_valid = false;
}

// Grows the buffer (doubling, at most to the budget) so that need bytes
// fit; the growth happens a few times per proxy, not per frame.
bool CProxyGopCache::reserve(uint32_t need) {
  if (need > m_max_bytes) return false;
  if (need <= m_cap) return true;
  uint32_t cap = m_cap ? m_cap : kFirstCapacity;
  while (cap < need) cap = cap > m_max_bytes / 2 ? m_max_bytes : cap * 2;
  uint8_t* buf = static_cast<uint8_t*>(realloc(m_buf, cap));
  if (!buf) return false;
  m_buf = buf;
  m_cap = cap;
  return true;
}

void CProxyGopCache::add(const uint8_t* data, int len, bool key, uint64_t seq) {
  if (!data || len <= 0) return;
  if (key) {
    clear();
    m_first = seq;
  } else if (!m_valid || seq != end()) {
    m_valid = false;  // not a continuation of the held GOP
    return;
  }
  if (!m_entries) {
    m_entries = static_cast<Entry*>(malloc(sizeof(Entry) * (size_t)m_max_frames));
    if (!m_entries) return;
  }
  uint32_t n = (uint32_t)len;
  if (m_count >= m_max_frames || n > m_max_bytes - m_used || !reserve(m_used + n)) {
    clear();  // the GOP does not fit: none is better than a cut one
    return;
  }
  memcpy(m_buf + m_used, data, n);
  m_entries[m_count].offset = m_used;
  m_entries[m_count].len = n;
  m_count++;
  m_used += n;
  m_valid = true;
}

bool CProxyGopCache::get(uint64_t seq, const uint8_t** data, int* len) const {
  if (!m_valid || seq < m_first || seq >= end()) return false;
  const Entry& e = m_entries[seq - m_first];
  *data = m_buf + e.offset;
  *len = (int)e.len;
  return true;
}
