// The peer connection's state machine against a scripted browser on
// loopback (ICE checks, consent, an OpenSSL DTLS client, SRTP and SCTP),
// its datagram classification and the routing of received RTP.
#include <atomic>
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
  // The callbacks lock mu before they touch these fields. wait() holds it while the condition
  // runs, so a condition reads the fields directly and must not call the fixture's states(), which
  // would lock mu a second time.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PcState> states;
  std::vector<std::string> offers;
  std::vector<std::string> messages;
  std::vector<int> audio_lens, video_lens;
  int opens = 0;

  // The condition is tested before the first sleep, so an event recorded earlier is seen at once.
  // On time-out the result is the condition's last value, and the caller has to assert on it.
  template <class F>
  bool wait(F cond, int ms) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return cond(); });
  }
  // Searches the whole history, so a state that was passed through quickly is still found. It
  // takes no lock itself: call it from a wait() condition.
  bool has_state(PcState s) {
    for (PcState x : states)
      if (x == s) return true;
    return false;
  }
};

// Appends without removing duplicates; the tests compare the whole vector, so a state reported
// twice or out of order shows up as a mismatch.
void on_state(PcState state, void* user) {
  auto* e = static_cast<Events*>(user);
  std::lock_guard<std::mutex> l(e->mu);
  e->states.push_back(state);
  e->cv.notify_all();
}
// push_back makes a string of its own, so the text is kept after the callback returns.
void on_offer(const char* sdp, void* user) {
  auto* e = static_cast<Events*>(user);
  std::lock_guard<std::mutex> l(e->mu);
  e->offers.push_back(sdp);
  e->cv.notify_all();
}
void on_message(const char* text, int len, void* user) {
  auto* e = static_cast<Events*>(user);
  std::lock_guard<std::mutex> l(e->mu);
  e->messages.emplace_back(text, size_t(len));
  e->cv.notify_all();
}
void on_open(void* user) {
  auto* e = static_cast<Events*>(user);
  std::lock_guard<std::mutex> l(e->mu);
  e->opens++;
}
// Keeps the length alone, and that length includes the 12-byte RTP header: a 160-byte payload is
// recorded as 172.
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

// A zeroed config with one audio and one video stream. The callbacks cast user_data back to
// Events, so e must outlive the peer connection, and a caller that puts another type there has to
// replace the media callbacks too.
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
  // A skip returns before the network thread is started, but GoogleTest still runs TearDown()
  // afterwards.
  void SetUp() override {
    int ns = ice_test_enter_netns();
    if (ns < 0) GTEST_SKIP() << "needs a loopback-only network namespace";
    ASSERT_EQ(0, pc_net_start(nullptr));
  }
  // The peer connection goes before the network thread that serves it. pc_ is null here after a
  // skip, and a test that destroys it early must set it to null, or it would be destroyed twice.
  void TearDown() override {
    pc_destroy(pc_);
    pc_net_stop();
  }
  // The network thread again, every peer connection on one shared port.
  void share_port(uint16_t port) {
    // SetUp() has already started the network with default options, so it is stopped first. Call
    // this before create(), with no peer connection left from an earlier round.
    pc_net_stop();
    PC_NET_OPTIONS o = {};
    o.udp_port = port;
    ASSERT_EQ(0, pc_net_start(&o));
  }

  // After a successful return ev_.offers[0] exists. The wait only asks for a non-empty list, so a
  // test that creates a second peer connection must clear offers first, or it would go on with the
  // old offer. A failed ASSERT here ends this helper, not the test that called it.
  void create(int data_channel = 0) {
    PC_CONFIG c = config_for(&ev_, data_channel);
    pc_ = pc_create(&c, on_offer, on_state);
    ASSERT_NE(nullptr, pc_);
    ASSERT_TRUE(ev_.wait([&] { return !ev_.offers.empty(); }, 10000));
  }

  // Returns a copy made under the lock, so a test can compare it while callbacks still append.
  std::vector<PcState> states() {
    std::lock_guard<std::mutex> l(ev_.mu);
    return ev_.states;
  }

  Events ev_;
  PEER_CONNECTION* pc_ = nullptr;
};

TEST_F(PeerConnectionTest, NewMakesOneOfferAndWaitsForTheAnswer) {
  create();
  // Time for a second offer or an unwanted state change to show up before the exact comparisons.
  sys_os_sleep_ms(300);
  EXPECT_EQ(std::vector<PcState>{PcState::New}, states());
  ASSERT_EQ(1u, ev_.offers.size());
  const std::string& offer = ev_.offers[0];
  EXPECT_EQ(offer, std::string(pc_local_description(pc_)));
  // Compares with the fingerprint inside the peer connection's own DTLS state, so the offer must
  // name the certificate that is really used.
  EXPECT_NE(std::string::npos, offer.find("a=fingerprint:sha-256 " + std::string(pc_->dtls.fingerprint)));
  // 4660 is 0x1234, the video SSRC from config_for(), in decimal.
  EXPECT_NE(std::string::npos, offer.find("a=ssrc:4660 cname:webrtc-h264"));
  EXPECT_NE(std::string::npos, offer.find("a=rtpmap:8 PCMA/8000/1"));
  EXPECT_NE(std::string::npos, offer.find(" 127.0.0.1 "));
  // config_for() left data_channel at 0, so the offer must have no data channel section.
  EXPECT_EQ(std::string::npos, offer.find("m=application"));
  EXPECT_EQ(PcState::New, pc_get_state(pc_));
}

