// Messages that name a session: routed by that session, dropped when it has
// ended, refused when it is not the sender's; sessions freed by a close and
// bounded per address; relays no end could take.
#include <gtest/gtest.h>

#include "../common/test_util.h"
#include "meet_fake.h"
#include "runtime/sys_log.h"
#include "signaling/meetpoint/sig_metrics.h"
#include "signaling/sig_msg.h"

namespace {

class MeetRoute : public MeetCore {
 protected:
  void SetUp() override {
    MeetCore::SetUp();
    dev = open_conn();
    dev_id = do_register(dev);
    ASSERT_FALSE(dev_id.empty());
  }

  HTTPCLN* browser() {
    HTTPCLN* b = open_conn();
    do_register(b);
    return b;
  }

  // A session of b with the device; its id, or "" when refused.
  std::string connect(HTTPCLN* b) {
    if (send_json(b, "{\"method\":\"connect\",\"params\":{\"deviceid\":\"" + dev_id + "\"},\"id\":2}") != 1) return "";
    auto to_dev = take_msgs(dev);
    take_msgs(b);
    return to_dev.size() == 1 ? jstr(to_dev[0], "params", "session") : "";
  }

  void invite(const std::string& session, int id) {
    ASSERT_EQ(send_json(dev, "{\"method\":\"invite\",\"params\":{\"session\":\"" + session + "\",\"offer\":\"o-" +
                                 session + "\"},\"id\":" + std::to_string(id) + "}"),
              1);
  }

  HTTPCLN* dev = nullptr;
  std::string dev_id;
};

std::string answer_for(const std::string& session, const std::string& sdp, int id) {
  return "{\"result\":{\"session\":\"" + session + "\",\"answer\":\"" + sdp + "\"},\"id\":" + std::to_string(id) + "}";
}

}  // namespace

TEST_F(MeetRoute, AnswersGoToTheSessionTheyName) {
  HTTPCLN* br = browser();
  std::string s1 = connect(br);
  std::string s2 = connect(br);
  ASSERT_FALSE(s1.empty());
  ASSERT_FALSE(s2.empty());
  invite(s1, 5);
  invite(s2, 6);
  take_msgs(br);
  // The second session's answer first: it reaches the device as the second
  // session's, with the id of that session's invite.
  for (auto [session, invite_id] : {std::pair<std::string, int>{s2, 6}, {s1, 5}}) {
    ASSERT_EQ(send_json(br, answer_for(session, "a-" + session, 1)), 1);
    auto got = take_msgs(dev);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(jstr(got[0], "result", "session"), session);
    EXPECT_EQ(jstr(got[0], "result", "answer"), "a-" + session);
    EXPECT_EQ(jint(got[0], "id"), invite_id);
    EXPECT_EQ(sig_sua_find_by_id(session.c_str())->state, SIG_SUA_ANSWERED);
  }
}

TEST_F(MeetRoute, ASessionOfAnotherClosesOnlyTheSender) {
  HTTPCLN* owner = browser();
  HTTPCLN* other = browser();
  std::string s = connect(owner);
  std::string mine = connect(other);
  invite(s, 5);
  take_msgs(owner);
  struct {
    const char* name;
    std::string json;
  } cases[] = {
      {"answer", answer_for(s, "x", 1)},
      {"trickle", "{\"method\":\"trickle\",\"params\":{\"session\":\"" + s + "\",\"candidate\":\"c\"}}"},
      {"close", "{\"method\":\"close\",\"params\":{\"session\":\"" + s + "\"}}"},
  };
  for (auto& c : cases) {
    HTTPCLN* intruder = browser();
    EXPECT_EQ(send_json(intruder, c.json), 0) << c.name;
    EXPECT_TRUE(rua_of(intruder)->stopping) << c.name;
    EXPECT_TRUE(take_msgs(dev).empty()) << c.name;
    drain();
  }
  // A browser with a session of its own is no more an end of this one.
  EXPECT_EQ(send_json(other, answer_for(s, "x", 1)), 0);
  drain();
  EXPECT_EQ(sig_sua_find_by_id(mine.c_str()), nullptr);
  EXPECT_FALSE(rua_of(owner)->stopping);
  EXPECT_FALSE(rua_of(dev)->stopping);
  EXPECT_EQ(sig_sua_find_by_id(s.c_str())->state, SIG_SUA_OFFERED);
}

