// Sending to a connection, plain or TLS.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "http/http_srv_internal.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {

// Waits until fd is writable; false once the stall deadline has passed.
bool wait_writable(int fd, uint64_t deadline_us) {
  uint64_t now = sys_os_get_us();
  if (now >= deadline_us) return false;
  pollfd pfd{fd, POLLOUT, 0};
  int ret = poll(&pfd, 1, int((deadline_us - now + 999) / 1000));
  return ret >= 0 || errno == EINTR;
}

uint64_t stall_deadline() { return sys_os_get_us() + uint64_t(HTTP_TX_STALL_MS) * 1000; }

int tls_tx(HTTPCLN* cln, const char* data, int len) {
  SysLock lock(cln->ssl_mutex);
  if (!cln->ssl) return -1;
  int sent = 0;
  uint64_t deadline = stall_deadline();
  while (sent < len) {
    ERR_clear_error();
    int ret = SSL_write(cln->ssl, data + sent, len - sent);
    if (ret > 0) {
      sent += ret;
      deadline = stall_deadline();
      continue;
    }
    int err = SSL_get_error(cln->ssl, ret);
    int fd = http_cln_socket(cln);
    if (fd <= 0) return -1;
    if (err == SSL_ERROR_WANT_READ) {
      if (sys_os_get_us() >= deadline) return -1;
      sys_os_sleep_ms(10);
    } else if (err == SSL_ERROR_WANT_WRITE) {
      if (!wait_writable(fd, deadline)) return -1;
    } else {
      return -1;
    }
  }
  return len;
}

int plain_tx(HTTPCLN* cln, const char* data, int len) {
  int sent = 0;
  uint64_t deadline = stall_deadline();
  while (sent < len) {
    int fd = http_cln_socket(cln);
    if (fd <= 0) return -1;
    ssize_t ret = send(fd, data + sent, size_t(len - sent), MSG_NOSIGNAL);
    if (ret > 0) {
      sent += int(ret);
      deadline = stall_deadline();
      continue;
    }
    int err = ret < 0 ? errno : 0;
    if (err == EINTR) continue;
    // A peer that stops reading must not hold the sending thread for ever.
    if ((err == EAGAIN || err == EWOULDBLOCK) && wait_writable(fd, deadline)) continue;
    char text[128];
    log_print(HT_LOG_ERR, "%s, send failed, tlen[%d,%d],err[%d][%s]!!!\r\n", "http_srv_cln_tx", int(ret), len - sent,
              err, http_sock_err_text(err, text, sizeof(text)));
    return -1;
  }
  return len;
}

}  // namespace

int http_srv_cln_tx(HTTPCLN* cln, const char* data, int len) {
  if (!cln || !data || len <= 0) return -1;
  if (__atomic_load_n(&cln->flags, __ATOMIC_RELAXED) & HTTP_CLN_TLS) return tls_tx(cln, data, len);
  return plain_tx(cln, data, len);
}