// The browser is never started here; it only supplies the answer text. One added candidate is TCP,
// the other is UDP but of type prflx, and neither may lead to a pair. The answer itself is still
// accepted with 0.
TEST_F(PeerConnectionTest, AnswerWithoutUsableCandidateFails) {
  create();
  ScriptedBrowser browser;
  std::string answer = browser.answer(ev_.offers[0], false);
  answer += "a=candidate:2 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active\r\n";
  answer += "a=candidate:3 1 udp 1686052607 127.0.0.1 5000 typ prflx\r\n";
  EXPECT_EQ(0, pc_set_remote_description(pc_, answer.c_str()));
  // Candidates could still be trickled: the failure comes once none did.
  ASSERT_TRUE(ev_.wait([&] { return ev_.has_state(PcState::Failed); }, ICE_NO_PAIR_WAIT_MS + 5000));
  EXPECT_EQ((std::vector<PcState>{PcState::New, PcState::Checking, PcState::Failed}), states());
  EXPECT_EQ(-1, pc_set_remote_description(pc_, answer.c_str())) << "a second answer is not taken";
  // Gives the refused second answer time to cause a state change; the count must stay at three.
  sys_os_sleep_ms(100);
  EXPECT_EQ(3u, states().size());
}

TEST_F(PeerConnectionTest, CompletesOnceAndCarriesMediaBothWays) {
  // The data channel is switched on because the browser sends an SCTP text message later.
  create(1);
  ScriptedBrowser browser;
  std::string answer = browser.answer(ev_.offers[0]);
  ASSERT_EQ(0, pc_set_remote_description(pc_, answer.c_str()));
  // A second answer is refused while the first is in progress, and the state sequence checked
  // below shows that it disturbed nothing.
  EXPECT_EQ(-1, pc_set_remote_description(pc_, answer.c_str()));
  browser.start();
  ASSERT_TRUE(ev_.wait([&] { return ev_.has_state(PcState::Completed); }, 20000));
  EXPECT_EQ((std::vector<PcState>{PcState::New, PcState::Checking, PcState::Connected, PcState::Completed}), states());
  EXPECT_EQ(kBrowserAudioSsrc, pc_->remote_audio_ssrc);
  EXPECT_EQ(kBrowserVideoSsrc, pc_->remote_video_ssrc);
  EXPECT_TRUE(pc_can_send(pc_));
  // Completed is the peer connection's view; the browser may finish its side slightly later. Its
  // loop drops media that arrives before secured() is true, so sending earlier could lose packets
  // and break the exact counts below.
  ASSERT_TRUE(browser.wait_until([&] { return browser.secured(); }, 5000));

  // Browser to velocast: RTP by SSRC, SRTCP and unknown data dropped, and a
  // data channel text message.
  browser.send_rtp(kBrowserAudioSsrc, 8, 160);
  browser.send_rtp(kBrowserVideoSsrc, 96, 1000);
  browser.send_rtp(3333, 8, 160);  // matches neither SSRC
  // Sent without SRTP protection. The second byte is 0x48, payload type 72, which
  // pc_classify_datagram() reports as unknown.
  browser.send_raw({0x80, 0x48, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 9, 9});
  browser.send_sctp_text("hello");
  ASSERT_TRUE(ev_.wait([&] { return !ev_.messages.empty() && !ev_.audio_lens.empty() && !ev_.video_lens.empty(); },
                       5000));
  // The wait above ends with the first of each kind. This pause lets a wrongly routed packet
  // arrive too, so that the exact vectors below would catch it.
  sys_os_sleep_ms(200);
  {
    std::lock_guard<std::mutex> l(ev_.mu);
    EXPECT_EQ(std::vector<std::string>{"hello"}, ev_.messages);
    // 12 header bytes plus 160 of payload: the SRTP tag is gone by the time the callback runs. The
    // packet with SSRC 3333 had the same size and must not appear as a second entry.
    EXPECT_EQ(std::vector<int>{172}, ev_.audio_lens);
    EXPECT_EQ(std::vector<int>{1012}, ev_.video_lens);
  }
  EXPECT_TRUE(browser.wait_until([&] { return browser.received().dtls > 0; }, 2000)) << "the DATA chunk is acknowledged";
  PC_STATS stats;
  pc_get_stats(pc_, &stats);
  EXPECT_GE(stats.packets_received, 4u) << "three SRTP packets and the DTLS record; not the unknown data";
  // A lower bound from a 10-byte tag: 12 + 160 + 10 = 182 and 12 + 1000 + 10 = 1022, 1386 in sum.
  // The GCM tag has 16 bytes, so the three packets alone make 188 + 1028 + 188 = 1404. The packet
  // with the unmatched SSRC is counted as well.
  EXPECT_GT(stats.bytes_received, 182u + 1022u + 182u);
  EXPECT_EQ(-1, stats.rtt_ms) << "no receiver report yet";
  EXPECT_EQ(SRTP_PROFILE_AEAD_AES_128_GCM, stats.srtp_profile) << "offered after AES-CM, chosen first";
  EXPECT_EQ(SRTP_PROFILE_AEAD_AES_128_GCM, browser.srtp_profile());
  EXPECT_EQ(0u, stats.packets_lost);

  // Velocast to browser: an access unit through the packetizer.
  RTP_SENDER sender;
  rtp_sender_init(&sender, pc_);
  rtp_stream_init(&sender.media[RTP_MEDIUM_VIDEO], 0x1234, RTP_PT_H264, rtp_video_cname());
  // Three NAL units: a 4-byte SPS (0x67), a 2-byte PPS (0x68) and a slice (0x65) behind a 3-byte
  // start code, so both start code lengths are covered. The 0x5A filler contains no start code and
  // makes the slice 4001 bytes long.
  std::vector<uint8_t> au = {0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x68, 4, 0, 0, 1, 0x65};
  au.resize(au.size() + 4000, 0x5A);
  ASSERT_GT(rtp_send_h264(&sender, au.data(), int(au.size()), 1234), 0);
  ASSERT_TRUE(browser.wait_until([&] { return browser.received().rtp >= 5; }, 3000));
  ScriptedBrowser::Received got = browser.received();
  // The sender report has to come before the first RTP packet. The browser notes the kind of the
  // first SRTP or SRTCP packet it gets, which is another reason for sending nothing before it is
  // secured.
  EXPECT_TRUE(got.first_was_sr);
  EXPECT_EQ(1, got.rtcp_sr);
  EXPECT_EQ(5, got.rtp);  // SPS, PPS, and the 4001-byte slice in 3 fragments
  RTP_SENT_STATS sent;
  rtp_sender_get_sent(&sender, RTP_MEDIUM_VIDEO, &sent);
  EXPECT_EQ(5u, sent.packets);
  EXPECT_EQ(sender.media[RTP_MEDIUM_VIDEO].octet_count, sent.bytes);
  // Only a video access unit was sent, so the audio counters must still be zero.
  rtp_sender_get_sent(&sender, RTP_MEDIUM_AUDIO, &sent);
  EXPECT_EQ(0u, sent.packets);

  // The browser's receiver report about our video: loss and round trip.
  browser.send_receiver_report(0x1234, 7);
  ASSERT_TRUE(browser.wait_until([&] {
    pc_get_stats(pc_, &stats);
    return stats.rtt_ms >= 0;
  }, 10000));
  EXPECT_EQ(7u, stats.packets_lost);
  EXPECT_LT(stats.rtt_ms, 1000) << "loopback";
  // 0x2345 is the audio SSRC. The loss count is a signed 24-bit field, so -3 travels as 0xFFFFFD;
  // read as unsigned it would be a loss of millions.
  browser.send_receiver_report(0x2345, -3);  // duplicates count as no loss
  browser.send_receiver_report(0x1234, 9);
  // The new total is 0 for audio plus 9 for video. Adding 9 to the earlier 7 would give 16, and
  // subtracting the audio's 3 would give 6, so the exact 9 rules out both.
  ASSERT_TRUE(browser.wait_until([&] {
    pc_get_stats(pc_, &stats);
    return stats.packets_lost == 9u;
  }, 3000));
  EXPECT_EQ(PcState::Completed, pc_get_state(pc_));
  EXPECT_EQ(4u, states().size());
}

