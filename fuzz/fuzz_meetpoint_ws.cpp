// link: meetpoint_core signaling http runtime
// Feeds frames and JSON texts through the signaling server's receive path on
// fake connections. The input is a script of records:
//   [connection 0-2] [kind] [length hi] [length lo] [bytes]
// kind 0: raw bytes for ws_data_process; 1: the bytes as one masked text
// frame; 2: the bytes as a JSON text for ws_signal_process; 3: run the
// signal task's queue and a keepalive pass; 4: the listener reports the
// connection's end; 5: the connection was silent for bytes[0] seconds.
// In texts, $D becomes connection 0's id, $S the first session's id and $T
// the second's. Before every input connection 0 is a registered device,
// connection 1 a registered browser in a session with it and connection 2
// (another address) one in a second session (when they are still alive).
// A connection may hold 4 sessions, an address 6.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "runtime/ws_frame.h"
#include "signaling/meetpoint/sig_clock.h"
#include "signaling/meetpoint/sig_pool.h"
#include "signaling/meetpoint/sig_srv.h"
#include "signaling/meetpoint/sig_task.h"
#include "signaling/meetpoint/sig_ws.h"

namespace {

constexpr int kConns = 3;
HTTPCLN g_cln[kConns];
std::string g_dev_id;
std::string g_session;
std::string g_session2;

int fake_tx(HTTPCLN*, const char*, int len) { return len; }
void fake_release(HTTPSRV*, HTTPCLN*) {}

void drain() {
  signal_task_drain();
}

std::string masked_frame(const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x81);
  size_t n = payload.size();
  if (n <= 125) {
    f += static_cast<char>(0x80 | n);
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>((n >> 8) & 0xFF);
    f += static_cast<char>(n & 0xFF);
  }
  const char key[4] = {0x5A, 0x13, 0x7E, 0x21};
  f.append(key, 4);
  for (size_t i = 0; i < n; i++) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

int feed(int k, const std::string& bytes) {
  std::string copy = bytes;
  return ws_data_process(&g_cln[k], copy.data(), static_cast<int>(copy.size()));
}

std::string substitute(std::string text) {
  for (size_t p; (p = text.find("$D")) != std::string::npos;) text.replace(p, 2, g_dev_id);
  for (size_t p; (p = text.find("$S")) != std::string::npos;) text.replace(p, 2, g_session);
  for (size_t p; (p = text.find("$T")) != std::string::npos;) text.replace(p, 2, g_session2);
  return text;
}

SIG_RUA* rua_of(int k) { return static_cast<SIG_RUA*>(g_cln[k].p_userdata); }

bool alive(int k) {
  SIG_RUA* rua = rua_of(k);
  return rua != nullptr && !rua->stopping && !rua->dead;
}

// Connections that came through the last input stay (their 1 MiB buffers
// are costly to make under the sanitizers); the others are made afresh.
void open_all() {
  for (int k = 0; k < kConns; k++) {
    if (rua_of(k) != nullptr) continue;
    sys_os_destroy_mutex(g_cln[k].userdata_mutex);
    memset(&g_cln[k], 0, sizeof(g_cln[k]));
    g_cln[k].cfd = -1;
    g_cln[k].use_count = 1;
    sig_rua_attach(nullptr, &g_cln[k]);
  }
  if (rua_of(2) != nullptr) rua_of(2)->addr[15] = 2;
  for (int k = 0; k < kConns; k++) {
    if (alive(k) && !rua_of(k)->registered) feed(k, masked_frame("{\"method\":\"register\",\"params\":{},\"id\":1}"));
  }
  g_dev_id = alive(0) ? rua_of(0)->id : "";
  std::string sessions[2];
  for (int k = 1; k < kConns; k++) {
    feed(k, masked_frame("{\"method\":\"connect\",\"params\":{\"deviceid\":\"" + g_dev_id + "\"},\"id\":2}"));
    SIG_SUA* sua = alive(k) ? sig_sua_find_by_browser(rua_of(k)) : nullptr;
    sessions[k - 1] = sua ? sua->id : "";
  }
  g_session = sessions[0];
  g_session2 = sessions[1];
  drain();
}

// Ends the input: stopped connections go, the others lose their sessions
// and any partial frame, and keep their registration.
void close_all() {
  drain();
  for (int k = 0; k < kConns; k++) {
    SIG_RUA* rua = rua_of(k);
    if (rua == nullptr) continue;
    if (!alive(k)) {
      sig_rua_release(rua);
      continue;
    }
    SysLock core(g_sig_srv.core_mutex);
    sig_sua_release_for(rua);
    rua->ws.rlen = 0;
    rua->req_id = 0;
    rua->last_req_id = 0;
    rua->last_time = sig_clock_now();
  }
  drain();
}

void run_record(int k, int kind, const uint8_t* data, size_t len) {
  std::string bytes(reinterpret_cast<const char*>(data), len);
  HTTPCLN* cln = &g_cln[k];
  switch (kind) {
    case 0:
      if (cln->p_userdata) feed(k, bytes);
      break;
    case 1:
      if (cln->p_userdata) feed(k, masked_frame(substitute(bytes)));
      break;
    case 2: {
      SysLock user(cln->userdata_mutex);
      SIG_RUA* rua = static_cast<SIG_RUA*>(cln->p_userdata);
      if (rua == nullptr) break;
      SysLock core(g_sig_srv.core_mutex);
      if (rua->stopping || rua->dead) break;
      std::string text = substitute(bytes);
      if (!ws_signal_process(rua, text.data(), static_cast<int>(text.size()))) signal_srv_stop_rua(rua);
      break;
    }
    case 3:
      drain();
      signal_timer_scan();
      break;
    case 4:
      signal_msg_callback(cln, nullptr, nullptr);
      break;
    case 5: {
      SIG_RUA* rua = static_cast<SIG_RUA*>(cln->p_userdata);
      if (rua != nullptr && len > 0) rua->last_time = sig_clock_now() - data[0];
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_close();
  memset(&g_sig_cfg, 0, sizeof(g_sig_cfg));
  g_sig_cfg.max_sessions_per_connection = 4;
  g_sig_cfg.max_sessions_per_address = 6;
  g_sig_cfg.ice_server_nums = 2;
  snprintf(g_sig_cfg.ice_server[0].url, sizeof(g_sig_cfg.ice_server[0].url), "stun:127.0.0.1:3478");
  snprintf(g_sig_cfg.ice_server[1].url, sizeof(g_sig_cfg.ice_server[1].url), "turn:127.0.0.1:3478");
  snprintf(g_sig_cfg.ice_server[1].username, sizeof(g_sig_cfg.ice_server[1].username), "u\"ser");
  if (!signal_core_init()) abort();
  g_sig_srv.ops.tx = fake_tx;
  g_sig_srv.ops.release = fake_release;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  open_all();
  size_t pos = 0;
  while (pos + 4 <= size) {
    int k = data[pos] % kConns;
    int kind = data[pos + 1];
    size_t len = (static_cast<size_t>(data[pos + 2]) << 8) | data[pos + 3];
    pos += 4;
    if (len > size - pos) len = size - pos;
    run_record(k, kind, data + pos, len);
    pos += len;
  }
  close_all();
  return 0;
}
