// A connection's outgoing queue: bytes the socket did not take yet, and
// files sent piece by piece as the queue drains (a file never sits in
// memory whole). Not thread-safe: the connection's send lock guards it.
#pragma once
#include <cstddef>
#include <cstdint>

// Most bytes a connection may have waiting; a send that would pass it fails.
constexpr uint32_t HTTP_TX_QUEUE_MAX = 1024 * 1024;
// Piece of a file read at a time; a queued file counts this much.
constexpr uint32_t HTTP_TX_FILE_PIECE = 64 * 1024;

struct HTTP_TXBLK;

struct HTTP_TXQ {
  HTTP_TXBLK* head;
  HTTP_TXBLK* tail;
  uint32_t bytes;  // counted against HTTP_TX_QUEUE_MAX
};

inline bool http_txq_empty(const HTTP_TXQ* q) { return q->head == nullptr; }
// Appends a copy of data; false (nothing queued) when the bound would be
// passed or memory is short.
bool http_txq_push(HTTP_TXQ* q, const char* data, size_t len);
// Appends length bytes of the open file fd from offset; the queue owns fd
// from here on, whatever the result (closed when sent, dropped or refused).
bool http_txq_push_file(HTTP_TXQ* q, int fd, int64_t offset, int64_t length);
// The bytes to send next: filled from the file when the head is a file
// whose piece is used up. Returns their count, 0 when the queue is empty,
// -1 when a file cannot be read.
long http_txq_front(HTTP_TXQ* q, const char** data);
// n bytes of the front were sent.
void http_txq_consume(HTTP_TXQ* q, size_t n);
// Drops everything (files are closed).
void http_txq_clear(HTTP_TXQ* q);