TEST_F(PeerConnectionTest, TrickledCandidatesCompleteAnAnswerWithoutAny) {
  create(1);
  EXPECT_NE(std::string::npos, ev_.offers[0].find("a=ice-options:trickle\r\n")) << "the offer says it takes them";
  ScriptedBrowser browser;
  // Trickled before the answer is applied: kept for it.
  EXPECT_EQ(0, pc_add_remote_candidate(pc_, "candidate:9 1 tcp 1518280447 127.0.0.1 9 typ host tcptype passive"));
  // The answer carries no candidate, and the TCP one trickled before it is of no use, so a pair
  // can come only from the candidate added below.
  ASSERT_EQ(0, pc_set_remote_description(pc_, browser.answer(ev_.offers[0], false).c_str()));
  browser.start();
  // Lets the answer stand without a usable candidate for a moment. The browser stays silent
  // meanwhile, as it learns the peer connection's address from the first check it receives.
  sys_os_sleep_ms(50);
  EXPECT_EQ(0, pc_add_remote_candidate(pc_, browser.candidate().c_str()));
  ASSERT_TRUE(ev_.wait([&] { return ev_.has_state(PcState::Completed); }, 20000));
  EXPECT_EQ((std::vector<PcState>{PcState::New, PcState::Checking, PcState::Connected, PcState::Completed}), states());
  EXPECT_EQ(-1, pc_add_remote_candidate(pc_, ""));
  EXPECT_EQ(-1, pc_add_remote_candidate(pc_, std::string(PC_CANDIDATE_TEXT, 'x').c_str())) << "overlong";
  // The results are ignored because the earlier candidates may have used slots already, so the
  // limit can be reached before the loop ends. What counts is that the next one is refused.
  for (int i = 0; i < PC_TRICKLE_SLOTS; i++) pc_add_remote_candidate(pc_, "candidate:1 1 udp 1 127.0.0.1 7 typ host");
  EXPECT_EQ(-1, pc_add_remote_candidate(pc_, "candidate:1 1 udp 1 127.0.0.1 8 typ host")) << "bounded per session";
  browser.stop();
}

