// The server under peers that do not play along: a peer that stops reading,
// a header sent byte by byte, a table full of idle connections, many
// connections from one address (or from one client behind a trusted
// proxy), TLS handshakes that never finish, a body larger than the server
// takes. Each time the others are still served.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../common/test_util.h"
#include "http/http_srv.h"
#include "http_test_server.h"
#include "runtime/sys_log.h"

namespace {

const std::string kGet = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";

using Clock = std::chrono::steady_clock;
long ms_since(Clock::time_point t0) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// One request and its answer on a fresh connection.
bool served(uint16_t port, const char* from = nullptr) {
  RawClient c(port, from);
  return c.send_all(kGet) && RawClient::count_responses(c.read_responses(1, 5000)) == 1;
}

}  // namespace

TEST(HttpGuard, QueueBoundClosesAPeerThatDoesNotRead) {
  LogCapture log(HT_LOG_WARN);
  TestServer ts;
  ASSERT_TRUE(ts.start());
  std::atomic<int> refused_at{-1};
  ts.hook = [&](HTTPCLN* cln, HTTPMSG*) {
    std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 256; i++) {  // 16 MiB: far past socket buffers and queue
      if (http_srv_cln_tx(cln, chunk.data(), int(chunk.size())) < 0) {
        refused_at = i;
        break;
      }
      EXPECT_LE(http_cln_tx_queued(cln), HTTP_TX_QUEUE_MAX);
    }
    return 1;
  };
  RawClient sleeper(ts.port(), nullptr, 4096);
  ASSERT_TRUE(sleeper.send_all(kGet));
  ASSERT_TRUE(ts.wait_closes(1));
  EXPECT_GT(refused_at.load(), 0);
  EXPECT_TRUE(log.contains("send queue full"));
  ts.hook = nullptr;
  EXPECT_TRUE(served(ts.port()));
}

TEST(HttpGuard, QueueWithoutProgressClosesAfterTenSeconds) {
  LogCapture log(HT_LOG_WARN);
  TestServer ts;
  ASSERT_TRUE(ts.start());
  ts.hook = [&](HTTPCLN* cln, HTTPMSG*) {
    std::string chunk(64 * 1024, 'y');
    while (http_cln_tx_queued(cln) == 0) {
      if (http_srv_cln_tx(cln, chunk.data(), int(chunk.size())) < 0) break;
    }
    return 1;
  };
  RawClient sleeper(ts.port(), nullptr, 4096);
  ASSERT_TRUE(sleeper.send_all(kGet));
  ASSERT_TRUE(ts.wait_messages(1));
  auto t0 = Clock::now();
  ts.hook = nullptr;
  // Served meanwhile.
  EXPECT_TRUE(served(ts.port()));
  ASSERT_TRUE(ts.wait_closes(2, 20));  // the served client's end, and the stalled one
  EXPECT_GE(ms_since(t0), 9000);
  EXPECT_TRUE(log.contains("no send progress"));
}

TEST(HttpGuard, FileIsQueuedAndReadPieceByPiece) {
  ScopedTempDir dir;
  std::string content;
  for (int i = 0; content.size() < 5 * 1024 * 1024; i++) content += "line " + std::to_string(i) + "\n";
  FILE* f = fopen("big.bin", "wb");
  ASSERT_NE(f, nullptr);
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
  TestServer ts;
  ASSERT_TRUE(ts.start());
  std::atomic<uint32_t> most{0};
  ts.hook = [&](HTTPCLN* cln, HTTPMSG*) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size() - 10) + "\r\n\r\n";
    EXPECT_EQ(http_srv_cln_tx(cln, head.data(), int(head.size())), int(head.size()));
    int fd = open("big.bin", O_RDONLY);
    EXPECT_EQ(http_srv_cln_tx_file(cln, fd, 10, int64_t(content.size()) - 10), 1);
    most = http_cln_tx_queued(cln);
    return 1;
  };
  RawClient c(ts.port(), nullptr, 8192);
  ASSERT_TRUE(c.send_all(kGet));
  std::string got = c.read_responses(1, 20000);
  size_t body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(got.substr(body + 4), content.substr(10));
  EXPECT_LE(most.load(), HTTP_TX_QUEUE_MAX);
}

