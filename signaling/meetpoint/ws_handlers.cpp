// The message handlers: register, connect, invite, trickle, close and
// results. They run under the core lock, one at a time.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runtime/sys_log.h"
#include "signaling/meetpoint/sig_ice_grant.h"
#include "signaling/meetpoint/sig_metrics.h"
#include "signaling/meetpoint/sig_pool.h"
#include "signaling/meetpoint/sig_route.h"
#include "signaling/meetpoint/sig_task.h"
#include "signaling/meetpoint/sig_ws.h"
#include "signaling/sig_ice.h"
#include "signaling/sig_json.h"
#include "signaling/sig_msg.h"

// Request ids count up and wrap instead of overflowing.
static int32_t sig_next_req_id(int32_t id) { return id == INT32_MAX ? 1 : id + 1; }

static int ws_missing(const char* handler, const char* what) {
  log_print(HT_LOG_ERR, "%s, without %s\r\n", handler, what);
  return 0;
}

static int ws_send_failed(const char* handler) {
  log_print(HT_LOG_ERR, "%s, message send failed\r\n", handler);
  return 0;
}

// A relay whose receiver's connection is already ending is dropped: the
// sender did nothing wrong and keeps its connection.
static bool ws_peer_gone(SIG_RUA* peer, const char* handler) {
  if (!peer->stopping && !peer->dead && !peer->cln_closed) return false;
  log_print(HT_LOG_INFO, "%s, peer connection is closing\r\n", handler);
  return true;
}

// A relay the receiver's connection did not take (it stopped reading, or
// failed): the receiver goes, the sender did nothing wrong and stays.
static int ws_relay_failed(SIG_RUA* receiver, const char* handler) {
  log_print(HT_LOG_WARN, "%s, message send failed, closing the receiving connection\r\n", handler);
  signal_srv_stop_rua(receiver);
  return 1;
}

// Sends a built relay to receiver and counts it. A relay that could not be
// built is larger than any end takes (or found no memory): its sender is
// refused, and only it is closed.
static int ws_relay(SIG_RUA* receiver, const char* handler, SIG_TXBUF* b, int built, int kind) {
  if (!built || b->failed) {
    sig_txbuf_free(b);
    log_print(HT_LOG_WARN, "%s, message too large to relay, closing its sender\r\n", handler);
    return 0;
  }
  int sent = ws_send_text(receiver, handler, b);
  sig_txbuf_free(b);
  if (!sent) return ws_relay_failed(receiver, handler);
  sig_metrics_relayed(kind);
  return 1;
}

// Builds message text with the ICE server list and sends it to rua.
static int ws_send_built(SIG_RUA* rua, const char* handler, SIG_TXBUF* b, int built) {
  int ret = built && ws_send_text(rua, handler, b);
  sig_txbuf_free(b);
  return ret;
}

static void ws_txbuf_start(SIG_TXBUF* b) {
  sig_txbuf_init(b);
  b->limit = WS_MAXMESSAGE;
}

// Compares a presented token with the configured one in time that does not
// depend on where they differ.
static bool ws_token_equal(const char* given, const char* want) {
  size_t lg = strlen(given);
  size_t lw = strlen(want);
  unsigned diff = lg == lw ? 0u : 1u;
  for (size_t i = 0; i < lw; i++) {
    unsigned char g = i < lg ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(want[i]);
  }
  return diff == 0;
}

// With a register token configured, a registrant that presents it may be
// connected to (a device); one that presents none registers as a browser
// only; any other token is refused.
enum class RegisterRole { Refused, Browser, Device };
static RegisterRole ws_register_role(cJSON* params) {
  const char* want = g_sig_cfg.register_token;
  if (want[0] == '\0') return RegisterRole::Device;
  const char* given = sig_json_string(params, "authorization");
  if (given == nullptr || given[0] == '\0') return RegisterRole::Browser;
  return ws_token_equal(given, want) ? RegisterRole::Device : RegisterRole::Refused;
}

static int ws_refuse(SIG_RUA* rua, int code, const char* text) {
  char refusal[128];
  int n = sig_make_refusal(refusal, sizeof(refusal), code, text);
  if (n > 0) ws_send_raw(rua, refusal, n);
  return 0;
}

int ws_handle_register(SIG_RUA* rua, cJSON* root) {
  const char* name = "ws_handle_register";
  cJSON* params = sig_json_object(root, "params");
  if (params == nullptr) return ws_missing(name, "params");
  RegisterRole role = ws_register_role(params);
  if (role == RegisterRole::Refused) {
    log_print(HT_LOG_WARN, "%s, register refused: wrong authorization\r\n", name);
    sig_metrics_refused(SIG_REFUSED_REGISTER_TOKEN);
    return ws_refuse(rua, SIG_FORBIDDEN_CODE, SIG_FORBIDDEN_TEXT);
  }
  int id;
  if (!sig_json_id(root, "id", &id)) return ws_missing(name, "id");
  rua->last_req_id = id;
  sig_new_rua_id(rua->id, sizeof(rua->id));
  SIG_TXBUF b;
  ws_txbuf_start(&b);
  if (!ws_send_built(rua, name, &b, sig_build_register_res(&b, rua->id, id))) return ws_send_failed(name);
  rua->registered = 1;
  rua->may_serve = role == RegisterRole::Device ? 1 : 0;
  return 1;
}