TEST_F(PeerConnectionTest, DtlsFailingOnceThenSucceedingReportsEachStateOnce) {
  create();
  ScriptedBrowser browser;
  // Set before start(), because the browser's thread reads it. Its client finishes the first
  // handshake from its own side, waits for the server's alert and then tries again with the right
  // certificate.
  browser.wrong_cert_first = true;
  ASSERT_EQ(0, pc_set_remote_description(pc_, browser.answer(ev_.offers[0]).c_str()));
  browser.start();
  ASSERT_TRUE(ev_.wait([&] { return ev_.has_state(PcState::Completed); }, 30000));
  // The failed handshake must leave no trace in the states: no Failed, and no second Connected for
  // the retry.
  EXPECT_EQ((std::vector<PcState>{PcState::New, PcState::Checking, PcState::Connected, PcState::Completed}), states());
  EXPECT_EQ(1u, __atomic_load_n(&pc_->dtls_failures, __ATOMIC_RELAXED));
  EXPECT_EQ(2, browser.attempts()) << "one with the wrong certificate, one with the right";
  EXPECT_TRUE(pc_can_send(pc_));
}

// The answer names the fingerprint of the other certificate, while the browser presents its usual
// one, so each of its up to four attempts has to be refused.
TEST_F(PeerConnectionTest, WrongFingerprintNeverCompletes) {
  create();
  ScriptedBrowser browser;
  ASSERT_EQ(0, pc_set_remote_description(pc_, browser.answer(ev_.offers[0], true, true).c_str()));
  browser.start();
  // Connected depends on the connectivity checks, not on the certificate, so it is still reached.
  ASSERT_TRUE(ev_.wait([&] { return ev_.has_state(PcState::Connected); }, 10000));
  // Waits for at least one failure rather than exactly one, as the browser keeps trying while the
  // test looks.
  ASSERT_TRUE(browser.wait_until([&] { return __atomic_load_n(&pc_->dtls_failures, __ATOMIC_RELAXED) >= 1; }, 10000));
  EXPECT_EQ(PcState::Connected, pc_get_state(pc_));
  EXPECT_FALSE(pc_can_send(pc_));
}

TEST_F(PeerConnectionTest, DestroyWhileWaitingForTheHandshake) {
  create();
  ScriptedBrowser browser;
  // The browser answers the checks but sends no ClientHello, so the peer connection gets to
  // Connected and stays in its handshake.
  browser.start_dtls = false;
  ASSERT_EQ(0, pc_set_remote_description(pc_, browser.answer(ev_.offers[0]).c_str()));
  browser.start();
  ASSERT_TRUE(ev_.wait([&] { return ev_.has_state(PcState::Connected); }, 10000));
  // Time for the handshake to be waiting for input when pc_destroy() is called.
  sys_os_sleep_ms(200);
  pc_destroy(pc_);  // must not hang in the handshake's wait
  pc_ = nullptr;
}

TEST_F(PeerConnectionTest, ConsentLossDisconnects) {
  create();
  ScriptedBrowser browser;
  ASSERT_EQ(0, pc_set_remote_description(pc_, browser.answer(ev_.offers[0]).c_str()));
  browser.start();
  ASSERT_TRUE(ev_.wait([&] { return ev_.has_state(PcState::Completed); }, 20000));
  sys_os_sleep_ms(3000);
  EXPECT_EQ(PcState::Completed, pc_get_state(pc_)) << "requests every second keep it completed";
  // Stops the browser's own requests only. It still answers the peer connection's checks, so the
  // disconnect must come from the missing requests and not from a dead socket.
  browser.consent = false;
  ASSERT_TRUE(ev_.wait([&] { return ev_.has_state(PcState::Disconnected); }, 15000));
  EXPECT_EQ((std::vector<PcState>{PcState::New, PcState::Checking, PcState::Connected, PcState::Completed,
                              PcState::Disconnected}),
            states());
}

