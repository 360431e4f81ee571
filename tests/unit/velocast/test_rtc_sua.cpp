// The session pool and the main task's handling of session messages: peer
// connection states, the set-up time-out on a fake clock, stop requests
// (also stale ones), close requests from the signaling server, and the
// refusals of a connect.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/sys_os.h"
#include "tests/unit/common/test_util.h"
#include "velocast/rtc_config.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_sua.h"
#include "velocast/signal_client.h"
#include "webrtc/peer_connection.h"

namespace {

// The fake clock's time in seconds. Tests move it by hand, so a 30 s time-out is checked without
// waiting.
uint32_t g_now = 1000;
uint32_t fake_uptime() { return g_now; }

// Overlapping matches count too, because the search resumes one character after the last hit: "aa"
// is found twice in "aaa".
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) n++;
  return n;
}

class SuaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rtc_config_clear();
    // If this fails, gtest skips the test body but still runs TearDown.
    ASSERT_EQ(1, rtc_sua_pool_init());
    // g_now is a global and outlives a test; the wrap test, for example, leaves it at 0x0F.
    // Without this reset the next sessions would start from there.
    g_now = 1000;
    rtc_sua_set_clock(fake_uptime);
    // The main queue without waiting: the test reads what was posted.
    g_rtc_ctx.msg_queue = hqCreate(RTC_MAIN_QUEUE_SIZE, sizeof(RTC_MSG), 0);
  }
  void TearDown() override {
    // Sessions go first, while the pool that holds them and the queue still exist.
    rtc_sua_release_all();
    rtc_sua_pool_deinit();
    rtc_sua_set_clock(nullptr);
    hqDelete(g_rtc_ctx.msg_queue);
    // The queue pointer is global, so it is cleared after the delete and does not dangle between
    // tests.
    g_rtc_ctx.msg_queue = nullptr;
    rtc_config_clear();
  }

  // A session in use without peer connection or source.
  RTC_SUA* make_session(const char* sid, uint32_t media_flags = RTC_MEDIA_FILE) {
    // Gives null when all four records are in use. No pc is attached, and the timer counts a
    // missing one as not completed, which is why sessions made here can time out.
    RTC_SUA* sua = rtc_sua_get_idle_sua();
    if (!sua) return nullptr;
    snprintf(sua->sid, sizeof(sua->sid), "%s", sid);
    sua->media_flags = media_flags;
    rtc_sua_set_used(sua);
    return sua;
  }

  // The check for an empty queue comes first, so with nothing posted this returns false and
  // hqBufGet is not called.
  bool take_msg(RTC_MSG* msg) { return !hqBufIsEmpty(g_rtc_ctx.msg_queue) && hqBufGet(g_rtc_ctx.msg_queue, msg); }

  // Sends the text through the same entry point as a server message. The client lives for this one
  // call and is all zero, so the result depends on the message and the pool alone.
  int handle(const std::string& json) {
    SIGNAL_CLN cln;
    memset(&cln, 0, sizeof(cln));
    return signal_msg_handler(&cln, json.c_str(), (int)json.size());
  }
};

TEST_F(SuaTest, PoolHoldsFourSessions) {
  RTC_SUA* s[4];
  for (int i = 0; i < 4; i++) {
    s[i] = make_session(("S" + std::to_string(i)).c_str());
    ASSERT_NE(nullptr, s[i]);
  }
  EXPECT_EQ(nullptr, rtc_sua_get_idle_sua());
  EXPECT_EQ(4u, rtc_sua_count());
  EXPECT_EQ(rtc_sua_index(s[2]), rtc_sua_find("S2"));
  EXPECT_EQ(PPS_INVALID_INDEX, rtc_sua_find("S9"));
  EXPECT_EQ(PPS_INVALID_INDEX, rtc_sua_find("s2"));  // exact comparison
  // Giving a record back frees its place and also its name: S1 is no longer found, and S4 can then
  // be made although four sessions existed before.
  rtc_sua_set_idle_sua(s[1]);
  EXPECT_EQ(3u, rtc_sua_count());
  EXPECT_EQ(PPS_INVALID_INDEX, rtc_sua_find("S1"));
  EXPECT_NE(nullptr, make_session("S4"));
}

TEST_F(SuaTest, CompletedTwiceStartsOneSendThread) {
  LogCapture log;
  RTC_SUA* sua = make_session("A");
  uint32_t idx = rtc_sua_index(sua);
  rtc_sua_on_ice_state(idx, PC_STATE_COMPLETED, 0);
  rtc_sua_on_ice_state(idx, PC_STATE_COMPLETED, 0);
  EXPECT_TRUE(sua->flags & RTC_SUA_MEDIA_RUNNING);
  // The wait makes sure that the third event arrives when no send thread is left, the case in
  // which a mere check for a live thread would start a second one.
  sys_os_wait_thread_exit(&sua->send_tid);
  rtc_sua_on_ice_state(idx, PC_STATE_COMPLETED, 0);  // even after the thread ended
  // Waits again, so that a second thread, if one had been started, would have written its lines
  // before they are counted.
  sys_os_wait_thread_exit(&sua->send_tid);
  // Without a demuxer the send thread says so and ends: once.
  EXPECT_EQ(1u, count(log.text(), "rtc_media_file_send, pDemux object is null"));
  EXPECT_EQ(1u, count(log.text(), "rtc_media_send_thread, exit"));
  // The end of the send thread does not release the session.
  EXPECT_NE(nullptr, rtc_sua_by_index(idx));
}

