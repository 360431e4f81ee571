// Time-limited TURN credentials: the formula against a fixed vector, which
// entries get them, and what a connect hands each end.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "meet_fake.h"
#include "signaling/sig_turn.h"

namespace {

// Zeroing the struct first leaves any field not written here empty. With the default arguments the
// entry has no static user, and text too long for a field is cut by snprintf but still terminated.
ICE_SERVER entry(const char* url, const char* user = "", const char* pass = "") {
  ICE_SERVER s = {};
  snprintf(s.url, sizeof(s.url), "%s", url);
  snprintf(s.username, sizeof(s.username), "%s", user);
  snprintf(s.credential, sizeof(s.credential), "%s", pass);
  return s;
}

// base64(HMAC-SHA1("north", "1700000000:abc")), computed apart from this code.
TEST(SigTurn, CredentialMatchesAFixedVector) {
  char user[ICE_SERVER_TEXT_MAX + 1], pass[ICE_SERVER_TEXT_MAX + 1];
  ASSERT_EQ(1, sig_turn_credential("north", 1700000000, "abc", user, sizeof(user), pass, sizeof(pass)));
  EXPECT_STREQ("1700000000:abc", user);
  EXPECT_STREQ("g5HTmCBrPDhYXFpM/1dHUtfE+c4=", pass);
  // Nothing is left half written when a text does not fit.
  char small[8] = "x";
  // The user name takes 14 characters plus its terminator, so 8 bytes cannot hold it.
  EXPECT_EQ(0, sig_turn_credential("north", 1700000000, "abc", small, sizeof(small), pass, sizeof(pass)));
  EXPECT_STREQ("", small);
  // Here the user name fits but the credential does not: a 20-byte SHA-1 digest is 28 characters
  // in base64. The name must be emptied too, so a caller never sees one half of the pair.
  EXPECT_EQ(0, sig_turn_credential("north", 1700000000, "abc", user, sizeof(user), small, sizeof(small)));
  EXPECT_STREQ("", user);
}

TEST(SigTurn, OnlyTurnEntriesWithoutAStaticUserGetCredentials) {
  struct Case {
    ICE_SERVER in;
    bool granted;
  } cases[] = {
      {entry("turn:10.0.0.1:3478"), true},
      {entry("turns:10.0.0.1:5349"), true},
      {entry("TURN:10.0.0.1:3478"), true},
      {entry("stun:10.0.0.1:3478"), false},
      {entry("turn:10.0.0.1:3478", "static", "password"), false},
  };
  for (const Case& c : cases) {
    ICE_SERVER out;
    // The time 1700000000 plus a lifetime of 60 gives the expiry 1700000060 expected in the user
    // name.
    ASSERT_EQ(1, sig_turn_grant(&c.in, 1, "north", 60, 1700000000, "abc", &out));
    EXPECT_STREQ(c.in.url, out.url);
    if (c.granted) {
      EXPECT_STREQ("1700000060:abc", out.username) << c.in.url;
      char user[80], pass[80];
      // Recomputing the password checks which expiry and id went into it; the formula itself is
      // pinned by the fixed vector above.
      sig_turn_credential("north", 1700000060, "abc", user, sizeof(user), pass, sizeof(pass));
      EXPECT_STREQ(pass, out.credential) << c.in.url;
    } else {
      // The stun entry must stay without a user, and the static one must keep "static" and
      // "password".
      EXPECT_STREQ(c.in.username, out.username) << c.in.url;
      EXPECT_STREQ(c.in.credential, out.credential) << c.in.url;
    }
    // Without a secret nothing changes.
    ASSERT_EQ(1, sig_turn_grant(&c.in, 1, "", 60, 1700000000, "abc", &out));
    EXPECT_STREQ(c.in.username, out.username);
    EXPECT_STREQ(c.in.credential, out.credential);
  }
}

class MeetTurn : public MeetCore {};

// Device and browser each get their own user name, which names the
// connection and the expiry; the secret never goes out.
TEST_F(MeetTurn, EachEndOfAConnectGetsItsOwnCredentials) {
  g_sig_cfg.ice_server_nums = 2;
  g_sig_cfg.ice_server[1] = entry("turn:10.0.0.1:3478");
  snprintf(g_sig_cfg.turn_secret, sizeof(g_sig_cfg.turn_secret), "%s", "the-shared-secret");
  g_sig_cfg.turn_ttl = 600;
  HTTPCLN* dev = open_conn();
  HTTPCLN* br = open_conn();
  std::string dev_id = do_register(dev);
  std::string br_id = do_register(br);
  // The connect reads the real clock, so its time is bracketed: the expiry may lie anywhere from
  // before + 600 to after + 600, even if a second turns over meanwhile.
  uint64_t before = uint64_t(time(nullptr));
  ASSERT_EQ(1, send_json(br, "{\"method\":\"connect\",\"params\":{\"deviceid\":\"" + dev_id + "\"},\"id\":2}"));
  uint64_t after = uint64_t(time(nullptr));
  auto to_dev = take_msgs(dev);
  auto to_br = take_msgs(br);
  ASSERT_EQ(1u, to_dev.size());
  ASSERT_EQ(1u, to_br.size());
  // The device finds its list in the params of a request, the browser in the result of its reply.
  // Both pointers lead into the parsed messages, so they are not freed here.
  struct End {
    cJSON* servers;
    std::string id;
  } ends[] = {{cJSON_GetObjectItem(cJSON_GetObjectItem(to_dev[0], "params"), "iceServers"), dev_id},
              {cJSON_GetObjectItem(cJSON_GetObjectItem(to_br[0], "result"), "iceServers"), br_id}};
  for (const End& e : ends) {
    ASSERT_EQ(2, cJSON_GetArraySize(e.servers));
    EXPECT_EQ(nullptr, cJSON_GetObjectItem(cJSON_GetArrayItem(e.servers, 0), "username"));
    cJSON* turn = cJSON_GetArrayItem(e.servers, 1);
    std::string user = jstr(turn, "username");
    size_t colon = user.find(':');
    // Stops before the split below, since without a colon stoull could throw on text that is no
    // number.
    ASSERT_NE(std::string::npos, colon) << user;
    uint64_t expiry = std::stoull(user.substr(0, colon));
    EXPECT_GE(expiry, before + 600);
    EXPECT_LE(expiry, after + 600);
    EXPECT_EQ(e.id, user.substr(colon + 1));
    char u[80], p[80];
    sig_turn_credential("the-shared-secret", expiry, e.id.c_str(), u, sizeof(u), p, sizeof(p));
    EXPECT_EQ(std::string(p), jstr(turn, "credential"));
    // Printing the whole list searches every field of every entry for the secret.
    char* text = cJSON_PrintUnformatted(e.servers);
    EXPECT_EQ(nullptr, strstr(text, "the-shared-secret"));
    cJSON_free(text);
  }
  EXPECT_NE(jstr(cJSON_GetArrayItem(ends[0].servers, 1), "username"),
            jstr(cJSON_GetArrayItem(ends[1].servers, 1), "username"));
}

}  // namespace
