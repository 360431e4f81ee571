// Receiving, dispatch and the handlers, driven on fake connections.
#include <gtest/gtest.h>

#include <algorithm>

#include "../common/test_util.h"
#include "meet_fake.h"
#include "runtime/sys_log.h"
#include "signaling/meetpoint/sig_clock.h"

namespace {

// Builds on MeetCore by keeping one device connection, one browser connection and the session
// between them. Tests that need a connected pair call pair() first. Others fill dev, br and dev_id
// themselves and use just the fields.
class MeetFlow : public MeetCore {
 protected:
  // Registers a device and a browser and connects them; fills the ids.
  void pair() {
    // ASSERT_ macros return from the function they stand in, so this helper and invite() must stay
    // void.
    dev = open_conn();
    br = open_conn();
    dev_id = do_register(dev, 1);
    ASSERT_FALSE(dev_id.empty());
    ASSERT_FALSE(do_register(br, 1).empty());
    // send_json gives 1 when the connection goes on after the input and 0 when the input made the
    // server stop it. The tests below read its result that way throughout.
    ASSERT_EQ(send_json(br, "{\"method\":\"connect\",\"params\":{\"deviceid\":\"" + dev_id +
                                "\",\"streamid\":\"live/screenlive+audiodevice\"},\"id\":2}"),
              1);
    // Reading both sides here also empties them, so a test that calls pair() counts just the
    // messages it causes itself.
    auto to_dev = take_msgs(dev);
    auto to_br = take_msgs(br);
    ASSERT_EQ(to_dev.size(), 1u);
    ASSERT_EQ(to_br.size(), 1u);
    // The session id reaches the two ends by different messages, as a parameter of the device's
    // request and in the browser's result. Both must name the same session.
    session = jstr(to_dev[0], "params", "session");
    ASSERT_EQ(jstr(to_br[0], "result", "session"), session);
  }

  // Sends the device's offer for the current session and takes the relayed copy off the browser's
  // side. Its id 5 differs on purpose from the id the browser sees, which the server counts
  // itself. Call pair() first, since the session id comes from there.
  void invite() {
    ASSERT_EQ(send_json(dev, "{\"method\":\"invite\",\"params\":{\"session\":\"" + session +
                                 "\",\"offer\":\"v=0\\r\\n\"},\"id\":5}"),
              1);
    ASSERT_EQ(take_msgs(br).size(), 1u);
  }

  // Set by pair() or by the test. The fixture code here never frees them.
  HTTPCLN* dev = nullptr;
  HTTPCLN* br = nullptr;
  std::string dev_id;
  std::string session;
};

}  // namespace

