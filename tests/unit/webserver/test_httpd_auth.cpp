// Digest access control against curl and hand-made Authorization headers
// (MD5, SHA-256, their session variants), computed here with OpenSSL; nonces
// of five minutes and request counts that cannot be replayed; the device id
// and the session status behind the same credentials.
#include <openssl/evp.h>

#include <atomic>
#include <regex>

#include "tests/unit/webserver/web_fixture.h"
#include "webserver/httpd_internal.h"

namespace {

// Gives lower-case hex, two digits per byte: 32 for MD5 and 64 for SHA-256. Any name other than
// exactly "SHA-256" is hashed with MD5, so the caller must reduce variants to their base name
// first.
std::string hash_hex(const std::string& alg, const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const EVP_MD* md = alg == "SHA-256" ? EVP_sha256() : EVP_md5();
  EVP_Digest(text.data(), text.size(), out, &n, md, nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; i++) {
    s += hex[out[i] >> 4];
    s += hex[out[i] & 15];
  }
  return s;
}

// The defaults are a login the server accepts once uri is set. A test changes single fields to get
// one particular deviation.
struct Creds {
  std::string user = "alice";
  std::string password = "s3cret";
  std::string realm = "quillmark";
  std::string algorithm;  // as sent; "" sends none
  std::string uri;
  std::string method = "GET";
  bool qop = true;
  std::string nc = "00000001";
  std::string cnonce = "0a4f113b";
};

// Authorization header value for the server nonce, per RFC 7616.
std::string digest_header(const Creds& c, const std::string& nonce) {
  // The upper-case copy is only for choosing the hash, so "sha-256" works too; the header carries
  // the spelling as given.
  std::string upper = c.algorithm;
  for (char& ch : upper) ch = char(toupper(static_cast<unsigned char>(ch)));
  // A prefix test, so SHA-256-sess counts as SHA-256. All else, SHA-512 included, is computed with
  // MD5; those rows expect a refusal anyway.
  std::string base = upper.rfind("SHA-256", 0) == 0 ? "SHA-256" : "MD5";
  std::string ha1 = hash_hex(base, c.user + ":" + c.realm + ":" + c.password);
  // The session variants hash the first result again with both nonces. The size test comes first
  // because size() - 5 would wrap around for shorter names and make substr throw. "MD5-sess" has 8
  // characters, the last five of which match.
  if (c.algorithm.size() > 5 && c.algorithm.substr(c.algorithm.size() - 5) == "-sess") {
    ha1 = hash_hex(base, ha1 + ":" + nonce + ":" + c.cnonce);
  }
  std::string ha2 = hash_hex(base, c.method + ":" + c.uri);
  // The form without qop leaves out the count and the client nonce, so nothing in it tells two
  // requests with one nonce apart.
  std::string response = c.qop ? hash_hex(base, ha1 + ":" + nonce + ":" + c.nc + ":" + c.cnonce + ":auth:" + ha2)
                               : hash_hex(base, ha1 + ":" + nonce + ":" + ha2);
  std::string h = "Digest username=\"" + c.user + "\", realm=\"" + c.realm + "\", nonce=\"" + nonce + "\", uri=\"" +
                  c.uri + "\", response=\"" + response + "\"";
  // RFC 7616 has qop, nc and algorithm without quotes, the other values with them.
  if (c.qop) h += ", qop=auth, nc=" + c.nc + ", cnonce=\"" + c.cnonce + "\"";
  if (!c.algorithm.empty()) h += ", algorithm=" + c.algorithm;
  return h;
}

class WebAuth : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    program_.update([&] {
      program_.need_auth = true;
      // Bob's empty password is a real one: he can log in with it, which differs from a user who
      // does not exist.
      program_.users = {{"alice", "s3cret"}, {"bob", ""}};
    });
    write_file("html/main.html", "<p>main</p>");
    write_file("html/peer.html", "<p>peer</p>");
    write_file("html/app.js", "js");
    write_file("html/style.css", "css");
    write_file("html/pic.png", "png");
    start();
  }
  // Each call makes a request without credentials and takes the nonce from its 401. The regex
  // finds the first of the two challenges, which is enough as both carry the same nonce. If none
  // is found, the failure is recorded and an empty string returned.
  std::string nonce() {
    Reply r = curl("/main.html");
    std::smatch m;
    std::regex re("nonce=\"([0-9A-F]{16})\"");
    EXPECT_TRUE(std::regex_search(r.headers, m, re)) << r.headers;
    return m.size() > 1 ? m[1].str() : "";
  }
  int get_with(const std::string& path, const std::string& authorization) {
    // The value is full of double quotes, so the shell argument uses single ones; no field may
    // contain a single quote.
    return curl(path, "-H 'Authorization: " + authorization + "'").status;
  }
};

