#include "webrtc/dtls_srtp_io.h"

#include <cstring>

#include "runtime/sys_log.h"
#include "webrtc/dtls_srtp.h"

namespace {

DTLS_SRTP* owner(BIO* bio) { return static_cast<DTLS_SRTP*>(BIO_get_data(bio)); }

// A datagram is read whole, once; a buffer too small for it truncates it as
// a socket would.
int bio_read(BIO* bio, char* buf, int size) {
  DTLS_SRTP* d = owner(bio);
  BIO_clear_retry_flags(bio);
  if (!d || !d->in || d->in_len <= 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  int n = d->in_len < size ? d->in_len : size;
  memcpy(buf, d->in, size_t(n));
  d->in = nullptr;
  d->in_len = 0;
  return n;
}

// Each write is one datagram. A full queue drops it, as a full socket
// buffer would; the retransmission time-out covers the loss. Writes never
// wait, and leave the retry flags alone: they belong to the read that may
// be under way (the BIO serves both directions).
int bio_write(BIO* bio, const char* data, int len) {
  DTLS_SRTP* d = owner(bio);
  if (!d || len <= 0) return len;
  if (d->out_count == 0) d->out_used = 0;
  if (d->out_count >= DTLS_OUT_SLOTS || d->out_used + len > DTLS_OUT_BYTES) {
    d->out_dropped++;
    log_print(HT_LOG_WARN, "%s, %d bytes dropped: queue full\r\n", __func__, len);
    return len;
  }
  int slot = (d->out_head + d->out_count) % DTLS_OUT_SLOTS;
  memcpy(d->out_bytes + d->out_used, data, size_t(len));
  d->out_off[slot] = uint16_t(d->out_used);
  d->out_len[slot] = uint16_t(len);
  d->out_used += len;
  d->out_count++;
  return len;
}

long bio_ctrl(BIO* bio, int cmd, long, void*) {
  DTLS_SRTP* d = owner(bio);
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return d && d->in ? d->in_len : 0;
    case BIO_CTRL_WPENDING:
      return 0;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return DTLS_SRTP_MTU;
    default:
      return 0;  // MTU overhead 0, no peer address, no SCTP
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int bio_destroy(BIO* bio) {
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* make_method() {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "dtls_srtp datagrams");
  if (!m) return nullptr;
  BIO_meth_set_read(m, bio_read);
  BIO_meth_set_write(m, bio_write);
  BIO_meth_set_ctrl(m, bio_ctrl);
  BIO_meth_set_create(m, bio_create);
  BIO_meth_set_destroy(m, bio_destroy);
  return m;
}

}  // namespace

BIO* dtls_srtp_bio_new(DTLS_SRTP* d) {
  static BIO_METHOD* method = make_method();  // process-wide, made once
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (bio) BIO_set_data(bio, d);
  return bio;
}

int dtls_srtp_take_datagram(DTLS_SRTP* d, uint8_t* buf, int size) {
  if (d->out_count == 0) return 0;
  int slot = d->out_head;
  int len = d->out_len[slot];
  d->out_head = (d->out_head + 1) % DTLS_OUT_SLOTS;
  d->out_count--;
  if (len > size) return -1;
  memcpy(buf, d->out_bytes + d->out_off[slot], size_t(len));
  return len;
}

void dtls_srtp_clear_queue(DTLS_SRTP* d) {
  d->out_head = 0;
  d->out_count = 0;
  d->out_used = 0;
}