TEST_F(MeetFlow, FullFlowRelaysEveryMessage) {
  pair();
  // connect request to the device: its first request id, the streamid and
  // the ICE servers; connect result to the browser with its request id.
  {
    ASSERT_EQ(send_json(dev, "{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":1}"), 1);  // acknowledgement, dropped
    EXPECT_TRUE(take_msgs(br).empty());
  }
  // The offer carries escaped quotes and line ends, which the server has to escape again when it
  // writes the relayed message.
  ASSERT_EQ(send_json(dev, "{\"method\":\"invite\",\"params\":{\"session\":\"" + session +
                               "\",\"offer\":\"v=0\\r\\no=- \\\"x\\\"\\r\\n\"},\"id\":1}"),
            1);
  // Checked as raw bytes, because a parsed message would show the same text however the escapes
  // were written.
  std::string raw = take_raw(br);
  EXPECT_NE(raw.find("\"offer\": \"v=0\\r\\no=- \\\"x\\\"\\r\\n\" }, \"id\": 1}"), std::string::npos);
  EXPECT_EQ(sig_sua_find_by_id(session.c_str())->state, SIG_SUA_OFFERED);

  // An answer has no method: it is a JSON-RPC result. The server passes it back to the device
  // under the id of the device's own invite.
  ASSERT_EQ(send_json(br, "{\"result\":{\"session\":\"" + session + "\",\"answer\":\"v=0 answer\"},\"id\":1}"), 1);
  auto to_dev = take_msgs(dev);
  ASSERT_EQ(to_dev.size(), 1u);
  EXPECT_EQ(jstr(to_dev[0], "result", "answer"), "v=0 answer");
  EXPECT_EQ(jint(to_dev[0], "id"), 1);  // the id of the device's invite
  EXPECT_EQ(sig_sua_find_by_id(session.c_str())->state, SIG_SUA_ANSWERED);

  // The order matters, because the close ends the session and has to come last. Its upper-case
  // spelling shows that method names match without regard to case.
  struct {
    HTTPCLN* from;
    HTTPCLN* to;
    const char* method;
  } relays[] = {{br, dev, "trickle"}, {dev, br, "trickle"}, {br, dev, "CLOSE"}};
  for (auto& r : relays) {
    // These messages carry no id, so no reply is due. The receiver gets one message and the sender
    // gets nothing back.
    ASSERT_EQ(send_json(r.from, std::string("{\"method\":\"") + r.method + "\",\"params\":{\"session\":\"" + session +
                                    "\",\"candidate\":\"candidate:1 1 udp 1 127.0.0.1 9 typ host\"}}"),
              1)
        << r.method;
    auto got = take_msgs(r.to);
    ASSERT_EQ(got.size(), 1u) << r.method;
    EXPECT_EQ(jstr(got[0], "params", "session"), session);
    EXPECT_TRUE(take_msgs(r.from).empty());
  }
  // The close ended the session: the device's own close for it crosses
  // nothing and costs it nothing.
  EXPECT_EQ(sig_sua_count(), 0u);
  EXPECT_EQ(send_json(dev, "{\"method\":\"close\",\"params\":{\"session\":\"" + session + "\"}}"), 1);
  EXPECT_TRUE(take_msgs(br).empty());
}

// Two numberings meet in a connect. The device's request takes the next number of the device's
// connection, so after the 1 used in pair() it is 2. The browser's result repeats the id the
// browser chose, here 9.
TEST_F(MeetFlow, RequestIdsCountPerConnection) {
  pair();
  HTTPCLN* br2 = open_conn();
  do_register(br2, 1);
  ASSERT_EQ(send_json(br2, "{\"method\":\"connect\",\"params\":{\"deviceid\":\"" + dev_id + "\"},\"id\":9}"), 1);
  auto to_dev = take_msgs(dev);
  ASSERT_EQ(to_dev.size(), 1u);
  EXPECT_EQ(jint(to_dev[0], "id"), 2);  // the device's second request from the server
  EXPECT_EQ(jstr(to_dev[0], "params", "streamid"), "");
  auto to_br2 = take_msgs(br2);
  EXPECT_EQ(jint(to_br2[0], "id"), 9);
  // A second browser on the same device gets a session of its own.
  EXPECT_NE(jstr(to_br2[0], "result", "session"), session);
}

TEST_F(MeetFlow, ConnectAndRegisterResultsShape) {
  dev = open_conn();
  // The id is sent as the string "4x" and comes back as the number 4, so the leading digits count
  // and the rest is dropped.
  ASSERT_EQ(send_json(dev, "{\"method\":\"Register\",\"params\":{},\"id\":\"4x\"}"), 1);
  std::string raw = take_raw(dev);
  auto frames = server_frames(raw);
  ASSERT_EQ(frames.size(), 1u);
  std::string id = rua_of(dev)->id;
  // Compared byte for byte, spaces included, so a change in how the reply is written shows up here
  // even when the JSON means the same.
  EXPECT_EQ(frames[0].payload, "{\"jsonrpc\": \"2.0\", \"result\":  { \"id\": \"" + id + "\" }, \"id\": 4}");
  br = open_conn();
  do_register(br);
  ASSERT_EQ(send_json(br, "{\"method\":\"connect\",\"params\":{\"deviceid\":\"" + id + "\",\"streamid\":\"a\"},\"id\":3}"),
            1);
  std::string s = rua_of(br)->id;
  frames = server_frames(take_raw(br));
  ASSERT_EQ(frames.size(), 1u);
  // The session is looked up on the server's side, so the id in the reply is checked against the
  // stored one and not against another message.
  SIG_SUA* sua = sig_sua_find_by_browser(rua_of(br));
  ASSERT_NE(sua, nullptr);
  EXPECT_EQ(frames[0].payload, std::string("{\"jsonrpc\": \"2.0\", \"result\": { \"session\": \"") + sua->id +
                                   "\", \"iceServers\": [{\"urls\": [\"stun:127.0.0.1:3478\"]}]}, \"id\": 3}");
}

// Runs each bad message against a fresh pair, always sent by the browser. The browser's connection
// must stop and be released once, while the device stays up, learns that the session has ended and
// still answers a ping.
TEST_F(MeetFlow, RefusalsCloseOnlyTheSender) {
  struct {
    const char* name;
    std::string json;  // $D: device id, $S: session
  } cases[] = {
      {"not json", "{\"method\": "},
      {"array", "[1,2]"},
      {"method not a string", "{\"method\": 5, \"id\": 1}"},
      {"unknown method", "{\"method\": \"dance\", \"params\": {}, \"id\": 1}"},
      {"second register", "{\"method\": \"register\", \"params\": {}, \"id\": 3}"},
      {"connect without params", "{\"method\": \"connect\", \"id\": 3}"},
      {"connect without deviceid", "{\"method\": \"connect\", \"params\": {}, \"id\": 3}"},
      {"connect without id", "{\"method\": \"connect\", \"params\": {\"deviceid\": \"$D\"}}"},
      {"invite from the browser", "{\"method\": \"invite\", \"params\": {\"session\": \"$S\", \"offer\": \"x\"}, \"id\": 3}"},
      {"trickle without candidate", "{\"method\": \"trickle\", \"params\": {\"session\": \"$S\"}}"},
      {"trickle candidate not text", "{\"method\": \"trickle\", \"params\": {\"session\": \"$S\", \"candidate\": 1}}"},
      {"close without session", "{\"method\": \"close\", \"params\": {}}"},
      {"result without result", "{\"id\": 1}"},
      {"result without id", "{\"result\": {}}"},
      {"answer before offer", "{\"result\": {\"answer\": \"v=0\"}, \"id\": 1}"},
  };
  bool first = true;
  for (auto& c : cases) {
    if (!first) {
      // Each case ends with a released browser, so the next one needs a new server state. The
      // first case uses the state gtest has set up, and gtest's own TearDown ends the last one.
      TearDown();
      SetUp();
    }
    first = false;
    pair();
    std::string json = c.json;
    // The search starts again from the front after each replacement. It ends because the ids put
    // in do not contain the marker.
    for (size_t p; (p = json.find("$D")) != std::string::npos;) json.replace(p, 2, dev_id);
    for (size_t p; (p = json.find("$S")) != std::string::npos;) json.replace(p, 2, session);
    // Fetched before the refusal and read before drain(), which detaches the record from the
    // connection.
    SIG_RUA* b = rua_of(br);
    // A refusal marks the connection as stopping and returns 0. The release itself waits in the
    // message queue until drain() below.
    EXPECT_EQ(send_json(br, json), 0) << c.name;
    EXPECT_TRUE(b->stopping) << c.name;
    EXPECT_FALSE(rua_of(dev)->stopping) << c.name;
    EXPECT_EQ(send_json(br, "{\"method\":\"trickle\",\"params\":{\"session\":\"" + session + "\",\"candidate\":\"c\"}}"), 0)
        << c.name << ": input after a stop is ignored";
    EXPECT_TRUE(take_msgs(dev).empty()) << c.name;
    EXPECT_EQ(drain(), 1) << c.name;
    EXPECT_EQ(br->p_userdata, nullptr) << c.name;
    // Input that arrived after the refusal must not cause a second release.
    EXPECT_EQ(fake_wires()[br].released, 1) << c.name;
    // The device hears that the session is over, and goes on working.
    auto told = server_frames(take_raw(dev));
    ASSERT_EQ(told.size(), 1u) << c.name;
    EXPECT_EQ(told[0].payload, "{\"jsonrpc\": \"2.0\", \"method\": \"close\", \"params\": { \"session\": \"" + session + "\" }}")
        << c.name;
    // A pong in reply shows that the device's connection is still being served, not merely still
    // open.
    EXPECT_EQ(feed(dev, client_frame("p", WS_OP_PING)), 1) << c.name;
    EXPECT_EQ(server_frames(take_raw(dev)).size(), 1u) << c.name;
  }
}

TEST_F(MeetFlow, ConnectToUnknownOrEmptyDeviceGets480) {
  HTTPCLN* unregistered = open_conn();  // upgraded, never registered: not a device
  (void)unregistered;
  // The empty id is tried while an unregistered connection is open, so it must not match a
  // connection that has not been given an id. The second id has the usual look but belongs to no
  // one.
  for (const char* id : {"", "00000000-0000"}) {
    HTTPCLN* b = open_conn();
    do_register(b);
    EXPECT_EQ(send_json(b, std::string("{\"method\":\"connect\",\"params\":{\"deviceid\":\"") + id + "\"},\"id\":2}"), 0);
    // The refusal is plain HTTP text, not a WebSocket frame, although the connection has been
    // upgraded. That is why it is read with take_raw.
    EXPECT_EQ(take_raw(b), "HTTP/1.1 480 Temporary unavailable\r\nSec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_EQ(sig_sua_count(), 0u);
  }
}

// The asking side has to be registered too. The device is registered and could be reached, yet it
// hears nothing of the attempt.
TEST_F(MeetFlow, ConnectBeforeRegisterCloses) {
  dev = open_conn();
  br = open_conn();
  dev_id = do_register(dev);
  EXPECT_EQ(send_json(br, "{\"method\":\"connect\",\"params\":{\"deviceid\":\"" + dev_id + "\"},\"id\":2}"), 0);
  EXPECT_TRUE(take_msgs(dev).empty());
}

// The first answer lacks its "answer" member and is dropped without ending the connection. The
// session still waits for an answer, so the second one goes through although its id is wrong.
TEST_F(MeetFlow, AnswerWithoutMemberIsDroppedAndIdMismatchOnlyWarns) {
  LogCapture log(HT_LOG_WARN);
  pair();
  invite();
  EXPECT_EQ(send_json(br, "{\"result\":{\"session\":\"" + session + "\"},\"id\":1}"), 1);
  EXPECT_TRUE(take_msgs(dev).empty());
  // Carries no session member, and still reaches the right device.
  EXPECT_EQ(send_json(br, "{\"result\":{\"answer\":\"v=0\"},\"id\":77}"), 1);
  EXPECT_EQ(take_msgs(dev).size(), 1u);
  // 77 is the id the browser sent and 1 is the id of the server's first request to the browser.
  // The 5 of the device's invite does not appear, as that number belongs to the device's
  // connection.
  EXPECT_TRUE(log.contains("ws_handle_result, id dismatch, 77 1\r\n"));
}

TEST_F(MeetFlow, AnswerInWrongStateLogsIt) {
  LogCapture log(HT_LOG_ERR);
  pair();
  // pair() has made the session, but no invite has gone out, so there is no offer to answer. The
  // message is well formed and is refused just for coming too early.
  EXPECT_EQ(send_json(br, "{\"result\":{\"answer\":\"v=0\"},\"id\":1}"), 0);
  EXPECT_TRUE(log.contains("ws_handle_result, invalid state, 1\r\n"));
}

// A second offer takes an answered session back to the offered state, so offer and answer can be
// exchanged again within one session. invite() itself checks that the browser receives the
// repeated offer.
TEST_F(MeetFlow, RepeatedInviteRelayedAgain) {
  pair();
  invite();
  ASSERT_EQ(send_json(br, "{\"result\":{\"answer\":\"a\"},\"id\":1}"), 1);
  invite();
  EXPECT_EQ(sig_sua_find_by_id(session.c_str())->state, SIG_SUA_OFFERED);
}

// The device holds two sessions, one with each browser. When the device goes, both end and the
// count falls from 2 to 0. When the first browser goes, just its own ends and 1 is left.
TEST_F(MeetFlow, ReleasingEitherEndReleasesItsSessions) {
  for (int device_goes : {1, 0}) {
    if (!device_goes) {
      TearDown();
      SetUp();
    }
    pair();
    HTTPCLN* br2 = open_conn();
    do_register(br2);
    ASSERT_EQ(send_json(br2, "{\"method\":\"connect\",\"params\":{\"deviceid\":\"" + dev_id + "\"},\"id\":2}"), 1);
    // Clears the connect requests, so that the last check of the pass does not count them.
    take_msgs(dev);
    EXPECT_EQ(sig_sua_count(), 2u);
    HTTPCLN* gone = device_goes ? dev : br;
    SIG_RUA* rua = rua_of(gone);
    // Stopping queues the release, and drain() carries it out. The session count is right only
    // after both.
    signal_srv_stop_rua(rua);
    drain();
    EXPECT_EQ(sig_sua_count(), device_goes ? 0u : 1u);
    // A relay for a released session is dropped; its sender stays.
    HTTPCLN* left = device_goes ? br : dev;
    EXPECT_EQ(send_json(left, "{\"method\":\"trickle\",\"params\":{\"session\":\"" + session + "\",\"candidate\":\"c\"}}"),
              1);
    // Looks at the side that was released: the late trickle must not be written to it.
    EXPECT_TRUE(take_msgs(device_goes ? dev : br).empty());
  }
}

// Between the moment a device is seen to close and its release, the session still exists. A relay
// in that gap is lost without blame on the sender, and a new connect is turned away as if the
// device were not there.
TEST_F(MeetFlow, RelayToAnEndingConnectionIsDroppedNotHeldAgainstTheSender) {
  pair();
  invite();
  rua_of(dev)->cln_closed = 1;  // the listener saw the device go; release still queued
  EXPECT_EQ(send_json(br, "{\"method\":\"trickle\",\"params\":{\"session\":\"" + session + "\",\"candidate\":\"c\"}}"),
            1);
  EXPECT_TRUE(take_msgs(dev).empty());
  HTTPCLN* b2 = open_conn();
  do_register(b2);
  EXPECT_EQ(send_json(b2, "{\"method\":\"connect\",\"params\":{\"deviceid\":\"" + dev_id + "\"},\"id\":2}"), 0);
  EXPECT_NE(take_raw(b2).find("480"), std::string::npos);
}

// On release a registered connection is sent a WebSocket close frame with the text "closing". One
// that never registered is dropped without a frame.
TEST_F(MeetFlow, ReleaseSendsCloseFrameToRegisteredPeersOnly) {
  dev = open_conn();
  br = open_conn();
  do_register(dev);
  signal_srv_stop_rua(rua_of(dev));
  signal_srv_stop_rua(rua_of(br));
  drain();
  auto f = server_frames(take_raw(dev));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].opcode, WS_OP_CLOSE);
  EXPECT_EQ(f[0].payload, "closing");
  EXPECT_TRUE(take_raw(br).empty());
}

