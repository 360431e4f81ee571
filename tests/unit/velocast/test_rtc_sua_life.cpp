// The life of a session object: a table of max_sessions slots, and the one
// way out (stop, then destroy) from every state it can be in: set-up with
// and without a peer connection, waiting for its source, with media on the
// pacer, with an answer being applied; a destroy racing the peer
// connection's own state reports; the parts given back in reverse order of
// acquisition; nothing of the session left afterwards (slots, threads,
// descriptors).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/sys_buf.h"
#include "runtime/sys_os.h"
#include "runtime/ws_frame.h"
#include "tests/unit/common/test_util.h"
#include "velocast/rtc_config.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_pacer.h"
#include "velocast/rtc_sua.h"
#include "velocast/rtc_sua_internal.h"
#include "velocast/signal_client.h"
#include "velocast/signal_internal.h"
#include "webrtc/peer_connection.h"

namespace {

int threads_now() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

int fds_now() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the listing's own
}

// What a session gives back, in order, with what was still there then.
struct Giveback {
  RTC_SUA* sua = nullptr;
  std::vector<std::string> order;
};
Giveback g_back;

void free_source(void* object, const char* key) {
  RTC_SUA* s = g_back.sua;
  std::string note = key;
  note += s && s->pc ? "+pc" : "";
  note += s && s->history ? "+history" : "";
  g_back.order.push_back(note);
}

class SuaLife : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_buf_init(16, 0);
    rtc_config_clear();
    ASSERT_TRUE(rtc_pacer_start(1));
    PC_NET_OPTIONS net = {};
    ASSERT_EQ(0, pc_net_start(&net));
    g_rtc_ctx.msg_queue = hqCreate(RTC_MAIN_QUEUE_SIZE + 64, sizeof(RTC_MSG), 0);
    open_link();
    threads_ = threads_now();
    fds_ = fds_now();
  }
  void TearDown() override {
    rtc_sua_release_all();
    rtc_pacer_stop();
    rtc_sua_pool_deinit();
    pc_net_stop();  // after the last peer connection
    hqDelete(g_rtc_ctx.msg_queue);
    g_rtc_ctx.msg_queue = nullptr;
    signal_close_link(signal_cln());
    if (peer_ > 0) close(peer_);
    rtc_config_clear();
  }

  void open_link() {
    SIGNAL_CLN* cln = signal_cln();
    signal_close_link(cln);
    memset(cln, 0, sizeof(*cln));
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    cln->http.cfd = sv[0];
    peer_ = sv[1];
    signal_set_reg_state(cln, SIGNAL_REG_DONE);
  }

  // Frames velocast sent on the link (their text), since the last call.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    char buf[65536];
    ssize_t n;
    while ((n = recv(peer_, buf, sizeof(buf), MSG_DONTWAIT)) > 0) pending_.append(buf, (size_t)n);
    for (;;) {
      WS_FRAME f = {};
      std::string copy = pending_;
      f.data = copy.data();
      f.rlen = (uint32_t)copy.size();
      if (ws_decode_data(&f) != 1) break;
      out.emplace_back(f.data + f.header_len, f.payload_len);
      pending_.erase(0, f.header_len + f.payload_len);
    }
    return out;
  }

  RTC_SUA* make_session(const char* sid, uint32_t media_flags = RTC_MEDIA_DEVICE) {
    RTC_SUA* sua = rtc_sua_get_idle_sua();
    if (!sua) return nullptr;
    snprintf(sua->sid, sizeof(sua->sid), "%s", sid);
    snprintf(sua->stream, sizeof(sua->stream), "%s", "s");
    sua->media_flags = media_flags;
    rtc_sua_set_used(sua);
    return sua;
  }

  // A session with a real peer connection (which offers PCMU to receive),
  // whose thread makes and sends the offer.
  RTC_SUA* make_peer_session(const char* sid) {
    RTC_SUA* sua = make_session(sid);
    if (!sua) return nullptr;
    EXPECT_EQ(nullptr, rtc_sua_open_peer(sua));
    return sua;
  }

  // Handles what was posted, as the main task would.
  void run_main_task() {
    RTC_MSG msg;
    while (!hqBufIsEmpty(g_rtc_ctx.msg_queue) && hqBufGet(g_rtc_ctx.msg_queue, &msg))
      if (msg.type == RTC_MSG_ICE_STATE || msg.type == RTC_MSG_STOP_SUA) {
        rtc_sua_on_message(msg.sua_idx, msg.reserved[0]);
      }
  }

  // Until the workers are idle and the slots empty (bounded).
  void wait_released() {
    for (int i = 0; i < 500 && (rtc_sua_workers_pending() || rtc_sua_count()); i++) sys_os_sleep_ms(10);
  }

  int peer_ = -1;
  int threads_ = 0;
  int fds_ = 0;
  std::string pending_;
};

