// Server behaviour seen from raw sockets: reassembly, pipelining, large
// bodies, idle close, bad input, capacity, raw mode and set-up failures.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "runtime/sys_log.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/http/http_test_server.h"

namespace {

// Runs a real server and talks to it over TCP, checking both what the client reads and what the
// server's callbacks recorded. TestServer starts the server, answers requests and collects
// messages, closes and raw data; its hook, keep and on_data members let a test change that
// behaviour. RawClient is the peer and sends bytes exactly as given. The server works in its own
// threads, so a test waits with wait_messages(), wait_closes(), wait_data() or wait_used() before
// it looks at the records. A connection stays in the used list until its last reference is
// released.
const std::string kGet = "GET /a HTTP/1.1\r\nHost: t\r\n\r\n";

TEST(HttpSrv, RequestArrivingByteByByteIsDeliveredOnce) {
  TestServer ts;
  ASSERT_TRUE(ts.start());
  RawClient c(ts.port());
  ASSERT_TRUE(c.connected());
  std::string req = "POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello";
  // Single bytes with a pause make the header end and the body end arrive in separate reads, so
  // the server has to join many pieces.
  for (char ch : req) {
    ASSERT_TRUE(c.send_all(std::string(1, ch)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string resp = c.read_responses(1);
  EXPECT_NE(resp.find("got /slow 5"), std::string::npos) << resp;
  auto msgs = ts.messages();
  // Exactly one message: nothing may be delivered when the header is complete but the five body
  // bytes are not.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].method, uint32_t(HTTP_MT_POST));
  EXPECT_EQ(msgs[0].body, "hello");
}

TEST(HttpSrv, PipelinedRequestsAreDeliveredAtOnce) {
  TestServer ts;
  ASSERT_TRUE(ts.start());
  RawClient c(ts.port());
  // An extra line end between the two is tolerated.
  ASSERT_TRUE(c.send_all("GET /one HTTP/1.1\r\nHost: t\r\n\r\n\r\nGET /two HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Both answers come without any further byte from the client.
  std::string resp = c.read_responses(2);
  EXPECT_EQ(RawClient::count_responses(resp), 2) << resp;
  ASSERT_TRUE(ts.wait_messages(2));
  auto msgs = ts.messages();
  EXPECT_EQ(msgs[0].target, "/one");
  EXPECT_EQ(msgs[1].target, "/two");
  // Both requests belong to the same connection object.
  EXPECT_EQ(msgs[0].cln, msgs[1].cln);
}

TEST(HttpSrv, LargeBodyAndTheRequestBehindItAreKept) {
  TestServer ts;
  ASSERT_TRUE(ts.start());
  RawClient c(ts.port());
  std::string body(5000, 'x');
  // A repeating alphabet instead of one letter, so that lost or shifted bytes change the
  // comparison.
  for (size_t i = 0; i < body.size(); i++) body[i] = char('a' + i % 26);
  std::string big = "POST /big HTTP/1.1\r\nHost: t\r\nContent-Type: application/octet-stream\r\nContent-Length: 5000\r\n\r\n" + body;
  // Sent as one block, so the start of the second request can arrive together with the end of the
  // body and must not be swallowed by it.
  ASSERT_TRUE(c.send_all(big + "GET /after HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::string resp = c.read_responses(2);
  EXPECT_EQ(RawClient::count_responses(resp), 2) << resp;
  ASSERT_TRUE(ts.wait_messages(2));
  auto msgs = ts.messages();
  EXPECT_EQ(msgs[0].target, "/big");
  EXPECT_EQ(msgs[0].body, body);
  EXPECT_EQ(msgs[1].target, "/after");

  // A second large message on the same connection reuses the path cleanly.
  ASSERT_TRUE(c.send_all(big));
  ASSERT_TRUE(ts.wait_messages(3));
  EXPECT_EQ(ts.messages()[2].body, body);
}

TEST(HttpSrv, IdleKeepAliveConnectionIsClosedOthersStay) {
  TestServer ts;
  // Agrees to keep-alive for every request; the two clients differ only in what they ask for.
  ts.keep = [](HTTPMSG*) { return true; };
  ASSERT_TRUE(ts.start());
  RawClient ka(ts.port());
  RawClient plain(ts.port());
  ASSERT_TRUE(ka.send_all("GET /ka HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
  ASSERT_TRUE(plain.send_all("GET /plain HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_EQ(RawClient::count_responses(ka.read_responses(1)), 1);
  ASSERT_EQ(RawClient::count_responses(plain.read_responses(1)), 1);
  // The clock starts after both answers were read, so idle time that has already passed is not
  // counted. The check below is therefore a lower bound.
  auto sent = std::chrono::steady_clock::now();

  ASSERT_TRUE(ts.wait_closes(1, 15));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::seconds(4));
  auto msgs = ts.messages();
  ASSERT_EQ(ts.closes().size(), 1u);
  // Takes the first recorded message to be /ka, which was sent first; the close must be reported
  // for that same connection.
  EXPECT_EQ(ts.closes()[0], msgs[0].cln);
  EXPECT_TRUE(ka.closed_by_peer(1000));

  // The connection without keep-alive is not closed for idleness.
  ASSERT_TRUE(plain.send_all(kGet));
  EXPECT_EQ(RawClient::count_responses(plain.read_responses(1)), 1);
}

TEST(HttpSrv, SilentConnectionIsClosedAfterRequestTimeout) {
  TestServer ts;
  ASSERT_TRUE(ts.start());
  // Changed after the start, so the test relies on the running server reading the new value.
  ts.srv.req_timeout = 1;
  RawClient c(ts.port());
  // The blank line is missing, so this never becomes a complete message and only the timeout can
  // end the connection.
  ASSERT_TRUE(c.send_all("GET /half HTTP/1.1\r\n"));
  EXPECT_TRUE(c.closed_by_peer(10000));
  EXPECT_TRUE(ts.wait_closes(1));
  EXPECT_TRUE(ts.wait_used(0));
}

TEST(HttpSrv, BadInputDropsOnlyThatConnection) {
  LogCapture log(HT_LOG_WARN);
  TestServer ts;
  ASSERT_TRUE(ts.start());
  // Each row pairs an input with the log line of the stage that refuses it. The second needs an
  // explicit length of 28 because it contains zero bytes. The third is 3019 bytes without a header
  // end and fills the 2048-byte buffer. In the fourth, 16 bytes of first line, 9 of "NoColon" and
  // 2 of blank line make the logged 27. The fifth announces the largest 32-bit value.
  struct Case {
    std::string input;
    const char* log_line;
  } cases[] = {
      {"hello, this is not http at all\r\n\r\n", "process_buffer, not an http message"},
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 tls client hello", 28), "not an http message"},
      {"GET / HTTP/1.1\r\nX: " + std::string(3000, 'a'), "http_data_rx, recv return = 0, dlen[2048], mlen[2048]"},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", "http_data_rx, http_msg_parse_part1=-1, http_pkt_len=27!!!"},
      {"POST / HTTP/1.1\r\nContent-Length: 4294967295\r\n\r\n", "start_message, content length 4294967295 too large"},
      {"HTTP/1.1 abc\r\n\r\n", "http_msg_parse_part1=-1"},
  };
  // Served once before and once after the bad inputs, to show that a neighbour's failure does not
  // touch it.
  RawClient good(ts.port());
  ASSERT_TRUE(good.send_all(kGet));
  ASSERT_EQ(RawClient::count_responses(good.read_responses(1)), 1);
  size_t closes = 0;
  for (const auto& c : cases) {
    RawClient bad(ts.port());
    ASSERT_TRUE(bad.send_all(c.input));
    EXPECT_TRUE(bad.closed_by_peer()) << c.log_line;
    // Closes add up over the whole test, so each turn waits for one more than the last.
    EXPECT_TRUE(ts.wait_closes(++closes)) << c.log_line;
    EXPECT_TRUE(log.contains(c.log_line)) << c.log_line;
  }
  ASSERT_TRUE(good.send_all(kGet));
  EXPECT_EQ(RawClient::count_responses(good.read_responses(1)), 1);
  EXPECT_TRUE(ts.wait_used(1));
}

TEST(HttpSrv, CallbackReturningZeroDropsTheConnection) {
  TestServer ts;
  // Compares only five characters, because value_string goes on with the HTTP version after the
  // target.
  ts.hook = [](HTTPCLN*, HTTPMSG* msg) { return strncmp(msg->value_string, "/drop", 5) == 0 ? 0 : -1; };
  ASSERT_TRUE(ts.start());
  RawClient c(ts.port());
  // Both requests leave in one send, so the second may already be buffered when the first is
  // refused. It must still not be delivered.
  ASSERT_TRUE(c.send_all("GET /drop HTTP/1.1\r\n\r\nGET /never HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_TRUE(ts.wait_closes(1));
  EXPECT_EQ(ts.messages().size(), 1u);
  EXPECT_TRUE(ts.wait_used(0));
}

TEST(HttpSrv, CapacityIsEnforced) {
  LogCapture log(HT_LOG_ERR);
  TestServer ts;
  ASSERT_TRUE(ts.start(16));
  // All clients come from one address, so the limit per address is set to 0 to let the total
  // capacity of 16 be reached.
  ts.srv.max_cln_per_addr = 0;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 16; i++) {
    // Connections that were served are never evicted for a newcomer.
    clients.push_back(std::make_unique<RawClient>(ts.port()));
    ASSERT_TRUE(clients.back()->send_all(kGet));
    ASSERT_EQ(RawClient::count_responses(clients.back()->read_responses(1)), 1);
  }
  ASSERT_TRUE(ts.wait_used(16));
  RawClient extra(ts.port());
  ASSERT_TRUE(extra.connected());  // accepted by the socket layer
  // A search restricted to position 0 is a starts-with test: the seventeenth client gets a 503 and
  // is then closed.
  EXPECT_EQ(extra.read_until_closed().rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u);
  EXPECT_TRUE(log.contains("http_listen_rx, http_get_idle_cln::ret null!!!"));
  // The existing connections are unaffected and a freed slot is reused.
  ASSERT_TRUE(clients[3]->send_all(kGet));
  EXPECT_EQ(RawClient::count_responses(clients[3]->read_responses(1)), 1);
  clients[0]->close_now();
  // The slot must be free again before the next client connects, otherwise that one would be
  // refused like the extra client.
  ASSERT_TRUE(ts.wait_used(15));
  RawClient again(ts.port());
  ASSERT_TRUE(again.send_all(kGet));
  EXPECT_EQ(RawClient::count_responses(again.read_responses(1)), 1);
}

TEST(HttpSrv, ReceiveThreadsPerSixtyConnections) {
  TestServer small;
  ASSERT_TRUE(small.start(16));
  EXPECT_EQ(small.srv.rx_num, 1u);
  EXPECT_NE(small.srv.rx_tids[0], 0u);

  TestServer big;
  ASSERT_TRUE(big.start(100));
  big.srv.max_cln_per_addr = 0;
  // One thread serves 60 connections, so 16 need one thread and 100 need two.
  ASSERT_EQ(big.srv.rx_num, 2u);
  EXPECT_NE(big.srv.rx_tids[0], 0u);
  EXPECT_NE(big.srv.rx_tids[1], 0u);
  // The 61st connection has index 60 and is served by the second thread.
  std::vector<std::unique_ptr<RawClient>> clients;
  // The clients connect one after another and send nothing yet, so the last of them gets index 60.
  for (int i = 0; i < 61; i++) clients.push_back(std::make_unique<RawClient>(big.port()));
  ASSERT_TRUE(big.wait_used(61));
  ASSERT_TRUE(clients[60]->send_all(kGet));
  EXPECT_EQ(RawClient::count_responses(clients[60]->read_responses(1)), 1);
  ASSERT_TRUE(big.wait_messages(1));
  EXPECT_EQ(http_cln_index(&big.srv, big.messages()[0].cln), 60u);
}

TEST(HttpSrv, PortInUseWithoutIpv6Fails) {
  LogCapture log(HT_LOG_ERR);
  TestServer::init_pools();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address means any interface and port 0, so the system picks a free port. Reading it
  // back gives a port that is certain to be taken when the server tries it.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  HTTPSRV srv;
  EXPECT_EQ(http_srv_init(&srv, "", ntohs(a.sin_port), 16, 0, "", "", 0), 0);
  EXPECT_TRUE(log.contains("http_srv_socket_init, bind tcp socket fail,err[Address already in use]!!!"));
  // A failed set-up leaves no connection list behind.
  EXPECT_EQ(srv.cln_fl, nullptr);
  close(fd);

  HTTPSRV bad;
  // Names under .invalid are reserved and never resolve, so this fails in the address lookup,
  // before any socket matters.
  EXPECT_EQ(http_srv_init(&bad, "no.such.host.invalid", 0, 16, 0, "", "", 0), 0);
  EXPECT_TRUE(log.contains("http_srv_init, get_address_by_name (no.such.host.invalid) failed"));
}

TEST(HttpSrv, WildcardListenerHasDisplayAddress) {
  TestServer::init_pools();
  HTTPSRV srv;
  // Null strings are accepted for the address, and port 0 leaves the choice to the system;
  // http_srv_port() then tells the real port.
  ASSERT_EQ(http_srv_init(&srv, nullptr, 0, 4, 0, nullptr, nullptr, 0), 1);
  EXPECT_NE(srv.host4[0], '\0');
  EXPECT_GT(http_srv_port(&srv), 0);
  RawClient c(http_srv_port(&srv));
  EXPECT_TRUE(c.connected());
  http_srv_deinit(&srv);
  EXPECT_EQ(http_srv_port(&srv), 0);
}

TEST(HttpSrv, Ipv6ListenerServesIpv6Peers) {
  TestServer ts;
  // The server is initialised directly here and not through start(), so the pools have to be
  // prepared by hand.
  TestServer::init_pools();
  ASSERT_EQ(http_srv_init(&ts.srv, "", 0, 4, 0, "", "", 1), 1);
  HTTPSRV* srv = &ts.srv;
  EXPECT_TRUE(srv->flags & HTTP_SRV_IPV6);
  // The set-up also succeeds when only the IPv4 socket could be opened. It must then be taken down
  // before the test is skipped.
  if (srv->sfd6 <= 0) {
    http_srv_deinit(srv);
    GTEST_SKIP() << "no IPv6 on this host";
  }
  EXPECT_NE(srv->host6[0], '\0');
  {
    // The server's threads are already running, so callback and user pointer are exchanged
    // together under its mutex.
    SysLock lock(srv->mutex);
    srv->msg_cb = [](HTTPCLN* cln, HTTPMSG* msg, void* user) {
      // A null message reports a closed connection; the callback answers by releasing the
      // listener's reference.
      if (!msg) {
        http_free_used_cln(static_cast<HTTPSRV*>(user), cln);
        return 1;
      }
      const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6";
      http_srv_cln_tx(cln, answer, int(sizeof(answer) - 1));
      EXPECT_EQ(cln->v6_flag, 1u);
      // The callback owns the message it receives and has to give it back to the pool.
      http_free_msg(msg);
      return 1;
    };
    srv->msg_user = srv;
  }
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Copied as it stands, since both fields hold the port in network byte order.
  a.sin6_port = srv->saddr.addr6.sin6_port;
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  std::string req = kGet;
  ASSERT_EQ(send(fd, req.data(), req.size(), 0), ssize_t(req.size()));
  char buf[256];
  ssize_t n = recv(fd, buf, sizeof(buf), 0);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, size_t(n)).find("v6"), std::string::npos);
  close(fd);
  http_srv_deinit(srv);
}

// An upgraded connection: raw bytes go to the data callback, the application
// holds its own reference, and once the listener's reference is released the
// server stops reading.
TEST(HttpSrv, RawModeDeliversBytesToDataCallback) {
  TestServer ts;
  HTTPCLN* upgraded = nullptr;
  ts.hook = [&](HTTPCLN* cln, HTTPMSG* msg) {
    if (strncmp(msg->value_string, "/upgrade", 8) != 0) return -1;
    const char answer[] = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
    http_srv_cln_tx(cln, answer, int(sizeof(answer) - 1));
    // Now there are two references, the listener's and the application's. It is taken inside the
    // callback, while the listener's own still keeps the connection alive.
    http_cln_add_ref(cln);
    cln->p_userdata = &ts;
    cln->userdata_mutex = sys_os_create_mutex();
    cln->flags |= HTTP_CLN_RAW;
    upgraded = cln;
    return 1;
  };
  ts.on_data = [&](HTTPCLN* cln, const std::string& bytes) {
    if (bytes.find("QUIT") != std::string::npos) http_free_used_cln(&ts.srv, cln);  // the listener's reference
  };
  ASSERT_TRUE(ts.start());
  RawClient c(ts.port());
  // FIRST travels in the same send as the request, so bytes that were read along with the header
  // must reach the data callback too.
  ASSERT_TRUE(c.send_all("GET /upgrade HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\nFIRST"));
  ASSERT_TRUE(ts.wait_data(5));
  ASSERT_TRUE(c.send_all("SECOND"));
  // Counts all bytes so far: 5 of FIRST and 6 of SECOND. QUIT later raises the total to 15.
  ASSERT_TRUE(ts.wait_data(11));
  EXPECT_EQ(ts.data(), "FIRSTSECOND");
  ASSERT_NE(upgraded, nullptr);
  EXPECT_EQ(upgraded->p_userdata, &ts);

  // Raw mode is not closed for idleness even after a keep-alive request.
  ts.srv.req_timeout = 1;
  // Long enough for both the idle close and the shortened request timeout to strike if either
  // applied to raw connections.
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));
  EXPECT_TRUE(ts.closes().empty());
  ASSERT_TRUE(c.send_all("QUIT"));
  ASSERT_TRUE(ts.wait_data(15));
  // Gives the server time to finish the data callback and stop reading before more bytes are sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(c.send_all("AFTER"));
  // Nothing can be waited for when nothing should arrive, so a fixed pause stands in for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ts.data(), "FIRSTSECONDQUIT");
  EXPECT_TRUE(ts.closes().empty());
  // The socket lives until the application's own reference goes.
  EXPECT_EQ(pps_node_count(ts.srv.cln_ul), 1u);
  EXPECT_FALSE(c.closed_by_peer(100));
  // Releases the last reference, which closes the socket and returns the slot.
  http_free_used_cln(&ts.srv, upgraded);
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_TRUE(ts.wait_used(0));
}

TEST(HttpSrv, PeerCloseOfRawConnectionIsReported) {
  TestServer ts;
  HTTPCLN* upgraded = nullptr;
  ts.hook = [&](HTTPCLN* cln, HTTPMSG*) {
    http_cln_add_ref(cln);
    cln->flags |= HTTP_CLN_RAW;
    upgraded = cln;
    return 1;
  };
  ASSERT_TRUE(ts.start());
  {
    // The client lives only in this block; its end closes the socket from the peer's side.
    RawClient c(ts.port());
    ASSERT_TRUE(c.send_all(kGet));
    ASSERT_TRUE(ts.wait_messages(1));
  }
  ASSERT_TRUE(ts.wait_closes(1));
  EXPECT_EQ(ts.closes()[0], upgraded);
  // The reference taken in the hook keeps the slot in use after the close was reported, so the
  // pointer remains valid for the call below.
  EXPECT_EQ(pps_node_count(ts.srv.cln_ul), 1u);
  EXPECT_EQ(http_srv_cln_tx(upgraded, "x", 1), -1);  // socket already closed
  http_free_used_cln(&ts.srv, upgraded);
  EXPECT_TRUE(ts.wait_used(0));
}

TEST(HttpSrv, TxRefusesMissingArguments) {
  // Zeroed and never connected, so the last call has valid data but no socket to send on.
  HTTPCLN cln{};
  EXPECT_EQ(http_srv_cln_tx(nullptr, "x", 1), -1);
  EXPECT_EQ(http_srv_cln_tx(&cln, nullptr, 1), -1);
  EXPECT_EQ(http_srv_cln_tx(&cln, "x", 0), -1);
  EXPECT_EQ(http_srv_cln_tx(&cln, "x", 1), -1);  // no socket
}

TEST(HttpSrv, DeinitReleasesOpenConnections) {
  auto ts = std::make_unique<TestServer>();
  ASSERT_TRUE(ts->start());
  RawClient a(ts->port());
  RawClient b(ts->port());
  ASSERT_TRUE(a.send_all(kGet));
  ASSERT_EQ(RawClient::count_responses(a.read_responses(1)), 1);
  // Announces 9000 bytes but brings only 3000, so the message stays incomplete.
  std::string big = "POST /big HTTP/1.1\r\nContent-Length: 9000\r\n\r\n" + std::string(3000, 'z');
  ASSERT_TRUE(b.send_all(big));  // leaves a large buffer pending
  ASSERT_TRUE(ts->wait_used(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Destroys the server while both clients are still connected, one idle after an answer and one
  // in the middle of a body. Both must see their connection end.
  ts.reset();
  EXPECT_TRUE(a.closed_by_peer());
  EXPECT_TRUE(b.closed_by_peer());
}

}  // namespace