// Only FAILED and DISCONNECTED free the record. CLOSED does not, and neither does the bare value
// 7.
TEST_F(SuaTest, StatesThatReleaseTheSession) {
  const struct {
    int state;
    bool released;
  } cases[] = {{PC_STATE_CLOSED, false},    {PC_STATE_NEW, false},    {PC_STATE_CHECKING, false},
               {PC_STATE_CONNECTED, false}, {PC_STATE_FAILED, true},  {PC_STATE_DISCONNECTED, true},
               {7, false}};
  for (const auto& c : cases) {
    RTC_SUA* sua = make_session("B", 0);
    uint32_t idx = rtc_sua_index(sua);
    rtc_sua_on_ice_state(idx, (uint32_t)c.state, sua->serial);
    EXPECT_EQ(c.released, rtc_sua_by_index(idx) == nullptr) << c.state;
    // Clears the sessions that survived their state. Five of the seven cases keep theirs, so
    // without this the four records would be used up before the last case and make_session would
    // return null.
    rtc_sua_release_all();
  }
}

// The sessions start at 1000 and 1010. At 1031 the first is 31 s old and goes while the second, at
// 21 s, stays; at 1041 the second reaches 31 s and goes too.
TEST_F(SuaTest, TimerReleasesAnUnansweredSessionAfterThirtySeconds) {
  LogCapture log;
  RTC_SUA* old_one = make_session("old");
  g_now = 1010;
  RTC_SUA* young = make_session("young");
  uint32_t old_idx = rtc_sua_index(old_one);
  uint32_t young_idx = rtc_sua_index(young);

  g_now = 1030;  // 30 s: not more than 30
  rtc_sua_on_timer();
  EXPECT_NE(nullptr, rtc_sua_by_index(old_idx));
  g_now = 1031;
  rtc_sua_on_timer();
  EXPECT_EQ(nullptr, rtc_sua_by_index(old_idx));
  EXPECT_NE(nullptr, rtc_sua_by_index(young_idx));
  EXPECT_TRUE(log.contains("rtc_sua_set_idle_sua, p_sua="));
  g_now = 1041;
  rtc_sua_on_timer();
  EXPECT_EQ(nullptr, rtc_sua_by_index(young_idx));
}

TEST_F(SuaTest, TimerNeverReleasesACompletedSession) {
  RTC_SUA* sua = make_session("done");
  uint32_t idx = rtc_sua_index(sua);
  // Only the state is read by the timer.
  static PEER_CONNECTION fake;
  fake.state = PC_STATE_COMPLETED;
  sua->pc = &fake;
  g_now = 1000 + 3600;
  rtc_sua_on_timer();
  EXPECT_NE(nullptr, rtc_sua_by_index(idx));
  // Clearing pc makes the same old session eligible for release, and it also keeps the release
  // away from the static fake, which the session does not own.
  sua->pc = nullptr;  // missing counts as not completed
  rtc_sua_on_timer();
  EXPECT_EQ(nullptr, rtc_sua_by_index(idx));
}

// The age has to be an unsigned 32-bit difference: 0x0000000E - 0xFFFFFFF0 is 0x1E, or 30, so the
// session stays; one second later it is 31 and the session goes.
TEST_F(SuaTest, TimerTickAcrossClockWrap) {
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
  EXPECT_TRUE(log.contains("signal_handle_close, invalid session nope"));
  RTC_MSG msg;
  EXPECT_FALSE(take_msg(&msg));
  handle(R"({"jsonrpc":"2.0","method":"close","params":{}})");
  EXPECT_TRUE(log.contains("signal_handle_close, without session"));
  handle(R"({"jsonrpc":"2.0","method":"close"})");
  EXPECT_TRUE(log.contains("signal_handle_close, without params"));
  EXPECT_FALSE(take_msg(&msg));
  EXPECT_NE(nullptr, rtc_sua_by_index(idx));

  // Known session (method in any case): a stop request for its index.
  handle(R"({"jsonrpc":"2.0","method":"CLOSE","params":{"session":"S-1"}})");
  ASSERT_TRUE(take_msg(&msg));
  EXPECT_EQ((uint32_t)RTC_MSG_STOP_SUA, msg.type);
  EXPECT_EQ(idx, msg.sua_idx);
  // The stop request carries the session's serial beside the index, because an index alone names a
  // record and not the session that was in it.
  EXPECT_EQ(sua->serial, msg.reserved[0]);

  // The record went to another session before the request was handled:
  // the stale request leaves the new session alone.
  rtc_sua_set_idle_sua(sua);
  RTC_SUA* next = make_session("S-2");
  // The new session must get the same record. With another index, the stale request below would
  // miss it anyway and prove nothing about the serial.
  ASSERT_EQ(idx, rtc_sua_index(next));
  rtc_sua_stop(msg.sua_idx, msg.reserved[0]);
  EXPECT_NE(nullptr, rtc_sua_by_index(idx));
  // The same index with the current serial does release the session, so it was the serial that
  // stopped the request before.
  rtc_sua_stop(idx, next->serial);
  EXPECT_EQ(nullptr, rtc_sua_by_index(idx));
}

