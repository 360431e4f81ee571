// Several signaling servers: the URL lists, the first that answers at
// start, the next one after a drop, and the URL handed to browsers.
#include <gtest/gtest.h>

#include <string>

#include "fake_ws_server.h"
#include "http/http_msg.h"
#include "runtime/sys_buf.h"
#include "velocast/signal_failover.h"
#include "velocast/signal_internal.h"

namespace {

const char* kSwitch = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

TEST(SignalUrls, ListsSeparatedByBlanks) {
  const char* list = "  ws://a:1/ \tws://b:2/x\nwss://c  ";
  EXPECT_EQ(3, signal_url_count(list));
  char url[64];
  struct {
    int index;
    int ok;
    const char* url;
  } cases[] = {{0, 1, "ws://a:1/"}, {1, 1, "ws://b:2/x"}, {2, 1, "wss://c"}, {3, 0, ""}, {-1, 0, ""}};
  for (auto& c : cases) {
    EXPECT_EQ(c.ok, signal_url_at(list, c.index, url, sizeof(url))) << c.index;
    EXPECT_STREQ(c.url, url) << c.index;
  }
  EXPECT_EQ(0, signal_url_count(""));
  EXPECT_EQ(1, signal_url_count("ws://only/"));
  char small[6];
  EXPECT_EQ(0, signal_url_at(list, 0, small, sizeof(small)));  // cut URLs are none
}

TEST(SignalUrls, FirstThatAnswersThenTheNext) {
  sys_buf_init(16, 0);
  http_msg_buf_init(64);
  SIGNAL_CLN* cln = signal_cln();
  signal_close_link(cln);
  FakeWsServer b({kSwitch, kSwitch});
  FakeWsServer c({kSwitch});
  // Nothing listens on the first port.
  int dead;
  {
    FakeWsServer gone({});
    dead = gone.port();
  }
  std::string list = "ws://127.0.0.1:" + std::to_string(dead) + "/ ws://127.0.0.1:" + std::to_string(b.port()) +
                     "/ ws://127.0.0.1:" + std::to_string(c.port()) + "/";
  ASSERT_EQ(1, signal_connect_first(cln, list.c_str()));
  EXPECT_EQ(1u, b.requests().size());
  char url[128];
  signal_meetpoint_url(list.c_str(), url, sizeof(url));
  EXPECT_EQ("ws://127.0.0.1:" + std::to_string(b.port()) + "/", std::string(url));
  // The same place in the other list.
  signal_meetpoint_url("wss://x/ wss://y/", url, sizeof(url));
  EXPECT_STREQ("wss://y/", url);
  signal_meetpoint_url("wss://x/", url, sizeof(url));
  EXPECT_STREQ("wss://x/", url);
  // The link drops: the next attempt goes to the next server.
  signal_close_link(cln);
  ASSERT_EQ(1, signal_connect_next(cln, list.c_str()));
  EXPECT_EQ(1u, c.requests().size());
  signal_meetpoint_url(list.c_str(), url, sizeof(url));
  EXPECT_EQ("ws://127.0.0.1:" + std::to_string(c.port()) + "/", std::string(url));
  // Round the list: the dead one, then b again.
  signal_close_link(cln);
  EXPECT_EQ(0, signal_connect_next(cln, list.c_str()));
  EXPECT_EQ(1, signal_connect_next(cln, list.c_str()));
  EXPECT_EQ(2u, b.requests().size());
  signal_close_link(cln);
}

}  // namespace
