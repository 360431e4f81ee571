// The DTLS-SRTP server as a state machine (datagrams in and out, time-outs)
// against an OpenSSL client in the same process: the profile chosen, the
// keys both ends derive, flights fragmented, reordered, duplicated or lost
// on the way, the browser moving to another address mid-handshake, and
// what follows the handshake (close_notify, a repeated final flight).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "tests/unit/webrtc/dtls_test_client.h"
#include "webrtc/dtls_record.h"
#include "webrtc/dtls_srtp.h"

namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::vector<Bytes> Flight;
// What happens to the n-th batch of datagrams on its way (batches of the
// server: HelloVerifyRequest, its flight, ChangeCipherSpec and Finished; of
// the browser: ClientHello, ClientHello with cookie, its last flight).
typedef std::function<Flight(Flight, int n)> Rule;

const uint32_t kAddrA = 0x0100007F;  // 127.0.0.1 in network order
const uint32_t kAddrB = 0x0200007F;  // 127.0.0.2

Flight as_is(Flight f, int) { return f; }
// Last datagram first, the first one once more at the end.
Flight reversed_and_repeated(Flight f, int) {
  if (f.empty()) return f;
  Bytes first = f.front();
  std::reverse(f.begin(), f.end());
  f.push_back(first);
  return f;
}

// The n-th batch is lost once.
Rule lose(int batch) {
  return [batch](Flight f, int n) { return n == batch ? Flight() : f; };
}

// Moves datagrams between the client and the server by the rules until the
// handshake ended on both sides (or the time is up). Once the server is done
// its datagrams go through dtls_srtp_read, as the peer connection does.
struct Link {
  Link(DTLS_SRTP* s, DtlsTestClient* c) : server(s), client(c) {}
  DTLS_SRTP* server;
  DtlsTestClient* client;
  Rule to_server = as_is;
  Rule to_client = as_is;
  // Called before each batch reaches the server (its number from 0).
  std::function<void(int)> before_server_batch = [](int) {};
  int server_result = 0;
  int server_batches = 0;  // batches that came from the client
  int client_batches = 0;  // batches that came from the server
  int read_after_done = 0;

  void deliver_to_server() {
    Flight f = client->take();
    if (f.empty()) return;
    int n = server_batches++;
    before_server_batch(n);
    for (const Bytes& d : to_server(f, n)) {
      if (server->handshake == DtlsHandshake::Done) {
        uint8_t app[DTLS_SRTP_APP_BUFFER];
        dtls_srtp_read(server, d.data(), int(d.size()), app, sizeof(app));
        read_after_done++;
      } else {
        server_result = dtls_srtp_feed(server, d.data(), int(d.size()));
      }
    }
  }
  Flight server_output() {
    Flight f;
    uint8_t buf[DTLS_DATAGRAM_MAX];
    for (int n; (n = dtls_srtp_take_datagram(server, buf, sizeof(buf))) > 0;) f.emplace_back(buf, buf + n);
    return f;
  }
  void deliver_to_client() {
    Flight f = server_output();
    if (f.empty()) return;
    for (const Bytes& d : to_client(f, client_batches++)) client->feed(d);
  }
  bool ended() const {
    return server->handshake != DtlsHandshake::Running && (client->done() || client->failed());
  }
  void run(int ms = 8000) {
    uint64_t end = sys_os_get_us() + uint64_t(ms) * 1000;
    while (sys_os_get_us() < end) {
      deliver_to_server();
      deliver_to_client();
      if (ended()) {
        deliver_to_client();  // a last alert or close_notify
        return;
      }
      sys_os_sleep_ms(5);
      client->tick();
      int t = dtls_srtp_handle_timeout(server);
      if (t != 0) server_result = t;
    }
  }
};

srtp_t peer_session(const Bytes& master, uint16_t profile, bool inbound) {
  srtp_policy_t pol;
  memset(&pol, 0, sizeof(pol));
  EXPECT_EQ(srtp_err_status_ok, srtp_crypto_policy_set_from_profile_for_rtp(&pol.rtp, srtp_profile_t(profile)));
  EXPECT_EQ(srtp_err_status_ok, srtp_crypto_policy_set_from_profile_for_rtcp(&pol.rtcp, srtp_profile_t(profile)));
  pol.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
  Bytes key = master;
  pol.key = key.data();
  srtp_t s = nullptr;
  EXPECT_EQ(srtp_err_status_ok, srtp_create(&s, &pol));
  return s;
}