TEST_F(WebAuth, ChallengeOffersBothAlgorithmsWithAFreshNonce) {
  Reply r = curl("/main.html");
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.body.find("<H4>401 Unauthorized</H4>\nAuthorization required.\n"), std::string::npos);
  // The line must end right after the nonce, so this cannot match the SHA-256 challenge. With no
  // algorithm named, a client takes MD5.
  std::regex md5("\r\nWWW-Authenticate: Digest realm=\"quillmark\", qop=\"auth\", nonce=\"([0-9A-F]{16})\"\r\n");
  std::regex sha("\r\nWWW-Authenticate: Digest realm=\"quillmark\", qop=\"auth\", nonce=\"([0-9A-F]{16})\", "
                 "algorithm=SHA-256\r\n");
  std::smatch m1, m2;
  ASSERT_TRUE(std::regex_search(r.headers, m1, md5)) << r.headers;
  ASSERT_TRUE(std::regex_search(r.headers, m2, sha)) << r.headers;
  // One nonce serves both challenges, so the client may choose either algorithm.
  EXPECT_EQ(m1[1].str(), m2[1].str());
  for (const char* path : {"/", "/peer.html", "/velocast?streamid=myapp/screenlive", "/pic.png", "/getdeviceid",
                           "/getsessions"}) {
    Reply again = curl(path);
    EXPECT_EQ(again.status, 401) << path;
    // None of these later challenges may hand out the first nonce again; a shared nonce would mix
    // up the request counts of different clients.
    EXPECT_EQ(again.headers.find("nonce=\"" + m1[1].str() + "\""), std::string::npos) << path;
  }
}

TEST_F(WebAuth, CurlDigestLogsIn) {
  Reply r = curl("/main.html", "--digest -u alice:s3cret");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>main</p>");
  // The colon with nothing after it gives curl an empty password, so it does not ask for one.
  r = curl("/velocast?streamid=myapp/screenlive", "--digest -u bob:");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>peer</p>");
  EXPECT_EQ(curl("/main.html", "--digest -u alice:wrong").status, 401);
  EXPECT_EQ(curl("/main.html", "--digest -u mallory:s3cret").status, 401);
  // Right name and password, but in the Basic scheme, which the server does not accept.
  EXPECT_EQ(curl("/main.html", "--basic -u alice:s3cret").status, 401);
}

TEST_F(WebAuth, HandMadeResponsesOfEveryAlgorithm) {
  // No algorithm means MD5, and names are matched without regard to case. The two refused rows
  // name algorithms that the challenge did not offer.
  struct Case {
    const char* algorithm;
    bool qop;
    int status;
  } cases[] = {
      {"", true, 200},          {"", false, 200},        {"MD5", true, 200},
      {"md5", true, 200},       {"MD5-sess", true, 200}, {"SHA-256", true, 200},
      {"sha-256", false, 200},  {"SHA-256-sess", true, 200},
      {"SHA-512", true, 401},   {"SHA-512-256", true, 401},
  };
  for (const Case& c : cases) {
    Creds cr;
    cr.algorithm = c.algorithm;
    cr.qop = c.qop;
    cr.uri = "/main.html";
    // Every row gets its own nonce because all of them send the count 1, and a nonce without qop
    // is good for one request only.
    EXPECT_EQ(get_with("/main.html", digest_header(cr, nonce())), c.status) << c.algorithm << " qop " << c.qop;
  }
}

