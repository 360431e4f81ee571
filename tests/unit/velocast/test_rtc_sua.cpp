// The session pool and the main task's handling of sessions: recorded peer
// connection states (also when the main queue is full), the set-up time-out
// on a fake clock, stop and close requests (also stale ones), the refusals
// of a connect and the closes told to the browser through the signaling link.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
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
#include "velocast/rtc_ticket.h"
#include "velocast/signal_client.h"
#include "velocast/signal_internal.h"
#include "webrtc/peer_connection.h"

namespace {

// Uptime in seconds as the session code sees it, moved by hand so that time-outs need no waiting.
uint32_t g_now = 1000;
uint32_t fake_uptime() { return g_now; }

// Moves on by one character after a hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) n++;
  return n;
}

// Gives each test an empty pool, a pacer with one lane, a main queue that the test reads itself
// and a signaling link with a socket pair behind it. No main task runs here: a test calls
// rtc_sua_poll_states, rtc_sua_on_timer or rtc_sua_on_message in its place.
class SuaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_buf_init(16, 0);
    rtc_config_clear();
    ASSERT_EQ(1, rtc_sua_pool_init());
    ASSERT_TRUE(rtc_pacer_start(1));
    g_now = 1000;
    rtc_sua_set_clock(fake_uptime);
    // The main queue without waiting: the test reads what was posted.
    g_rtc_ctx.msg_queue = hqCreate(RTC_MAIN_QUEUE_SIZE, sizeof(RTC_MSG), 0);
    open_link();
  }
  void TearDown() override {
    // Sessions are released first, while the pacer, the pool, the queue and the link they may
    // still use all exist.
    rtc_sua_release_all();
    rtc_pacer_stop();
    rtc_sua_pool_deinit();
    rtc_sua_set_clock(nullptr);
    hqDelete(g_rtc_ctx.msg_queue);
    g_rtc_ctx.msg_queue = nullptr;
    signal_close_link(signal_cln());
    // The link closes its own end of the pair; this end belongs to the test.
    if (peer_ > 0) close(peer_);
    rtc_config_clear();
  }

  // A registered signaling link whose far end the test reads.
  void open_link() {
    SIGNAL_CLN* cln = signal_cln();
    // The client object is shared by the whole process. It is closed before being zeroed, as
    // zeroing first would lose the descriptor of a link still open.
    signal_close_link(cln);
    memset(cln, 0, sizeof(*cln));
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    cln->http.cfd = sv[0];
    peer_ = sv[1];
    // Marks the link as registered without any exchange with a server.
    signal_set_reg_state(cln, SIGNAL_REG_DONE);
  }

  // Texts of the frames velocast sent on the link since the last call.
  std::vector<std::string> sent() {
    // Reads without blocking, so it returns just what has been written up to now. A second call
    // right after gives an empty list, which tests use to discard frames.
    std::vector<std::string> out;
    char buf[65536];
    ssize_t n;
    while ((n = recv(peer_, buf, sizeof(buf), MSG_DONTWAIT)) > 0) pending_.append(buf, (size_t)n);
    for (;;) {
      WS_FRAME f = {};
      // Decoding works on a copy, so pending_ is unchanged when the frame turns out to be
      // incomplete. Those bytes stay for the next call.
      std::string copy = pending_;
      f.data = copy.data();
      f.rlen = (uint32_t)copy.size();
      if (ws_decode_data(&f) != 1) break;
      out.emplace_back(f.data + f.header_len, f.payload_len);
      // Exactly one frame is removed, header and payload, so several frames read at once come out
      // one by one.
      pending_.erase(0, f.header_len + f.payload_len);
    }
    return out;
  }

  // A session in use without peer connection or source (a device session
  // without parts: its media start and send nothing).
  RTC_SUA* make_session(const char* sid, uint32_t media_flags = RTC_MEDIA_DEVICE) {
    // Null when all records are in use. The id and media flags are filled in before
    // rtc_sua_set_used makes the session one that others can find.
    RTC_SUA* sua = rtc_sua_get_idle_sua();
    if (!sua) return nullptr;
    snprintf(sua->sid, sizeof(sua->sid), "%s", sid);
    sua->media_flags = media_flags;
    rtc_sua_set_used(sua);
    return sua;
  }

  // Looks before it reads, so an empty queue gives false rather than a failed read.
  bool take_msg(RTC_MSG* msg) { return !hqBufIsEmpty(g_rtc_ctx.msg_queue) && hqBufGet(g_rtc_ctx.msg_queue, msg); }
  void drain() {
    RTC_MSG msg;
    while (take_msg(&msg)) {
    }
  }

  // Feeds a message in as if it came from the signaling server. The client passed is a blank local
  // one, whereas sent() reads the link of signal_cln().
  int handle(const std::string& json) {
    SIGNAL_CLN cln;
    memset(&cln, 0, sizeof(cln));
    return signal_msg_handler(&cln, json.c_str(), (int)json.size());
  }

  int peer_ = -1;
  // Bytes received but not yet decoded as a whole frame.
  std::string pending_;
};