// Slots are used again, so a stop message names its target by slot index and generation. The
// message posted here carries the generation of the slot's former user, and must leave the new
// user alone.
TEST_F(MeetFlow, StaleStopMessageDoesNotReleaseTheNextUser) {
  dev = open_conn();
  SIG_RUA* rua = rua_of(dev);
  uint32_t index = sig_rua_index(rua);
  // Saved before the release, since the test needs the number the slot had under its first user.
  uint32_t gen = rua->gen;
  signal_srv_stop_rua(rua);
  drain();
  HTTPCLN* next = open_conn();
  ASSERT_EQ(sig_rua_index(rua_of(next)), index);  // the slot is taken again
  signal_post(SIG_MSG_STOP_RUA, index, gen);
  drain();
  EXPECT_NE(next->p_userdata, nullptr);
}

TEST_F(MeetCore, ControlFrames) {
  HTTPCLN* c = open_conn();
  // The pong has to repeat the payload of the ping, as the WebSocket standard asks.
  EXPECT_EQ(feed(c, client_frame("abc", WS_OP_PING)), 1);
  auto f = server_frames(take_raw(c));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].opcode, WS_OP_PONG);
  EXPECT_EQ(f[0].payload, "abc");
  EXPECT_EQ(feed(c, client_frame("", WS_OP_PONG)), 1);
  EXPECT_EQ(feed(c, client_frame("x", WS_OP_CONT)), 0);  // opcode not handled
  // A new connection is needed, because the continuation frame above has already stopped the first
  // one.
  HTTPCLN* d = open_conn();
  EXPECT_EQ(feed(d, client_frame("bye", WS_OP_CLOSE)), 0);
}