// The browser says it leaves (close_notify, or an RTCP BYE): closed at once,
// without waiting for consent to run out.
TEST_F(PeerConnectionTest, BrowserLeavingReportsClosed) {
  const struct {
    const char* name;
    bool bye;
  } cases[] = {{"DTLS close_notify", false}, {"RTCP BYE", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> l(ev_.mu);
      // Without this, create() would return on the previous round's offer, the answer would be
      // built from old credentials, and the state sequence would contain both rounds.
      ev_.states.clear();
      ev_.offers.clear();
    }
    create();
    ScriptedBrowser browser;
    ASSERT_EQ(0, pc_set_remote_description(pc_, browser.answer(ev_.offers[0]).c_str()));
    browser.start();
    ASSERT_TRUE(ev_.wait([&] { return ev_.has_state(PcState::Completed); }, 20000));
    // Jobs stay queued until the browser is secured, so waiting here keeps the rest of its
    // handshake out of the one-second limit below.
    ASSERT_TRUE(browser.wait_until([&] { return browser.secured(); }, 5000));
    if (c.bye) {
      // The SSRC is the one the answer announced for the browser's audio.
      browser.send_bye(kBrowserAudioSsrc);
    } else {
      browser.send_close_notify();
    }
    EXPECT_TRUE(ev_.wait([&] { return ev_.has_state(PcState::Closed); }, 1000));
    EXPECT_EQ((std::vector<PcState>{PcState::New, PcState::Checking, PcState::Connected, PcState::Completed,
                                    PcState::Closed}),
              states());
    browser.stop();
    pc_destroy(pc_);
    pc_ = nullptr;
  }
}

// An unreachable STUN server would hold the gathering for 5 s; the offer
// with the host candidate went out before it, and destroying the peer
// connection meanwhile ends the query at once, with nothing trickled.
TEST_F(PeerConnectionTest, DestroyDuringGatheringIsPrompt) {
  PC_CONFIG c = config_for(&ev_);
  snprintf(c.ice_servers[0].url, sizeof(c.ice_servers[0].url), "stun:127.0.0.1:3479");
  c.ice_server_count = 1;
  pc_ = pc_create(&c, on_offer, on_state);
  ASSERT_NE(nullptr, pc_);
  // Long enough for the host offer to go out and for the STUN query to be under way when the
  // destroy comes.
  sys_os_sleep_ms(300);
  uint64_t start = sys_os_get_us();
  pc_destroy(pc_);
  pc_ = nullptr;
  EXPECT_LT(sys_os_get_us() - start, 2000000u) << "well within the query's 5 s";
  // Leaves time for a late offer or state callback before the exact counts are checked.
  sys_os_sleep_ms(200);
  std::lock_guard<std::mutex> l(ev_.mu);
  ASSERT_EQ(1u, ev_.offers.size());
  EXPECT_NE(std::string::npos, ev_.offers[0].find(" typ host"));
  EXPECT_EQ(std::string::npos, ev_.offers[0].find(" typ srflx"));
  EXPECT_EQ(std::vector<PcState>{PcState::New}, ev_.states);
}

// A callback under way when pc_destroy is called: pc_destroy waits for it
// to return, and no callback follows. From within a callback of its own
// peer connection, pc_destroy returns at once.
struct SlowOwner {
  // Atomic because the callbacks and the test body run on different threads. The test sets
  // destroyed after pc_destroy() has returned, and counting_state() counts calls from then on.
  std::atomic<bool> in_offer{false};
  std::atomic<bool> offer_done{false};
  std::atomic<bool> destroyed{false};
  std::atomic<int> late_calls{0};
  std::atomic<PEER_CONNECTION*> self{nullptr};  // set once pc_create returned
  std::atomic<bool> destroy_in_callback{false};
};
// Two modes. With destroy_in_callback it destroys its own peer connection, and offer_done then
// proves that pc_destroy() returned instead of waiting for this very callback. Otherwise it stays
// in the callback for 500 ms, so that the test can call pc_destroy() in the middle.
void slow_offer(const char*, void* user) {
  auto* o = static_cast<SlowOwner*>(user);
  if (o->destroy_in_callback) {
    // The offer may come before pc_create has returned to the owner.
    for (int i = 0; i < 1000 && !o->self; i++) sys_os_sleep_ms(2);
    pc_destroy(o->self);
    o->offer_done = true;
    return;
  }
  o->in_offer = true;
  sys_os_sleep_ms(500);
  o->offer_done = true;
}
void counting_state(PcState, void* user) {
  auto* o = static_cast<SlowOwner*>(user);
  if (o->destroyed) o->late_calls++;
}

TEST_F(PeerConnectionTest, DestroyWaitsForACallbackUnderWayAndNoneFollows) {
  SlowOwner owner;
  PC_CONFIG c = config_for(nullptr);
  // user_data is a SlowOwner here, which on_audio() and on_video() would take for Events, so both
  // are cleared.
  c.user_data = &owner;
  c.audio_recv = nullptr;
  c.video_recv = nullptr;
  // Kept in a local and not in pc_, because the test destroys it itself and TearDown() must not do
  // so again.
  PEER_CONNECTION* pc = pc_create(&c, slow_offer, counting_state);
  ASSERT_NE(nullptr, pc);
  for (int i = 0; i < 1000 && !owner.in_offer; i++) sys_os_sleep_ms(2);
  ASSERT_TRUE(owner.in_offer) << "the offer callback runs";
  pc_destroy(pc);
  EXPECT_TRUE(owner.offer_done) << "the callback under way returned first";
  // Set after pc_destroy() has returned: state callbacks before that point are allowed and must
  // not be counted as late.
  owner.destroyed = true;
  sys_os_sleep_ms(300);
  EXPECT_EQ(0, owner.late_calls.load());
}