// RTP both ways between the client's keys and the server's sessions; the
// bytes protect added on the server's side, or -1.
int srtp_both_ways(DTLS_SRTP* server, const DtlsTestClient& client) {
  Bytes c, s;
  client.srtp_masters(&c, &s);
  srtp_t out = peer_session(c, client.profile(), false), in = peer_session(s, client.profile(), true);
  int growth = -1;
  Bytes plain = {0x80, 96, 0, 1, 0, 0, 0, 9, 0, 0, 0x12, 0x34};
  plain.resize(1200, 0x5A);
  Bytes p = plain;
  p.resize(plain.size() + SRTP_TRAILER_ROOM);
  int n = int(plain.size());
  if (out && in && srtp_protect(out, p.data(), &n) == srtp_err_status_ok &&
      srtp_session_unprotect_rtp(server->inbound_session, p.data(), n) == int(plain.size())) {
    p = plain;
    p.resize(plain.size() + SRTP_TRAILER_ROOM);
    n = srtp_session_protect_rtp(server->outbound_session, p.data(), int(plain.size()), int(p.size()));
    int protected_len = n;
    if (n > 0 && srtp_unprotect(in, p.data(), &n) == srtp_err_status_ok && n == int(plain.size()) &&
        memcmp(p.data(), plain.data(), plain.size()) == 0)
      growth = protected_len - int(plain.size());
  }
  if (out) srtp_dealloc(out);
  if (in) srtp_dealloc(in);
  return growth;
}

// Application data both ways, as the data channel sends it.
void exchange_text(DTLS_SRTP* server, DtlsTestClient* client) {
  client->write("from the browser");
  uint8_t app[DTLS_SRTP_APP_BUFFER];
  int got = 0;
  for (const Bytes& d : client->take()) got = dtls_srtp_read(server, d.data(), int(d.size()), app, sizeof(app));
  EXPECT_EQ("from the browser", std::string(reinterpret_cast<char*>(app), size_t(got > 0 ? got : 0)));
  EXPECT_EQ(7, dtls_srtp_write(server, reinterpret_cast<const uint8_t*>("answer!"), 7));
  uint8_t buf[DTLS_DATAGRAM_MAX];
  for (int n; (n = dtls_srtp_take_datagram(server, buf, sizeof(buf))) > 0;) client->feed(Bytes(buf, buf + n));
  EXPECT_EQ("answer!", client->read());
}

class DtlsSrtpMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    srtp_lib_init();
    ASSERT_EQ(0, dtls_srtp_init(&ctx_));
  }
  void TearDown() override { dtls_srtp_free(&ctx_); }

  // A handshake about to begin: fingerprint of the client, address A.
  void begin(const DtlsTestClient::Options& o, const char* remote_fingerprint = nullptr) {
    dtls_srtp_reset(&ctx_);
    dtls_srtp_set_remote_fingerprint(&ctx_, remote_fingerprint ? remote_fingerprint : client_.fingerprint());
    dtls_srtp_set_peer_address(&ctx_, kAddrA, 40000);
    ASSERT_EQ(0, dtls_srtp_start(&ctx_));
    ASSERT_TRUE(client_.start(o));
  }

  DTLS_SRTP ctx_;
  DtlsTestClient client_;
};