// A connect the server will not serve: why, then the 480 refusal.
static int ws_refuse_connect(SIG_RUA* rua, const char* why, int reason) {
  log_print(HT_LOG_WARN, "%s, %s\r\n", "ws_handle_connect", why);
  if (reason >= 0) sig_metrics_refused(reason);
  return ws_refuse(rua, SIG_UNAVAILABLE_CODE, SIG_UNAVAILABLE_TEXT);
}

// Room for one more session of rua within its connection's share and its
// address's share. 1, or the refusal's result.
static int ws_session_room(SIG_RUA* rua) {
  uint32_t most = g_sig_cfg.max_sessions_per_connection;
  if (most != 0 && sig_sua_count_for(rua) >= most) {
    char why[64];
    snprintf(why, sizeof(why), "connection holds %u sessions already", most);
    return ws_refuse_connect(rua, why, SIG_REFUSED_SESSION_LIMIT);
  }
  most = g_sig_cfg.max_sessions_per_address;
  if (most != 0 && sig_sua_count_from(rua->addr) >= most) {
    char why[64];
    snprintf(why, sizeof(why), "address holds %u sessions already", most);
    return ws_refuse_connect(rua, why, SIG_REFUSED_ADDRESS_LIMIT);
  }
  return 1;
}

int ws_handle_connect(SIG_RUA* rua, cJSON* root) {
  const char* name = "ws_handle_connect";
  cJSON* params = sig_json_object(root, "params");
  if (params == nullptr) return ws_missing(name, "params");
  const char* authorization = sig_json_string(params, "authorization");
  const char* deviceid = sig_json_string(params, "deviceid");
  if (deviceid == nullptr) return ws_missing(name, "deviceid");
  char streamid[SIG_STREAMID_MAX + 1] = "";
  const char* sid = sig_json_string(params, "streamid");
  if (sid != nullptr) snprintf(streamid, sizeof(streamid), "%s", sid);
  int id;
  if (!sig_json_id(root, "id", &id)) return ws_missing(name, "id");
  rua->last_req_id = id;

  SIG_RUA* device = sig_rua_find_by_id(deviceid);
  if (device == nullptr || device->stopping || device->cln_closed || !device->may_serve) {
    log_print(HT_LOG_INFO, "%s, device not registered\r\n", name);
    sig_metrics_refused(SIG_REFUSED_NO_DEVICE);
    return ws_refuse(rua, SIG_UNAVAILABLE_CODE, SIG_UNAVAILABLE_TEXT);
  }
  if (!ws_session_room(rua)) return 0;
  SIG_SUA* sua = sig_sua_get_idle_sua();
  if (sua == nullptr) return ws_refuse_connect(rua, "get idle sua failed", SIG_REFUSED_POOL);
  sua->p_browser = rua;
  sua->p_device = device;
  rua->sent_connect = 1;
  sua->state = SIG_SUA_CONNECTED;
  sig_new_sua_id(sua->id, sizeof(sua->id));

  // Each end gets TURN credentials of its own.
  SIG_TXBUF ice;
  sig_txbuf_init(&ice);
  sig_build_ice_list_for(&ice, device);
  const char* ice_list = sig_txbuf_text(&ice);

  device->req_id = sig_next_req_id(device->req_id);
  SIG_TXBUF b;
  ws_txbuf_start(&b);
  int ok = ws_send_built(device, name, &b, sig_build_connect_req_auth(&b, sua->id, streamid, ice_list, authorization, device->req_id));
  if (ok) sig_metrics_relayed(SIG_RELAY_CONNECT);
  sig_txbuf_free(&ice);
  if (ok) {
    sig_txbuf_init(&ice);
    sig_build_ice_list_for(&ice, rua);
    ws_txbuf_start(&b);
    ok = ws_send_built(rua, name, &b, sig_build_connect_res(&b, sua->id, sig_txbuf_text(&ice), rua->last_req_id));
    sig_txbuf_free(&ice);
  }
  return ok ? 1 : ws_send_failed(name);
}

// The session a message names in params. 1 with *sua set; otherwise the
// handler's result: 1 for a session that has ended (dropped), 0 for a
// message without one or for a session the sender may not address.
static int ws_named_session(SIG_RUA* rua, cJSON* params, int ends, const char* name, SIG_SUA** sua) {
  *sua = nullptr;
  const char* session = sig_json_string(params, "session");
  if (session == nullptr) return ws_missing(name, "session");
  switch (sig_route_session(rua, session, ends, sua)) {
    case SigRoute::Found:
      return 1;
    case SigRoute::Gone:
      return sig_route_gone(name, session);
    case SigRoute::Foreign:
      break;
  }
  log_print(HT_LOG_ERR, ends == SIG_END_DEVICE ? "%s, rua not equal callee\r\n" : "%s, invalid rua\r\n", name);
  return 0;
}