TEST_F(PeerConnectionTest, DestroyFromItsOwnCallbackReturnsAtOnce) {
  SlowOwner owner;
  owner.destroy_in_callback = true;
  PC_CONFIG c = config_for(nullptr);
  c.user_data = &owner;
  c.audio_recv = nullptr;
  c.video_recv = nullptr;
  // May be assigned while slow_offer() is already running; the callback polls self until it is
  // set.
  owner.self = pc_create(&c, slow_offer, counting_state);
  // Tests the pointer's value only. The callback may have destroyed the peer connection by now, so
  // it must not be dereferenced.
  ASSERT_NE(nullptr, owner.self.load());
  for (int i = 0; i < 1000 && !owner.offer_done; i++) sys_os_sleep_ms(2);
  EXPECT_TRUE(owner.offer_done);
  owner.destroyed = true;
  // Time for a late callback to be counted, and for the network thread to release the peer
  // connection before the statistics are read.
  sys_os_sleep_ms(200);
  EXPECT_EQ(0, owner.late_calls.load());
  PC_NET_STATS st;
  pc_net_get_stats(&st);
  EXPECT_EQ(0, st.peers) << "the network thread freed it";
}

// An answer with thousands of candidate names that resolve nowhere is
// applied within the lookup budget, outside any lock of the caller.
TEST_F(PeerConnectionTest, AnswerWithThousandsOfUnresolvableNames) {
  create();
  ScriptedBrowser browser;
  std::string answer = browser.answer(ev_.offers[0], false);
  // The number in front makes the 5000 names differ, from 100000 to 104999, so one failed lookup
  // cannot stand for the others.
  for (int i = 0; i < 5000; i++) {
    answer += "a=candidate:" + std::to_string(i) + " 1 udp 2122260223 " + std::to_string(100000 + i) +
              "-aaaa-bbbb-cccc-dddddddddddd.local 5000 typ host generation 0\r\n";
  }
  uint64_t start = sys_os_get_us();
  EXPECT_EQ(0, pc_set_remote_description(pc_, answer.c_str()));
  // The budget is in milliseconds and the clock in microseconds, hence the factor 1000. One second
  // is added for parsing and scheduling.
  EXPECT_LT(sys_os_get_us() - start, uint64_t(ICE_MDNS_BUDGET_MS + 1000) * 1000);
  ASSERT_TRUE(ev_.wait([&] { return ev_.has_state(PcState::Failed); }, ICE_NO_PAIR_WAIT_MS + 5000));
  EXPECT_EQ((std::vector<PcState>{PcState::New, PcState::Checking, PcState::Failed}), states());
}

// Binding to port 0 lets the system choose a free port. The number is read before the socket is
// closed, and closing it leaves the port for share_port() to bind.
uint16_t free_udp_port() {
  UDP_SOCKET s = {};
  udp_socket_open(&s);
  udp_socket_bind(&s, 0);
  uint16_t port = s.local.port;
  udp_socket_close(&s);
  return port;
}

// The browser moves to another candidate pair in the middle of the DTLS
// handshake (before its hello with the cookie, or before its last flight):
// the handshake completes there and the media follow, with a port of its
// own and on the shared port.
TEST_F(PeerConnectionTest, PairSwitchMidHandshakeCompletesOnTheNewPair) {
  // The order matters: share_port() stays in effect until the test ends, so the rounds with a port
  // of their own have to come first.
  for (bool shared : {false, true}) {
    // The browser counts flights from 0 and moves just before it sends the one with this number: 1
    // moves before its second flight, 2 before its third.
    for (int after : {1, 2}) {
      SCOPED_TRACE(std::string(shared ? "shared port" : "own port") + ", move after flight " + std::to_string(after));
      // The previous round's peer connection has to be gone before share_port() stops the network
      // thread.
      pc_destroy(pc_);
      pc_ = nullptr;
      if (shared) share_port(free_udp_port());
      {
        std::lock_guard<std::mutex> l(ev_.mu);
        ev_.states.clear();
        ev_.offers.clear();
      }
      create();
      ScriptedBrowser browser;
      browser.switch_after_flights = after;
      ASSERT_EQ(0, pc_set_remote_description(pc_, browser.answer(ev_.offers[0]).c_str()));
      browser.start();
      ASSERT_TRUE(ev_.wait([&] { return ev_.has_state(PcState::Completed); }, 20000));
      ASSERT_TRUE(browser.wait_until([&] { return browser.secured(); }, 5000));
      EXPECT_TRUE(browser.switched());
      EXPECT_EQ((std::vector<PcState>{PcState::New, PcState::Checking, PcState::Connected, PcState::Completed}),
                states());
      // The handshake must continue on the new pair; one that failed and started over would also
      // end in Completed but would be counted here.
      EXPECT_EQ(0u, __atomic_load_n(&pc_->dtls_failures, __ATOMIC_RELAXED));
      RTP_SENDER sender;
      rtp_sender_init(&sender, pc_);
      rtp_stream_init(&sender.media[RTP_MEDIUM_VIDEO], 0x1234, RTP_PT_H264, rtp_video_cname());
      std::vector<uint8_t> au = {0, 0, 0, 1, 0x65, 1, 2, 3};
      ASSERT_GT(rtp_send_h264(&sender, au.data(), int(au.size()), 90), 0);
      ASSERT_TRUE(browser.wait_until([&] { return browser.received().rtp >= 1; }, 3000));
      EXPECT_GT(browser.datagrams_to_second(), 0);
      // The browser's counters leave out STUN, so checks that still reach the old pair do not
      // matter; DTLS and media do.
      EXPECT_EQ(0, browser.datagrams_to_first_after_switch()) << "nothing goes to the pair it left";
      browser.send_rtp(kBrowserAudioSsrc, 8, 160);
      ASSERT_TRUE(ev_.wait([&] { return !ev_.audio_lens.empty(); }, 3000)) << "its media from the new pair arrive";
      browser.stop();
    }
  }
}