TEST_F(MeetCore, FramesSplitAnywhereAndJoinedAreHandledOnce) {
  HTTPCLN* c = open_conn();
  std::string two = client_frame("{\"method\":\"register\",\"params\":{},\"id\":1}") + client_frame("", WS_OP_PING);
  // A return of 1 for every single byte shows that an incomplete frame is kept and waited for, not
  // treated as an error.
  for (size_t i = 0; i < two.size(); i++) ASSERT_EQ(feed(c, two.substr(i, 1)), 1) << i;
  auto f = server_frames(take_raw(c));
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].opcode, WS_OP_TEXT);
  EXPECT_EQ(f[1].opcode, WS_OP_PONG);
  // Nothing may stay in the receive buffer after the last whole frame, or the next input would be
  // read from the wrong place.
  EXPECT_EQ(rua_of(c)->ws.rlen, 0u);
}

TEST_F(MeetCore, OversizeInputCloses) {
  HTTPCLN* c = open_conn();
  // A frame header announcing more than the largest accepted payload.
  std::string big = "\x81\xFF";
  // The length is 0x100000, or 1048576 bytes. The size 8 is passed because a plain C string would
  // end at its first zero byte. No payload follows the mask, so the refusal has to come from the
  // header alone.
  big += std::string("\x00\x00\x00\x00\x00\x10\x00\x00", 8);
  big += "\x01\x02\x03\x04";
  EXPECT_EQ(feed(c, big), 0);
}

