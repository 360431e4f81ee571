// The message handlers: register, connect, invite, trickle, close and
// results. Each runs on its connection's receive thread, several
// connections at once. The core lock is held only to look records up and
// change sessions; the other end of a message is held while it is sent,
// and an end on another meetpoint is reached over the bus.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "signaling/meetpoint/sig_bus.h"
#include "signaling/meetpoint/sig_ice_grant.h"
#include "signaling/meetpoint/sig_metrics.h"
#include "signaling/meetpoint/sig_pool.h"
#include "signaling/meetpoint/sig_route.h"
#include "signaling/meetpoint/sig_task.h"
#include "signaling/meetpoint/sig_ws.h"
#include "signaling/meetpoint/sig_index.h"
#include "signaling/sig_ice.h"
#include "signaling/sig_json.h"
#include "signaling/sig_msg.h"

// Request ids count up and wrap instead of overflowing; the browser's and
// the device's handlers both count on the other's connection.
static int32_t sig_next_req_id(SIG_RUA* rua) {
  int32_t cur = __atomic_load_n(&rua->req_id, __ATOMIC_RELAXED);
  int32_t next;
  do {
    next = cur == INT32_MAX ? 1 : cur + 1;
  } while (!__atomic_compare_exchange_n(&rua->req_id, &cur, next, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
  return next;
}

// Returns 0 so that a handler can log and fail in one statement; a handler's 0 drops the
// connection whose message it was processing.
static int ws_missing(const char* handler, const char* what) {
  log_print(HT_LOG_ERR, "%s, without %s\r\n", handler, what);
  return 0;
}

// The 0 applies to the connection being handled, even when the failed send was to its peer.
static int ws_send_failed(const char* handler) {
  log_print(HT_LOG_ERR, "%s, message send failed\r\n", handler);
  return 0;
}

// A relay whose receiver's connection is already ending is dropped: the
// sender did nothing wrong and keeps its connection.
static bool ws_peer_gone(SIG_RUA* peer, const char* handler) {
  if (!__atomic_load_n(&peer->stopping, __ATOMIC_RELAXED) && !__atomic_load_n(&peer->dead, __ATOMIC_RELAXED) &&
      !__atomic_load_n(&peer->cln_closed, __ATOMIC_RELAXED)) {
    return false;
  }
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
  // The sig_build_ call is an argument, so b is already filled on entry. A failed build skips the
  // send, and the buffer is freed either way, so callers never free b and must start it again
  // before reuse.
  int ret = built && ws_send_text(rua, handler, b);
  sig_txbuf_free(b);
  return ret;
}

static void ws_txbuf_start(SIG_TXBUF* b) {
  sig_txbuf_init(b);
  // Caps what is built in b; the ICE list in ws_handle_connect is started without this call.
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
  char want[sizeof(g_sig_cfg.register_token)];
  {
    // A reload changes the token under the core lock.
    SysLock core(g_sig_srv.core_mutex);
    memcpy(want, g_sig_cfg.register_token, sizeof(want));
  }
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
  {
    // Registered before the result goes out: a peer that has read it may
    // name this connection in a connect handled on another thread at once.
    SysLock core(g_sig_srv.core_mutex);
    sig_new_rua_id(rua->id, sizeof(rua->id));
    sig_index_add_rua(rua);
    rua->may_serve = role == RegisterRole::Device ? 1 : 0;
    __atomic_store_n(&rua->registered, 1, __ATOMIC_RELEASE);
    signal_keepalive_schedule(rua);
  }
  if (rua->may_serve) {
    __atomic_add_fetch(&g_sig_srv.devices, 1, __ATOMIC_RELAXED);
    sig_bus_device_up(rua);
  }
  SIG_TXBUF b;
  ws_txbuf_start(&b);
  if (ws_send_built(rua, name, &b, sig_build_register_res(&b, rua->id, id))) return 1;
  if (rua->may_serve) {
    __atomic_sub_fetch(&g_sig_srv.devices, 1, __ATOMIC_RELAXED);
    sig_bus_device_down(rua);
  }
  SysLock core(g_sig_srv.core_mutex);
  __atomic_store_n(&rua->registered, 0, __ATOMIC_RELEASE);
  rua->may_serve = 0;
  return ws_send_failed(name);
}

// A connect the server will not serve: why, then the 480 refusal.
static int ws_refuse_connect(SIG_RUA* rua, const char* why, int reason) {
  log_print(HT_LOG_WARN, "%s, %s\r\n", "ws_handle_connect", why);
  if (reason >= 0) sig_metrics_refused(reason);
  return ws_refuse(rua, SIG_UNAVAILABLE_CODE, SIG_UNAVAILABLE_TEXT);
}

// Room for one more session of rua within its connection's share and its
// address's share (core lock held). Null, or why not with its reason.
static const char* ws_session_room(SIG_RUA* rua, char* why, size_t size, int* reason) {
  uint32_t most = g_sig_cfg.max_sessions_per_connection;
  if (most != 0 && sig_sua_count_for(rua) >= most) {
    snprintf(why, size, "connection holds %u sessions already", most);
    *reason = SIG_REFUSED_SESSION_LIMIT;
    return why;
  }
  most = g_sig_cfg.max_sessions_per_address;
  if (most != 0 && sig_sua_count_from(rua->addr) >= most) {
    snprintf(why, size, "address holds %u sessions already", most);
    *reason = SIG_REFUSED_ADDRESS_LIMIT;
    return why;
  }
  return nullptr;
}

static bool ws_device_serves(SIG_RUA* device) {
  return device != nullptr && !device->stopping && !device->cln_closed && device->may_serve;
}

// What the look-up of a connect decided (under the core lock).
enum class ConnectPlan { Local, Remote, NoDevice, Refused };

// Takes and links the session of a connect (core lock held): with the
// device here it is held in *device; otherwise the session waits for the
// look-up of its instance.
static ConnectPlan ws_connect_plan(SIG_RUA* rua, const char* deviceid, SIG_SUA** out, SIG_RUA** device, char* why,
                                   size_t size, int* reason) {
  if (g_sig_srv.flags & SIG_SRV_DRAINING) {
    snprintf(why, size, "%s", "server draining");
    *reason = -1;
    return ConnectPlan::Refused;
  }
  if (rua->dead || rua->stopping) return ConnectPlan::NoDevice;
  SIG_RUA* found = sig_rua_find_by_id(deviceid);
  if (!ws_device_serves(found) && (found != nullptr || !sig_remote_on())) return ConnectPlan::NoDevice;
  if (ws_session_room(rua, why, size, reason) != nullptr) return ConnectPlan::Refused;
  SIG_SUA* sua = sig_sua_get_idle_sua();
  if (sua == nullptr) {
    snprintf(why, size, "%s", "get idle sua failed");
    *reason = SIG_REFUSED_POOL;
    return ConnectPlan::Refused;
  }
  sua->p_browser = rua;
  sua->p_device = found;
  sua->state = SIG_SUA_CONNECTED;
  sua->connect_id = rua->last_req_id;
  sig_new_sua_id(sua->id, sizeof(sua->id));
  sig_sua_link(sua);
  rua->sent_connect = 1;
  *out = sua;
  if (found == nullptr) return ConnectPlan::Remote;
  sig_rua_hold(found);
  *device = found;
  return ConnectPlan::Local;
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

  SIG_SUA* sua = nullptr;
  SIG_RUA* device = nullptr;
  char why[64];
  char session[sizeof(sua->id)] = "";
  int reason = -1;
  ConnectPlan plan;
  {
    SysLock core(g_sig_srv.core_mutex);
    plan = ws_connect_plan(rua, deviceid, &sua, &device, why, sizeof(why), &reason);
    if (sua != nullptr) snprintf(session, sizeof(session), "%s", sua->id);
    if (plan == ConnectPlan::Remote && !sig_remote_connect(sua, deviceid, streamid, authorization)) {
      sig_sua_set_idle_sua(sua);
      plan = ConnectPlan::NoDevice;
    }
  }
  if (plan == ConnectPlan::NoDevice) {
    log_print(HT_LOG_INFO, "%s, device not registered\r\n", name);
    sig_metrics_refused(SIG_REFUSED_NO_DEVICE);
    return ws_refuse(rua, SIG_UNAVAILABLE_CODE, SIG_UNAVAILABLE_TEXT);
  }
  if (plan == ConnectPlan::Refused) return ws_refuse_connect(rua, why, reason);
  // The device elsewhere: its instance answers through the look-up.
  if (plan == ConnectPlan::Remote) return 1;

  // Each end gets TURN credentials of its own. The browser's result goes
  // first: the device answers on another receive thread, and its reply
  // (a close, say) must not overtake the result.
  SIG_TXBUF ice;
  sig_txbuf_init(&ice);
  sig_build_ice_list_for(&ice, rua);
  SIG_TXBUF b;
  ws_txbuf_start(&b);
  int ok = ws_send_built(rua, name, &b, sig_build_connect_res(&b, session, sig_txbuf_text(&ice), rua->last_req_id));
  sig_txbuf_free(&ice);
  if (ok) {
    sig_txbuf_init(&ice);
    sig_build_ice_list_for(&ice, device);
    ws_txbuf_start(&b);
    ok = ws_send_built(device, name, &b,
                       sig_build_connect_req_auth(&b, session, streamid, sig_txbuf_text(&ice), authorization,
                                                  sig_next_req_id(device)));
    sig_txbuf_free(&ice);
    if (ok) sig_metrics_relayed(SIG_RELAY_CONNECT);
  }
  sig_rua_put(device);
  return ok ? 1 : ws_send_failed(name);
}

// The session a message names in params, looked up under the core lock.
// 1 with *sua set (the lock still held by lock); otherwise the handler's
// result: 1 for a session that has ended (dropped), 0 for a message without
// one or for a session the sender may not address.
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

// Where a message of a session goes, taken under the core lock: a held
// connection here, or the instance of the other end.
struct Receiver {
  SIG_RUA* rua = nullptr;
  char remote[sizeof(SIG_SUA::remote)] = "";
  char session[sizeof(SIG_SUA::id)] = "";
};

static void ws_take_receiver(SIG_SUA* sua, SIG_RUA* other, Receiver* r) {
  snprintf(r->session, sizeof(r->session), "%s", sua->id);
  if (other != nullptr) {
    if (sig_rua_hold(other)) r->rua = other;
  } else {
    snprintf(r->remote, sizeof(r->remote), "%s", sua->remote);
  }
}

// A message for an end on another meetpoint; 1 (the sender keeps its
// connection whatever the bus does).
static int ws_cross(const Receiver& r, char kind, const char* a, const char* b, int metric) {
  if (r.remote[0] != '\0' && sig_remote_send(r.remote, kind, r.session, a, b)) sig_metrics_relayed(metric);
  return 1;
}

int ws_handle_invite(SIG_RUA* rua, cJSON* root) {
  const char* name = "ws_handle_invite";
  cJSON* params = sig_json_object(root, "params");
  if (params == nullptr) return ws_missing(name, "params");
  const char* offer = sig_json_string(params, "offer");
  int id = 0;
  bool has_id = sig_json_id(root, "id", &id);
  Receiver r;
  {
    SysLock core(g_sig_srv.core_mutex);
    SIG_SUA* sua;
    int ret = ws_named_session(rua, params, SIG_END_DEVICE, name, &sua);
    if (sua == nullptr) return ret;
    if (offer == nullptr) return ws_missing(name, "offer");
    if (!has_id) return ws_missing(name, "id");
    rua->last_req_id = id;
    sua->state = SIG_SUA_OFFERED;
    sua->invite_id = id;
    ws_take_receiver(sua, sua->p_browser, &r);
  }
  if (r.rua == nullptr) return ws_cross(r, SIG_BUS_INVITE, offer, nullptr, SIG_RELAY_INVITE);
  int ret = 1;
  if (!ws_peer_gone(r.rua, name)) {
    SIG_TXBUF b;
    ws_txbuf_start(&b);
    ret = ws_relay(r.rua, name, &b, sig_build_invite_relay(&b, r.session, offer, sig_next_req_id(r.rua)),
                   SIG_RELAY_INVITE);
  }
  sig_rua_put(r.rua);
  return ret;
}

int ws_handle_trickle(SIG_RUA* rua, cJSON* root) {
  const char* name = "ws_handle_trickle";
  cJSON* params = sig_json_object(root, "params");
  if (params == nullptr) return ws_missing(name, "params");
  const char* candidate = sig_json_string(params, "candidate");
  Receiver r;
  {
    SysLock core(g_sig_srv.core_mutex);
    SIG_SUA* sua;
    int ret = ws_named_session(rua, params, SIG_END_EITHER, name, &sua);
    if (sua == nullptr) return ret;
    if (candidate == nullptr) return ws_missing(name, "candidate");
    ws_take_receiver(sua, sig_route_other(sua, rua), &r);
  }
  if (r.rua == nullptr) return ws_cross(r, SIG_BUS_TRICKLE, candidate, nullptr, SIG_RELAY_TRICKLE);
  int ret = 1;
  if (!ws_peer_gone(r.rua, name)) {
    SIG_TXBUF b;
    ws_txbuf_start(&b);
    ret = ws_relay(r.rua, name, &b, sig_build_trickle(&b, r.session, candidate), SIG_RELAY_TRICKLE);
  }
  sig_rua_put(r.rua);
  return ret;
}

// A close ends the session at once: relayed to the other end if it is
// still there, and the record is free for the next connect.
int ws_handle_close(SIG_RUA* rua, cJSON* root) {
  const char* name = "ws_handle_close";
  cJSON* params = sig_json_object(root, "params");
  if (params == nullptr) return ws_missing(name, "params");
  // The reason is optional text for the other end (such as "server busy").
  const char* reason = sig_json_string(params, "reason");
  Receiver r;
  {
    SysLock core(g_sig_srv.core_mutex);
    SIG_SUA* sua;
    int ret = ws_named_session(rua, params, SIG_END_EITHER, name, &sua);
    if (sua == nullptr) return ret;
    ws_take_receiver(sua, sig_route_other(sua, rua), &r);
    sua->remote[0] = '\0';  // the close below tells the other meetpoint, with the reason
    sig_sua_set_idle_sua(sua);
  }
  if (r.rua == nullptr) return ws_cross(r, SIG_BUS_CLOSE, reason ? reason : "", nullptr, SIG_RELAY_CLOSE);
  int ret = 1;
  if (!ws_peer_gone(r.rua, name)) {
    SIG_TXBUF b;
    ws_txbuf_start(&b);
    ret = ws_relay(r.rua, name, &b, sig_build_close_relay(&b, r.session, reason), SIG_RELAY_CLOSE);
  }
  sig_rua_put(r.rua);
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
  int32_t expected = __atomic_load_n(&rua->req_id, __ATOMIC_RELAXED);
  if (id != expected) log_print(HT_LOG_WARN, "%s, id dismatch, %d %d\r\n", name, id, expected);
  const char* answer = sig_json_string(result, "answer");
  if (answer == nullptr) return 1;
  Receiver r;
  int32_t invite_id;
  {
    SysLock core(g_sig_srv.core_mutex);
    SIG_SUA* sua;
    int ret = ws_answer_session(rua, result, &sua);
    if (sua == nullptr) return ret;
    if (sua->state != SIG_SUA_OFFERED) {
      log_print(HT_LOG_ERR, "%s, invalid state, %d\r\n", name, static_cast<int>(sua->state));
      return 0;
    }
    sua->state = SIG_SUA_ANSWERED;
    invite_id = sua->invite_id;
    ws_take_receiver(sua, sua->p_device, &r);
  }
  if (r.rua == nullptr) return ws_cross(r, SIG_BUS_ANSWER, answer, nullptr, SIG_RELAY_ANSWER);
  int ret = 1;
  if (!ws_peer_gone(r.rua, name)) {
    SIG_TXBUF b;
    ws_txbuf_start(&b);
    ret = ws_relay(r.rua, name, &b, sig_build_answer_relay(&b, r.session, answer, invite_id), SIG_RELAY_ANSWER);
  }
  sig_rua_put(r.rua);
  return ret;
}