// The server's preference decides: GCM whenever the browser offers it.
TEST_F(DtlsSrtpMachine, ChoosesGcmFirstAndKeysBothEnds) {
  const char* chromium = "SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_256_GCM:SRTP_AEAD_AES_128_GCM";
  struct Case {
    const char* name;
    const char* offered;
    const char* server_offers;  // null: the default list
    uint16_t profile;
    int tag;
  } cases[] = {
      {"as Chromium offers", chromium, nullptr, SRTP_PROFILE_AEAD_AES_128_GCM, 16},
      {"GCM only", "SRTP_AEAD_AES_128_GCM", nullptr, SRTP_PROFILE_AEAD_AES_128_GCM, 16},
      {"AES-CM 80 only", "SRTP_AES128_CM_SHA1_80", nullptr, SRTP_PROFILE_AES128_CM_SHA1_80, 10},
      {"AES-CM 32 only", "SRTP_AES128_CM_SHA1_32", nullptr, SRTP_PROFILE_AES128_CM_SHA1_32, 4},
      {"velocast told to offer AES-CM 80 only", chromium, "SRTP_AES128_CM_SHA1_80", SRTP_PROFILE_AES128_CM_SHA1_80,
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DtlsTestClient::Options o;
    o.profiles = c.offered;
    dtls_srtp_set_profiles(&ctx_, c.server_offers);
    begin(o);
    EXPECT_GT(dtls_srtp_timeout_ms(&ctx_), 0) << "the wait for a ClientHello is bounded";
    Link link(&ctx_, &client_);
    link.run();
    ASSERT_EQ(1, link.server_result);
    ASSERT_TRUE(client_.done());
    EXPECT_EQ(DtlsHandshake::Done, ctx_.handshake);
    EXPECT_EQ(DtlsSrtpState::Ready, ctx_.srtp_state);
    EXPECT_EQ(c.profile, dtls_srtp_profile(&ctx_));
    EXPECT_EQ(c.profile, client_.profile());
    EXPECT_EQ(1, ctx_.hello_verifies) << "one cookie exchange";
    EXPECT_EQ(-1, dtls_srtp_timeout_ms(&ctx_));
    Bytes cm, sm;
    client_.srtp_masters(&cm, &sm);
    EXPECT_EQ(cm, Bytes(ctx_.inbound_key, ctx_.inbound_key + SRTP_MASTER_BYTES));
    EXPECT_EQ(sm, Bytes(ctx_.outbound_key, ctx_.outbound_key + SRTP_MASTER_BYTES));
    EXPECT_EQ(c.tag, srtp_both_ways(&ctx_, client_));

    exchange_text(&ctx_, &client_);
  }
}

// Flights cut into fragments, shuffled, repeated or lost on the way: the
// library joins and orders them, and retransmits what was lost (the
// server on its own time-out, after the handshake when the browser repeats
// its last flight).
TEST_F(DtlsSrtpMachine, FlightsFragmentedReorderedRepeatedOrLost) {
  struct Case {
    const char* name;
    bool fragments;
    Rule to_server, to_client;
    bool read_after_done;  // the browser repeats its last flight to a server that is done
  } cases[] = {
      {"fragmented ClientHello", true, as_is, as_is, false},
      {"fragments reversed and repeated", true, reversed_and_repeated, as_is, false},
      {"every flight reversed and repeated", true, reversed_and_repeated, reversed_and_repeated, false},
      {"the server's flight lost", false, as_is, lose(1), false},
      {"the browser's last flight lost", false, lose(2), as_is, false},
      {"the server's last flight lost", false, as_is, lose(2), true},
      {"the browser's last flight reversed, the server's lost", true, reversed_and_repeated, lose(2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DtlsTestClient::Options o;
    if (c.fragments) {
      o.mtu = 256;
      o.big_hello = true;
    }
    begin(o);
    Link link(&ctx_, &client_);
    link.to_server = c.to_server;
    link.to_client = c.to_client;
    if (c.fragments) {
      Flight first = client_.take();
      EXPECT_GE(first.size(), 3u) << "the ClientHello leaves in pieces";
      for (const Bytes& d : c.to_server(first, 0)) link.server_result = dtls_srtp_feed(&ctx_, d.data(), int(d.size()));
      link.server_batches++;
    }
    link.run();
    EXPECT_EQ(1, link.server_result);
    EXPECT_TRUE(client_.done());
    EXPECT_EQ(SRTP_PROFILE_AEAD_AES_128_GCM, dtls_srtp_profile(&ctx_));
    EXPECT_EQ(16, srtp_both_ways(&ctx_, client_));
    if (c.read_after_done) {
      EXPECT_GT(link.read_after_done, 0) << "the repeated flight came after the handshake";
    }
    exchange_text(&ctx_, &client_);
  }
}

// Records the browser cannot have sent (under keys before the cookie
// exchange, data before the handshake ended) are kept away from OpenSSL,
// which would hold them and later fail on them when the browser repeats its
// final flight.
TEST_F(DtlsSrtpMachine, RecordsThePeerCannotHaveSentAreDropped) {
  const Bytes data_record = {23, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 9, 0, 3, 1, 2, 3};
  const Bytes keyed_handshake = {22, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 9, 0, 3, 1, 2, 3};
  begin(DtlsTestClient::Options());
  EXPECT_EQ(0, dtls_srtp_feed(&ctx_, keyed_handshake.data(), int(keyed_handshake.size())));
  EXPECT_EQ(0, dtls_srtp_feed(&ctx_, data_record.data(), int(data_record.size())));
  Link link(&ctx_, &client_);
  link.before_server_batch = [&](int n) {
    if (n == 2) dtls_srtp_feed(&ctx_, data_record.data(), int(data_record.size()));
  };
  link.to_client = lose(2);
  link.run();
  EXPECT_EQ(1, link.server_result);
  EXPECT_TRUE(client_.done());
  EXPECT_GT(link.read_after_done, 0);
  exchange_text(&ctx_, &client_);
}

TEST(DtlsRecordScan, HeadersOfADatagram) {
  const Bytes hello = {22, 0xFE, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 0};
  const Bytes ccs = {20, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 5, 0, 1, 1};
  const Bytes finished = {22, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 20, 0};
  const Bytes data = {23, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 7};
  auto cat = [](std::vector<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  Bytes cut = hello;
  cut[12] = 40;  // longer than what is there
  struct Case {
    const char* name;
    Bytes datagram;
    int records, client_hello, encrypted, app_data;
  } cases[] = {
      {"ClientHello", hello, 1, 1, 0, 0},
      {"ChangeCipherSpec and Finished", cat({ccs, finished}), 2, 0, 1, 0},
      {"data behind a ClientHello", cat({hello, data}), 2, 1, 1, 1},
      {"a record cut short", cut, 1, 1, 0, 0},
      {"a header cut short", Bytes(hello.begin(), hello.begin() + 12), 0, 0, 0, 0},
      {"a Finished in epoch 1 is no ClientHello", Bytes{22, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1}, 1, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DTLS_RECORD_SCAN scan;
    dtls_record_scan(c.datagram.data(), int(c.datagram.size()), &scan);
    EXPECT_EQ(c.records, scan.records);
    EXPECT_EQ(c.client_hello, scan.client_hello);
    EXPECT_EQ(c.encrypted, scan.encrypted);
    EXPECT_EQ(c.app_data, scan.app_data);
  }
  DTLS_RECORD_SCAN scan;
  dtls_record_scan(nullptr, 10, &scan);
  EXPECT_EQ(0, scan.records);
}

// ICE may move the browser to another pair during the handshake: the owner
// names the new address, and the handshake completes there. A cookie made
// for an address the browser never used is refused.
TEST_F(DtlsSrtpMachine, PeerMovesToAnotherAddressMidHandshake) {
  struct Case {
    const char* name;
    int switch_before_batch;  // 1: before the second ClientHello, 2: before the last flight
  } cases[] = {{"between the two hellos", 1}, {"after the server's flight", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    begin(DtlsTestClient::Options());
    Link link(&ctx_, &client_);
    link.before_server_batch = [&](int batch) {
      if (batch == c.switch_before_batch) dtls_srtp_set_peer_address(&ctx_, kAddrB, 40002);
    };
    link.run();
    EXPECT_EQ(1, link.server_result);
    EXPECT_TRUE(client_.done());
    EXPECT_EQ(16, srtp_both_ways(&ctx_, client_));
  }

  SCOPED_TRACE("cookie of an address never used");
  begin(DtlsTestClient::Options());
  Link link(&ctx_, &client_);
  link.deliver_to_server();
  link.deliver_to_client();  // the HelloVerifyRequest for A
  // As if the context had only ever known B: the cookie names A.
  ctx_.cookie_peer_count = 0;
  dtls_srtp_set_peer_address(&ctx_, kAddrB, 40002);
  link.deliver_to_server();
  EXPECT_EQ(DTLS_ERR_HANDSHAKE, link.server_result);
  EXPECT_EQ(DtlsSrtpState::None, ctx_.srtp_state);
  link.deliver_to_client();
  EXPECT_TRUE(client_.failed()) << "the browser is told";
}

// After the handshake close_notify says the browser left.
TEST_F(DtlsSrtpMachine, CloseNotifyAfterTheHandshake) {
  begin(DtlsTestClient::Options());
  Link link(&ctx_, &client_);
  link.run();
  ASSERT_EQ(1, link.server_result);
  EXPECT_EQ(0, ctx_.peer_closed);
  client_.close();
  Flight bye = client_.take();
  ASSERT_EQ(1u, bye.size());
  uint8_t app[DTLS_SRTP_APP_BUFFER];
  EXPECT_EQ(0, dtls_srtp_read(&ctx_, bye[0].data(), int(bye[0].size()), app, sizeof(app)));
  EXPECT_EQ(1, ctx_.peer_closed);
}

TEST_F(DtlsSrtpMachine, StartNeedsInitialisationAndPeerAddress) {
  EXPECT_EQ(-1, dtls_srtp_timeout_ms(&ctx_)) << "not started";
  EXPECT_EQ(DTLS_ERR_BAD_INPUT, dtls_srtp_start(&ctx_));
  dtls_srtp_set_peer_address(&ctx_, kAddrA, 50000);
  const uint8_t expect[6] = {127, 0, 0, 1, 0xC3, 0x50};
  ASSERT_EQ(6, ctx_.client_id_len);
  EXPECT_EQ(0, memcmp(expect, ctx_.client_id, 6));
  EXPECT_EQ(0, dtls_srtp_start(&ctx_));
  int t = dtls_srtp_timeout_ms(&ctx_);
  EXPECT_TRUE(t > 0 && t <= DTLS_HELLO_WAIT_MS) << t;
  EXPECT_EQ(0, dtls_srtp_take_datagram(&ctx_, nullptr, 0)) << "a server speaks second";

  DTLS_SRTP none;
  memset(&none, 0, sizeof(none));
  EXPECT_EQ(DTLS_ERR_BAD_INPUT, dtls_srtp_start(&none));
  uint8_t app[16];
  EXPECT_EQ(0, dtls_srtp_read(&none, app, sizeof(app), app, sizeof(app)));
  EXPECT_GT(0, dtls_srtp_write(&none, app, 1));
}

}  // namespace