TEST_F(SuaLife, TheTableFollowsMaxSessions) {
  const char* app = "<config><application><name>myapp</name></application></config>";
  for (uint32_t cap : {1u, 4u, 16u, 256u}) {
    ASSERT_EQ(1, rtc_read_config(app, (int)strlen(app)));
    g_rtc_cfg.max_sessions = (int)cap;
    ASSERT_EQ(1, rtc_sua_pool_init());
    EXPECT_EQ(cap, rtc_sua_capacity());
    for (uint32_t i = 0; i < cap; i++) ASSERT_NE(nullptr, make_session(("T" + std::to_string(i)).c_str())) << i;
    EXPECT_EQ(nullptr, rtc_sua_get_idle_sua());
    EXPECT_EQ(cap, rtc_sua_count());
    EXPECT_EQ(cap - 1, rtc_sua_find(("T" + std::to_string(cap - 1)).c_str()));
    cJSON* p = cJSON_Parse(R"({"session":"late","streamid":"myapp/x.mp4"})");
    EXPECT_EQ(PPS_INVALID_INDEX, signal_handle_connect_param(p));
    cJSON_Delete(p);
    auto frames = sent();
    ASSERT_EQ(1u, frames.size());
    std::string busy = "server busy: " + std::to_string(cap) + " viewers";
    EXPECT_NE(std::string::npos, frames[0].find(busy)) << frames[0];
    // The status endpoint lists them all, as whole objects.
    std::vector<char> out(512 * 1024);
    rtc_sua_status_json(out.data(), (int)out.size());
    cJSON* list = cJSON_Parse(out.data());
    ASSERT_NE(nullptr, list);
    EXPECT_EQ((int)cap, cJSON_GetArraySize(list));
    cJSON_Delete(list);
    rtc_sua_release_all();
    EXPECT_EQ(0u, rtc_sua_count());
    rtc_sua_pool_deinit();
    sent();
  }
  // Out of bounds in a configuration never read: the default.
  rtc_config_clear();
  ASSERT_EQ(1, rtc_sua_pool_init());
  EXPECT_EQ((uint32_t)RTC_DEFAULT_MAX_SESSIONS, rtc_sua_capacity());
}

TEST_F(SuaLife, AStatusTooSmallForEverySessionStillParses) {
  ASSERT_EQ(1, rtc_sua_pool_init(16));
  for (int i = 0; i < 16; i++) make_session(("C" + std::to_string(i)).c_str());
  std::vector<char> out(2000);
  rtc_sua_status_json(out.data(), (int)out.size());
  cJSON* list = cJSON_Parse(out.data());
  ASSERT_NE(nullptr, list) << out.data();
  EXPECT_GT(cJSON_GetArraySize(list), 0);
  EXPECT_LT(cJSON_GetArraySize(list), 16);
  cJSON_Delete(list);
}

