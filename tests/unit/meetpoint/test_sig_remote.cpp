// Sessions whose ends are on two meetpoints, driven through a fake bus:
// what this instance publishes, and what it does with what arrives.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "meet_fake.h"
#include "signaling/meetpoint/sig_bus.h"
#include "signaling/meetpoint/sig_remote.h"

namespace {

struct Published {
  std::string instance;
  std::string data;
};

struct FakeBus {
  std::deque<Published> out;
  std::deque<std::pair<std::string, std::string>> lookups;  // session, device
  std::map<std::string, std::string> devices;                // device id -> instance
  std::map<std::string, int> keys;                           // device keys written (1) or deleted (0)
};

FakeBus* g_bus = nullptr;

int fake_publish(const char* instance, const char* data, size_t len) {
  g_bus->out.push_back({instance, std::string(data, len)});
  return 1;
}

int fake_lookup(const char* session, const char* device) {
  g_bus->lookups.emplace_back(session, device);
  return 1;
}

void fake_device(const char* id, int up) { g_bus->keys[id] = up; }

const SIG_BUS_OPS kFakeOps = {fake_publish, fake_lookup, fake_device};

class MeetRemote : public MeetCore {
 protected:
  void SetUp() override {
    MeetCore::SetUp();
    g_bus = &bus;
    sig_remote_set(&kFakeOps, "here");
  }
  void TearDown() override {
    MeetCore::TearDown();
    sig_remote_set(nullptr, nullptr);
    g_bus = nullptr;
  }

  // Answers the look-ups made so far from the fake's table.
  void answer_lookups() {
    while (!bus.lookups.empty()) {
      auto l = bus.lookups.front();
      bus.lookups.pop_front();
      auto it = bus.devices.find(l.second);
      sig_remote_lookup_done(l.first.c_str(), it == bus.devices.end() ? nullptr : it->second.c_str());
    }
  }

  // The next message published, parsed.
  bool take(SIG_BUS_MSG* m, std::string* instance) {
    if (bus.out.empty()) return false;
    held = bus.out.front().data;
    *instance = bus.out.front().instance;
    bus.out.pop_front();
    return sig_bus_parse(held.data(), held.size(), m) == 1;
  }

  // A message from instance `from` arrives.
  void arrive(char kind, const char* from, std::vector<std::string> fields) {
    std::vector<const char*> f;
    for (auto& s : fields) f.push_back(s.c_str());
    SIG_TXBUF b;
    sig_txbuf_init(&b);
    ASSERT_EQ(sig_bus_format(&b, kind, from, 1, f.data(), static_cast<int>(f.size())), 1);
    std::string text(sig_txbuf_text(&b), b.len);
    sig_txbuf_free(&b);
    sig_remote_receive(text.data(), text.size());
  }

