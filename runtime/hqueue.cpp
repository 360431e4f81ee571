/*
 * Passes fixed-size messages by copy through a ring that shares one allocation with its header.
 * front and rear are running counts, and slot() turns them into ring positions. Putters take turns
 * under a mutex, while the single consumer takes no lock and relies on acquire/release access to
 * the counts. With HQ_NO_EVENT there is neither mutex nor event, so callers must keep to one
 * putter and cannot block.
 */
#include "runtime/hqueue.h"

#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {

inline uint32_t load_acquire(const volatile uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void store_release(volatile uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

inline char* slot(HQUEUE* q, uint32_t i) {
  return reinterpret_cast<char*>(q) + q->queue_buffer + size_t(i % q->unit_num) * q->unit_size;
}

// One slot stays unused: with unit_num 8 the queue is full at 7 messages, which is why hqCreate
// demands at least 2 units.
inline bool is_full(HQUEUE* q) { return q->rear - load_acquire(&q->front) >= q->unit_num - 1; }

}  // namespace

HQUEUE* hqCreate(uint32_t unit_num, uint32_t unit_size, uint32_t queue_mode) {
  if (unit_num < 2 || unit_size == 0) return nullptr;
  // Rounds the header up to a multiple of 16 so that the ring starts aligned; 56 bytes become 64.
  uint32_t header = (sizeof(HQUEUE) + 15) & ~15u;
  auto* q = static_cast<HQUEUE*>(calloc(1, header + size_t(unit_num) * unit_size));
  if (!q) {
    log_print(HT_LOG_ERR, "%s, malloc HQUEUE fail\r\n", "hqCreate");
    return nullptr;
  }
  q->queue_mode = queue_mode;
  q->unit_num = unit_num;
  q->unit_size = unit_size;
  q->queue_buffer = header;
  if (!(queue_mode & HQ_NO_EVENT)) {
    q->queue_putMutex = sys_os_create_mutex();
    q->queue_nnulEvent = sys_os_create_sig();
    q->queue_nfulEvent = sys_os_create_sig();
  }
  return q;
}

void hqDelete(HQUEUE* phq) {
  if (!phq) return;
  if (!(phq->queue_mode & HQ_NO_EVENT)) {
    sys_os_destroy_mutex(phq->queue_putMutex);
    sys_os_destroy_sig(phq->queue_nnulEvent);
    sys_os_destroy_sig(phq->queue_nfulEvent);
  }
  free(phq);
}

int hqBufPut(HQUEUE* phq, const void* buf) {
  if (!phq || !buf) return 0;
  const bool sync = !(phq->queue_mode & HQ_NO_EVENT);
  if (sync) sys_os_mutex_enter(phq->queue_putMutex);

  while (is_full(phq)) {
    if (!sync) return 0;
    if (!(phq->queue_mode & HQ_PUT_WAIT)) {
      phq->count_put_full++;
      sys_os_mutex_leave(phq->queue_putMutex);
      return 0;
    }
    // Holding the mutex only excludes other putters; the consumer takes no lock.
    sys_os_sig_wait(phq->queue_nfulEvent);
  }

  memcpy(slot(phq, phq->rear), buf, phq->unit_size);
  // The count moves after the copy. The release store pairs with the acquire load in hqBufGet, so
  // a consumer that sees the new rear also sees the message bytes.
  store_release(&phq->rear, phq->rear + 1);
  if (sync) {
    sys_os_sig_sign(phq->queue_nnulEvent);
    sys_os_mutex_leave(phq->queue_putMutex);
  }
  return 1;
}

int hqBufGet(HQUEUE* phq, void* buf) {
  if (!phq || !buf) return 0;
  const bool sync = !(phq->queue_mode & HQ_NO_EVENT);
  // front needs no atomic load here because the consumer is its sole writer. The test repeats
  // after each wake-up, as a signal alone does not prove that a message is waiting.
  while (load_acquire(&phq->rear) == phq->front) {
    if (!sync || !(phq->queue_mode & HQ_GET_WAIT)) return 0;
    sys_os_sig_wait(phq->queue_nnulEvent);
  }
  memcpy(buf, slot(phq, phq->front), phq->unit_size);
  // Advancing front gives the slot back to the putters, so it must follow the copy out.
  store_release(&phq->front, phq->front + 1);
  if (sync) sys_os_sig_sign(phq->queue_nfulEvent);
  return 1;
}

int hqBufIsEmpty(HQUEUE* phq) {
  if (!phq) return 1;
  return load_acquire(&phq->rear) == load_acquire(&phq->front) ? 1 : 0;
}