TEST_F(SuaTest, PoolHoldsFourSessions) {
  RTC_SUA* s[4];
  for (int i = 0; i < 4; i++) {
    s[i] = make_session(("S" + std::to_string(i)).c_str());
    ASSERT_NE(nullptr, s[i]);
  }
  // The fifth request gets null; no running session is pushed out to make room.
  EXPECT_EQ(nullptr, rtc_sua_get_idle_sua());
  EXPECT_EQ(4u, rtc_sua_count());
  EXPECT_EQ(rtc_sua_index(s[2]), rtc_sua_find("S2"));
  EXPECT_EQ(PPS_INVALID_INDEX, rtc_sua_find("S9"));
  EXPECT_EQ(PPS_INVALID_INDEX, rtc_sua_find("s2"));  // exact comparison
  rtc_sua_set_idle_sua(s[1]);
  EXPECT_EQ(3u, rtc_sua_count());
  EXPECT_EQ(PPS_INVALID_INDEX, rtc_sua_find("S1"));
  // The record freed from S1 can be used again at once.
  EXPECT_NE(nullptr, make_session("S4"));
}

TEST_F(SuaTest, CompletedTwiceStartsMediaOnce) {
  RTC_SUA* sua = make_session("A");
  uint32_t idx = rtc_sua_index(sua);
  // Completed may be reported more than once. The second and third rounds must find the media
  // running and leave them as they are; a second attach would show as more than one pacer session.
  for (int i = 0; i < 3; i++) {
    signal_oniceconnectionstatechange(PcState::Completed, sua);
    rtc_sua_poll_states();
    EXPECT_TRUE(sua->flags.load() & RTC_SUA_MEDIA_RUNNING);
    EXPECT_EQ(SuaPhase::Media, sua->get_phase());
    EXPECT_EQ(1, rtc_pacer_sessions());  // one place on the pacer
  }
  EXPECT_NE(nullptr, rtc_sua_by_index(idx));
  rtc_sua_set_idle_sua(sua);
  // Releasing the session must also take it off the pacer, which would otherwise go on serving a
  // record that is back in the pool.
  EXPECT_EQ(0, rtc_pacer_sessions());
}

TEST_F(SuaTest, MediaThatCannotStartEndTheSession) {
  // A file session without its demuxer: nothing to send.
  RTC_SUA* sua = make_session("nofile", RTC_MEDIA_FILE);
  uint32_t idx = rtc_sua_index(sua);
  signal_oniceconnectionstatechange(PcState::Completed, sua);
  rtc_sua_poll_states();
  // The failed start releases the session in the same poll, without waiting for the set-up
  // time-out, and the browser is told why.
  EXPECT_EQ(nullptr, rtc_sua_by_index(idx));
  EXPECT_EQ(0, rtc_pacer_sessions());
  auto frames = sent();
  ASSERT_EQ(1u, frames.size());
  EXPECT_NE(std::string::npos, frames[0].find("stream ended")) << frames[0];
}

