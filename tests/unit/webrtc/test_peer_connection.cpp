// The peer connection's state machine against a scripted browser on
// loopback (ICE checks, consent, an mbed TLS DTLS client, SRTP and SCTP),
// its datagram classification and the routing of received RTP.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/sys_log.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/webrtc/ice_test_net.h"
#include "test_peer_browser.h"
#include "webrtc/peer_connection.h"
#include "webrtc/peer_connection_internal.h"
#include "webrtc/rtp_sender.h"

namespace {

// What the callbacks saw.
struct Events {
  // Guards every list below. The callbacks fill them while the connection runs and the test body
  // reads them, so a reader takes this lock, goes through wait(), or is sure that no callback can
  // run.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> states;
  std::vector<std::string> offers;
  std::vector<std::string> messages;
  std::vector<int> audio_lens, video_lens;
  int opens = 0;

  // The condition is evaluated with mu held, once at the start and again after each wake-up, so it
  // may read the lists directly but must not lock mu itself. False means the condition still did
  // not hold after ms milliseconds.
  template <class F>
  bool wait(F cond, int ms) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return cond(); });
  }
  // Takes no lock because it is meant to be called inside a wait() condition, where mu is already
  // held; locking the non-recursive mutex a second time there would hang the test.
  bool has_state(int s) {
    for (int x : states)
      if (x == s) return true;
    return false;
  }
};

void on_state(int state, void* user) {
  auto* e = static_cast<Events*>(user);
  std::lock_guard<std::mutex> l(e->mu);
  e->states.push_back(state);
  e->cv.notify_all();
}
void on_offer(const char* sdp, void* user) {
  auto* e = static_cast<Events*>(user);
  std::lock_guard<std::mutex> l(e->mu);
  e->offers.push_back(sdp);
  e->cv.notify_all();
}
void on_message(const char* text, int len, void* user) {
  auto* e = static_cast<Events*>(user);
  std::lock_guard<std::mutex> l(e->mu);
  // Built from pointer and length, so the stored text has exactly len bytes and does not depend on
  // a terminating zero.
  e->messages.emplace_back(text, size_t(len));
  e->cv.notify_all();
}
void on_open(void* user) {
  auto* e = static_cast<Events*>(user);
  std::lock_guard<std::mutex> l(e->mu);
  e->opens++;
}
void on_audio(uint8_t*, int len, void* user) {
  auto* e = static_cast<Events*>(user);
  std::lock_guard<std::mutex> l(e->mu);
  e->audio_lens.push_back(len);
  e->cv.notify_all();
}
void on_video(uint8_t*, int len, void* user) {
  auto* e = static_cast<Events*>(user);
  std::lock_guard<std::mutex> l(e->mu);
  e->video_lens.push_back(len);
  e->cv.notify_all();
}

// Builds the one configuration that all these tests share. Several expectations follow from its
// numbers: video_ssrc 0x1234 appears in the offer as 4660, and payload type 8 with 8000 Hz and one
// channel as "PCMA/8000/1". The callbacks get e as their user pointer, so the Events object must
// outlive the connection.
PC_CONFIG config_for(Events* e, int data_channel = 0) {
  PC_CONFIG c;
  memset(&c, 0, sizeof(c));
  c.audio_codec = 1;
  c.audio_payload_type = 8;
  c.audio_ssrc = 0x2345;
  c.audio_sample_rate = 8000;
  c.audio_channels = 1;
  c.video_codec = 1;
  c.video_payload_type = 96;
  c.video_ssrc = 0x1234;
  c.data_channel = data_channel;
  c.audio_recv = on_audio;
  c.video_recv = on_video;
  c.sctp_message = on_message;
  c.sctp_open = on_open;
  c.user_data = e;
  return c;
}

class PeerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int ns = ice_test_enter_netns();
    // Skipping here keeps the test body from running, but TearDown still runs, with pc_ null.
    if (ns < 0) GTEST_SKIP() << "needs a loopback-only network namespace";
  }
  // Stops the connection while ev_ still exists, since the fixture's members are destroyed only
  // after TearDown. pc_ is null here after a skipped SetUp and after the test that destroys the
  // connection itself.
  void TearDown() override { pc_destroy(pc_); }

  // Returns once the first offer has arrived, so a test can use offers[0] straight away. It
  // returns void because the ASSERT macros leave a function without a value.
  void create(int data_channel = 0) {
    PC_CONFIG c = config_for(&ev_, data_channel);
    pc_ = pc_create(&c, on_offer, on_state);
    ASSERT_NE(nullptr, pc_);
    ASSERT_TRUE(ev_.wait([&] { return !ev_.offers.empty(); }, 10000));
  }

  // Copies the list under the lock, so a comparison works on a stable snapshot. It must not be
  // called inside an Events::wait() condition, which already holds the same mutex.
  std::vector<int> states() {
    std::lock_guard<std::mutex> l(ev_.mu);
    return ev_.states;
  }

  Events ev_;
  PEER_CONNECTION* pc_ = nullptr;
};

TEST_F(PeerConnectionTest, NewMakesOneOfferAndWaitsForTheAnswer) {
  create();
  // The test is about what does not happen, so it leaves time for a second offer or a further
  // state change to show up before checking that there is none.
  sys_os_sleep_ms(300);
  EXPECT_EQ(std::vector<int>{PC_STATE_NEW}, states());
  ASSERT_EQ(1u, ev_.offers.size());
  const std::string& offer = ev_.offers[0];
  EXPECT_EQ(offer, std::string(pc_local_description(pc_)));
  EXPECT_NE(std::string::npos, offer.find("a=fingerprint:sha-256 " + std::string(pc_->dtls.fingerprint)));
  EXPECT_NE(std::string::npos, offer.find("a=ssrc:4660 cname:webrtc-h264"));
  EXPECT_NE(std::string::npos, offer.find("a=rtpmap:8 PCMA/8000/1"));
  EXPECT_NE(std::string::npos, offer.find(" 127.0.0.1 "));
  // create() was called with data_channel 0, so the offer must have no application section.
  EXPECT_EQ(std::string::npos, offer.find("m=application"));
  EXPECT_EQ(PC_STATE_NEW, pc_get_state(pc_));
}

TEST_F(PeerConnectionTest, AnswerWithoutUsableCandidateFails) {
  create();
  ScriptedBrowser browser;
  // The answer is built with its second argument false, and the two lines appended below are the
  // candidates under test: one is TCP and the other is of type prflx. Neither may count as usable,
  // so checking has nothing to work with and ends in FAILED.
  std::string answer = browser.answer(ev_.offers[0], false);
  answer += "a=candidate:2 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active\r\n";
  answer += "a=candidate:3 1 udp 1686052607 127.0.0.1 5000 typ prflx\r\n";
  EXPECT_EQ(0, pc_set_remote_description(pc_, answer.c_str()));
  ASSERT_TRUE(ev_.wait([&] { return ev_.has_state(PC_STATE_FAILED); }, 5000));
  EXPECT_EQ((std::vector<int>{PC_STATE_NEW, PC_STATE_CHECKING, PC_STATE_FAILED}), states());
  EXPECT_EQ(-1, pc_set_remote_description(pc_, answer.c_str())) << "a second answer is not taken";
  // Gives the refused second answer time to cause a state change; the count must stay at the three
  // states already seen.
  sys_os_sleep_ms(100);
  EXPECT_EQ(3u, states().size());
}