// Two browsers at once on one shared port: both complete and carry media
// both ways; a datagram of nobody's on the port is dropped and counted.
TEST_F(PeerConnectionTest, TwoBrowsersShareOnePort) {
  uint16_t port = free_udp_port();
  share_port(port);
  // The callbacks of the second peer connection write here, so pc2 is destroyed before this goes
  // out of scope.
  Events ev2;
  PC_CONFIG c1 = config_for(&ev_), c2 = config_for(&ev2);
  pc_ = pc_create(&c1, on_offer, on_state);
  PEER_CONNECTION* pc2 = pc_create(&c2, on_offer, on_state);
  ASSERT_NE(nullptr, pc_);
  ASSERT_NE(nullptr, pc2);
  ASSERT_TRUE(ev_.wait([&] { return !ev_.offers.empty(); }, 5000));
  ASSERT_TRUE(ev2.wait([&] { return !ev2.offers.empty(); }, 5000));
  const std::string on_port = " 127.0.0.1 " + std::to_string(port) + " typ host";
  EXPECT_NE(std::string::npos, ev_.offers[0].find(on_port)) << ev_.offers[0];
  EXPECT_NE(std::string::npos, ev2.offers[0].find(on_port));
  ScriptedBrowser b1, b2;
  ASSERT_EQ(0, pc_set_remote_description(pc_, b1.answer(ev_.offers[0]).c_str()));
  ASSERT_EQ(0, pc_set_remote_description(pc2, b2.answer(ev2.offers[0]).c_str()));
  b1.start();
  b2.start();
  ASSERT_TRUE(ev_.wait([&] { return ev_.has_state(PcState::Completed); }, 20000));
  ASSERT_TRUE(ev2.wait([&] { return ev2.has_state(PcState::Completed); }, 20000));
  ASSERT_TRUE(b1.wait_until([&] { return b1.secured() && b2.secured(); }, 5000));
  // Both scripted browsers use the same SSRCs, so an SSRC cannot tell them apart. One sends video
  // and the other audio, and a datagram given to the wrong peer connection would show up in a list
  // that must stay empty.
  b1.send_rtp(kBrowserVideoSsrc, 96, 500);
  b2.send_rtp(kBrowserAudioSsrc, 8, 160);
  ASSERT_TRUE(ev_.wait([&] { return !ev_.video_lens.empty(); }, 3000));
  ASSERT_TRUE(ev2.wait([&] { return !ev2.audio_lens.empty(); }, 3000));
  EXPECT_TRUE(ev_.audio_lens.empty()) << "nothing of the other browser's";
  EXPECT_TRUE(ev2.video_lens.empty());
  for (PEER_CONNECTION* pc : {pc_, pc2}) {
    RTP_SENDER sender;
    rtp_sender_init(&sender, pc);
    rtp_stream_init(&sender.media[RTP_MEDIUM_VIDEO], 0x1234, RTP_PT_H264, rtp_video_cname());
    std::vector<uint8_t> au = {0, 0, 0, 1, 0x65, 1, 2, 3};
    ASSERT_GT(rtp_send_h264(&sender, au.data(), int(au.size()), 90), 0);
  }
  EXPECT_TRUE(b1.wait_until([&] { return b1.received().rtp >= 1 && b2.received().rtp >= 1; }, 3000));

  PC_NET_STATS before, after;
  pc_net_get_stats(&before);
  EXPECT_EQ(port, before.udp_port);
  EXPECT_EQ(2, before.peers);
  UDP_SOCKET stranger = {};
  udp_socket_open(&stranger);
  TRANSPORT_ADDR to;
  transport_addr_set(&to, "127.0.0.1", port);
  // Shaped like RTP with payload type 96 and long enough to be classified as such, so what makes
  // it nobody's is the address it comes from.
  const uint8_t junk[] = {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4};
  udp_socket_sendto(&stranger, &to, junk, sizeof(junk));
  udp_socket_close(&stranger);
  // Polls for up to a second, as the network thread counts the datagram some time after sendto()
  // returned.
  for (int i = 0; i < 100; i++) {
    pc_net_get_stats(&after);
    if (after.unmatched_datagrams > before.unmatched_datagrams) break;
    sys_os_sleep_ms(10);
  }
  EXPECT_EQ(before.unmatched_datagrams + 1, after.unmatched_datagrams);
  EXPECT_EQ(PcState::Completed, pc_get_state(pc_));
  EXPECT_EQ(PcState::Completed, pc_get_state(pc2));
  b1.stop();
  b2.stop();
  pc_destroy(pc2);
}