TEST(HttpGuard, AnEndAfterTheAnswerDeliversEveryQueuedByte) {
  TestServer ts;
  ASSERT_TRUE(ts.start());
  std::string big(300 * 1024, 'z');
  ts.hook = [&](HTTPCLN* cln, HTTPMSG*) {
    std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size() * 3) + "\r\n\r\n";
    http_srv_cln_tx(cln, out.data(), int(out.size()));
    for (int i = 0; i < 3; i++) EXPECT_EQ(http_srv_cln_tx(cln, big.data(), int(big.size())), int(big.size()));
    http_cln_close_after_send(cln);
    return 1;
  };
  RawClient c(ts.port(), nullptr, 4096);
  // Input the server never reads must not turn the end into a reset.
  ASSERT_TRUE(c.send_all(kGet + kGet + kGet));
  ASSERT_TRUE(ts.wait_closes(1));
  usleep(300 * 1000);
  EXPECT_EQ(ts.messages().size(), 1u);  // nothing read after the end was asked for
  bool reset = true;
  std::string got = c.read_until_closed(10000, &reset);
  EXPECT_FALSE(reset);
  EXPECT_EQ(got.size(), got.find("\r\n\r\n") + 4 + big.size() * 3);
}

TEST(HttpGuard, FullTableEvictsTheOldestConnectionWithoutARequest) {
  LogCapture log(HT_LOG_WARN);
  TestServer ts;
  ASSERT_TRUE(ts.start(4));
  ts.srv.max_cln_per_addr = 0;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 4; i++) {
    idle.push_back(std::make_unique<RawClient>(ts.port()));
    ASSERT_TRUE(ts.wait_used(uint32_t(i + 1)));
    idle.back()->send_all("GET / HT");  // a header that never ends
  }
  EXPECT_TRUE(served(ts.port()));
  EXPECT_TRUE(idle[0]->closed_by_peer(3000));
  EXPECT_TRUE(log.contains("connection table full"));
  // With every slot holding a served connection, a newcomer gets 503.
  std::vector<std::unique_ptr<RawClient>> busy;
  idle.clear();
  ASSERT_TRUE(ts.wait_used(0));
  for (int i = 0; i < 4; i++) {
    busy.push_back(std::make_unique<RawClient>(ts.port()));
    ASSERT_TRUE(busy.back()->send_all(kGet));
    ASSERT_EQ(RawClient::count_responses(busy.back()->read_responses(1)), 1);
  }
  RawClient late(ts.port());
  bool reset = true;
  EXPECT_EQ(late.read_until_closed(5000, &reset).rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u);
  EXPECT_FALSE(reset);
}

TEST(HttpGuard, ConnectionsPerAddressAreBounded) {
  LogCapture log(HT_LOG_WARN);
  TestServer ts;
  ASSERT_TRUE(ts.start(16));
  ts.srv.max_cln_per_addr = 3;
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 3; i++) flood.push_back(std::make_unique<RawClient>(ts.port(), "127.0.0.2"));
  ASSERT_TRUE(ts.wait_used(3));
  RawClient fourth(ts.port(), "127.0.0.2");
  EXPECT_EQ(fourth.read_until_closed(5000).rfind("HTTP/1.1 503", 0), 0u);
  EXPECT_TRUE(log.contains("127.0.0.2 holds 3 connections already, refused"));
  EXPECT_TRUE(served(ts.port(), "127.0.0.1"));
}

TEST(HttpGuard, HeaderMustBeCompleteInTime) {
  TestServer ts;
  ASSERT_TRUE(ts.start());
  ts.srv.hdr_timeout = 2;
  RawClient slow(ts.port());
  auto t0 = Clock::now();
  std::string header = "GET / HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  bool closed = false;
  for (size_t i = 0; i < header.size() && !closed; i++) {
    if (!slow.send_all(header.substr(i, 1))) break;
    closed = slow.closed_by_peer(300);
  }
  EXPECT_TRUE(closed || slow.closed_by_peer(3000));
  long took = ms_since(t0);
  EXPECT_GE(took, 2000);
  EXPECT_LT(took, 6000);
  EXPECT_TRUE(served(ts.port()));
}