int ws_handle_invite(SIG_RUA* rua, cJSON* root) {
  const char* name = "ws_handle_invite";
  cJSON* params = sig_json_object(root, "params");
  if (params == nullptr) return ws_missing(name, "params");
  SIG_SUA* sua;
  int ret = ws_named_session(rua, params, SIG_END_DEVICE, name, &sua);
  if (sua == nullptr) return ret;
  const char* offer = sig_json_string(params, "offer");
  if (offer == nullptr) return ws_missing(name, "offer");
  int id;
  if (!sig_json_id(root, "id", &id)) return ws_missing(name, "id");
  rua->last_req_id = id;

  sua->state = SIG_SUA_OFFERED;
  sua->invite_id = id;
  SIG_RUA* browser = sua->p_browser;
  if (ws_peer_gone(browser, name)) return 1;
  browser->req_id = sig_next_req_id(browser->req_id);
  SIG_TXBUF b;
  ws_txbuf_start(&b);
  return ws_relay(browser, name, &b, sig_build_invite_relay(&b, sua->id, offer, browser->req_id), SIG_RELAY_INVITE);
}

int ws_handle_trickle(SIG_RUA* rua, cJSON* root) {
  const char* name = "ws_handle_trickle";
  cJSON* params = sig_json_object(root, "params");
  if (params == nullptr) return ws_missing(name, "params");
  SIG_SUA* sua;
  int ret = ws_named_session(rua, params, SIG_END_EITHER, name, &sua);
  if (sua == nullptr) return ret;
  const char* candidate = sig_json_string(params, "candidate");
  if (candidate == nullptr) return ws_missing(name, "candidate");
  SIG_RUA* receiver = sig_route_other(sua, rua);
  if (ws_peer_gone(receiver, name)) return 1;
  SIG_TXBUF b;
  ws_txbuf_start(&b);
  return ws_relay(receiver, name, &b, sig_build_trickle(&b, sua->id, candidate), SIG_RELAY_TRICKLE);
}

// A close ends the session at once: relayed to the other end if it is
// still there, then the record is free for the next connect.
int ws_handle_close(SIG_RUA* rua, cJSON* root) {
  const char* name = "ws_handle_close";
  cJSON* params = sig_json_object(root, "params");
  if (params == nullptr) return ws_missing(name, "params");
  SIG_SUA* sua;
  int ret = ws_named_session(rua, params, SIG_END_EITHER, name, &sua);
  if (sua == nullptr) return ret;
  SIG_RUA* receiver = sig_route_other(sua, rua);
  ret = 1;
  if (!ws_peer_gone(receiver, name)) {
    // The reason is optional text for the other end (such as "server busy").
    const char* reason = sig_json_string(params, "reason");
    SIG_TXBUF b;
    ws_txbuf_start(&b);
    ret = ws_relay(receiver, name, &b, sig_build_close_relay(&b, sua->id, reason), SIG_RELAY_CLOSE);
  }
  sig_sua_set_idle_sua(sua);
  return ret;
}

// The session an answer is for: the one it names, or without a name the
// browser's session waiting for an answer. Returns as ws_named_session.
static int ws_answer_session(SIG_RUA* rua, cJSON* result, SIG_SUA** sua) {
  const char* name = "ws_handle_result";
  if (sig_json_string(result, "session") != nullptr) return ws_named_session(rua, result, SIG_END_BROWSER, name, sua);
  *sua = sig_sua_find_offered_by_browser(rua);
  return *sua != nullptr ? 1 : sig_route_gone(name, "");
}

int ws_handle_result(SIG_RUA* rua, cJSON* root) {
  const char* name = "ws_handle_result";
  cJSON* result = sig_json_object(root, "result");
  if (result == nullptr) return ws_missing(name, "result");
  int id;
  if (!sig_json_id(root, "id", &id)) return ws_missing(name, "id");
  if (id != rua->req_id) log_print(HT_LOG_WARN, "%s, id dismatch, %d %d\r\n", name, id, rua->req_id);
  const char* answer = sig_json_string(result, "answer");
  if (answer == nullptr) return 1;
  SIG_SUA* sua;
  int ret = ws_answer_session(rua, result, &sua);
  if (sua == nullptr) return ret;
  if (sua->state != SIG_SUA_OFFERED) {
    log_print(HT_LOG_ERR, "%s, invalid state, %d\r\n", name, static_cast<int>(sua->state));
    return 0;
  }
  sua->state = SIG_SUA_ANSWERED;
  SIG_RUA* device = sua->p_device;
  if (ws_peer_gone(device, name)) return 1;
  SIG_TXBUF b;
  ws_txbuf_start(&b);
  return ws_relay(device, name, &b, sig_build_answer_relay(&b, sua->id, answer, sua->invite_id), SIG_RELAY_ANSWER);
}
