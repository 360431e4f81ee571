/*
 * Queues outgoing bytes as a linked list of blocks, each holding either a copy of plain data or an
 * open file. Pushes append at the tail; the sender alternates http_txq_front and http_txq_consume
 * at the head, and a file block refills its one buffer between pieces. Both kinds are charged by
 * buffer capacity, so the same amount comes off when the block is popped.
 */
#include "http/http_txq.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/sys_log.h"

struct HTTP_TXBLK {
  HTTP_TXBLK* next;
  uint32_t cap;      // bytes of data[]
  uint32_t len;      // bytes held
  uint32_t off;      // bytes already sent
  int fd;            // file being sent, -1 for plain bytes
  int64_t file_off;  // next file byte to read
  int64_t file_left; // file bytes not read yet
  char data[1];
};

namespace {

HTTP_TXBLK* new_block(uint32_t cap) {
  auto* b = static_cast<HTTP_TXBLK*>(malloc(offsetof(HTTP_TXBLK, data) + cap));
  if (b == nullptr) return nullptr;
  b->next = nullptr;
  b->cap = cap;
  b->len = 0;
  b->off = 0;
  b->fd = -1;
  b->file_off = 0;
  b->file_left = 0;
  return b;
}

void append(HTTP_TXQ* q, HTTP_TXBLK* b) {
  if (q->tail != nullptr) q->tail->next = b;
  else q->head = b;
  q->tail = b;
  q->bytes += b->cap;
}

void pop(HTTP_TXQ* q) {
  HTTP_TXBLK* b = q->head;
  q->head = b->next;
  if (q->head == nullptr) q->tail = nullptr;
  q->bytes -= b->cap;
  if (b->fd >= 0) close(b->fd);
  free(b);
}

// Reads the next piece of the head's file; false on a read error or a file
// that ended early.
bool refill(HTTP_TXBLK* b) {
  // The last piece may be short: 150000 bytes go out as 65536, 65536 and 18928.
  size_t want = b->file_left < int64_t(b->cap) ? size_t(b->file_left) : b->cap;
  for (;;) {
    ssize_t n = pread(b->fd, b->data, want, b->file_off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      log_print(HT_LOG_ERR, "%s, file read failed at offset %lld\r\n", __func__, static_cast<long long>(b->file_off));
      return false;
    }
    b->len = uint32_t(n);
    b->off = 0;
    b->file_off += n;
    b->file_left -= n;
    return true;
  }
}

}  // namespace

bool http_txq_push(HTTP_TXQ* q, const char* data, size_t len) {
  if (len == 0) return true;
  // Testing len alone first keeps the sum after it from wrapping where size_t has 32 bits.
  if (len > HTTP_TX_QUEUE_MAX || q->bytes + len > HTTP_TX_QUEUE_MAX) return false;
  HTTP_TXBLK* b = new_block(uint32_t(len));
  if (b == nullptr) return false;
  memcpy(b->data, data, len);
  b->len = uint32_t(len);
  append(q, b);
  return true;
}

bool http_txq_push_file(HTTP_TXQ* q, int fd, int64_t offset, int64_t length) {
  if (fd < 0) return false;
  if (length <= 0) {
    close(fd);
    return true;
  }
  HTTP_TXBLK* b = q->bytes + HTTP_TX_FILE_PIECE > HTTP_TX_QUEUE_MAX ? nullptr : new_block(HTTP_TX_FILE_PIECE);
  if (b == nullptr) {
    close(fd);
    return false;
  }
  b->fd = fd;
  b->file_off = offset;
  b->file_left = length;
  append(q, b);
  return true;
}

long http_txq_front(HTTP_TXQ* q, const char** data) {
  HTTP_TXBLK* b = q->head;
  if (b == nullptr) return 0;
  // A new file block has off and len both 0, so its first read happens here. After a failed read
  // the block stays at the head.
  if (b->off == b->len && b->fd >= 0 && !refill(b)) return -1;
  *data = b->data + b->off;
  return long(b->len - b->off);
}

void http_txq_consume(HTTP_TXQ* q, size_t n) {
  HTTP_TXBLK* b = q->head;
  if (b == nullptr) return;
  // n must not exceed the count http_txq_front returned; an excess is not carried into the next
  // block.
  b->off += uint32_t(n);
  if (b->off < b->len) return;
  if (b->fd >= 0 && b->file_left > 0) return;  // next piece at the next front
  pop(q);
}

void http_txq_clear(HTTP_TXQ* q) {
  while (q->head != nullptr) pop(q);
  q->bytes = 0;
}