TEST_F(MeetCore, TheLargestFrameIsReadWholeWithWhatFollowsIt) {
  HTTPCLN* c = open_conn();
  do_register(c);
  // A frame of the largest payload and a ping behind it, arriving in pieces
  // that straddle the frames: the first piece fills the buffer exactly.
  std::string head = "{\"method\":\"trickle\",\"params\":{\"session\":\"none\",\"candidate\":\"";
  // The 3 stands for the closing quote and two braces, so head, filler and end together come to
  // exactly WS_MAXMESSAGE.
  std::string json = head + std::string(WS_MAXMESSAGE - head.size() - 3, 'c') + "\"}}";
  std::string bytes = client_frame(json) + client_frame("after", WS_OP_PING);
  // The test depends on this: a masked frame of the largest payload, header included, takes up the
  // whole receive buffer.
  ASSERT_EQ(client_frame(json).size(), static_cast<size_t>(SIG_RECV_BUF_SIZE));
  EXPECT_EQ(feed(c, bytes.substr(0, 600000)), 1);
  EXPECT_EQ(feed(c, bytes.substr(600000)), 1);
  // The trickle names an unknown session and is dropped without a reply. The one frame left is the
  // pong, which shows that the bytes behind the large frame were kept.
  auto f = server_frames(take_raw(c));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].opcode, WS_OP_PONG);
  EXPECT_EQ(f[0].payload, "after");
  EXPECT_FALSE(rua_of(c)->stopping);
}

