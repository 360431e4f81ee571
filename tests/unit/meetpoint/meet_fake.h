// A signaling core without listeners: connections are fake records whose
// sent bytes are kept, so handlers can be driven frame by frame.
#pragma once
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/sys_os.h"
#include "runtime/ws_frame.h"
#include "signaling/meetpoint/sig_pool.h"
#include "signaling/meetpoint/sig_srv.h"
#include "signaling/meetpoint/sig_task.h"
#include "signaling/meetpoint/sig_ws.h"

struct FakeWire {
  std::string out;   // bytes the server wrote
  int released = 0;  // references the server let go of
  bool fail_tx = false;
};

inline std::map<HTTPCLN*, FakeWire>& fake_wires() {
  static std::map<HTTPCLN*, FakeWire> wires;
  return wires;
}

inline int fake_tx(HTTPCLN* cln, const char* data, int len) {
  FakeWire& w = fake_wires()[cln];
  if (w.fail_tx) return -1;
  w.out.append(data, static_cast<size_t>(len));
  return len;
}

inline void fake_release(HTTPSRV*, HTTPCLN* cln) { fake_wires()[cln].released++; }

// A client frame, masked as clients must.
inline std::string client_frame(const std::string& payload, int opcode = WS_OP_TEXT) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  size_t n = payload.size();
  if (n <= 125) {
    f += static_cast<char>(0x80 | n);
  } else if (n <= 65535) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; i--) f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(key, 4);
  for (size_t i = 0; i < n; i++) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

struct ServerFrame {
  int opcode;
  std::string payload;
};

// Splits what the server wrote into unmasked frames; stops at bytes that
// are not a frame (such as a plain HTTP refusal).
inline std::vector<ServerFrame> server_frames(const std::string& out) {
  std::vector<ServerFrame> frames;
  size_t pos = 0;
  while (pos + 2 <= out.size()) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(out.data() + pos);
    if ((p[0] & 0x80) == 0) break;
    uint64_t n = p[1] & 0x7F;
    size_t h = 2;
    if (n == 126) {
      n = (static_cast<uint64_t>(p[2]) << 8) | p[3];
      h = 4;
    } else if (n == 127) {
      n = 0;
      for (int i = 0; i < 8; i++) n = (n << 8) | p[2 + i];
      h = 10;
    }
    if (pos + h + n > out.size()) break;
    frames.push_back({p[0] & 0x0F, out.substr(pos + h, n)});
    pos += h + n;
  }
  return frames;
}

class MeetCore : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_wires().clear();
    memset(&g_sig_cfg, 0, sizeof(g_sig_cfg));
    g_sig_cfg.ice_server_nums = 1;
    snprintf(g_sig_cfg.ice_server[0].url, sizeof(g_sig_cfg.ice_server[0].url), "stun:127.0.0.1:3478");
    ASSERT_EQ(signal_core_init(), 1);
    g_sig_srv.ops.tx = fake_tx;
    g_sig_srv.ops.release = fake_release;
  }

  void TearDown() override {
    drain();
    signal_core_deinit();
    for (auto& c : clns_) sys_os_destroy_mutex(c->userdata_mutex);
    clns_.clear();
    fake_wires().clear();
  }

  // Runs the waiting work as the signal task would.
  int drain() { return signal_task_drain(); }

  HTTPCLN* open_conn() {
    auto* raw = static_cast<HTTPCLN*>(calloc(1, sizeof(HTTPCLN)));
    clns_.emplace_back(raw, &free);
    raw->cfd = -1;
    raw->use_count = 1;
    EXPECT_NE(sig_rua_attach(nullptr, raw), nullptr);
    return raw;
  }

  SIG_RUA* rua_of(HTTPCLN* c) { return static_cast<SIG_RUA*>(c->p_userdata); }

  int feed(HTTPCLN* c, const std::string& bytes) {
    std::string copy = bytes;
    return ws_data_process(c, copy.data(), static_cast<int>(copy.size()));
  }
  int send_json(HTTPCLN* c, const std::string& json) { return feed(c, client_frame(json)); }

  // Text frames written to c since the last call, parsed.
  std::vector<cJSON*> take_msgs(HTTPCLN* c) {
    std::vector<cJSON*> msgs;
    FakeWire& w = fake_wires()[c];
    for (auto& f : server_frames(w.out)) {
      if (f.opcode == WS_OP_TEXT) msgs.push_back(cJSON_ParseWithLength(f.payload.data(), f.payload.size()));
    }
    w.out.clear();
    owned_.insert(owned_.end(), msgs.begin(), msgs.end());
    return msgs;
  }
  std::string take_raw(HTTPCLN* c) {
    std::string s = fake_wires()[c].out;
    fake_wires()[c].out.clear();
    return s;
  }

  std::string do_register(HTTPCLN* c, int id = 1) {
    EXPECT_EQ(send_json(c, "{\"jsonrpc\":\"2.0\",\"method\":\"register\",\"params\":{\"authorization\":\"\"},\"id\":" +
                               std::to_string(id) + "}"),
              1);
    auto msgs = take_msgs(c);
    if (msgs.size() != 1 || msgs[0] == nullptr) return "";
    cJSON* result = cJSON_GetObjectItem(msgs[0], "result");
    cJSON* id_item = cJSON_GetObjectItem(result, "id");
    return cJSON_IsString(id_item) ? id_item->valuestring : "";
  }

  ~MeetCore() override {
    for (cJSON* m : owned_) cJSON_Delete(m);
  }

  std::vector<std::unique_ptr<HTTPCLN, void (*)(void*)>> clns_;
  std::vector<cJSON*> owned_;
};

inline std::string jstr(cJSON* obj, const char* path1, const char* path2 = nullptr) {
  cJSON* item = cJSON_GetObjectItem(obj, path1);
  if (path2 != nullptr) item = cJSON_GetObjectItem(item, path2);
  return cJSON_IsString(item) ? item->valuestring : "";
}

inline int jint(cJSON* obj, const char* name) {
  cJSON* item = cJSON_GetObjectItem(obj, name);
  return cJSON_IsNumber(item) ? item->valueint : -1;
}