TEST_F(WebAuth, ACapturedHeaderCannotBeReplayed) {
  std::string n = nonce();
  Creds c;
  c.uri = "/main.html";
  std::string first = digest_header(c, n);
  EXPECT_EQ(get_with("/main.html", first), 200);
  EXPECT_EQ(get_with("/main.html", first), 401) << "same nc again";
  // Counts may skip but not go back. After 1 and 3, the 2 is refused although it was never used,
  // so requests of one client that overtake each other cost a new challenge.
  c.nc = "00000003";
  EXPECT_EQ(get_with("/main.html", digest_header(c, n)), 200) << "a higher count";
  c.nc = "00000002";
  EXPECT_EQ(get_with("/main.html", digest_header(c, n)), 401) << "a lower count";
  // Without qop a nonce serves one request.
  Creds plain;
  plain.uri = "/main.html";
  plain.qop = false;
  std::string once = digest_header(plain, nonce());
  EXPECT_EQ(get_with("/main.html", once), 200);
  EXPECT_EQ(get_with("/main.html", once), 401);
}

// Moved by the test while the server's threads read it.
std::atomic<uint64_t> g_clock_us{1000000};
// The hook is a plain function pointer and cannot carry state, which is why the time is a global.
uint64_t fake_clock() { return g_clock_us.load(); }

TEST_F(WebAuth, ANonceGoesStaleAfterFiveMinutes) {
  g_clock_us = 1000000;
  httpd_set_clock(fake_clock);
  std::string n = nonce();
  Creds c;
  c.uri = "/main.html";
  // The clock counts microseconds, so the factor is a million, and the cast makes the product 64
  // bits wide. The nonce is now exactly as old as its life allows and is still accepted.
  g_clock_us += uint64_t(HTTPD_NONCE_LIFE_SEC) * 1000000;
  EXPECT_EQ(get_with("/main.html", digest_header(c, n)), 200) << "still young enough";
  // A little more than one second further, so the age is over the limit even when counted in whole
  // seconds.
  g_clock_us += 1000001;
  // A higher count than the one before, so age is the only reason left for the refusal.
  c.nc = "00000002";
  Reply r = curl("/main.html", "-H 'Authorization: " + digest_header(c, n) + "'");
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.headers.find("stale=true"), std::string::npos) << "right password, old nonce: " << r.headers;
  // A wrong password never learns that the nonce was stale.
  c.password = "nope";
  c.nc = "00000003";
  r = curl("/main.html", "-H 'Authorization: " + digest_header(c, n) + "'");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.headers.find("stale=true"), std::string::npos);
  // Curl follows the new challenge as browsers do.
  EXPECT_EQ(curl("/main.html", "--digest -u alice:s3cret").status, 200);
  // The clock is set for the whole process, so later tests would run on the frozen time without
  // this. A fatal ASSERT earlier in the test would skip the line; the tests that change the clock
  // use EXPECT.
  httpd_set_clock(nullptr);
}

// Challenges nobody answers, as fast as a flood of 10,000 a second brings
// them: issued here directly (the answer goes nowhere), each one as a
// request without credentials gets it.
void flood_challenges(HTTPD* httpd, int count) {
  // A zeroed client is enough here, as the call matters for the nonce it issues and not for the
  // answer.
  HTTPCLN nowhere{};
  for (int i = 0; i < count; i++) httpd_send_unauthorized(httpd, &nowhere, 0);
}