TEST_F(PeerConnectionTest, CompletesOnceAndCarriesMediaBothWays) {
  create(1);
  ScriptedBrowser browser;
  std::string answer = browser.answer(ev_.offers[0]);
  ASSERT_EQ(0, pc_set_remote_description(pc_, answer.c_str()));
  // The second answer is refused while the first is still being worked on, before the browser has
  // even started, and it must not disturb the run that follows.
  EXPECT_EQ(-1, pc_set_remote_description(pc_, answer.c_str()));
  browser.start();
  ASSERT_TRUE(ev_.wait([&] { return ev_.has_state(PC_STATE_COMPLETED); }, 20000));
  EXPECT_EQ((std::vector<int>{PC_STATE_NEW, PC_STATE_CHECKING, PC_STATE_CONNECTED, PC_STATE_COMPLETED}), states());
  EXPECT_EQ(kBrowserAudioSsrc, pc_->remote_audio_ssrc);
  EXPECT_EQ(kBrowserVideoSsrc, pc_->remote_video_ssrc);
  EXPECT_TRUE(pc_can_send(pc_));
  // COMPLETED is only this side's view of the handshake. The browser is waited for separately,
  // because it needs its own keys before it can send protected packets.
  ASSERT_TRUE(browser.wait_until([&] { return browser.secured(); }, 5000));

  // Browser to velocast: RTP by SSRC, SRTCP and unknown data dropped, and a
  // data channel text message.
  browser.send_rtp(kBrowserAudioSsrc, 8, 160);
  browser.send_rtp(kBrowserVideoSsrc, 96, 1000);
  browser.send_rtp(3333, 8, 160);  // matches neither SSRC
  // Sent as it stands, without SRTP. The second byte 0x48 is payload type 72, and 14 bytes are
  // enough for an RTP header, so it is the payload type that makes this datagram unknown.
  browser.send_raw({0x80, 0x48, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 9, 9});
  browser.send_sctp_text("hello");
  ASSERT_TRUE(ev_.wait([&] { return !ev_.messages.empty() && !ev_.audio_lens.empty() && !ev_.video_lens.empty(); },
                       5000));
  // Allows time for packets that should have been dropped to reach a callback. The exact
  // one-element lists below then prove that SSRC 3333 and the raw datagram did not.
  sys_os_sleep_ms(200);
  {
    std::lock_guard<std::mutex> l(ev_.mu);
    EXPECT_EQ(std::vector<std::string>{"hello"}, ev_.messages);
    // The callback receives the RTP header too, without the SRTP tag: 12 + 160 = 172 bytes, and 12
    // + 1000 = 1012 for video.
    EXPECT_EQ(std::vector<int>{172}, ev_.audio_lens);
    EXPECT_EQ(std::vector<int>{1012}, ev_.video_lens);
  }
  EXPECT_TRUE(browser.wait_until([&] { return browser.received().dtls > 0; }, 2000)) << "the DATA chunk is acknowledged";

  // Velocast to browser: an access unit through the packetizer.
  RTP_SENDER sender;
  rtp_sender_init(&sender, pc_);
  rtp_stream_init(&sender.media[RTP_MEDIUM_VIDEO], 0x1234, RTP_PT_H264, rtp_video_cname());
  // Three units: a 4-byte SPS (0x67), a 2-byte PPS (0x68) and, after a three-byte start code, a
  // slice that begins with 0x65. The 4000 bytes of 0x5A added below make the slice 4001 bytes long
  // and contain no zeros that could look like another start code.
  std::vector<uint8_t> au = {0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x68, 4, 0, 0, 1, 0x65};
  au.resize(au.size() + 4000, 0x5A);
  ASSERT_GT(rtp_send_h264(&sender, au.data(), int(au.size()), 1234), 0);
  ASSERT_TRUE(browser.wait_until([&] { return browser.received().rtp >= 5; }, 3000));
  ScriptedBrowser::Received got = browser.received();
  EXPECT_TRUE(got.first_was_sr);
  EXPECT_EQ(1, got.rtcp_sr);
  EXPECT_EQ(5, got.rtp);  // SPS, PPS, and the 4001-byte slice in 3 fragments
  EXPECT_EQ(PC_STATE_COMPLETED, pc_get_state(pc_));
  EXPECT_EQ(4u, states().size());
}