TEST_F(MeetCore, LongMessagesRelayedWhole) {
  HTTPCLN* dev = open_conn();
  HTTPCLN* br = open_conn();
  std::string id = do_register(dev);
  do_register(br);
  ASSERT_EQ(send_json(br, "{\"method\":\"connect\",\"params\":{\"deviceid\":\"" + id + "\"},\"id\":2}"), 1);
  auto m = take_msgs(dev);
  std::string session = jstr(m[0], "params", "session");
  take_msgs(br);
  // Holds JSON source text, so each line ends in four characters that the parser turns into two.
  std::string sdp;
  while (sdp.size() < 300000) sdp += "a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host\\r\\n";
  ASSERT_EQ(send_json(dev, "{\"method\":\"invite\",\"params\":{\"session\":\"" + session + "\",\"offer\":\"" + sdp +
                               "\"},\"id\":1}"),
            1);
  auto got = take_msgs(br);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_NE(got[0], nullptr);
  std::string offer = jstr(got[0], "params", "offer");
  const size_t unit = strlen("a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host\\r\\n");
  // A unit is 59 characters here and 57 once parsed. The loop stops at 5085 units, so 300015
  // characters are sent and 289845 must arrive.
  EXPECT_EQ(offer.size(), sdp.size() / unit * (unit - 2));  // each escaped CR LF arrives as two bytes
  EXPECT_EQ(offer.substr(offer.size() - 2), "\r\n");
}

