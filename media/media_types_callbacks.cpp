/*
 * Keeps consumer registrations packed at the front of a fixed array and calls them synchronously
 * on the delivering thread. Since one lock covers changes and delivery, a slow consumer holds up
 * the others as well as add and del.
 */
#include "media/media_types_callbacks.h"

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

CMediaCallbacks::CMediaCallbacks() : m_mutex(sys_os_create_mutex()), m_list(), m_count(0) {}

CMediaCallbacks::~CMediaCallbacks() { sys_os_destroy_mutex(m_mutex); }

bool CMediaCallbacks::add(EncodedDataCallback cb, void* user) {
  SysLock lock(m_mutex);
  // Searched before the capacity test, so adding a present pair succeeds even when the table is
  // full.
  for (int i = 0; i < m_count; i++)
    if (m_list[i].pCallback == cb && m_list[i].pUserdata == user) return true;
  if (m_count >= MEDIA_MAX_CALLBACKS) {
    log_print(HT_LOG_ERR, "%s, callback table full\r\n", "CMediaCallbacks::add");
    return false;
  }
  m_list[m_count].pCallback = cb;
  m_list[m_count].pUserdata = user;
  m_count++;
  return true;
}

void CMediaCallbacks::del(EncodedDataCallback cb, void* user) {
  SysLock lock(m_mutex);
  for (int i = 0; i < m_count; i++) {
    if (m_list[i].pCallback != cb || m_list[i].pUserdata != user) continue;
    // Closing the gap keeps the delivery order of the rest.
    for (int j = i + 1; j < m_count; j++) m_list[j - 1] = m_list[j];
    m_count--;
    return;
  }
}

void CMediaCallbacks::deliver(uint8_t* data, int len, int extra) {
  SysLock lock(m_mutex);
  for (int i = 0; i < m_count; i++)
    if (m_list[i].pCallback) m_list[i].pCallback(data, len, extra, m_list[i].pUserdata);
}

int CMediaCallbacks::count() {
  SysLock lock(m_mutex);
  return m_count;
}