TEST_F(SuaTest, StatesThatEndTheSession) {
  const struct {
    PcState state;
    bool released;
    const char* told;  // reason sent to the browser, "" for none
  } cases[] = {{PcState::New, false, ""},
               {PcState::Checking, false, ""},
               {PcState::Connected, false, ""},
               {PcState::Closed, true, "the browser left"},
               {PcState::Failed, true, "connection failed"},
               {PcState::Disconnected, true, "connection lost"}};
  for (const auto& c : cases) {
    // Without media flags the session has neither file nor device, so only the reported state
    // decides its fate.
    RTC_SUA* sua = make_session("B", 0);
    uint32_t idx = rtc_sua_index(sua);
    signal_oniceconnectionstatechange(c.state, sua);
    rtc_sua_poll_states();
    // An index whose session was released gives null, which is how all these tests see the end of
    // a session.
    EXPECT_EQ(c.released, rtc_sua_by_index(idx) == nullptr) << pc_state_name(c.state);
    auto frames = sent();
    if (c.released) {
      ASSERT_EQ(1u, frames.size()) << pc_state_name(c.state);
      EXPECT_NE(std::string::npos, frames[0].find("\"method\": \"close\"")) << frames[0];
      EXPECT_NE(std::string::npos, frames[0].find(c.told)) << frames[0];
    } else {
      EXPECT_TRUE(frames.empty()) << pc_state_name(c.state);
    }
    // Ends the session for the states that left it running; for the others the lookup gives null
    // and there is nothing left to release. The frames and messages this causes are then thrown
    // away, so the next state starts with an empty link and queue.
    rtc_sua_set_idle_sua(rtc_sua_by_index(idx));
    sent();
    drain();
  }
}

TEST_F(SuaTest, AStateReportedIntoAFullQueueIsNotLost) {
  RTC_SUA* sua = make_session("flood");
  // The queue is full: the wake-up of the state report is refused.
  while (rtc_post_msg(RTC_MSG_TIMER, 0, 0)) {
  }
  signal_oniceconnectionstatechange(PcState::Completed, sua);
  // The report itself only records the state; the media are started later, from the main task's
  // functions.
  EXPECT_FALSE(sua->flags.load() & RTC_SUA_MEDIA_RUNNING);
  // The timer's next tick starts the media.
  RTC_MSG msg;
  // Only timer messages are in the queue, so nothing in it points to the session. The state kept
  // in the session is all that rtc_sua_on_timer has to go on.
  ASSERT_TRUE(take_msg(&msg));
  EXPECT_EQ((uint32_t)RTC_MSG_TIMER, msg.type);
  rtc_sua_on_timer();
  EXPECT_TRUE(sua->flags.load() & RTC_SUA_MEDIA_RUNNING);
}

TEST_F(SuaTest, AnEndSeenWithCompletedStartsNoMedia) {
  RTC_SUA* sua = make_session("gone");
  uint32_t idx = rtc_sua_index(sua);
  signal_oniceconnectionstatechange(PcState::Completed, sua);
  // Both reports arrive before a single poll. The end must win, or media would be started for a
  // peer that has already gone.
  signal_oniceconnectionstatechange(PcState::Disconnected, sua);
  rtc_sua_poll_states();
  EXPECT_EQ(nullptr, rtc_sua_by_index(idx));
}