TEST_F(PeerConnectionTest, DtlsFailingOnceThenSucceedingReportsEachStateOnce) {
  LogCapture log(HT_LOG_DBG);
  create();
  ScriptedBrowser browser;
  browser.wrong_cert_first = true;
  ASSERT_EQ(0, pc_set_remote_description(pc_, browser.answer(ev_.offers[0]).c_str()));
  browser.start();
  ASSERT_TRUE(ev_.wait([&] { return ev_.has_state(PC_STATE_COMPLETED); }, 30000));
  // The failed first handshake leaves no trace in the reported states: no FAILED, and CONNECTED is
  // not reported a second time.
  EXPECT_EQ((std::vector<int>{PC_STATE_NEW, PC_STATE_CHECKING, PC_STATE_CONNECTED, PC_STATE_COMPLETED}), states());
  EXPECT_EQ(1u, __atomic_load_n(&pc_->dtls_failures, __ATOMIC_RELAXED));
  EXPECT_EQ(2, browser.attempts()) << "one with the wrong certificate, one with the right";
  EXPECT_TRUE(log.contains("dtls srtp handshake failed\r\n"));
  EXPECT_TRUE(log.contains("DTLS-SRTP handshake done\r\n"));
}

TEST_F(PeerConnectionTest, WrongFingerprintNeverCompletes) {
  create();
  ScriptedBrowser browser;
  // With the last argument true, the fingerprint in the answer does not match the browser's
  // certificate. ICE still succeeds, so the connection gets as far as CONNECTED and must stay
  // there.
  ASSERT_EQ(0, pc_set_remote_description(pc_, browser.answer(ev_.offers[0], true, true).c_str()));
  browser.start();
  ASSERT_TRUE(ev_.wait([&] { return ev_.has_state(PC_STATE_CONNECTED); }, 10000));
  // At least one failure rather than exactly one, since the browser may have tried again by the
  // time the count is read.
  ASSERT_TRUE(browser.wait_until([&] { return __atomic_load_n(&pc_->dtls_failures, __ATOMIC_RELAXED) >= 1; }, 10000));
  EXPECT_EQ(PC_STATE_CONNECTED, pc_get_state(pc_));
  EXPECT_FALSE(pc_can_send(pc_));
}

TEST_F(PeerConnectionTest, DestroyWhileWaitingForTheHandshake) {
  create();
  ScriptedBrowser browser;
  // The browser answers ICE checks but never begins DTLS, which holds the connection in CONNECTED,
  // waiting for a handshake.
  browser.start_dtls = false;
  ASSERT_EQ(0, pc_set_remote_description(pc_, browser.answer(ev_.offers[0]).c_str()));
  browser.start();
  ASSERT_TRUE(ev_.wait([&] { return ev_.has_state(PC_STATE_CONNECTED); }, 10000));
  sys_os_sleep_ms(200);
  pc_destroy(pc_);  // must not hang in the handshake's wait
  // Keeps TearDown from destroying the same connection a second time.
  pc_ = nullptr;
}

TEST_F(PeerConnectionTest, ConsentLossDisconnects) {
  LogCapture log(HT_LOG_INFO);
  create();
  ScriptedBrowser browser;
  ASSERT_EQ(0, pc_set_remote_description(pc_, browser.answer(ev_.offers[0]).c_str()));
  browser.start();
  ASSERT_TRUE(ev_.wait([&] { return ev_.has_state(PC_STATE_COMPLETED); }, 20000));
  // Long enough for several consent requests to be answered, so the later disconnect can be put
  // down to the browser falling silent and not to a timer that runs out anyway.
  sys_os_sleep_ms(3000);
  EXPECT_EQ(PC_STATE_COMPLETED, pc_get_state(pc_)) << "requests every second keep it completed";
  browser.consent = false;
  ASSERT_TRUE(ev_.wait([&] { return ev_.has_state(PC_STATE_DISCONNECTED); }, 15000));
  EXPECT_EQ((std::vector<int>{PC_STATE_NEW, PC_STATE_CHECKING, PC_STATE_CONNECTED, PC_STATE_COMPLETED,
                              PC_STATE_DISCONNECTED}),
            states());
  EXPECT_TRUE(log.contains("binding request timeout\r\n"));
}

