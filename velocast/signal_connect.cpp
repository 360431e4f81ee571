// Opening, reading and closing the WebSocket connection to the signaling
// server.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/net_util.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "runtime/text_util.h"
#include "signaling/sig_msg.h"
#include "velocast/signal_internal.h"

namespace {

// Opens the signaling link, reads from it and tears it down. signal_connect resolves the host
// once, then runs TCP, TLS where the URL asks for it, and the HTTP upgrade; status 101 leads to a
// fresh receive buffer. signal_data_rx then appends to that buffer at ws.rlen, and the frame
// decoder consumes from its front. Freeing the connection is done under the send lock, so a caller
// must not already hold that lock when it connects or closes.
constexpr int SIGNAL_UPGRADE_MAX = 2048;

uint32_t random_u32() {
  uint32_t v = 0;
  if (getrandom(&v, sizeof(v), 0) != (ssize_t)sizeof(v)) v = (uint32_t)rand();
  return v;
}

// Resolves the host; the IPv4 address when there is one, else the IPv6 one.
int resolve(HTTP_CLIENT* h, sockaddr_storage* out) {
  HT_ADDR addr;
  memset(&addr, 0, sizeof(addr));
  if (!get_address_by_name(h->host, 0, &addr)) return 0;
  memset(out, 0, sizeof(*out));
  if (addr.ipv4) {
    sockaddr_in* a = (sockaddr_in*)out;
    *a = addr.addr4;
    // The port goes in after the copy, which overwrites the whole address struct.
    a->sin_port = htons((uint16_t)h->port);
    h->family = AF_INET;
    return 1;
  }
  if (addr.ipv6) {
    sockaddr_in6* a = (sockaddr_in6*)out;
    *a = addr.addr6;
    a->sin6_port = htons((uint16_t)h->port);
    h->family = AF_INET6;
    return 1;
  }
  return 0;
}

int build_upgrade(HTTP_CLIENT* h, char* buf, int size) {
  char key_text[32];
  // Gives exactly 16 characters, the nonce length WebSocket requires before base64: 1234567 and
  // 500 ms become "01234567" and "000001f4".
  snprintf(key_text, sizeof(key_text), "%08u%08x", random_u32() % 100000000u, sys_os_get_ms());
  char key[64];
  base64_encode((const uint8_t*)key_text, 16, key, sizeof(key));
  // An IPv6 literal is bracketed so that the Host line stays parseable.
  bool v6 = strchr(h->host, ':') != nullptr;
  int n = snprintf(buf, (size_t)size,
                   "GET %s HTTP/1.1\r\n"
                   "Host: %s%s%s:%u\r\n"
                   "Upgrade: websocket\r\n"
                   "Connection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\n"
                   "Sec-WebSocket-Protocol: %s\r\n"
                   "Sec-WebSocket-Version: %d\r\n",
                   h->url, v6 ? "[" : "", h->host, v6 ? "]" : "", h->port, key, SIGNAL_WS_PROTOCOL, SIG_WS_VERSION);
  // snprintf returns the length it needed, so n equal to size already means the request was cut.
  if (n < 0 || n >= size) return 0;
  // Logged without the credentials line.
  log_print(HT_LOG_DBG, "TX >> %s\r\n\r\n", buf);
  n += http_cln_auth_line(h, "GET", buf + n, size - n);
  // Room is needed for the blank line's two characters and the NUL, which the copy of 3 bytes
  // includes but the returned length does not.
  if (n + 2 >= size) return 0;
  memcpy(buf + n, "\r\n", 3);
  return n + 2;
}

// Returns 0 so that a failing caller can release the connection and report failure in one
// statement.
int fail(HTTP_CLIENT* h) {
  std::lock_guard<std::mutex> lock(signal_send_lock());
  http_cln_free(h);
  return 0;
}

// One attempt: TCP, TLS, upgrade request and response. Returns the HTTP
// status, or 0 when no response came.
int upgrade_once(SIGNAL_CLN* cln, const sockaddr* addr) {
  HTTP_CLIENT* h = &cln->http;
  int fd = tcp_connect_timeout(addr, SIGNAL_CONNECT_TIMEOUT_MS);
  if (fd <= 0) {
    log_print(HT_LOG_ERR, "%s, connect %s:%d failed\r\n", "signal_connect", h->host, (int)h->port);
    return 0;
  }
  // Stored before the TLS and upgrade steps, because this function returns on failure without
  // closing; signal_connect then releases the connection through fail().
  h->cfd = fd;
  // Messages come in bursts (a connect's answer, then its offer and
  // candidates): Nagle would hold each one behind the last one's ACK.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if ((h->flags & HTTP_CLIENT_F_TLS) && !http_cln_ssl_conn(h, SIGNAL_CONNECT_TIMEOUT_MS)) {
    log_print(HT_LOG_ERR, "%s, ssl connect failed!\r\n", "signal_connect");
    return 0;
  }
  char req[SIGNAL_UPGRADE_MAX];
  int len = build_upgrade(h, req, sizeof(req));
  if (len <= 0 || http_cln_tx(h, req, len) != len) {
    log_print(HT_LOG_ERR, "%s, http_cln_tx failed\r\n", "signal_connect");
    return 0;
  }
  if (!http_cln_rx_timeout(h, SIGNAL_CONNECT_TIMEOUT_MS)) {
    log_print(HT_LOG_ERR, "%s, http_cln_rx_timeout failed\r\n", "signal_connect");
    return 0;
  }
  return (int)h->rx_msg->msg_sub_type;
}