TEST(PeerConnectionNames, States) {
  const struct {
    PcState state;
    int number;
    const char* name;
  } cases[] = {{PcState::Closed, 0, "closed"},       {PcState::New, 1, "new"},
               {PcState::Checking, 2, "checking"},   {PcState::Connected, 3, "connected"},
               {PcState::Completed, 4, "completed"}, {PcState::Failed, 5, "failed"},
               {PcState::Disconnected, 6, "disconnected"}, {PcState(7), 7, "unknown"},
               {PcState(-1), -1, "unknown"}};
  for (const auto& c : cases) {
    // Pins the numeric values as well as the names. The two values outside the enumeration, 7 and
    // -1, must give "unknown".
    EXPECT_EQ(c.number, int(c.state));
    EXPECT_STREQ(c.name, pc_state_name(c.state)) << c.number;
  }
}

TEST(PeerConnectionClassify, Datagrams) {
  // head holds the first two bytes and len the whole length; the rest is zero. Where the first
  // byte is 0x80, the second decides: 210 is RTCP, but 239 is the marker bit with payload type 111
  // and so RTP. 223 is the marker with 95, which is unknown just like 72.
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
  // A null buffer is dropped whatever length comes with it.
  EXPECT_EQ(PC_DGRAM_DROP, pc_classify_datagram(nullptr, 100));
}

// Received RTP is unprotected and routed by the remote SSRCs of the answer.
TEST(PeerConnectionRoute, ReceivedRtpBySsrc) {
  Events ev;
  // Built by hand, with no network thread and no handshake: calloc() zeroes it, and the test sets
  // what the receive path needs. For that reason it is released with free() and not with
  // pc_destroy().
  auto* pc = static_cast<PEER_CONNECTION*>(calloc(1, sizeof(PEER_CONNECTION)));
  pc->config = config_for(&ev);
  pc->running = 1;
  uint8_t master[SRTP_MASTER_BYTES];
  for (int i = 0; i < SRTP_MASTER_BYTES; i++) master[i] = uint8_t(7 * i);
  srtp_t browser_out = nullptr;
  // Both sessions share one master key. The last argument is 1 for the side that unprotects and 0
  // for the side that protects.
  ASSERT_EQ(0, srtp_session_create(&pc->dtls.inbound_session, master, 0, 1));
  ASSERT_EQ(0, srtp_session_create(&browser_out, master, 0, 0));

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
  // Rises over all cases because they share one SRTP session: the last two both use SSRC 0, and a
  // repeated sequence number there would be rejected as a replay before routing is reached.
  uint16_t seq = 1;
  for (const auto& c : cases) {
    pc->remote_audio_ssrc = c.remote_audio;
    pc->remote_video_ssrc = c.remote_video;
    ev.audio_lens.clear();
    ev.video_lens.clear();
    uint8_t pkt[256] = {0x80, 8, uint8_t(seq >> 8), uint8_t(seq)};
    seq++;
    for (int i = 0; i < 4; i++) pkt[8 + i] = uint8_t(c.ssrc >> (24 - 8 * i));
    int n = srtp_session_protect_rtp(browser_out, pkt, 12 + 100, sizeof(pkt));
    ASSERT_GT(n, 0);
    // Runs the receive path on the test's own thread, so the callbacks have returned by the next
    // line and the lists can be read without the lock.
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
  // Bytes 10 and 11 are 0x08AE, which is 2222, the audio SSRC, and sequence number 99 is above
  // those used before. Unchanged, this packet would be delivered, so the flipped bit is the one
  // reason to drop it.
  uint8_t pkt[256] = {0x80, 8, 0, 99, 0, 0, 0, 0, 0, 0, 0x08, 0xAE};
  int n = srtp_session_protect_rtp(browser_out, pkt, 112, sizeof(pkt));
  // Byte 20 lies in the encrypted payload behind the 12-byte header, so the authentication check
  // must fail.
  pkt[20] ^= 1;
  pc_handle_datagram(pc, pkt, n);
  EXPECT_TRUE(ev.audio_lens.empty());
  // Unknown payload types reach no one.
  uint8_t unknown[20] = {0x80, 72};
  pc_handle_datagram(pc, unknown, sizeof(unknown));
  EXPECT_TRUE(ev.audio_lens.empty() && ev.video_lens.empty());

  srtp_session_free(&browser_out);
  // The inbound session hangs off pc, so it is freed before the memory that holds its pointer.
  srtp_session_free(&pc->dtls.inbound_session);
  free(pc);
}

}  // namespace