TEST_F(SuaTest, TimerReleasesASessionWithoutMediaAfterThirtySeconds) {
  LogCapture log;
  RTC_SUA* old_one = make_session("old");
  g_now = 1010;
  RTC_SUA* young = make_session("young");
  uint32_t old_idx = rtc_sua_index(old_one);
  uint32_t young_idx = rtc_sua_index(young);
  // Completed as far as the peer connection goes, but no media yet: the
  // timer looks at the media, not at the reported state.
  old_one->pc_state.store(static_cast<int>(PcState::Completed));

  g_now = 1030;  // 30 s: not more than 30
  rtc_sua_on_timer();
  EXPECT_NE(nullptr, rtc_sua_by_index(old_idx));
  // The old session is now 31 s old and goes, while the young one, made at 1010, is only 21 s old
  // and stays.
  g_now = 1031;
  rtc_sua_on_timer();
  EXPECT_EQ(nullptr, rtc_sua_by_index(old_idx));
  EXPECT_NE(nullptr, rtc_sua_by_index(young_idx));
  EXPECT_TRUE(log.contains("rtc_sua_set_idle_sua, p_sua="));
  auto frames = sent();
  ASSERT_EQ(1u, frames.size());
  EXPECT_NE(std::string::npos, frames[0].find("\"session\": \"old\"")) << frames[0];
  EXPECT_NE(std::string::npos, frames[0].find("connection not set up in time")) << frames[0];
  // 1041 - 1010 = 31 s, so each session is measured from its own start.
  g_now = 1041;
  rtc_sua_on_timer();
  EXPECT_EQ(nullptr, rtc_sua_by_index(young_idx));
}

TEST_F(SuaTest, TimerNeverReleasesASessionWithMedia) {
  RTC_SUA* sua = make_session("done");
  uint32_t idx = rtc_sua_index(sua);
  signal_oniceconnectionstatechange(PcState::Completed, sua);
  rtc_sua_poll_states();
  // An hour is far past the 30 s limit, which applies only until the media run.
  g_now = 1000 + 3600;
  rtc_sua_on_timer();
  EXPECT_NE(nullptr, rtc_sua_by_index(idx));
}

TEST_F(SuaTest, TimerTickAcrossClockWrap) {
  // The clock is an unsigned 32-bit count 16 s short of wrapping. With unsigned subtraction 0x0E -
  // 0xFFFFFFF0 is 16 + 14 = 30, still allowed; one second more gives 31 and the release. A plain
  // comparison of start and end times would go wrong here.
  g_now = 0xFFFFFFF0u;
  RTC_SUA* sua = make_session("wrap");
  uint32_t idx = rtc_sua_index(sua);
  g_now = 0x0000000Eu;  // 30 s later, after the wrap
  rtc_sua_on_timer();
  EXPECT_NE(nullptr, rtc_sua_by_index(idx));
  g_now = 0x0000000Fu;
  rtc_sua_on_timer();
  EXPECT_EQ(nullptr, rtc_sua_by_index(idx));
}