TEST_F(MeetRoute, MessagesForAnEndedSessionAreDroppedAndTheSenderStays) {
  HTTPCLN* br = browser();
  std::string s = connect(br);
  invite(s, 5);
  take_msgs(br);
  // The browser's close ends the session; what either end sent for it
  // meanwhile crosses the close.
  ASSERT_EQ(send_json(br, "{\"method\":\"close\",\"params\":{\"session\":\"" + s + "\"}}"), 1);
  ASSERT_EQ(take_msgs(dev).size(), 1u);
  struct {
    const char* name;
    HTTPCLN* from;
    std::string json;
  } cases[] = {
      {"invite", dev, "{\"method\":\"invite\",\"params\":{\"session\":\"" + s + "\",\"offer\":\"o\"},\"id\":7}"},
      {"answer", br, answer_for(s, "a", 1)},
      {"answer naming no session", br, "{\"result\":{\"answer\":\"a\"},\"id\":1}"},
      {"trickle from the browser", br,
       "{\"method\":\"trickle\",\"params\":{\"session\":\"" + s + "\",\"candidate\":\"c\"}}"},
      {"trickle from the device", dev,
       "{\"method\":\"trickle\",\"params\":{\"session\":\"" + s + "\",\"candidate\":\"c\"}}"},
      {"close from the device", dev, "{\"method\":\"close\",\"params\":{\"session\":\"" + s + "\"}}"},
      {"invite never connected", dev,
       "{\"method\":\"invite\",\"params\":{\"session\":\"nope\",\"offer\":\"o\"},\"id\":8}"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(send_json(c.from, c.json), 1) << c.name;
    EXPECT_FALSE(rua_of(c.from)->stopping) << c.name;
    EXPECT_TRUE(take_msgs(dev).empty()) << c.name;
    EXPECT_TRUE(take_msgs(br).empty()) << c.name;
  }
  EXPECT_EQ(drain(), 0);
  // Both go on: a new session between them works.
  std::string next = connect(br);
  EXPECT_FALSE(next.empty());
}

TEST_F(MeetRoute, CloseFreesTheSessionAtOnce) {
  g_sig_cfg.max_sessions_per_connection = 2;
  HTTPCLN* br = browser();
  // The device refuses every connect with a close: the browser may go on
  // asking, since no refused session keeps its place.
  for (int i = 0; i < 5; i++) {
    std::string s = connect(br);
    ASSERT_FALSE(s.empty()) << i;
    EXPECT_EQ(sig_sua_count(), 1u);
    ASSERT_EQ(send_json(dev, "{\"method\":\"close\",\"params\":{\"session\":\"" + s + "\",\"reason\":\"busy\"}}"), 1);
    auto told = take_msgs(br);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(jstr(told[0], "params", "reason"), "busy");
    EXPECT_EQ(sig_sua_count(), 0u);
  }
}

TEST_F(MeetRoute, SessionsPerAddressAreBoundedAndTheDefaultsFitThePool) {
  EXPECT_LE(SIG_DEFAULT_SESSIONS_PER_ADDRESS * 4, SIG_SUA_NUM);
  EXPECT_LE(SIG_DEFAULT_SESSIONS_PER_CONNECTION, SIG_DEFAULT_SESSIONS_PER_ADDRESS);
  EXPECT_LE(SIG_DEFAULT_CONNECTIONS_PER_ADDRESS * 4, SIG_RUA_NUM);
  g_sig_cfg.max_sessions_per_connection = 2;
  g_sig_cfg.max_sessions_per_address = 5;
  sig_metrics_reset();
  // Every fake connection counts as the same address.
  std::vector<HTTPCLN*> same;
  int accepted = 0;
  for (int i = 0; i < 3; i++) {
    same.push_back(browser());
    for (int k = 0; k < 2; k++) accepted += connect(same.back()).empty() ? 0 : 1;
  }
  EXPECT_EQ(accepted, 5);
  EXPECT_EQ(sig_sua_count(), 5u);
  EXPECT_TRUE(rua_of(same.back())->stopping);  // refused with 480, as past its connection's share
  char text[8192];
  sig_metrics_text(text, sizeof(text));
  EXPECT_NE(strstr(text, "meetpoint_refusals_total{reason=\"address_session_limit\"} 1"), nullptr) << text;
  // Another address is served.
  HTTPCLN* elsewhere = browser();
  rua_of(elsewhere)->addr[15] = 7;
  EXPECT_FALSE(connect(elsewhere).empty());
}

TEST_F(MeetRoute, ARelayNoEndCouldTakeClosesOnlyItsSender) {
  HTTPCLN* br = browser();
  std::string s = connect(br);
  // The frame fits the limit; its relay, with the template around it, does not.
  std::string head = "{\"method\":\"trickle\",\"params\":{\"session\":\"" + s + "\",\"candidate\":\"";
  std::string candidate(WS_MAXMESSAGE - 20 - head.size() - 3, 'c');
  std::string json = head + candidate + "\"}}";
  SIG_TXBUF relay;
  sig_txbuf_init(&relay);
  ASSERT_EQ(sig_build_trickle(&relay, s.c_str(), candidate.c_str()), 1);
  EXPECT_GT(relay.len, static_cast<size_t>(WS_MAXMESSAGE));
  sig_txbuf_free(&relay);
  EXPECT_EQ(send_json(br, json), 0);
  EXPECT_TRUE(rua_of(br)->stopping);
  EXPECT_FALSE(rua_of(dev)->stopping);
  EXPECT_TRUE(take_msgs(dev).empty());
  // One that fits goes through whole.
  HTTPCLN* br2 = browser();
  std::string s2 = connect(br2);
  std::string fits(WS_MAXMESSAGE - 300, 'd');
  ASSERT_EQ(
      send_json(br2, "{\"method\":\"trickle\",\"params\":{\"session\":\"" + s2 + "\",\"candidate\":\"" + fits + "\"}}"),
      1);
  auto got = take_msgs(dev);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(jstr(got[0], "params", "candidate"), fits);
}

TEST_F(MeetRoute, DebugDumpsMaskIcePasswordsAndCredentials) {
  LogCapture log(HT_LOG_DBG);
  HTTPCLN* br = browser();
  std::string s = connect(br);
  ASSERT_EQ(
      send_json(dev, "{\"method\":\"invite\",\"params\":{\"session\":\"" + s +
                         "\",\"offer\":\"v=0\\r\\na=ice-ufrag:uf\\r\\na=ice-pwd:DevicePassword1234567890\\r\\n\"},"
                         "\"id\":3}"),
      1);
  ASSERT_EQ(send_json(br, answer_for(s, "v=0\\r\\na=ice-pwd:BrowserPassword0987654321\\r\\na=mid:0\\r\\n", 1)), 1);
  ASSERT_EQ(send_json(br, "{\"method\":\"connect\",\"params\":{\"deviceid\":\"" + dev_id +
                              "\",\"authorization\":\"TicketSecret42\"},\"id\":4}"),
            1);
  std::string text = log.text();
  EXPECT_NE(text.find("ws_data_process, buff="), std::string::npos);
  for (const char* secret : {"DevicePassword1234567890", "BrowserPassword0987654321", "TicketSecret42"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(text.find("a=ice-pwd:***\\r\\na=mid:0"), std::string::npos);
}