TEST(PeerConnectionNames, States) {
  // The values 7 and -1 lie just outside the valid range 0 to 6 on either side.
  const struct {
    int state;
    const char* name;
  } cases[] = {{0, "closed"},    {1, "new"},    {2, "checking"},     {3, "connected"}, {4, "completed"},
               {5, "failed"},    {6, "disconnected"}, {7, "unknown"}, {-1, "unknown"}};
  for (const auto& c : cases) EXPECT_STREQ(c.name, pc_state_name(c.state)) << c.state;
}

TEST(PeerConnectionClassify, Datagrams) {
  // Each row gives the first two bytes and the total length; the rest of the datagram is zero.
  // Payload types 64, 72 and 95 are unknown while 63 and 96 on either side are RTP: with the
  // marker bit set, 64 to 95 become second bytes 192 to 223, which overlap the RTCP packet types.
  // The length limits show as well: RTCP is dropped at 7 bytes and taken at 8, and RTP needs 12.
  const struct {
    std::vector<uint8_t> head;
    int len;
    int kind;
  } cases[] = {
      {{0x80, 200}, 7, PC_DGRAM_DROP},
      {{0x80, 200}, 28, PC_DGRAM_RTCP},   // sender report
      {{0x81, 201}, 32, PC_DGRAM_RTCP},   // receiver report
      {{0x80, 192}, 8, PC_DGRAM_RTCP},    // FIR range
      {{0x80, 206}, 20, PC_DGRAM_RTCP},   // feedback
      {{0x80, 210}, 20, PC_DGRAM_RTCP},
      {{22, 0xFE}, 100, PC_DGRAM_DTLS},   // handshake record
      {{23, 0xFE}, 100, PC_DGRAM_DTLS},   // application data
      {{20, 0xFE}, 14, PC_DGRAM_DTLS},
      {{64, 0xFE}, 14, PC_DGRAM_DTLS},
      {{0x80, 8}, 11, PC_DGRAM_UNKNOWN},  // too short for RTP
      {{0x80, 72}, 50, PC_DGRAM_UNKNOWN}, // payload type 72
      {{0x80, 64}, 50, PC_DGRAM_UNKNOWN},
      {{0x80, 95 | 0x80}, 50, PC_DGRAM_UNKNOWN},
      {{0x80, 96}, 50, PC_DGRAM_RTP},
      {{0x80, 0x80 | 111}, 50, PC_DGRAM_RTP},
      {{0x80, 8}, 12, PC_DGRAM_RTP},
      {{0x80, 63}, 12, PC_DGRAM_RTP},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> d(size_t(c.len), 0);
    for (size_t i = 0; i < c.head.size() && i < d.size(); i++) d[i] = c.head[i];
    EXPECT_EQ(c.kind, pc_classify_datagram(d.data(), c.len)) << int(c.head[0]) << "/" << int(c.head[1]);
  }
  EXPECT_EQ(PC_DGRAM_DROP, pc_classify_datagram(nullptr, 100));
}