  FakeBus bus;
  std::string held;
};

TEST_F(MeetRemote, BrowserHereDeviceThere) {
  HTTPCLN* br = open_conn();
  do_register(br);
  ASSERT_EQ(send_json(br, R"({"method":"connect","params":{"deviceid":"there-dev","streamid":"live/x"},"id":2})"), 1);
  EXPECT_TRUE(take_msgs(br).empty());  // waits for the look-up
  bus.devices["there-dev"] = "there";
  answer_lookups();

  SIG_BUS_MSG m;
  std::string to;
  ASSERT_TRUE(take(&m, &to));
  EXPECT_EQ(to, "there");
  EXPECT_EQ(m.kind, SIG_BUS_CONNECT);
  EXPECT_STREQ(m.from, "here");
  EXPECT_STREQ(m.field[1], "there-dev");
  EXPECT_STREQ(m.field[2], "live/x");
  std::string session = m.field[0];
  EXPECT_EQ(session.rfind("here-", 0), 0u);  // ids carry the instance
  auto res = take_msgs(br);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(jstr(res[0], "result", "session"), session);
  EXPECT_EQ(jint(res[0], "id"), 2);

  // The offer from there reaches the browser as from one meetpoint.
  arrive(SIG_BUS_INVITE, "there", {session, "v=0\r\n"});
  auto inv = take_msgs(br);
  ASSERT_EQ(inv.size(), 1u);
  EXPECT_EQ(jstr(inv[0], "method"), "invite");
  EXPECT_EQ(jstr(inv[0], "params", "offer"), "v=0\r\n");
  ASSERT_EQ(send_json(br, R"({"result":{"session":")" + session + R"(","answer":"v=0 a"},"id":1})"), 1);
  ASSERT_TRUE(take(&m, &to));
  EXPECT_EQ(m.kind, SIG_BUS_ANSWER);
  EXPECT_STREQ(m.field[1], "v=0 a");
  ASSERT_EQ(send_json(br, R"({"method":"trickle","params":{"session":")" + session + R"(","candidate":"c1"}})"), 1);
  ASSERT_TRUE(take(&m, &to));
  EXPECT_EQ(m.kind, SIG_BUS_TRICKLE);
  arrive(SIG_BUS_TRICKLE, "there", {session, "c2"});
  auto tr = take_msgs(br);
  ASSERT_EQ(tr.size(), 1u);
  EXPECT_EQ(jstr(tr[0], "params", "candidate"), "c2");

  // A message from a third instance for this session is not taken.
  arrive(SIG_BUS_TRICKLE, "elsewhere", {session, "c3"});
  EXPECT_TRUE(take_msgs(br).empty());

  // The browser goes: the other end is told.
  signal_srv_stop_rua(rua_of(br));
  drain();
  ASSERT_TRUE(take(&m, &to));
  EXPECT_EQ(m.kind, SIG_BUS_CLOSE);
  EXPECT_EQ(std::string(m.field[0]), session);
  EXPECT_EQ(sig_sua_count(), 0u);
}

TEST_F(MeetRemote, DeviceHereBrowserThere) {
  HTTPCLN* dev = open_conn();
  std::string id = do_register(dev);
  EXPECT_EQ(bus.keys[id], 1);  // its key names this instance
  arrive(SIG_BUS_CONNECT, "there", {"there-S1", id, "live/y", ""});
  auto conn = take_msgs(dev);
  ASSERT_EQ(conn.size(), 1u);
  EXPECT_EQ(jstr(conn[0], "params", "session"), "there-S1");
  EXPECT_EQ(jstr(conn[0], "params", "streamid"), "live/y");
  ASSERT_EQ(send_json(dev, R"({"method":"invite","params":{"session":"there-S1","offer":"v=0 o"},"id":9})"), 1);
  SIG_BUS_MSG m;
  std::string to;
  ASSERT_TRUE(take(&m, &to));
  EXPECT_EQ(to, "there");
  EXPECT_EQ(m.kind, SIG_BUS_INVITE);
  arrive(SIG_BUS_ANSWER, "there", {"there-S1", "v=0 a"});
  auto ans = take_msgs(dev);
  ASSERT_EQ(ans.size(), 1u);
  EXPECT_EQ(jstr(ans[0], "result", "answer"), "v=0 a");
  EXPECT_EQ(jint(ans[0], "id"), 9);  // the invite's id
  // A close from there ends it here, and nothing goes back.
  arrive(SIG_BUS_CLOSE, "there", {"there-S1", "bye"});
  auto cl = take_msgs(dev);
  ASSERT_EQ(cl.size(), 1u);
  EXPECT_EQ(jstr(cl[0], "params", "reason"), "bye");
  EXPECT_TRUE(bus.out.empty());
  EXPECT_EQ(sig_sua_count(), 0u);
  // The device goes: its key too.
  signal_srv_stop_rua(rua_of(dev));
  drain();
  EXPECT_EQ(bus.keys[id], 0);
}

TEST_F(MeetRemote, EndsThatCannotBeReached) {
  HTTPCLN* br = open_conn();
  do_register(br);
  // No instance holds the device: 480 and the browser's connection ends.
  ASSERT_EQ(send_json(br, R"({"method":"connect","params":{"deviceid":"nobody"},"id":2})"), 1);
  answer_lookups();
  EXPECT_NE(take_raw(br).find("480 Temporary unavailable"), std::string::npos);
  EXPECT_TRUE(rua_of(br)->stopping);
  drain();

  // A connect for a device not here is refused back to its sender.
  arrive(SIG_BUS_CONNECT, "there", {"there-S2", "not-here", "live/z", ""});
  SIG_BUS_MSG m;
  std::string to;
  ASSERT_TRUE(take(&m, &to));
  EXPECT_EQ(to, "there");
  EXPECT_EQ(m.kind, SIG_BUS_CLOSE);

  // The other instance dies: its sessions end here with a close.
  HTTPCLN* dev = open_conn();
  std::string id = do_register(dev);
  arrive(SIG_BUS_CONNECT, "there", {"there-S3", id, "live/y", ""});
  take_msgs(dev);
  sig_remote_instance_gone("there");
  auto cl = take_msgs(dev);
  ASSERT_EQ(cl.size(), 1u);
  EXPECT_EQ(jstr(cl[0], "method"), "close");
  EXPECT_EQ(sig_sua_count(), 0u);
}

TEST(MeetBusMsg, ParsesWhatItFormatsAndRefusesTheRest) {
  const char* fields[] = {"S", "dev", "live/x", "tok"};
  SIG_TXBUF b;
  sig_txbuf_init(&b);
  ASSERT_EQ(sig_bus_format(&b, SIG_BUS_CONNECT, "inst", 42, fields, 4), 1);
  std::string text(sig_txbuf_text(&b), b.len);
  sig_txbuf_free(&b);
  EXPECT_EQ(text, "MPB1 C inst 42\n1:S\n3:dev\n6:live/x\n3:tok\n");
  std::string copy = text;
  SIG_BUS_MSG m;
  ASSERT_EQ(sig_bus_parse(copy.data(), copy.size(), &m), 1);
  EXPECT_EQ(m.sent_us, 42u);
  EXPECT_STREQ(m.field[3], "tok");
  const char* bad[] = {
      "MPB1 C inst 42\n1:S\n3:dev\n6:live/x\n",        // a field short
      "MPB1 Q inst 42\n1:S\n1:x\n",                     // unknown kind
      "MPB1 T inst 42\n1:S\n5:x\n",                     // length past the end
      "MPB1 T inst 42\n1:S\n1:x\nextra",                // bytes after it
      "MPB2 T inst 42\n1:S\n1:x\n",                     // another version
      "MPB1 T  42\n1:S\n1:x\n",                         // no sender
      "MPB1 T inst 99999999999999999999\n1:S\n1:x\n",  // time too long
  };
  for (const char* t : bad) {
    std::string s = t;
    EXPECT_EQ(sig_bus_parse(s.data(), s.size(), &m), 0) << t;
  }
}

}  // namespace