// The upgrade succeeded: the receive buffer starts with whatever the server
// sent behind its answer.
int open_receive_buffer(SIGNAL_CLN* cln) {
  // The extra byte holds the NUL that signal_data_rx writes behind the data, even when the buffer
  // is full to ws_cap.
  char* buf = (char*)malloc(SIGNAL_RBUF_SIZE + 1);
  if (!buf) {
    log_print(HT_LOG_ERR, "%s, malloc failed\r\n", "signal_connect");
    return 0;
  }
  // This drops the old ws.data pointer without freeing it, so an earlier link has to go through
  // signal_close_link first.
  memset(&cln->ws, 0, sizeof(cln->ws));
  cln->ws.data = buf;
  cln->ws_cap = SIGNAL_RBUF_SIZE;
  int extra = 0;
  // The server may send its first frames right behind the upgrade answer; those bytes were read
  // along with it and would be missing from the stream if not moved here.
  const char* rest = http_cln_extra_data(&cln->http, &extra);
  if (rest && extra > 0) {
    memcpy(buf, rest, (size_t)extra);
    cln->ws.rlen = (uint32_t)extra;
  }
  return 1;
}

}  // namespace

int signal_connect(SIGNAL_CLN* cln, const char* url) {
  if (!cln) return 0;
  HTTP_CLIENT* h = &cln->http;
  // Called for its effect alone: the old connection must be released before the memset wipes its
  // handles.
  fail(h);
  memset(h, 0, sizeof(*h));
  if (!signal_parse_url(cln, url)) return 0;
  sockaddr_storage addr;
  if (!resolve(h, &addr)) {
    log_print(HT_LOG_ERR, "%s, connect %s:%d failed\r\n", "signal_connect", h->host, (int)h->port);
    return 0;
  }
  for (;;) {
    int status = upgrade_once(cln, (const sockaddr*)&addr);
    if (status == 101) break;
    // The flag limits the retry: a 401 that arrives with it set falls through to the failure path.
    // The retry reuses the address resolved above.
    if (status == 401 && !(h->flags & HTTP_CLIENT_F_AUTH)) {
      // Credentials are empty: a server that insists gets one retry.
      http_cln_set_auth(h, h->auth_info.auth_name, h->auth_info.auth_pwd);
      fail(h);
      continue;
    }
    if (status > 0) {
      // Reads rx_msg, so it has to come before fail() releases the connection.
      log_print(HT_LOG_ERR, "%s, msg_sub_type=%d, ctt_type=%d\r\n", "signal_connect", status,
                (int)h->rx_msg->ctt_type);
    }
    return fail(h);
  }
  if (!open_receive_buffer(cln)) return fail(h);
  return 1;
}

