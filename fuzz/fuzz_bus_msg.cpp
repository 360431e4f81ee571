// link: meetpoint_core
// What arrives from other meetpoints: the bus message reader, the routing
// of what it reads (on a core with a device and a browser, one session
// each way crossing to another instance), and the Redis URL reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/sys_os.h"
#include "signaling/meetpoint/sig_pool.h"
#include "signaling/meetpoint/sig_redis.h"
#include "signaling/meetpoint/sig_remote.h"
#include "signaling/meetpoint/sig_srv.h"
#include "signaling/meetpoint/sig_task.h"
#include "signaling/meetpoint/sig_ws.h"

namespace {

int sink_tx(HTTPCLN*, const char*, int len) { return len; }
void sink_release(HTTPSRV*, HTTPCLN*) {}
int sink_publish(const char*, const char*, size_t) { return 1; }
int sink_lookup(const char*, const char*) { return 1; }
void sink_device(const char*, int) {}
const SIG_BUS_OPS kOps = {sink_publish, sink_lookup, sink_device};

HTTPCLN g_cln[2];
std::string g_dev_id;

void feed_json(HTTPCLN* cln, const std::string& json) {
  SIG_RUA* rua = static_cast<SIG_RUA*>(cln->p_userdata);
  if (rua != nullptr) ws_signal_process(rua, json.data(), static_cast<int>(json.size()));
}

// A device here and a browser here, once.
void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  memset(&g_sig_cfg, 0, sizeof(g_sig_cfg));
  signal_core_init();
  g_sig_srv.ops.tx = sink_tx;
  g_sig_srv.ops.release = sink_release;
  g_sig_srv.ops.close = nullptr;
  sig_remote_set(&kOps, "here");
  for (HTTPCLN& c : g_cln) {
    c.cfd = -1;
    c.use_count = 1;
    sig_rua_attach(nullptr, &c);
  }
  feed_json(&g_cln[0], R"({"method":"register","params":{},"id":1})");
  feed_json(&g_cln[1], R"({"method":"register","params":{},"id":1})");
  g_dev_id = static_cast<SIG_RUA*>(g_cln[0].p_userdata)->id;
}

// "$D" in the input stands for the device's id.
std::string substitute(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  for (size_t p; (p = s.find("$D")) != std::string::npos;) s.replace(p, 2, g_dev_id);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  setup();
  std::string text = substitute(data + 1, size - 1);
  if (data[0] & 1) {
    SIG_REDIS_URL url;
    char why[64];
    sig_redis_parse_url(text.c_str(), &url, why, sizeof(why));
    return 0;
  }
  SIG_BUS_MSG m;
  std::string copy = text;
  if (sig_bus_parse(copy.data(), copy.size(), &m)) {
    for (int i = 0; i < m.nfields; i++) (void)strlen(m.field[i]);
  }
  sig_remote_receive(text.data(), text.size());
  if (data[0] & 2) sig_remote_instance_gone("there");
  // Sessions made by the input do not pile up over the run.
  if (sig_sua_count() > 50) {
    SysLock core(g_sig_srv.core_mutex);
    for (HTTPCLN& c : g_cln) sig_sua_release_for(static_cast<SIG_RUA*>(c.p_userdata));
  }
  signal_task_drain();
  return 0;
}