TEST_F(SuaTest, CloseRequests) {
  LogCapture log;
  RTC_SUA* sua = make_session("S-1");
  uint32_t idx = rtc_sua_index(sua);

  // Unknown session: logged, nothing posted, nothing released.
  handle(R"({"jsonrpc":"2.0","method":"close","params":{"session":"nope"}})");
  // The three bad requests differ only in what is missing or unknown; none may touch the session
  // S-1, which is checked after them.
  EXPECT_TRUE(log.contains("signal_handle_close, invalid session nope"));
  RTC_MSG msg;
  EXPECT_FALSE(take_msg(&msg));
  handle(R"({"jsonrpc":"2.0","method":"close","params":{}})");
  EXPECT_TRUE(log.contains("signal_handle_close, without session"));
  handle(R"({"jsonrpc":"2.0","method":"close"})");
  EXPECT_TRUE(log.contains("signal_handle_close, without params"));
  EXPECT_FALSE(take_msg(&msg));
  EXPECT_NE(nullptr, rtc_sua_by_index(idx));

  // Known session (method in any case): a stop request for its index, also
  // recorded in the session; the browser closed, so nothing is sent back.
  handle(R"({"jsonrpc":"2.0","method":"CLOSE","params":{"session":"S-1"}})");
  ASSERT_TRUE(take_msg(&msg));
  EXPECT_EQ((uint32_t)RTC_MSG_STOP_SUA, msg.type);
  EXPECT_EQ(idx, msg.sua_idx);
  // The request carries the serial besides the index, since an index alone names a record and not
  // the session that was in it when the request was made.
  EXPECT_EQ(sua->serial, msg.reserved[0]);
  rtc_sua_on_message(msg.sua_idx, msg.reserved[0]);
  EXPECT_EQ(nullptr, rtc_sua_by_index(idx));
  EXPECT_TRUE(sent().empty());

  // The record went to another session before the request was handled:
  // the stale request leaves the new session alone.
  RTC_SUA* next = make_session("S-2");
  ASSERT_EQ(idx, rtc_sua_index(next));
  // Same index but the serial of S-1, so S-2 survives; with its own serial the next call does stop
  // it.
  rtc_sua_stop(msg.sua_idx, msg.reserved[0]);
  EXPECT_NE(nullptr, rtc_sua_by_index(idx));
  rtc_sua_stop(idx, next->serial);
  EXPECT_EQ(nullptr, rtc_sua_by_index(idx));
}

TEST_F(SuaTest, ACloseIntoAFullQueueIsNotLost) {
  RTC_SUA* sua = make_session("S-3");
  uint32_t idx = rtc_sua_index(sua);
  while (rtc_post_msg(RTC_MSG_TIMER, 0, 0)) {
  }
  // The queue has no room for the stop message, but the request is also recorded in the session,
  // and the timer finds it there.
  handle(R"({"jsonrpc":"2.0","method":"close","params":{"session":"S-3"}})");
  rtc_sua_on_timer();
  EXPECT_EQ(nullptr, rtc_sua_by_index(idx));
}

TEST_F(SuaTest, StopOfAnIndexOutsideThePool) {
  LogCapture log;
  // The pool has four records, so 7 lies outside it. The call must log this and return without
  // reading past the pool.
  rtc_sua_stop(7, 0);
  EXPECT_TRUE(log.contains("pps_get_node_by_index, index [7]error!!!"));
  rtc_sua_stop(PPS_INVALID_INDEX, 0);
  EXPECT_EQ(0u, rtc_sua_count());
}

TEST_F(SuaTest, AnswerNeedsTheInviteSent) {
  LogCapture log;
  RTC_SUA* sua = make_session("ans");
  // The session exists but has no peer connection to take an answer, so it is refused with the
  // same log line as an unknown id.
  EXPECT_EQ(0, rtc_sua_handle_answer("ans", "v=0\r\n"));  // no peer connection
  EXPECT_TRUE(log.contains("signal_handle_result, invalid session ans"));
  EXPECT_EQ(0, rtc_sua_handle_answer("other", "v=0\r\n"));
  EXPECT_TRUE(log.contains("signal_handle_result, invalid session other"));
  // A refused answer leaves the signaling state where it was.
  EXPECT_EQ(0u, sua->sig_state.load());
}