// Bytes that TLS has already decrypted no longer make the socket readable, so waiting on the
// socket alone could leave them unread.
int signal_rx_pending(SIGNAL_CLN* cln) {
  HTTP_CLIENT* h = &cln->http;
  if (!(h->flags & HTTP_CLIENT_F_TLS)) return 0;
  SysLock lock(h->ssl_mutex);
  return h->ssl && SSL_pending(h->ssl) > 0;
}

int signal_data_rx(SIGNAL_CLN* cln) {
  HTTP_CLIENT* h = &cln->http;
  if (h->cfd <= 0 || !cln->ws.data) return -1;
  // Only the free part is offered to the read, so a partly received frame stays in place and the
  // next read continues it.
  int room = (int)(cln->ws_cap - cln->ws.rlen);
  if (room <= 0) return 0;  // a frame the buffer cannot hold: start over
  char* dst = cln->ws.data + cln->ws.rlen;
  int n;
  if (h->flags & HTTP_CLIENT_F_TLS) {
    SysLock lock(h->ssl_mutex);
    if (!h->ssl) return -1;
    n = SSL_read(h->ssl, dst, room);
    if (n <= 0) {
      int err = SSL_get_error(h->ssl, n);
      // Only TLS records without data (e.g. session tickets) came in.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return SIGNAL_RX_AGAIN;
      // An orderly TLS shutdown is reported as 0, like recv at end of stream; other errors become
      // -1.
      n = err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
  } else {
    do {
      n = (int)recv(h->cfd, dst, (size_t)room, 0);
    } while (n < 0 && errno == EINTR);
  }
  if (n > 0) {
    cln->ws.rlen += (uint32_t)n;
    cln->ws.data[cln->ws.rlen] = '\0';
  }
  return n;
}

// The connection and buffer go under the send lock, so no send is under way meanwhile. Request
// ids, registration state and device id are then reset for the next registration.
void signal_close_link(SIGNAL_CLN* cln) {
  {
    std::lock_guard<std::mutex> lock(signal_send_lock());
    http_cln_free(&cln->http);
    free(cln->ws.data);
    memset(&cln->ws, 0, sizeof(cln->ws));
    cln->ws_cap = 0;
  }
  __atomic_store_n(&cln->req_id, 0, __ATOMIC_SEQ_CST);
  signal_set_reg_state(cln, SIGNAL_REG_NONE);
  signal_set_device_id(cln, "");
}

void signal_send_close(SIGNAL_CLN* cln) {
  if (!cln) return;
  // Covers a registration that was sent but not yet answered, too.
  if (signal_reg_state(cln) != SIGNAL_REG_NONE && cln->http.cfd > 0) {
    char frame[WS_MAX_HEADER + sizeof(SIG_CLOSE_PAYLOAD)];
    // signal_send_frame writes the header in front of the text, hence the gap. It must run before
    // signal_close_link, which frees the connection.
    char* payload = frame + WS_MAX_HEADER;
    int len = (int)strlen(SIG_CLOSE_PAYLOAD);
    memcpy(payload, SIG_CLOSE_PAYLOAD, (size_t)len + 1);
    log_print(HT_LOG_DBG, "%s, buff=%s, len=%d\r\n", "signal_send_close", SIG_CLOSE_PAYLOAD, len);
    signal_send_frame(cln, payload, len, WS_OP_CLOSE, "signal_send_close");
  }
  signal_close_link(cln);
}
