// The requests of an RTSP session, their Authorization header (Basic, or
// Digest with the HTTP client's computation) and sending them.
#include <cstdio>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/text_util.h"
#include "sources/http_client.h"
#include "sources/rtsp_client.h"

namespace {

// The serialized request with every Authorization value replaced by "***",
// for the log.
void mask_authorization(const char* text, char* out, int size) {
  int o = 0;
  const char* p = text;
  static const char kName[] = "Authorization: ";
  while (*p && o < size - 1) {
    if ((p == text || p[-1] == '\n') && strncmp(p, kName, sizeof(kName) - 1) == 0) {
      int n = snprintf(out + o, size_t(size - o), "%s***", kName);
      o += n < size - o ? n : size - o - 1;
      p += strcspn(p, "\r\n");
      continue;
    }
    out[o++] = *p++;
  }
  out[o] = '\0';
}

}  // namespace

RTSP_MSG* CRtspClient::build_request(int method, const char* fn, const char* uri) {
  RTSP_MSG* msg = rtsp_get_msg_buf();
  if (!msg) {
    log_print(HT_LOG_ERR, "%s, rtsp_get_msg_buf return NULL!!!\r\n", fn);
    return nullptr;
  }
  if (!rtsp_add_tx_msg_fline(msg, rtsp_method_name(method), "%s RTSP/1.0", uri)) {
    rtsp_free_msg(msg);
    return nullptr;
  }
  rtsp_add_tx_msg_line(msg, "CSeq", "%u", m_rua.cseq);
  return msg;
}

void CRtspClient::add_auth(RTSP_MSG* msg, int method) {
  if (!(m_rua.flags & RCUA_F_AUTH)) return;
  DIGEST_INFO* d = &m_rua.auth;
  if (!(m_rua.flags & RCUA_F_DIGEST)) {
    char plain[160];
    char b64[256];
    snprintf(plain, sizeof(plain), "%s:%s", d->auth_name, d->auth_pwd);
    base64_encode(reinterpret_cast<const uint8_t*>(plain), int(strlen(plain)), b64, sizeof(b64));
    memset(plain, 0, sizeof(plain));
    rtsp_add_tx_msg_line(msg, "Authorization", "Basic %s", b64);
    return;
  }
  // The digest names the request's own URI (RFC 2617 digest-uri).
  if (msg->value_string) {
    snprintf(d->auth_uri, sizeof(d->auth_uri), "%.*s", int(strcspn(msg->value_string, " ")), msg->value_string);
  }
  if (!digest_make_response(d, rtsp_method_name(method))) return;
  char value[500];
  int n = snprintf(value, sizeof(value), "Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", response=\"%s\"",
                   d->auth_name, d->auth_realm, d->auth_nonce, d->auth_uri, d->auth_response);
  if (d->auth_opaque_flag && n > 0 && n < int(sizeof(value))) {
    n += snprintf(value + n, sizeof(value) - size_t(n), ", opaque=\"%s\"", d->auth_opaque);
  }
  if (d->auth_qop[0] && n > 0 && n < int(sizeof(value))) {
    n += snprintf(value + n, sizeof(value) - size_t(n), ", qop=\"%s\", cnonce=\"%s\", nc=%s", d->auth_qop,
                  d->auth_cnonce, d->auth_ncstr);
  }
  if (d->auth_algorithm[0] && n > 0 && n < int(sizeof(value))) {
    n += snprintf(value + n, sizeof(value) - size_t(n), ", algorithm=%s", d->auth_algorithm);
  }
  if (n <= 0 || n >= int(sizeof(value))) {
    log_print(HT_LOG_ERR, "%s, authorization too long\r\n", "rcua_build_auth");
    return;
  }
  rtsp_add_tx_msg_line(msg, "Authorization", "%s", value);
}

RTSP_MSG* CRtspClient::rcua_build_options() {
  RTSP_MSG* msg = build_request(RTSP_MT_OPTIONS, "rcua_build_options", m_rua.uri);
  if (!msg) return nullptr;
  add_auth(msg, RTSP_MT_OPTIONS);
  if (m_rua.sid[0]) rtsp_add_tx_msg_line(msg, "Session", "%s", m_rua.sid);
  rtsp_add_tx_msg_line(msg, "User-Agent", "%s", m_rua.user_agent);
  return msg;
}

RTSP_MSG* CRtspClient::rcua_build_describe() {
  RTSP_MSG* msg = build_request(RTSP_MT_DESCRIBE, "rcua_build_describe", m_rua.uri);
  if (!msg) return nullptr;
  add_auth(msg, RTSP_MT_DESCRIBE);
  rtsp_add_tx_msg_line(msg, "Accept", "%s", "application/sdp");
  rtsp_add_tx_msg_line(msg, "User-Agent", "%s", m_rua.user_agent);
  return msg;
}