TEST_F(SuaTest, ConnectRefusalsAreToldToTheBrowser) {
  LogCapture log;
  const char* app = "<config><application><name>myapp</name></application></config>";
  ASSERT_EQ(1, rtc_read_config(app, (int)strlen(app)));

  cJSON* no_session = cJSON_Parse(R"({"streamid":"myapp/x.mp4"})");
  cJSON* no_stream = cJSON_Parse(R"({"session":"s1"})");
  cJSON* unknown_app = cJSON_Parse(R"({"session":"s1","streamid":"other/x.mp4"})");
  cJSON* missing_file = cJSON_Parse(R"({"session":"s1","streamid":"MYAPP/missing.mp4"})");
  EXPECT_EQ(PPS_INVALID_INDEX, signal_handle_connect_param(no_session));
  EXPECT_TRUE(log.contains("signal_handle_connect_param, without session"));
  EXPECT_TRUE(sent().empty());  // nobody to tell
  EXPECT_EQ(PPS_INVALID_INDEX, signal_handle_connect_param(no_stream));
  EXPECT_TRUE(log.contains("signal_handle_connect_param, without streamid"));
  // Both get a record first and fail when the media are set up, so the count of 0 below shows that
  // the record was handed back.
  for (cJSON* p : {unknown_app, missing_file}) EXPECT_EQ(PPS_INVALID_INDEX, signal_handle_connect_param(p));
  EXPECT_EQ(2u, count(log.text(), "media init failed"));
  EXPECT_EQ(0u, rtc_sua_count());
  // A creation that failed is no release.
  EXPECT_FALSE(log.contains("rtc_sua_set_idle_sua, p_sua="));
  auto frames = sent();
  // One each for no_stream, unknown_app and missing_file. The browser gets the same reason for all
  // three; only the log tells them apart.
  ASSERT_EQ(3u, frames.size());
  for (const auto& f : frames) {
    EXPECT_NE(std::string::npos, f.find("\"session\": \"s1\"")) << f;
    EXPECT_NE(std::string::npos, f.find("stream not found")) << f;
  }

  // A fifth connect while four sessions are in use.
  for (int i = 0; i < 4; i++) make_session(("F" + std::to_string(i)).c_str());
  // This same request was refused as not found before. With the pool full it is told the server is
  // busy, as the free record is looked for before the stream.
  EXPECT_EQ(PPS_INVALID_INDEX, signal_handle_connect_param(missing_file));
  EXPECT_TRUE(log.contains("signal_handle_connect_param, get idle sua failed"));
  EXPECT_EQ(4u, rtc_sua_count());
  frames = sent();
  ASSERT_EQ(1u, frames.size());
  EXPECT_NE(std::string::npos, frames[0].find("server busy: 4 viewers")) << frames[0];
  for (cJSON* p : {no_session, no_stream, unknown_app, missing_file}) cJSON_Delete(p);
}

TEST_F(SuaTest, WithAuthenticationOnlyAValidTicketTakesASlot) {
  LogCapture log;
  const char* cfg = "<config><need_auth>1</need_auth><application><name>myapp</name></application></config>";
  ASSERT_EQ(1, rtc_read_config(cfg, (int)strlen(cfg)));
  ASSERT_EQ(1, rtc_ticket_init());
  // Tickets are made for a device id, and this is the one they are checked against.
  signal_set_device_id(signal_cln(), "DEV-1");
  char good[RTC_TICKET_MAX];
  char other[RTC_TICKET_MAX];
  ASSERT_EQ(1, rtc_ticket_make("DEV-1", good, sizeof(good)));
  ASSERT_EQ(1, rtc_ticket_make("DEV-2", other, sizeof(other)));
  // Every slot taken but one: a refused connect must not use it.
  for (int i = 0; i < 3; i++) make_session(("F" + std::to_string(i)).c_str());
  // No ticket at all, a genuine ticket for another device, and text that is no ticket. The empty
  // string leaves the field out of the JSON.
  for (std::string auth : {std::string(), std::string(other), std::string("garbage")}) {
    std::string json = R"({"session":"s1","streamid":"myapp/missing.mp4")" +
                       (auth.empty() ? std::string() : R"(,"authorization":")" + auth + "\"") + "}";
    cJSON* p = cJSON_Parse(json.c_str());
    EXPECT_EQ(PPS_INVALID_INDEX, signal_handle_connect_param(p));
    cJSON_Delete(p);
    auto frames = sent();
    ASSERT_EQ(1u, frames.size()) << auth;
    EXPECT_NE(std::string::npos, frames[0].find("not authorized")) << frames[0];
    EXPECT_EQ(3u, rtc_sua_count());
  }
  EXPECT_TRUE(log.contains("refused: ticket missing"));
  EXPECT_TRUE(log.contains("refused: ticket not valid"));
  // A ticket grants access, so it must not end up in the log.
  EXPECT_FALSE(log.contains(good));
  // The right ticket gets as far as the stream, which is missing here.
  std::string json = std::string(R"({"session":"s1","streamid":"myapp/missing.mp4","authorization":")") + good + "\"}";
  cJSON* p = cJSON_Parse(json.c_str());
  EXPECT_EQ(PPS_INVALID_INDEX, signal_handle_connect_param(p));
  cJSON_Delete(p);
  auto frames = sent();
  ASSERT_EQ(1u, frames.size());
  EXPECT_NE(std::string::npos, frames[0].find("stream not found")) << frames[0];
  // The client is shared by the process, so the id is taken back for the tests that follow.
  signal_set_device_id(signal_cln(), "");
}