// The way out from each state: the slot is free afterwards, the source
// is given back once and last (after the peer connection and the history),
// the browser is told why when it did not close itself.
TEST_F(SuaLife, StopThenDestroyFromEveryState) {
  ASSERT_EQ(1, rtc_sua_pool_init(4));
  ASSERT_EQ(1, rtc_sua_workers_start(2));
  enum Kind { SETUP, SETUP_WITH_PEER, WAITING_FOR_SOURCE, MEDIA, MEDIA_WITH_PEER };
  const struct {
    Kind kind;
    SuaEnd why;
    const char* told;
  } cases[] = {
      {SETUP, SuaEnd::SetupTimeout, "connection not set up in time"},
      {SETUP_WITH_PEER, SuaEnd::BrowserClose, nullptr},
      {WAITING_FOR_SOURCE, SuaEnd::SourceUnavailable, "source unavailable"},
      {MEDIA, SuaEnd::SourceEnded, "stream ended"},
      {MEDIA_WITH_PEER, SuaEnd::Stopping, "server stopping"},
  };
  for (const auto& c : cases) {
    bool peer = c.kind == SETUP_WITH_PEER || c.kind == MEDIA_WITH_PEER;
    RTC_SUA* sua = peer ? make_peer_session("L") : make_session("L");
    ASSERT_NE(nullptr, sua);
    g_back = Giveback{sua, {}};
    sua->source.proxy.take(sua, free_source, "source");
    if (c.kind == WAITING_FOR_SOURCE) sua->flags.fetch_or(RTC_SUA_SOURCE_WAIT);
    if (c.kind == MEDIA || c.kind == MEDIA_WITH_PEER) {
      signal_oniceconnectionstatechange(PcState::Completed, sua);
      run_main_task();
      ASSERT_EQ(SuaPhase::Media, sua->get_phase());
      EXPECT_EQ(1, rtc_pacer_sessions());
    }
    const uint32_t idx = rtc_sua_index(sua), serial = sua->serial;
    rtc_sua_set_idle_sua(sua, c.why);
    EXPECT_EQ(0, rtc_pacer_sessions());  // the stop: nothing sends for it now
    rtc_sua_stop(idx, serial, c.why);    // a second stop (the session may be gone) does nothing
    wait_released();
    EXPECT_EQ(0u, rtc_sua_count());
    ASSERT_EQ(1u, g_back.order.size());
    EXPECT_EQ("source", g_back.order[0]);
    bool told = false;
    for (const std::string& f : sent())
      told = told || (c.told && f.find("\"method\": \"close\"") != std::string::npos &&
                      f.find(c.told) != std::string::npos);
    EXPECT_EQ(c.told != nullptr, told) << (int)c.kind;
    run_main_task();  // stale messages of the gone session do nothing
  }
  rtc_sua_workers_stop();
  // Nothing of them is left: their threads ended, their sockets closed.
  EXPECT_EQ(threads_, threads_now());
  EXPECT_EQ(fds_, fds_now());
}

// The peer connection's thread reports its first states and sends the
// offer while the session is being destroyed; messages it posted before
// name a session that is gone, and leave the slot's next session alone.
TEST_F(SuaLife, ADestroyRacingTheStateReports) {
  ASSERT_EQ(1, rtc_sua_pool_init(1));
  for (int i = 0; i < 20; i++) {
    // Destroyed on a worker, or inline.
    if (i % 2) {
      ASSERT_EQ(1, rtc_sua_workers_start(2));
    }
    RTC_SUA* sua = make_peer_session("R");
    ASSERT_NE(nullptr, sua);
    if (i % 3 == 0) sys_os_sleep_ms(1);
    rtc_sua_set_idle_sua(sua, SuaEnd::BrowserClose);
    rtc_sua_workers_stop();
    EXPECT_EQ(0u, rtc_sua_count());
    RTC_SUA* next = make_session("N");
    ASSERT_NE(nullptr, next);
    run_main_task();
    EXPECT_EQ(SuaPhase::Setup, next->get_phase());
    EXPECT_EQ(0u, next->pc_events.load());
    rtc_sua_set_idle_sua(next);
    sent();
  }
  EXPECT_EQ(threads_, threads_now());
  EXPECT_EQ(fds_, fds_now());
}

// An answer queued on a worker while the session goes: the destroy drops
// or waits for it, and nothing is applied to a peer connection that is gone.
TEST_F(SuaLife, AStopWhileTheAnswerIsBeingApplied) {
  ASSERT_EQ(1, rtc_sua_pool_init(2));
  ASSERT_EQ(1, rtc_sua_workers_start(2));
  for (int i = 0; i < 10; i++) {
    RTC_SUA* sua = make_peer_session("A");
    ASSERT_NE(nullptr, sua);
    // The answer comes only after the peer connection's thread sent the offer.
    for (int t = 0; t < 500 && sua->sig_state.load() != RTC_SIG_INVITE_SENT; t++) sys_os_sleep_ms(10);
    ASSERT_EQ(RTC_SIG_INVITE_SENT, sua->sig_state.load());
    EXPECT_EQ(1, rtc_sua_handle_answer("A", "v=0\r\n"));
    EXPECT_EQ(RTC_SIG_ANSWER_TAKEN, sua->sig_state.load());
    rtc_sua_set_idle_sua(sua, SuaEnd::BrowserClose);
    wait_released();
    EXPECT_EQ(0u, rtc_sua_count());
    EXPECT_EQ(0, rtc_sua_handle_answer("A", "v=0\r\n"));  // gone
    sent();
  }
}

}  // namespace