TEST_F(WebAuth, AClientAnsweringWithinTenSecondsLogsInUnderAFlood) {
  g_clock_us = 1000000;
  httpd_set_clock(fake_clock);
  Creds c;
  c.uri = "/main.html";
  // A client that answers 10 s after its challenge, while 10,000 other
  // challenges a second go unanswered.
  std::string waiting = nonce();
  // Ten rounds of 10,000 challenges and one second each: the waiting nonce has to outlast 100,000
  // newer ones and is 10 s old when it is used.
  for (int s = 0; s < 10; s++) {
    flood_challenges(httpd_, 10000);
    g_clock_us += 1000000;
  }
  EXPECT_EQ(get_with("/main.html", digest_header(c, waiting)), 200);
  // Logged-in clients go on with their nonce whatever comes after.
  std::string early = nonce();
  c.nc = "00000001";
  EXPECT_EQ(get_with("/main.html", digest_header(c, early)), 200);
  // Three times the flood above, and more than an unanswered nonce needs to survive. A nonce that
  // has logged in must not be pushed out by unanswered ones.
  flood_challenges(httpd_, 300000);
  c.nc = "00000002";
  EXPECT_EQ(get_with("/main.html", digest_header(c, early)), 200);
  // The count is still 2, one above the first use of this nonce, so it too has kept its place and
  // its count through the second flood.
  EXPECT_EQ(get_with("/main.html", digest_header(c, waiting)), 200);
  // One that waits through a whole ring of challenges retries after a
  // fresh 401 (stale: its password was right), as browsers do.
  std::string late = nonce();
  // One challenge for each slot, so the ring has come round to the entry of the late nonce.
  flood_challenges(httpd_, int(HTTPD_PENDING_SLOTS));
  c.nc = "00000001";
  Reply r = curl("/main.html", "-H 'Authorization: " + digest_header(c, late) + "'");
  EXPECT_EQ(r.status, 401);
  // The clock has not moved since this nonce was issued. One pushed out of the ring is reported as
  // stale just like an old one, so the client retries without asking for the password again.
  EXPECT_NE(r.headers.find("stale=true"), std::string::npos) << r.headers;
  httpd_set_clock(nullptr);
}

TEST_F(WebAuth, ResponsesThatMustFail) {
  std::string n = nonce();
  Creds good;
  good.algorithm = "SHA-256";
  good.uri = "/main.html";
  // ASSERT, because refusals below would mean little if the unchanged credentials were not
  // accepted either.
  ASSERT_EQ(get_with("/main.html", digest_header(good, n)), 200);

  Creds c = good;
  c.password = "other";
  EXPECT_EQ(get_with("/main.html", digest_header(c, n)), 401) << "wrong password";
  c = good;
  c.user = "mallory";
  EXPECT_EQ(get_with("/main.html", digest_header(c, n)), 401) << "unknown user";
  c = good;
  c.user = "";
  EXPECT_EQ(get_with("/main.html", digest_header(c, n)), 401) << "empty user";
  // Well formed, 16 hexadecimal digits, but not the nonce this client was given.
  EXPECT_EQ(get_with("/main.html", digest_header(good, "0123456789ABCDEF")), 401) << "other nonce";
  c = good;
  c.realm = "elsewhere";
  EXPECT_EQ(get_with("/main.html", digest_header(c, n)), 401) << "response for another realm";
  c = good;
  // The response is correct for /peer.html, while the request itself asks for /main.html.
  c.uri = "/peer.html";
  EXPECT_EQ(get_with("/main.html", digest_header(c, n)), 401) << "credentials for another target";
  c = good;
  // The method is part of the hash but not of the header, so the server must take it from the
  // request, here a GET.
  c.method = "POST";
  EXPECT_EQ(get_with("/main.html", digest_header(c, n)), 401) << "response for another method";
  c = good;
  c.nc = "0000000g";
  EXPECT_EQ(get_with("/main.html", digest_header(c, n)), 401) << "nc not hexadecimal";
  EXPECT_EQ(get_with("/main.html", "Digest username=\"alice\", realm=\"quillmark\", nonce=\"" + n + "\""), 401)
      << "fields missing";
}