TEST_F(SuaTest, StopOfAnIndexOutsideThePool) {
  LogCapture log;
  // The pool has four records, so 7 lies outside it. Both the stop and the state handler must
  // survive such an index.
  rtc_sua_stop(7, 0);
  rtc_sua_on_ice_state(7, PC_STATE_FAILED, 0);
  EXPECT_TRUE(log.contains("pps_get_node_by_index, index [7]error!!!"));
  rtc_sua_stop(PPS_INVALID_INDEX, 0);
  EXPECT_EQ(0u, rtc_sua_count());
}

TEST_F(SuaTest, AnswerNeedsTheInviteSent) {
  LogCapture log;
  RTC_SUA* sua = make_session("ans");
  static PEER_CONNECTION fake;
  // With a pc attached, the first refusal comes from the state and not from a missing connection.
  // Each refusal returns 0, so only the log text tells which check was hit.
  sua->pc = &fake;
  EXPECT_EQ(0, rtc_sua_handle_answer("ans", "v=0\r\n"));
  EXPECT_TRUE(log.contains("signal_handle_result, invalid state 0"));
  sua->sig_state = RTC_SIG_INVITE_SENT;
  EXPECT_EQ(0, rtc_sua_handle_answer("ans", nullptr));
  EXPECT_TRUE(log.contains("signal_handle_result, without answer"));
  EXPECT_EQ(0, rtc_sua_handle_answer("other", "v=0\r\n"));
  EXPECT_TRUE(log.contains("signal_handle_result, invalid session other"));
  // Detaches the static fake before TearDown releases the session, which would otherwise work on
  // an object it does not own.
  sua->pc = nullptr;
}

TEST_F(SuaTest, ConnectRefusals) {
  LogCapture log;
  const char* app = "<config><application><name>myapp</name></application></config>";
  ASSERT_EQ(1, rtc_read_config(app, (int)strlen(app)));

  cJSON* no_session = cJSON_Parse(R"({"streamid":"myapp/x.mp4"})");
  cJSON* no_stream = cJSON_Parse(R"({"session":"s1"})");
  cJSON* unknown_app = cJSON_Parse(R"({"session":"s1","streamid":"other/x.mp4"})");
  cJSON* missing_file = cJSON_Parse(R"({"session":"s1","streamid":"MYAPP/missing.mp4"})");
  cJSON* device = cJSON_Parse(R"({"session":"s1","streamid":"myapp/screenlive"})");
  EXPECT_EQ(PPS_INVALID_INDEX, signal_handle_connect_param(no_session));
  EXPECT_TRUE(log.contains("signal_handle_connect_param, without session"));
  EXPECT_EQ(PPS_INVALID_INDEX, signal_handle_connect_param(no_stream));
  EXPECT_TRUE(log.contains("signal_handle_connect_param, without streamid"));
  for (cJSON* p : {unknown_app, missing_file, device}) EXPECT_EQ(PPS_INVALID_INDEX, signal_handle_connect_param(p));
  EXPECT_EQ(3u, count(log.text(), "media init failed"));
  EXPECT_TRUE(log.contains("rtc_media_device_screen_init, capture not available"));
  // A refused connect leaves no session in use, even when it failed as late as the media set-up.
  EXPECT_EQ(0u, rtc_sua_count());

  // A fifth connect while four sessions are in use.
  for (int i = 0; i < 4; i++) make_session(("F" + std::to_string(i)).c_str());
  // This request was refused for its media above. With all four records in use the log names the
  // pool instead.
  EXPECT_EQ(PPS_INVALID_INDEX, signal_handle_connect_param(missing_file));
  EXPECT_TRUE(log.contains("signal_handle_connect_param, get idle sua failed"));
  EXPECT_EQ(4u, rtc_sua_count());
  // The trees still belong to the test after the calls, which is why missing_file could be passed
  // twice.
  for (cJSON* p : {no_session, no_stream, unknown_app, missing_file, device}) cJSON_Delete(p);
}

}  // namespace
