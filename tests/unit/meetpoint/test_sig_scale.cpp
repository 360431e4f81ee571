// What lets one meetpoint hold many connections: pools sized by the
// settings, the keepalive wheel that visits only what is due, the receive
// buffer that grows and shrinks, and the Redis URL read for several.
#include <gtest/gtest.h>

#include "meet_fake.h"
#include "signaling/meetpoint/sig_redis.h"
#include "signaling/meetpoint/sig_wheel.h"

namespace {

class MeetSized : public MeetCore {
 protected:
  void SetUp() override {}
  void start(uint32_t connections, uint32_t sessions) {
    MeetCore::SetUp();
    g_sig_cfg.max_connections = connections;
    g_sig_cfg.max_sessions = sessions;
    signal_core_deinit();
    ASSERT_EQ(signal_core_init(), 1);
    g_sig_srv.ops.tx = fake_tx;
    g_sig_srv.ops.release = fake_release;
  }
};

TEST_F(MeetSized, PoolsFollowTheSettings) {
  start(3, 1);
  EXPECT_EQ(g_sig_srv.rua_num, 3u);
  HTTPCLN* dev = open_conn();
  HTTPCLN* br = open_conn();
  open_conn();
  auto* extra = static_cast<HTTPCLN*>(calloc(1, sizeof(HTTPCLN)));
  EXPECT_EQ(sig_rua_attach(nullptr, extra), nullptr);  // the fourth
  sys_os_destroy_mutex(extra->userdata_mutex);
  free(extra);
  std::string id = do_register(dev);
  do_register(br);
  ASSERT_EQ(send_json(br, "{\"method\":\"connect\",\"params\":{\"deviceid\":\"" + id + "\"},\"id\":2}"), 1);
  EXPECT_EQ(sig_sua_count(), 1u);
  // The second session finds the pool of one taken.
  ASSERT_EQ(send_json(br, "{\"method\":\"connect\",\"params\":{\"deviceid\":\"" + id + "\"},\"id\":3}"), 0);
  EXPECT_NE(take_raw(br).find("480"), std::string::npos);
}

TEST_F(MeetSized, TheWheelVisitsWhatIsDue) {
  start(64, 4);
  std::vector<HTTPCLN*> c;
  for (int i = 0; i < 40; i++) c.push_back(open_conn());
  uint32_t base = 1000 * SIG_WHEEL_SUB;
  for (int i = 0; i < 40; i++) sig_wheel_set(rua_of(c[i]), base + static_cast<uint32_t>(i % 20));
  SIG_RUA* due[64];
  EXPECT_EQ(sig_wheel_take_due(base - 1, due, 64), 0u);
  // Two records per tick: none before its tick, each once.
  EXPECT_EQ(sig_wheel_take_due(base + 4, due, 64), 10u);
  EXPECT_EQ(sig_wheel_take_due(base + 4, due, 64), 0u);
  EXPECT_EQ(sig_wheel_take_due(base + 19, due, 8), 8u);  // a batch at most
  EXPECT_EQ(sig_wheel_take_due(base + 19, due, 64), 22u);
  // Records of one second are spread over its ticks by their index.
  uint32_t a = sig_wheel_tick_of(rua_of(c[0]), 7);
  uint32_t b = sig_wheel_tick_of(rua_of(c[1]), 7);
  EXPECT_NE(a, b);
  EXPECT_EQ(a / SIG_WHEEL_SUB, 7u);
  EXPECT_EQ(b / SIG_WHEEL_SUB, 7u);
}

TEST_F(MeetSized, ReceiveBufferGrowsForALargeFrameAndShrinksBack) {
  start(4, 4);
  HTTPCLN* c = open_conn();
  do_register(c);
  EXPECT_EQ(rua_of(c)->ws_cap, SIG_RECV_BUF_START);
  std::string head = "{\"method\":\"trickle\",\"params\":{\"session\":\"none\",\"candidate\":\"";
  std::string big = client_frame(head + std::string(300000, 'c') + "\"}}");
  EXPECT_EQ(feed(c, big.substr(0, 200000)), 1);
  EXPECT_GE(rua_of(c)->ws_cap, 200000u);
  EXPECT_EQ(feed(c, big.substr(200000)), 1);
  EXPECT_EQ(rua_of(c)->ws.rlen, 0u);
  EXPECT_EQ(rua_of(c)->ws_cap, SIG_RECV_BUF_START);
}

TEST(SigRedisUrl, Forms) {
  struct {
    const char* url;
    int ok, tls, port, db;
    const char* host;
    const char* password;
  } cases[] = {
      {"redis://127.0.0.1:6380", 1, 0, 6380, 0, "127.0.0.1", ""},
      {"redis://r", 1, 0, 6379, 0, "r", ""},
      {"rediss://:s%40cret@cache.example:6390/3", 1, 1, 6390, 3, "cache.example", "s@cret"},
      {"redis://user:pw@[::1]:7000/", 1, 0, 7000, 0, "::1", "pw"},
      {"redis://:pw@", 0, 0, 6379, 0, "", "pw"},
      {"redis://h:99999", 0, 0, 6379, 0, "h", ""},
      {"redis://h/x", 0, 0, 6379, 0, "h", ""},
      {"tcp://h", 0, 0, 6379, 0, "", ""},
  };
  for (auto& k : cases) {
    SIG_REDIS_URL u;
    char why[64];
    EXPECT_EQ(sig_redis_parse_url(k.url, &u, why, sizeof(why)), k.ok) << k.url;
    if (!k.ok) continue;
    EXPECT_EQ(u.tls, k.tls) << k.url;
    EXPECT_EQ(u.port, k.port) << k.url;
    EXPECT_EQ(u.db, k.db) << k.url;
    EXPECT_STREQ(u.host, k.host) << k.url;
    EXPECT_STREQ(u.password, k.password) << k.url;
  }
}

}  // namespace