TEST(HttpGuard, StalledTlsHandshakesDelayNobody) {
  LogCapture log(HT_LOG_ERR);
  ScopedTempDir dir;
  ASSERT_EQ(system("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout key.pem "
                   "-out cert.pem 2>/dev/null"),
            0);
  TestServer ts;
  ASSERT_TRUE(ts.start(100, true, dir.path() + "/cert.pem", dir.path() + "/key.pem"));
  ts.srv.max_cln_per_addr = 0;
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 30; i++) stalled.push_back(std::make_unique<RawClient>(ts.port()));
  ASSERT_TRUE(ts.wait_used(30));
  auto t0 = Clock::now();
  std::string out = run_cmd("curl -sk --max-time 20 " + base_url("https", ts.port()) + "/a");
  EXPECT_EQ(out, "got /a 0");
  // Served while 30 handshakes stall (each used to hold the accepting thread 5 s).
  EXPECT_LT(ms_since(t0), 4000);
  // The stalled ones are ended after the handshake time.
  for (auto& s : stalled) EXPECT_TRUE(s->closed_by_peer(10000));
  EXPECT_TRUE(log.contains("SSL_accept failed, handshake timed out"));
}

TEST(HttpGuard, ClientsBehindATrustedProxyAreCountedEachOnItsOwn) {
  LogCapture log(HT_LOG_INFO);
  TestServer ts;
  ASSERT_TRUE(ts.start(32));
  ts.srv.max_cln_per_addr = 3;
  ASSERT_EQ(http_trusted_parse("127.0.0.9", &ts.srv.trusted, nullptr, 0), 1);
  auto via_proxy = [&](const std::string& forwarded) {
    auto c = std::make_unique<RawClient>(ts.port(), "127.0.0.9");
    std::string req = "GET /x HTTP/1.1\r\nHost: t\r\n" + forwarded + "\r\n";
    EXPECT_TRUE(c->send_all(req));
    return c;
  };
  // Eight clients through the proxy: more connections than one address may
  // hold, each one served.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 8; i++) {
    held.push_back(via_proxy("X-Forwarded-For: 6.6.6.6, 198.51.100." + std::to_string(i) + "\r\n"));
    EXPECT_EQ(RawClient::count_responses(held.back()->read_responses(1, 5000)), 1) << i;
  }
  EXPECT_TRUE(log.contains("http user 198.51.100.7 via proxy [127.0.0.9]"));
  // One client through the proxy is held to its share: named by Forwarded
  // or X-Forwarded-For alike.
  for (int i = 0; i < 3; i++) {
    held.push_back(via_proxy(i % 2 ? "Forwarded: for=203.0.113.1\r\n" : "X-Forwarded-For: 203.0.113.1\r\n"));
    EXPECT_EQ(RawClient::count_responses(held.back()->read_responses(1, 5000)), 1) << i;
  }
  auto fourth = via_proxy("X-Forwarded-For: 203.0.113.1\r\n");
  EXPECT_EQ(fourth->read_until_closed(5000).rfind("HTTP/1.1 503", 0), 0u);
  EXPECT_TRUE(log.contains("203.0.113.1 holds 3 connections already, refused"));
  // A peer that is not a proxy of ours is itself the client, whatever it writes.
  std::vector<std::unique_ptr<RawClient>> direct;
  for (int i = 0; i < 3; i++) {
    direct.push_back(std::make_unique<RawClient>(ts.port(), "127.0.0.5"));
    direct.back()->send_all("GET /x HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: 198.51.100." + std::to_string(50 + i) +
                            "\r\n\r\n");
    EXPECT_EQ(RawClient::count_responses(direct.back()->read_responses(1, 5000)), 1) << i;
  }
  RawClient spoofer(ts.port(), "127.0.0.5");
  EXPECT_EQ(spoofer.read_until_closed(5000).rfind("HTTP/1.1 503", 0), 0u);
}

TEST(HttpGuard, ABodyOverTheBoundIsAnswered413BeforeItIsRead) {
  TestServer ts;
  ASSERT_TRUE(ts.start());
  ts.srv.max_body_len = 8192;
  RawClient c(ts.port());
  // Only the header: the answer comes without any of the 16 MiB.
  ASSERT_TRUE(c.send_all("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 16777216\r\n\r\n"));
  bool reset = true;
  EXPECT_EQ(c.read_until_closed(5000, &reset), HTTP_413_ANSWER);
  EXPECT_FALSE(reset);
  RawClient small(ts.port());
  ASSERT_TRUE(
      small.send_all("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 8192\r\n\r\n" + std::string(8192, 'b')));
  EXPECT_NE(small.read_responses(1, 5000).find("got /x 8192"), std::string::npos);
  EXPECT_EQ(ts.messages().size(), 1u);
}