// Received RTP is unprotected and routed by the remote SSRCs of the answer.
TEST(PeerConnectionRoute, ReceivedRtpBySsrc) {
  LogCapture log(HT_LOG_WARN);
  Events ev;
  // A bare zeroed structure with only the fields that routing needs. No connection is started, so
  // the callbacks run inside pc_handle_datagram on this thread and the lists can be read without
  // the lock.
  auto* pc = static_cast<PEER_CONNECTION*>(calloc(1, sizeof(PEER_CONNECTION)));
  pc->config = config_for(&ev);
  uint8_t master[SRTP_MASTER_BYTES];
  for (int i = 0; i < SRTP_MASTER_BYTES; i++) master[i] = uint8_t(7 * i);
  srtp_t browser_out = nullptr;
  // Both sessions use the same master bytes, because they are the two ends of one direction: the
  // last argument is 1 for the end that unprotects and 0 for the end that protects.
  ASSERT_EQ(0, srtp_session_create(&pc->dtls.inbound_session, master, 0, 1));
  ASSERT_EQ(0, srtp_session_create(&browser_out, master, 0, 0));

  // Every packet carries payload type 8, even the one expected as video, so only the SSRC can
  // decide the route. In the last two rows an SSRC of 0 in the packet must not match a remote SSRC
  // that is 0 because it was not given.
  const struct {
    uint32_t remote_audio, remote_video, ssrc;
    int audio, video;
  } cases[] = {
      {2222, 1111, 2222, 1, 0},
      {2222, 1111, 1111, 0, 1},
      {2222, 1111, 3333, 0, 0},
      {0, 0, 0, 0, 0},  // no SSRC in the answer: nothing is routed
      {2222, 0, 0, 0, 0},
  };
  // Rises across all rows. SSRC 0 is used twice, and a repeated sequence number would be refused
  // as a replay, which would look the same as the "not routed" result those rows expect.
  uint16_t seq = 1;
  for (const auto& c : cases) {
    pc->remote_audio_ssrc = c.remote_audio;
    pc->remote_video_ssrc = c.remote_video;
    ev.audio_lens.clear();
    ev.video_lens.clear();
    uint8_t pkt[256] = {0x80, 8, uint8_t(seq >> 8), uint8_t(seq)};
    seq++;
    // Writes the SSRC in network byte order at offset 8: 2222 is 0x08AE, so the bytes are 0, 0,
    // 0x08, 0xAE.
    for (int i = 0; i < 4; i++) pkt[8 + i] = uint8_t(c.ssrc >> (24 - 8 * i));
    int n = srtp_session_protect_rtp(browser_out, pkt, 12 + 100, sizeof(pkt));
    ASSERT_GT(n, 0);
    pc_handle_datagram(pc, pkt, n);
    EXPECT_EQ(size_t(c.audio), ev.audio_lens.size()) << c.ssrc;
    EXPECT_EQ(size_t(c.video), ev.video_lens.size()) << c.ssrc;
    if (c.audio) {
      EXPECT_EQ(112, ev.audio_lens[0]);
    }
  }
  // A tampered packet is dropped.
  pc->remote_audio_ssrc = 2222;
  ev.audio_lens.clear();
  uint8_t pkt[256] = {0x80, 8, 0, 99, 0, 0, 0, 0, 0, 0, 0x08, 0xAE};
  int n = srtp_session_protect_rtp(browser_out, pkt, 112, sizeof(pkt));
  // Byte 20 lies in the payload, behind the 12-byte header. The packet still looks like RTP with
  // the audio SSRC 2222, and its sequence number 99 is new, so only the authentication check can
  // reject it.
  pkt[20] ^= 1;
  pc_handle_datagram(pc, pkt, n);
  EXPECT_TRUE(ev.audio_lens.empty());
  // Unknown payload types are logged.
  uint8_t unknown[20] = {0x80, 72};
  pc_handle_datagram(pc, unknown, sizeof(unknown));
  EXPECT_TRUE(log.contains("Unknown data\r\n"));

  srtp_session_free(&browser_out);
  srtp_session_free(&pc->dtls.inbound_session);
  // The structure came from calloc and not from pc_create, so it is released with free after its
  // one session.
  free(pc);
}

}  // namespace