RTSP_MSG* CRtspClient::rcua_build_setup(int ch) {
  RTSP_CHANNEL* c = &m_rua.channels[ch];
  char track[512];
  if (!rtsp_resolve_control(m_rua.uri, c->ctl, track, sizeof(track))) {
    log_print(HT_LOG_ERR, "%s, track url too long\r\n", "rcua_build_setup");
    return nullptr;
  }
  RTSP_MSG* msg = build_request(RTSP_MT_SETUP, "rcua_build_setup", track);
  if (!msg) return nullptr;
  if (m_rua.sid[0]) rtsp_add_tx_msg_line(msg, "Session", "%s", m_rua.sid);
  add_auth(msg, RTSP_MT_SETUP);
  if (m_rua.flags & RCUA_F_INTERLEAVED) {
    rtsp_add_tx_msg_line(msg, "Transport", "RTP/AVP/TCP;unicast;interleaved=%u-%u", unsigned(c->interleaved),
                         unsigned(c->interleaved + 1));
  } else if (m_rua.flags & RCUA_F_MC_USED) {
    rtsp_add_tx_msg_line(msg, "Transport", "RTP/AVP;multicast;port=%u-%u", unsigned(c->server_port),
                         unsigned(c->server_port + 1));
  } else {
    rtsp_add_tx_msg_line(msg, "Transport", "RTP/AVP;unicast;client_port=%u-%u", unsigned(c->client_port),
                         unsigned(c->client_port + 1));
  }
  rtsp_add_tx_msg_line(msg, "User-Agent", "%s", m_rua.user_agent);
  return msg;
}

RTSP_MSG* CRtspClient::rcua_build_play() {
  RTSP_MSG* msg = build_request(RTSP_MT_PLAY, "rcua_build_play", m_rua.uri);
  if (!msg) return nullptr;
  add_auth(msg, RTSP_MT_PLAY);
  rtsp_add_tx_msg_line(msg, "Session", "%s", m_rua.sid);
  rtsp_add_tx_msg_line(msg, "Range", "npt=%0.3f-", m_rua.play_start_ms / 1000.0);
  rtsp_add_tx_msg_line(msg, "User-Agent", "%s", m_rua.user_agent);
  return msg;
}

RTSP_MSG* CRtspClient::rcua_build_get_parameter() {
  RTSP_MSG* msg = build_request(RTSP_MT_GET_PARAMETER, "rcua_build_get_parameter", m_rua.uri);
  if (!msg) return nullptr;
  add_auth(msg, RTSP_MT_GET_PARAMETER);
  rtsp_add_tx_msg_line(msg, "Session", "%s", m_rua.sid);
  rtsp_add_tx_msg_line(msg, "User-Agent", "%s", m_rua.user_agent);
  return msg;
}

RTSP_MSG* CRtspClient::rcua_build_teardown() {
  RTSP_MSG* msg = build_request(RTSP_MT_TEARDOWN, "rcua_build_teardown", m_rua.uri);
  if (!msg) return nullptr;
  add_auth(msg, RTSP_MT_TEARDOWN);
  rtsp_add_tx_msg_line(msg, "Session", "%s", m_rua.sid);
  rtsp_add_tx_msg_line(msg, "User-Agent", "%s", m_rua.user_agent);
  return msg;
}

int CRtspClient::rcua_send_rtsp_msg(RTSP_MSG* msg) {
  char buf[NET_BUF_SIZE];
  int len = rtsp_msg_serialize(msg, buf, sizeof(buf));
  if (len <= 0) {
    log_print(HT_LOG_ERR, "%s, message does not fit!!!\r\n", "rcua_send_rtsp_msg");
    return 0;
  }
  if (log_get_level() <= HT_LOG_DBG) {
    char masked[NET_BUF_SIZE];
    mask_authorization(buf, masked, sizeof(masked));
    log_print(HT_LOG_DBG, "TX >> %s\r\n", masked);
  }
  int sent = m_transport ? m_transport->send_msg(buf, len) : -1;
  memset(buf, 0, size_t(len));
  if (sent != len) {
    log_print(HT_LOG_ERR, "%s, slen=%d, offset=%d, send message failed!!!\r\n", "rcua_send_rtsp_msg", len, sent);
    return 0;
  }
  return 1;
}

// Sends and releases a built request; a request that could not be built
// counts as not sent.
int CRtspClient::send_request(RTSP_MSG* msg) {
  if (!msg) return 0;
  int ok = rcua_send_rtsp_msg(msg);
  rtsp_free_msg(msg);
  return ok;
}