TEST_F(WebAuth, ResponseIsComparedWithoutRegardToCase) {
  std::string n = nonce();
  Creds c;
  c.uri = "/main.html";
  std::string h = digest_header(c, n);
  // The 10 characters of response=" are skipped, and the loop stops at the closing quote, so only
  // the hex digits change case and the nonce and names stay as they were.
  size_t p = h.find("response=\"") + 10;
  for (size_t i = p; h[i] != '"'; i++) h[i] = char(toupper(static_cast<unsigned char>(h[i])));
  EXPECT_EQ(get_with("/main.html", h), 200);
}

TEST_F(WebAuth, QueryIsPartOfTheDigestUri) {
  std::string n = nonce();
  Creds c;
  // The whole target goes into the hash, query included and the plus undecoded. Cutting it at the
  // question mark or decoding it on either side would give another hash.
  c.uri = "/velocast?streamid=myapp/screenlive+audiodevice";
  EXPECT_EQ(get_with(c.uri, digest_header(c, n)), 200);
}

TEST_F(WebAuth, PublicFilesAndTheSignalingUrlNeedNoCredentials) {
  // need_auth is on from SetUp. Scripts and styles are open, but not all files are: the challenge
  // test gets a 401 for /pic.png.
  EXPECT_EQ(curl("/app.js").status, 200);
  EXPECT_EQ(curl("/style.css").status, 200);
  EXPECT_EQ(curl("/getmeetpoint").status, 200);
  EXPECT_EQ(curl("/readme.txt").status, 404);  // no table row: not found before any challenge
}

TEST_F(WebAuth, DeviceIdAndStatusBehindTheCredentials) {
  program_.update([&] {
    program_.ticket = "60.0011223344556677.abc";
    program_.sessions = "[{\"index\":0}]";
  });
  EXPECT_EQ(curl("/getdeviceid").status, 401);
  Reply r = curl("/getdeviceid", "--digest -u alice:s3cret");
  EXPECT_EQ(r.status, 200);
  // The ticket is added to the device id only for a caller who got past the credentials.
  EXPECT_EQ(r.body, "{\"deviceid\":\"0012D687-41C6\",\"ticket\":\"60.0011223344556677.abc\"}");
  EXPECT_EQ(curl("/getsessions").status, 401);
  r = curl("/getsessions", "--digest -u bob:");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[{\"index\":0}]");
  // The answer after the 401 of the Digest exchange.
  EXPECT_NE(r.headers.rfind("Content-Type: application/json"), std::string::npos) << r.headers;
  // Without authentication: as before, no ticket.
  program_.update([&] {
    program_.need_auth = false;
    program_.ticket = "";
  });
  r = curl("/getdeviceid");
  EXPECT_EQ(r.status, 200);
  // With an empty ticket the member is left out altogether, not sent as an empty string.
  EXPECT_EQ(r.body, "{\"deviceid\":\"0012D687-41C6\"}");
}

TEST_F(WebAuth, NoAuthenticationWhenNotRequired) {
  program_.update([&] { program_.need_auth = false; });
  Reply r = curl("/main.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("WWW-Authenticate"), "");
  // The lookup hook is still called: it is the one that says whether credentials are needed, so a
  // change of need_auth works without a restart.
  EXPECT_GT(program_.lookup_count(), 0);
}

TEST_F(WebAuth, NoLookupHookMeansNoAuthentication) {
  // All hooks are null here, and need_auth is still set in the program, but without a lookup hook
  // nobody asks it.
  HTTPD_HOOKS hooks = {};
  httpd_set_hooks(httpd_, &hooks);
  EXPECT_EQ(curl("/main.html").status, 200);
}

}  // namespace