TEST_F(SuaTest, StatusListsTheSessionsAsJson) {
  // The quote in the id has to be escaped in the output, or the parse below would fail.
  RTC_SUA* a = make_session("one\"quote");
  ASSERT_NE(nullptr, a);
  snprintf(a->streamid, sizeof(a->streamid), "%s", "myapp/a.mp4");
  a->media_flags = RTC_MEDIA_FILE | RTC_MEDIA_VIDEO | RTC_MEDIA_AUDIO;
  a->video.codec = RTC_VCODEC_H264;
  a->audio.codec = RTC_ACODEC_OPUS;
  // This session has no codec set, which must read as "none" and not as an empty or missing field.
  make_session("two", RTC_MEDIA_FILE);
  char out[4096];
  int n = rtc_sua_status_json(out, sizeof(out));
  ASSERT_GT(n, 0);
  cJSON* root = cJSON_Parse(out);
  ASSERT_NE(nullptr, root) << out;
  ASSERT_EQ(2, cJSON_GetArraySize(root));
  cJSON* first = cJSON_GetArrayItem(root, 0);
  EXPECT_STREQ("one\"quote", cJSON_GetObjectItem(first, "session")->valuestring);
  EXPECT_STREQ("myapp/a.mp4", cJSON_GetObjectItem(first, "streamid")->valuestring);
  EXPECT_STREQ("setup", cJSON_GetObjectItem(first, "state")->valuestring);
  EXPECT_STREQ("H264", cJSON_GetObjectItem(first, "video_codec")->valuestring);
  EXPECT_STREQ("opus", cJSON_GetObjectItem(first, "audio_codec")->valuestring);
  EXPECT_EQ(0, cJSON_GetObjectItem(first, "packets_sent")->valueint);
  // -1 says that nothing has been measured yet, which 0 could not, being a possible round-trip
  // time. The bandwidth estimate follows the same rule.
  EXPECT_EQ(-1, cJSON_GetObjectItem(first, "rtt_ms")->valueint);
  // The feedback figures, before any feedback came.
  for (const char* name : {"nacks_received", "packets_retransmitted", "retransmit_misses", "plis_received",
                           "firs_received", "keyframes_forced", "send_errors"}) {
    cJSON* item = cJSON_GetObjectItem(first, name);
    ASSERT_TRUE(cJSON_IsNumber(item)) << name;
    EXPECT_EQ(0, item->valueint) << name;
  }
  EXPECT_EQ(-1, cJSON_GetObjectItem(first, "remb_bps")->valueint);
  EXPECT_STREQ("none", cJSON_GetObjectItem(cJSON_GetArrayItem(root, 1), "video_codec")->valuestring);
  cJSON_Delete(root);
  // A buffer too small still gives a string, cut.
  char tiny[8];
  // The returned length stays below the buffer size, leaving room for the terminator even when the
  // text is cut.
  EXPECT_LT(rtc_sua_status_json(tiny, sizeof(tiny)), 8);
}

}  // namespace
