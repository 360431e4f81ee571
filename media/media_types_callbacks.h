// Fixed table of consumer registrations, guarded by the owner's lock.
#pragma once
#include "media/media_types.h"

#define MEDIA_MAX_CALLBACKS 16

struct MEDIA_CALLBACK {
  EncodedDataCallback pCallback;
  void* pUserdata;
};

class CMediaCallbacks {
 public:
  CMediaCallbacks();
  ~CMediaCallbacks();
  CMediaCallbacks(const CMediaCallbacks&) = delete;
  CMediaCallbacks& operator=(const CMediaCallbacks&) = delete;

  // False when the table is full; a present pair is not added twice.
  bool add(EncodedDataCallback cb, void* user);
  void del(EncodedDataCallback cb, void* user);
  // Calls every registration in order with the lock held.
  void deliver(uint8_t* data, int len, int extra);
  int count();
  void* mutex() { return m_mutex; }

 private:
  void* m_mutex;
  MEDIA_CALLBACK m_list[MEDIA_MAX_CALLBACKS];
  int m_count;
};