// Both limits are strict. A registered connection is pinged when idle for more than 30 and
// released when idle for more than 60. An unregistered one gets no more than 10.
TEST_F(MeetCore, KeepaliveTimeouts) {
  HTTPCLN* reg = open_conn();
  HTTPCLN* unreg = open_conn();
  do_register(reg);
  uint32_t now = sig_clock_now();
  // The case that releases the connection must stay last, as the loop needs the record behind it
  // to set the idle time.
  struct {
    HTTPCLN* c;
    uint32_t idle;
    bool pinged;
    bool released;
  } cases[] = {
      {reg, 30, false, false}, {reg, 31, true, false}, {reg, 60, true, false}, {reg, 61, false, true},
  };
  for (auto& k : cases) {
    // The last activity is moved back instead of waiting for real time to pass.
    rua_of(k.c)->last_time = now - k.idle;
    signal_timer_scan();
    auto f = server_frames(take_raw(k.c));
    // The opcode is checked as well, because a registered connection can be sent a close frame
    // when it is released.
    bool pinged = !f.empty() && f[0].opcode == WS_OP_PING;
    EXPECT_EQ(pinged, k.pinged) << k.idle;
    if (pinged) {
      EXPECT_EQ(f[0].payload.size(), 16u);
    }
    EXPECT_EQ(k.c->p_userdata == nullptr, k.released) << k.idle;
  }
  rua_of(unreg)->last_time = now - 10;
  signal_timer_scan();
  EXPECT_NE(unreg->p_userdata, nullptr);
  rua_of(unreg)->last_time = now - 11;
  signal_timer_scan();
  EXPECT_EQ(unreg->p_userdata, nullptr);
}

TEST_F(MeetCore, ConnectionIdsAreUnique) {
  std::vector<std::string> ids;
  for (int i = 0; i < 50; i++) ids.push_back(do_register(open_conn()));
  // std::unique finds equal neighbours only, so the ids are sorted first. It returns the end when
  // there are no duplicates.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST_F(MeetCore, PoolExhaustionRefusesTheConnection) {
  for (uint32_t i = 0; i < SIG_RUA_NUM; i++) open_conn();
  // Zeroed and built by hand, so the test owns it and frees it after the refusal.
  auto* extra = static_cast<HTTPCLN*>(calloc(1, sizeof(HTTPCLN)));
  EXPECT_EQ(sig_rua_attach(nullptr, extra), nullptr);
  // The structure started out zeroed, so a mutex found here was made by sig_rua_attach before it
  // refused the connection.
  sys_os_destroy_mutex(extra->userdata_mutex);  // what the listener does on teardown
  free(extra);
}

// The connection counts as registered only when the reply could be sent. If sending fails, the
// peer would not know its id, so the connection is stopped instead.
TEST_F(MeetCore, FailedSendClosesTheSender) {
  HTTPCLN* c = open_conn();
  fake_wires()[c].fail_tx = true;
  EXPECT_EQ(send_json(c, "{\"method\":\"register\",\"params\":{},\"id\":1}"), 0);
  EXPECT_FALSE(rua_of(c)->registered);
}

// A wrong token, even one character short or long, is refused with 403. An empty, missing or
// non-text one still registers, as a browser would, but nobody can connect to it.
TEST_F(MeetFlow, RegisterTokenDecidesWhoCanBeConnectedTo) {
  snprintf(g_sig_cfg.register_token, sizeof(g_sig_cfg.register_token), "s3cret");
  // ok: registered; device: may be connected to (presented the token).
  struct {
    const char* params;
    bool ok;
    bool device;
  } cases[] = {
      {"{\"authorization\":\"s3cret\"}", true, true}, {"{\"authorization\":\"s3cre\"}", false, false},
      {"{\"authorization\":\"s3crett\"}", false, false}, {"{\"authorization\":\"\"}", true, false},
      {"{}", true, false},                              {"{\"authorization\":7}", true, false},
  };
  HTTPCLN* asker = open_conn();
  do_register(asker);
  int req = 10;
  for (auto& c : cases) {
    HTTPCLN* x = open_conn();
    int ret = send_json(x, std::string("{\"method\":\"register\",\"params\":") + c.params + ",\"id\":1}");
    EXPECT_EQ(ret, c.ok ? 1 : 0) << c.params;
    std::string out = take_raw(x);
    if (!c.ok) {
      EXPECT_EQ(out, "HTTP/1.1 403 Forbidden\r\nSec-WebSocket-Version: 13\r\n\r\n") << c.params;
      EXPECT_TRUE(rua_of(x)->stopping);
      continue;
    }
    auto frames = server_frames(out);
    ASSERT_EQ(frames.size(), 1u) << c.params;
    cJSON* res = cJSON_Parse(frames[0].payload.c_str());
    std::string id = jstr(res, "result", "id");
    // The id was copied into a string before the parsed tree is freed.
    cJSON_Delete(res);
    // Only a registrant with the token is a device a browser can connect to.
    send_json(asker, "{\"method\":\"connect\",\"params\":{\"deviceid\":\"" + id + "\"},\"id\":" +
                         std::to_string(req++) + "}");
    // Taken raw, because the answer is a frame when the connect works and plain HTTP text when it
    // is refused.
    std::string answer = take_raw(asker);
    if (c.device) {
      EXPECT_EQ(take_msgs(x).size(), 1u) << c.params;
    } else {
      EXPECT_NE(answer.find("480 Temporary unavailable"), std::string::npos) << c.params;
      asker = open_conn();  // a refused connect closes the asker
      do_register(asker);
    }
  }
}

