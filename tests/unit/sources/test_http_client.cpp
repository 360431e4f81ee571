/*
 * Checks the HTTP client's response assembly, its Basic and Digest credentials and its TLS
 * connection. In most tests the client reads from one end of a socket pair while the test writes
 * raw answers into the other, and http_cln_rx_timeout leaves the finished message in rx_msg. A 401
 * held there is what http_cln_set_auth works from, and http_cln_auth_line then produces the
 * request header. The last two tests start a Python and an openssl server as child processes, so
 * the client is measured against other implementations.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http/http_digest.h"
#include "http/http_msg.h"
#include "runtime/net_util.h"
#include "runtime/sys_buf.h"
#include "runtime/sys_log.h"
#include "sources/http_client.h"
#include "tests/unit/common/test_util.h"

namespace {

// Holds one client and the test's end of its connection. The message buffers are set up before
// each test body, since both parse and the receiving code need them.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_buf_init(16, 0);
    http_msg_buf_init(64);
    memset(&cln_, 0, sizeof(cln_));
    snprintf(cln_.host, sizeof(cln_.host), "%s", "127.0.0.1");
  }
  // Runs after failed tests too, and after tests that have already freed the client. peer_ is -1
  // unless a connection is open, which keeps close from being called on nothing.
  void TearDown() override {
    http_cln_free(&cln_);
    if (peer_ > 0) close(peer_);
  }
  // Gives the client one end of a connected pair as its socket, so no listening server is needed;
  // the test plays the server through peer_. A failing ASSERT leaves only this helper, not the
  // calling test.
  void open_pair() {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    cln_.cfd = sv[0];
    peer_ = sv[1];
  }
  // Expects one send to take the whole string, which suits the short messages used here.
  void put(const std::string& s) { ASSERT_EQ((ssize_t)s.size(), send(peer_, s.data(), s.size(), 0)); }
  // Parses a message without any socket. The buffer is one byte larger than the text for the NUL,
  // and the parser must report the full length as consumed, so the text has to end with the blank
  // line of the header. The caller releases the result with http_free_msg.
  HTTPMSG* parse(const std::string& text) {
    HTTPMSG* msg = http_get_msg_buf((int)text.size() + 1);
    memcpy(msg->msg_buf, text.data(), text.size());
    msg->msg_buf[text.size()] = '\0';
    EXPECT_EQ((int)text.size(), http_msg_parse_part1(msg->msg_buf, (int)text.size(), msg));
    return msg;
  }
  HTTP_CLIENT cln_;
  int peer_ = -1;
};

TEST_F(HttpClientTest, MakeResponseCountsAndVerifies) {
  const char* algorithms[] = {"", "MD5", "md5-sess", "SHA-256", "SHA-256-sess"};
  for (const char* alg : algorithms) {
    for (const char* qop : {"auth", ""}) {
      // Starts from zero for each combination, so the request counter begins at 1 again.
      DIGEST_INFO d = {};
      snprintf(d.auth_name, sizeof(d.auth_name), "user");
      snprintf(d.auth_pwd, sizeof(d.auth_pwd), "pw");
      snprintf(d.auth_realm, sizeof(d.auth_realm), "realm");
      snprintf(d.auth_nonce, sizeof(d.auth_nonce), "abc");
      snprintf(d.auth_uri, sizeof(d.auth_uri), "/x");
      snprintf(d.auth_algorithm, sizeof(d.auth_algorithm), "%s", alg);
      snprintf(d.auth_qop, sizeof(d.auth_qop), "%s", qop);
      ASSERT_EQ(1, digest_make_response(&d, "GET")) << alg;
      EXPECT_STREQ("00000001", d.auth_ncstr);
      EXPECT_EQ(16u, strlen(d.auth_cnonce));
      // The response is a hash in hex: SHA-256 has 32 bytes and gives 64 characters, MD5 has 16
      // and gives 32. An empty algorithm counts as MD5.
      EXPECT_EQ(strncmp(alg, "SHA", 3) == 0 ? 64u : 32u, strlen(d.auth_response)) << alg;
      // Realm and nonce come from a second struct, as a server would compare against its own
      // values and not those the client sent.
      DIGEST_INFO srv = {};
      snprintf(srv.auth_realm, sizeof(srv.auth_realm), "realm");
      snprintf(srv.auth_nonce, sizeof(srv.auth_nonce), "abc");
      EXPECT_EQ(1, http_digest_verify(&d, srv.auth_realm, srv.auth_nonce, "GET", "pw")) << alg << " " << qop;
      // The method is part of the hash, so a response made for GET must not verify for POST.
      EXPECT_EQ(0, http_digest_verify(&d, srv.auth_realm, srv.auth_nonce, "POST", "pw")) << alg << " " << qop;
      std::string first_cnonce = d.auth_cnonce;
      // A second response for the same nonce must raise the counter and draw a new cnonce.
      ASSERT_EQ(1, digest_make_response(&d, "GET"));
      EXPECT_STREQ("00000002", d.auth_ncstr);
      EXPECT_NE(first_cnonce, d.auth_cnonce);
    }
  }
  // An algorithm that is not supported is refused instead of being answered with a default hash.
  DIGEST_INFO bad = {};
  snprintf(bad.auth_algorithm, sizeof(bad.auth_algorithm), "SHA-512");
  EXPECT_EQ(0, digest_make_response(&bad, "GET"));
}

// ---- Challenges ----

TEST_F(HttpClientTest, ChallengeSelection) {
  struct {
    const char* name;
    std::string headers;
    // When this is 0 the four fields after it are not compared.
    int found;
    const char* realm;
    const char* qop;
    const char* algorithm;
    int opaque;
  } cases[] = {
      {"second usable",
       "WWW-Authenticate: Digest realm=\"a\", nonce=\"1\", algorithm=SHA-512\r\n"
       "WWW-Authenticate: Digest realm=\"b\", nonce=\"2\", qop=\"auth,auth-int\"\r\n",
       1, "b", "auth", "", 0},
      {"no realm skipped",
       "WWW-Authenticate: Digest nonce=\"1\"\r\nWWW-Authenticate: Digest realm=\"c\", nonce=\"3\"\r\n", 1, "c", "",
       "", 0},
      {"no nonce", "WWW-Authenticate: Digest realm=\"a\"\r\n", 0, "", "", "", 0},
      {"basic only", "WWW-Authenticate: Basic realm=\"a\"\r\n", 0, "", "", "", 0},
      {"basic then digest",
       "WWW-Authenticate: Basic realm=\"a\"\r\nX-Other: 1\r\nWWW-Authenticate: digest realm=\"d\", nonce=\"4\", "
       "algorithm=SHA-256-sess, opaque=\"op\"\r\n",
       1, "d", "", "SHA-256-sess", 1},
      {"auth-int only", "WWW-Authenticate: Digest realm=\"e\", nonce=\"5\", qop=\"auth-int\"\r\n", 1, "e", "", "", 0},
      {"authx is not auth", "WWW-Authenticate: Digest realm=\"f\", nonce=\"6\", qop=\"authx, xauth\"\r\n", 1, "f",
       "", "", 0},
      {"none", "", 0, "", "", "", 0},
  };
  // The first challenge that can be used wins. In "second usable" the SHA-512 header is passed
  // over and the offer "auth,auth-int" is reduced to "auth". A qop list without the exact item
  // "auth" does not rule the challenge out; it is taken with an empty qop.
  for (const auto& c : cases) {
    HTTPMSG* msg = parse("HTTP/1.1 401 Unauthorized\r\n" + c.headers + "Content-Length: 0\r\n\r\n");
    DIGEST_INFO d = {};
    EXPECT_EQ(c.found, digest_find_challenge(msg, &d)) << c.name;
    if (c.found) {
      EXPECT_STREQ(c.realm, d.auth_realm) << c.name;
      EXPECT_STREQ(c.qop, d.auth_qop) << c.name;
      EXPECT_STREQ(c.algorithm, d.auth_algorithm) << c.name;
      EXPECT_EQ(c.opaque, d.auth_opaque_flag) << c.name;
    }
    http_free_msg(msg);
  }
  EXPECT_EQ(0, digest_find_challenge(nullptr, nullptr));
}

// The steps build on each other: no credentials give an empty result, then a Basic challenge, then
// a Digest challenge received on the same connection.
TEST_F(HttpClientTest, AuthorizationLines) {
  open_pair();
  char line[1024];
  EXPECT_EQ(0, http_cln_auth_line(&cln_, "GET", line, sizeof(line)));  // no credentials
  put("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(1, http_cln_rx_timeout(&cln_, 2000));
  // Returns 0 because the 401 offers no Digest challenge, yet the credentials are kept and the
  // next line can be built as Basic.
  EXPECT_EQ(0, http_cln_set_auth(&cln_, "user", "pass"));
  int n = http_cln_auth_line(&cln_, "GET", line, sizeof(line));
  EXPECT_STREQ("Authorization: Basic dXNlcjpwYXNz\r\n", line);
  EXPECT_EQ((int)strlen(line), n);

  put("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\", "
      "opaque=\"o\", algorithm=MD5\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(1, http_cln_rx_timeout(&cln_, 2000));
  // Must be set before the line is built, since it becomes the uri field and goes into the
  // response hash.
  snprintf(cln_.url, sizeof(cln_.url), "/stream");
  EXPECT_EQ(1, http_cln_set_auth(&cln_, "user", "pass"));
  n = http_cln_auth_line(&cln_, "DESCRIBE", line, sizeof(line));
  std::string s(line, (size_t)n);
  // Position 0 means the line starts with this text. The response itself changes with the random
  // cnonce, so only the text around it is compared.
  EXPECT_EQ(0u, s.find("Authorization: Digest username=\"user\", realm=\"r\", nonce=\"n\", uri=\"/stream\", response=\""));
  EXPECT_NE(std::string::npos, s.find("\", opaque=\"o\", qop=\"auth\", cnonce=\""));
  EXPECT_NE(std::string::npos, s.find(", nc=00000001, algorithm=MD5\r\n"));
  // The first line break is also the last two characters, so the header is exactly one line.
  EXPECT_EQ(s.size() - 2, s.find("\r\n"));
  // The stored challenge is used again without a new 401, and only the counter moves on.
  n = http_cln_auth_line(&cln_, "DESCRIBE", line, sizeof(line));
  EXPECT_NE(nullptr, strstr(line, "nc=00000002"));
  // A small buffer is never overrun.
  char tiny[16];
  // With too little room the result is the length really written, without the NUL. send_get
  // depends on this when it adds the result to its offset.
  n = http_cln_auth_line(&cln_, "GET", tiny, sizeof(tiny));
  EXPECT_LT(n, (int)sizeof(tiny));
  EXPECT_EQ((size_t)n, strlen(tiny));
}

// ---- Response assembly ----

TEST_F(HttpClientTest, EmptyBodyIsCompleteWithTheHeader) {
  // With length 0 there is nothing to wait for after the blank line, and the content pointer stays
  // null instead of pointing at an empty string.
  open_pair();
  put("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(1, http_cln_rx_timeout(&cln_, 2000));
  ASSERT_NE(nullptr, cln_.rx_msg);
  EXPECT_EQ(200u, cln_.rx_msg->msg_sub_type);
  EXPECT_EQ(nullptr, http_get_ctt(cln_.rx_msg));
}

TEST_F(HttpClientTest, BodyInPiecesAndLargerThanTheInlineBuffer) {
  open_pair();
  std::string body(5000, 'b');
  // A different last byte shows up a body that lost its end or was shifted.
  body[4999] = 'z';
  std::string msg = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5000\r\n\r\n" + body + "EXTRA";
  // The 5072 bytes go out in 8 pieces, 700 bytes each but for the last of 172, with pauses between
  // them. The receiver therefore has to continue from a partly filled message several times.
  std::thread writer([&] {
    for (size_t i = 0; i < msg.size(); i += 700) {
      put(msg.substr(i, 700));
      usleep(2000);
    }
  });
  ASSERT_EQ(1, http_cln_rx_timeout(&cln_, 3000));
  writer.join();
  ASSERT_NE(nullptr, cln_.rx_msg);
  EXPECT_EQ(5000u, cln_.rx_msg->ctt_len);
  // Compares up to the first NUL, so the body must be terminated right after its 5000 bytes and
  // "EXTRA" must not be part of it.
  EXPECT_EQ(body, http_get_ctt(cln_.rx_msg));
}

// With neither a length nor chunks, only the end of the connection marks the end of the body.
TEST_F(HttpClientTest, JpegWithoutLengthEndsAtClose) {
  open_pair();
  put("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n\r\n");
  // The length is given because the bytes are picture data and not text: 2 marker bytes, 9
  // characters and 2 marker bytes make 13.
  put(std::string("\xff\xd8 picture \xff\xd9", 13));
  // Closes only the sending direction. The client reads end of file while peer_ remains valid for
  // TearDown.
  shutdown(peer_, SHUT_WR);
  ASSERT_EQ(1, http_cln_rx_timeout(&cln_, 2000));
  EXPECT_EQ(13u, cln_.ctt_len);
  ASSERT_NE(nullptr, http_get_ctt(cln_.rx_msg));
  EXPECT_EQ(0, memcmp("\xff\xd8 picture \xff\xd9", http_get_ctt(cln_.rx_msg), 13));
}

// The same end of file with no body bytes at all is still a complete answer, unlike the "closed
// early" case below, where a promised length is not reached.
TEST_F(HttpClientTest, CloseDelimitedBodyMayBeEmpty) {
  open_pair();
  put("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n\r\n");
  shutdown(peer_, SHUT_WR);
  ASSERT_EQ(1, http_cln_rx_timeout(&cln_, 2000));
  ASSERT_NE(nullptr, cln_.rx_msg);
  EXPECT_EQ(200u, cln_.rx_msg->msg_sub_type);
  EXPECT_EQ(0u, cln_.ctt_len);
}

TEST_F(HttpClientTest, SwitchingProtocolsKeepsTheBytesBehindIt) {
  open_pair();
  // Header and the first 4 bytes of the new protocol arrive in one write, so the client has
  // probably read them together. They must be handed out by http_cln_extra_data, since they will
  // not come from the socket again.
  put("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x02hi");
  ASSERT_EQ(1, http_cln_rx_timeout(&cln_, 2000));
  EXPECT_EQ(101u, cln_.rx_msg->msg_sub_type);
  int len = 0;
  const char* extra = http_cln_extra_data(&cln_, &len);
  ASSERT_EQ(4, len);
  EXPECT_EQ(0, memcmp("\x81\x02hi", extra, 4));
}

// Each case must return 0 and log its own reason. The length 4000000000 fits an unsigned 32-bit
// number but not a signed one, and is refused from the header alone, without waiting for a body.
// "silence" uses up the full 1000 ms.
TEST_F(HttpClientTest, FailuresAndTimeout) {
  struct {
    const char* name;
    std::string data;
    bool close_after;
    const char* log;
  } cases[] = {
      {"not http", "SSH-2.0-OpenSSH_9.2p1 Debian\r\n", false, "http_cln_rx_timeout, http_cln_rx failed\r\n"},
      {"closed early", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, "http_cln_rx, recv return = 0"},
      {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 4000000000\r\n\r\n", false, "too large"},
      {"silence", "", false, "http_cln_rx_timeout, timeout!!!\r\n"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    open_pair();
    if (!c.data.empty()) put(c.data);
    if (c.close_after) shutdown(peer_, SHUT_WR);
    EXPECT_EQ(0, http_cln_rx_timeout(&cln_, 1000)) << c.name;
    EXPECT_TRUE(log.contains(c.log)) << c.name << "\n" << log.text();
    // Each round opens a new pair, so the old client state has to go before open_pair overwrites
    // cfd.
    http_cln_free(&cln_);
    close(peer_);
    // Keeps TearDown from closing the same descriptor number a second time.
    peer_ = -1;
  }
  EXPECT_EQ(-1, http_cln_tx(&cln_, "x", 1));  // no socket
  http_cln_free(&cln_);                       // twice is harmless
}

// ---- Against independent peers ----

// A Digest server written with Python's hashlib (RFC 7616), one challenge
// per request without credentials; 200 when the response verifies. The
// first path segment names the algorithm.
const char* kDigestServer = R"PY(
import hashlib, socketserver, sys, re
REALM, NONCE, USER, PW = 'test@velocast', 'dcd98b7102dd2f0e8b11d0f600bfb0c093', 'Mufasa', 'Circle of Life'
class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline().decode()
        method, uri = line.split()[0], line.split()[1]
        alg = uri.split('/')[1]
        H = lambda s: (hashlib.sha256 if alg.upper().startswith('SHA-256') else hashlib.md5)(s.encode()).hexdigest()
        auth = None
        while True:
            h = self.rfile.readline().decode()
            if h in ('\r\n', '\n', ''): break
            if h.lower().startswith('authorization:'): auth = h.split(':', 1)[1].strip()
        if not auth:
            self.wfile.write(('HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm="%s", nonce="%s", '
                              'qop="auth", opaque="xyz", algorithm=%s\r\nContent-Length: 0\r\n\r\n' % (REALM, NONCE, alg)).encode())
            return
        p = dict(re.findall(r'(\w+)=(?:"([^"]*)"|([^,\s]*))', auth[7:]) and
                 [(k, a or b) for k, a, b in re.findall(r'(\w+)=(?:"([^"]*)"|([^,\s]*))', auth[7:])])
        ha1 = H('%s:%s:%s' % (USER, REALM, PW))
        if alg.lower().endswith('-sess'): ha1 = H('%s:%s:%s' % (ha1, NONCE, p['cnonce']))
        ha2 = H('%s:%s' % (method, p['uri']))
        expect = H(':'.join([ha1, NONCE, p['nc'], p['cnonce'], p['qop'], ha2]))
        ok = (p.get('response') == expect and p.get('username') == USER and p.get('opaque') == 'xyz'
              and p.get('algorithm') == alg and p['uri'] == uri)
        body = b'welcome' if ok else b'denied'
        self.wfile.write(b'HTTP/1.1 %d X\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n' % (200 if ok else 403, len(body)) + body)
srv = socketserver.TCPServer(('127.0.0.1', 0), Handler)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

// Ends the child process when it goes out of scope, also when an ASSERT leaves the test early. The
// defaults let the destructor skip whatever spawn did not reach, and waitpid collects the child so
// that no zombie remains.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (out) fclose(out);
  }
};

// Starts argv with stdout piped back; returns the child.
void spawn(Child* c, std::vector<std::string> args) {
  // args is a copy owned by this call, and the argv pointers refer to its strings. They only have
  // to last until execvp replaces the process image.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  c->pid = fork();
  if (c->pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only if execvp failed. The forked copy must end here, or it would return into the
    // test and run the rest of the suite a second time; _exit also skips the exit handlers
    // inherited from the parent.
    _exit(127);
  }
  // The parent must not keep the writing end, or a read from a child that died early would wait
  // forever instead of seeing end of file.
  close(fds[1]);
  c->out = fdopen(fds[0], "r");
}

int connect_local(int port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return tcp_connect_timeout((sockaddr*)&a, 2000);
}

// Serves for both rounds of authentication: without credentials http_cln_auth_line adds 0 bytes,
// afterwards it adds the Authorization line. The result is 1 only if the whole request was sent.
int send_get(HTTP_CLIENT* c) {
  char req[2048];
  int n = snprintf(req, sizeof(req), "GET %s HTTP/1.1\r\nHost: %s:%u\r\n", c->url, c->host, c->port);
  n += http_cln_auth_line(c, "GET", req + n, sizeof(req) - n);
  n += snprintf(req + n, sizeof(req) - n, "\r\n");
  return http_cln_tx(c, req, n) == n;
}

TEST_F(HttpClientTest, DigestAgainstIndependentServer) {
  ScopedTempDir dir;
  write_file("digest_server.py", kDigestServer);
  // Declared after dir and so destroyed before it: the server is stopped while its directory still
  // exists.
  Child server;
  spawn(&server, {"python3", dir.path() + "/digest_server.py"});
  int port = 0;
  // The server prints its port once it is bound, so this read both waits for the start and learns
  // the number.
  ASSERT_EQ(1, fscanf(server.out, "%d", &port));
  for (const char* alg : {"MD5", "SHA-256", "MD5-sess", "SHA-256-sess"}) {
    // Clears the credentials and the counter of the previous algorithm, so the first request again
    // goes out without an Authorization line.
    memset(&cln_, 0, sizeof(cln_));
    snprintf(cln_.host, sizeof(cln_.host), "127.0.0.1");
    snprintf(cln_.url, sizeof(cln_.url), "/%s/index.html", alg);
    cln_.port = (uint32_t)port;
    cln_.cfd = connect_local(port);
    ASSERT_GT(cln_.cfd, 0);
    ASSERT_TRUE(send_get(&cln_));
    ASSERT_EQ(1, http_cln_rx_timeout(&cln_, 3000)) << alg;
    ASSERT_EQ(401u, cln_.rx_msg->msg_sub_type);
    // Has to come before http_cln_free, which releases the 401 that holds the challenge. The
    // credentials and the url must outlast that call, because the second request is built from
    // them.
    ASSERT_EQ(1, http_cln_set_auth(&cln_, "Mufasa", "Circle of Life")) << alg;
    http_cln_free(&cln_);
    // The server handles one request per connection, so the authorized request needs a new one.
    cln_.cfd = connect_local(port);
    ASSERT_TRUE(send_get(&cln_));
    ASSERT_EQ(1, http_cln_rx_timeout(&cln_, 3000)) << alg;
    EXPECT_EQ(200u, cln_.rx_msg->msg_sub_type) << alg;
    EXPECT_STREQ("welcome", http_get_ctt(cln_.rx_msg)) << alg;
    http_cln_free(&cln_);
  }
}

// TLS against openssl s_server with a certificate made for 127.0.0.1.
TEST_F(HttpClientTest, TlsVerifiesCertificateAndName) {
  // openssl writes key.pem and cert.pem under relative names and they are read back through
  // dir.path(), so the temporary directory has to be the working directory.
  ScopedTempDir dir;
  std::string gen =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout key.pem -out cert.pem >/dev/null 2>&1";
  ASSERT_EQ(0, system(gen.c_str()));
  // Binding with port 0 lets the kernel choose a free port, and getsockname reads it back. The
  // probe is closed so that openssl can bind the same number.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, (sockaddr*)&a, sizeof(a));
  socklen_t alen = sizeof(a);
  getsockname(probe, (sockaddr*)&a, &alen);
  int port = ntohs(a.sin_port);
  close(probe);
  Child server;
  spawn(&server, {"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                  dir.path() + "/cert.pem", "-key", dir.path() + "/key.pem", "-www"});
  int fd = 0;
  // s_server does not report here when it is ready, so connecting is tried up to 100 times with 50
  // ms before each try, about 5 seconds of waiting.
  for (int i = 0; i < 100 && fd <= 0; i++) {
    usleep(50000);
    fd = connect_local(port);
  }
  ASSERT_GT(fd, 0);
  close(fd);

  struct {
    const char* name;
    const char* host;
    bool trust;
    int ok;
  } cases[] = {
      {"trusted and matching", "127.0.0.1", true, 1},
      {"name mismatch", "localhost", true, 0},
      {"untrusted", "127.0.0.1", false, 0},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // OpenSSL takes its default trusted certificates from this variable, so it is set before the
    // handshake of each case. The certificate is self-signed and therefore acts as its own
    // authority; with a file that does not exist nothing vouches for it.
    setenv("SSL_CERT_FILE", c.trust ? (dir.path() + "/cert.pem").c_str() : "/nonexistent.pem", 1);
    memset(&cln_, 0, sizeof(cln_));
    snprintf(cln_.host, sizeof(cln_.host), "%s", c.host);
    snprintf(cln_.url, sizeof(cln_.url), "/");
    cln_.port = (uint32_t)port;
    cln_.cfd = connect_local(port);
    ASSERT_GT(cln_.cfd, 0);
    EXPECT_EQ(c.ok, http_cln_ssl_conn(&cln_, 3000)) << c.name;
    if (c.ok) {
      ASSERT_TRUE(send_get(&cln_));
      ASSERT_EQ(1, http_cln_rx_timeout(&cln_, 3000));
      EXPECT_EQ(200u, cln_.rx_msg->msg_sub_type);
    } else {
      EXPECT_TRUE(log.contains("http_cln_ssl_conn, SSL_connect failed!\r\n")) << c.name;
    }
    http_cln_free(&cln_);
  }
  // The environment belongs to the whole process, so tests that run later would otherwise inherit
  // the last value.
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
