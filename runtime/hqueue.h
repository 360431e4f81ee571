// Bounded queue of fixed-size messages: many producers, one consumer.
#pragma once
#include <cstdint>

enum : uint32_t {
  HQ_PUT_WAIT = 0x01,  // a put into a full queue blocks
  HQ_GET_WAIT = 0x02,  // a get from an empty queue blocks
  HQ_NO_EVENT = 0x04,  // no mutex and no events
};

struct HQUEUE {
  uint32_t queue_mode;
  uint32_t unit_num;
  uint32_t unit_size;
  volatile uint32_t front;  // messages taken so far
  volatile uint32_t rear;   // messages stored so far
  uint32_t queue_buffer;    // offset of the ring in this allocation
  uint32_t count_put_full;
  void* queue_putMutex;
  void* queue_nnulEvent;  // set after every put
  void* queue_nfulEvent;  // set after every get
};

HQUEUE* hqCreate(uint32_t unit_num, uint32_t unit_size, uint32_t queue_mode);
void hqDelete(HQUEUE* phq);
int hqBufPut(HQUEUE* phq, const void* buf);
int hqBufGet(HQUEUE* phq, void* buf);
int hqBufIsEmpty(HQUEUE* phq);