// The browser's authorization is handed on to the device, with its quote escaped again on the way.
// When the browser sends none, the member is left out and not sent empty, so the device can tell
// the two apart.
TEST_F(MeetFlow, ConnectRelaysTheBrowsersAuthorization) {
  dev = open_conn();
  br = open_conn();
  dev_id = do_register(dev);
  do_register(br);
  ASSERT_EQ(send_json(br, "{\"method\":\"connect\",\"params\":{\"deviceid\":\"" + dev_id +
                              "\",\"authorization\":\"tick\\\"et\"},\"id\":2}"),
            1);
  auto to_dev = take_msgs(dev);
  ASSERT_EQ(to_dev.size(), 1u);
  EXPECT_EQ(jstr(to_dev[0], "params", "authorization"), "tick\"et");
  ASSERT_EQ(send_json(br, "{\"method\":\"connect\",\"params\":{\"deviceid\":\"" + dev_id + "\"},\"id\":3}"), 1);
  to_dev = take_msgs(dev);
  ASSERT_EQ(to_dev.size(), 1u);
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(to_dev[0], "params"), "authorization"), nullptr);
}

TEST_F(MeetFlow, SessionsPerConnectionAreBounded) {
  // Set before the connects, so that the fourth one is the first to go over the limit.
  g_sig_cfg.max_sessions_per_connection = 3;
  dev = open_conn();
  br = open_conn();
  dev_id = do_register(dev);
  do_register(br);
  std::string connect = "{\"method\":\"connect\",\"params\":{\"deviceid\":\"" + dev_id + "\"},\"id\":2}";
  for (int i = 0; i < 3; i++) ASSERT_EQ(send_json(br, connect), 1);
  take_msgs(br);
  take_msgs(dev);
  EXPECT_EQ(send_json(br, connect), 0);
  EXPECT_EQ(take_raw(br), "HTTP/1.1 480 Temporary unavailable\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(sig_sua_count(), 3u);
  // Another browser still gets its session.
  HTTPCLN* other = open_conn();
  do_register(other);
  // The device already takes part in three sessions and still gets a fourth, so the limit is held
  // against the connection that asks.
  EXPECT_EQ(send_json(other, connect), 1);
  drain();
  // Three sessions of the refused browser and one of the other make 4. Releasing the refused
  // browser takes away 3.
  EXPECT_EQ(sig_sua_count(), 1u);  // the refused browser's sessions went with it
  EXPECT_EQ(take_msgs(dev).size(), 1u + 3u);  // the connect, then a close for each ended session
}

// The opposite of a failed reply, where the sender pays. Here the browser did nothing wrong, so
// its call still gives 1 and the device that cannot be written to is stopped.
TEST_F(MeetFlow, RelayTheReceiverDoesNotTakeClosesTheReceiverNotTheSender) {
  pair();
  fake_wires()[dev].fail_tx = true;  // the device's queue is full or its socket failed
  EXPECT_EQ(send_json(br, "{\"method\":\"trickle\",\"params\":{\"session\":\"" + session + "\",\"candidate\":\"c\"}}"),
            1);
  EXPECT_TRUE(rua_of(dev)->stopping);
  EXPECT_FALSE(rua_of(br)->stopping);
}
