// Files, the virtual path, content types, error answers and path checks,
// with curl and raw requests against a live listener.
#include <sys/stat.h>
#include <unistd.h>

#include "tests/unit/webserver/web_fixture.h"

namespace {

// Fills a folder with small files, starts a server on it and checks status, headers and body of
// what comes back. Well-formed requests go through curl(), while malformed request lines go
// through raw(), which sends the bytes untouched. big_content supplies repeatable mixed bytes for
// the large transfers. A file placed one level above the served folder shows whether a path can
// escape. The last test rebuilds the listener without an HTTPD record.
std::string big_content(size_t n) {
  std::string s(n, ' ');
  uint32_t x = 12345;
  for (size_t i = 0; i < n; i++) {
    // Unsigned arithmetic wraps at 32 bits, and the fixed seed gives the same bytes on each run.
    // The top byte is taken because the low bits of such a generator repeat quickly.
    x = x * 1103515245u + 12345u;
    s[i] = char(x >> 24);
  }
  return s;
}

class WebFiles : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    write_file("html/main.html", "<p>main</p>");
    write_file("html/peer.html", "<p>peer</p>");
    ASSERT_EQ(mkdir("html/js", 0755), 0);
    // A second main page with its own text, to tell "/js/" from "/".
    write_file("html/js/main.html", "<p>js main</p>");
    write_file("html/app.js", "var a = 1;");
    write_file("html/style.css", "p { color: red; }");
    write_file("html/readme.txt", "text");
    // Exists on disk but must give 404, since the type patterns are case-sensitive.
    write_file("html/Index.HTML", "upper");
    // The length is given because the content ends in two zero bytes, which would otherwise be cut
    // off.
    write_file("html/pic.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    write_file("html/empty.html", "");
    // Lies outside html; its text "outside" must not turn up in an answer.
    write_file("secret.html", "outside");
    start();
  }
};

TEST_F(WebFiles, ServesFilesWithTheirContentType) {
  // A path ending in a slash gets main.html of that folder, and velocast in any case gets
  // peer.html. The query is dropped before the file is looked up, even when it contains slashes.
  struct Case {
    const char* path;
    const char* body;
    const char* type;
  } cases[] = {
      {"/", "<p>main</p>", "text/html"},
      {"/main.html", "<p>main</p>", "text/html"},
      {"/js/", "<p>js main</p>", "text/html"},
      {"/app.js", "var a = 1;", "text/js"},
      {"/style.css", "p { color: red; }", "text/css"},
      {"/velocast?app=live", "<p>peer</p>", "text/html"},
      {"/VeloCast?streamid=myapp/screenlive+audiodevice", "<p>peer</p>", "text/html"},
      {"/main.html?x=1&y=/a/b", "<p>main</p>", "text/html"},
      {"/?streamid=1", "<p>main</p>", "text/html"},
  };
  for (const Case& c : cases) {
    Reply r = curl(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(strlen(c.body))) << c.path;
    EXPECT_EQ(r.header("Server"), "Quillmark");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.header("Connection"), "close");
  }
}

TEST_F(WebFiles, BinaryAndEmptyFiles) {
  Reply r = curl("/pic.png");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  EXPECT_EQ(r.header("Content-Type"), "image/png");
  r = curl("/empty.html");
  EXPECT_EQ(r.status, 200);
  // An empty file is a found file: 200 with length 0, not 404.
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_EQ(r.body, "");
}

TEST_F(WebFiles, DateHeaderIsHttpDate) {
  Reply r = curl("/");
  std::string date = r.header("Date");
  struct tm t = {};
  // strptime returns null on a mismatch, otherwise the place where it stopped. That must be the
  // end of the text, so nothing may follow GMT.
  const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &t);
  ASSERT_NE(end, nullptr) << date;
  EXPECT_EQ(*end, '\0');
  time_t now = time(nullptr);
  // timegm reads the fields as UTC, so the time zone of the machine does not matter.
  EXPECT_LT(llabs(static_cast<long long>(timegm(&t) - now)), 60);
}

TEST_F(WebFiles, LargeFilesAreSentWhole) {
  // 1048576 bytes, then 3145735, a size that does not end on a round block.
  for (size_t n : {size_t(1) << 20, (size_t(3) << 20) + 7}) {
    std::string content = big_content(n);
    write_file("html/big.mpeg", content);
    Reply r = curl("/big.mpeg");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "video/mpeg");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(n));
    EXPECT_EQ(r.body.size(), n);
    // Compared as a bool so that a failure does not print megabytes of binary data.
    EXPECT_TRUE(r.body == content) << "content differs for " << n;
  }
}

TEST_F(WebFiles, NotFoundAnswers) {
  // No table row, case-sensitive patterns, files that cannot be opened.
  ASSERT_EQ(mkdir("html/dir.html", 0755), 0);
  // Opening a pipe that has no writer normally blocks. A server that did so would run into curl's
  // time limit and fail the status check.
  ASSERT_EQ(mkfifo("html/pipe.html", 0644), 0);
  write_file("html/locked.html", "x");
  chmod("html/locked.html", 0);
  bool root = geteuid() == 0;  // root opens any file
  // "/js" names a folder but lacks the final slash, so no main page is added. "/getdeviceid.html"
  // must not be taken for the endpoint.
  for (const char* path : {"/readme.txt", "/Index.HTML", "/missing.html", "/dir.html", "/pipe.html", "/js",
                           "/getdeviceid.html", "/locked.html"}) {
    if (root && strcmp(path, "/locked.html") == 0) continue;
    Reply r = curl(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.header("Content-Type"), "text/html") << path;
    EXPECT_NE(r.body.find("<H4>404 Not Found</H4>\nFile not found.\n"), std::string::npos) << path << r.body;
  }
}

TEST_F(WebFiles, ErrorPageLayout) {
  Reply r = curl("/readme.txt");
  // The whole page is compared byte for byte, and Content-Length has to agree with it.
  std::string expected =
      "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n<BODY BGCOLOR=\"#cc9999\"><H4>404 Not Found</H4>\n"
      "File not found.\n<HR>\n<ADDRESS><A HREF=\"/\">Quillmark</A></ADDRESS>\n</BODY></HTML>\n";
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(r.header("Server"), "Quillmark");
}

TEST_F(WebFiles, MethodsAndRequestLines) {
  // A known path does not help an unsupported method: HEAD gets 501 even for "/". A missing
  // version is a parse error, while a target without a leading slash is a bad filename. POST
  // returns the file as GET does.
  struct Case {
    const char* request;
    const char* status_line;
    const char* text;
  } cases[] = {
      {"HEAD / HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Not Implemented", "That method is not implemented."},
      {"NOTIFY / HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Not Implemented", "That method is not implemented."},
      {"SUBSCRIBE / HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Not Implemented", "That method is not implemented."},
      {"GET /\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "Can't parse request."},
      {"GET main.html HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad filename."},
      {"GET http://127.0.0.1/main.html HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad filename."},
      {"POST /main.html HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", "HTTP/1.1 200 OK", "<p>main</p>"},
  };
  for (const Case& c : cases) {
    std::string got = raw(c.request);
    EXPECT_EQ(got.compare(0, strlen(c.status_line), c.status_line), 0) << c.request << "\n" << got;
    EXPECT_NE(got.find(c.text), std::string::npos) << c.request << "\n" << got;
  }
}

TEST_F(WebFiles, OverlongRequestLineFields) {
  // The path has 1 + 600 + 5 = 606 characters and the version 8 + 100 = 108. Each is sent with an
  // otherwise valid line, so one field at a time is too long.
  std::string long_path = "/" + std::string(600, 'a') + ".html";
  std::string long_version = "HTTP/1.1" + std::string(100, '1');
  // (An overlong method never gets here: the transport drops it.)
  for (const std::string& line : {"GET " + long_path + " HTTP/1.1", "GET / " + long_version}) {
    std::string got = raw(line + "\r\n\r\n");
    // 24 is the length of the expected status text.
    EXPECT_EQ(got.compare(0, 24, "HTTP/1.1 400 Bad Request"), 0) << line.substr(0, 40) << "\n" << got;
    EXPECT_NE(got.find("Can't parse request."), std::string::npos);
  }
  // A folder path that fits, but not with the main page appended.
  std::string folder = "/" + std::string(505, 'b') + "/";
  // The folder path has 505 + 2 = 507 characters, and main.html would make it 516. The answer must
  // be 404, not the parse error given above.
  EXPECT_EQ(raw("GET " + folder + " HTTP/1.1\r\n\r\n").compare(0, 22, "HTTP/1.1 404 Not Found"), 0);
}

TEST_F(WebFiles, PathsThatWouldLeaveTheFolderAreRefused) {
  // curl() passes --path-as-is; without it curl would resolve the dots and these paths would not
  // reach the server. The last entry shows that the check also covers the query.
  const char* illegal[] = {"/..", "/../secret.html", "/a/../b", "/x/..", "/html/../secret.html",
                           "//secret.html", "/..\\secret.html", "/a\\b.html", "/js/../../secret.html",
                           "/velocast/../../secret.html", "/main.html?x=/../"};
  for (const char* path : illegal) {
    Reply r = curl(path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_NE(r.body.find("Illegal filename."), std::string::npos) << path;
  }
  // Forms that are not decoded or end up as plain names inside the folder.
  const char* harmless[] = {"/%2e%2e/secret.html", "/..%2fsecret.html", "/%2E%2E%5Csecret.html",
                            "/x/..?/secret.html", "/...html", "/./../secret.html?", "/.%2e/secret.html"};
  for (const char* path : harmless) {
    Reply r = curl(path);
    // This is the main condition: whatever the status, the outside file is not returned.
    EXPECT_NE(r.body, "outside") << path;
    // The list mixes both answers: "/./../secret.html?" contains "/../" and is refused, while
    // "/%2e%2e/secret.html" stays undecoded and is simply not found.
    EXPECT_TRUE(r.status == 404 || r.status == 400) << path << " " << r.status;
  }
  // Absolute request targets are not paths of the folder.
  std::string got = raw("GET /etc/passwd HTTP/1.1\r\n\r\n");
  EXPECT_EQ(got.compare(0, 22, "HTTP/1.1 404 Not Found"), 0);
}

// With a telnet URL curl copies its input to the socket and the answers to its output, so both
// requests share one connection. The last sleep holds the input open until the second answer has
// come. That request has no Connection header and is therefore answered with "close".
TEST_F(WebFiles, KeepAliveConnectionServesSeveralRequests) {
  // The second request follows once the first answer is in.
  std::string both = run_command("(printf 'GET /app.js HTTP/1.1\\r\\nConnection: keep-alive\\r\\n\\r\\n'; sleep 0.5; "
                                 "printf 'GET /style.css HTTP/1.1\\r\\n\\r\\n'; sleep 1) | "
                                 "curl -s --noproxy '*' --max-time 5 telnet://127.0.0.1:" +
                                 std::to_string(http_srv_port(&srv_)));
  EXPECT_NE(both.find("Connection: keep-alive\r\n\r\nvar a = 1;"), std::string::npos) << both;
  EXPECT_NE(both.find("Connection: close\r\n\r\np { color: red; }"), std::string::npos) << both;
}

TEST_F(WebFiles, WithoutRecordFilesAnswer500) {
  http_srv_deinit(&srv_);
  // Cleared at once, so that TearDown does not shut the server down again if the next init fails.
  started_ = false;
  // Port 0 may give another port than before; url() asks for it on each request.
  ASSERT_EQ(http_srv_init(&srv_, "127.0.0.1", 0, 16, 0, "", "", 0), 1);
  started_ = true;
  {
    SysLock lock(srv_.mutex);
    srv_.msg_cb = httpd_request_cb;
    // No record reaches the callback, so it has no root folder to serve from.
    srv_.msg_user = nullptr;
  }
  Reply r = curl("/main.html");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("<H4>500 Internal error</H4>\nInternal error\n"), std::string::npos);
  r = curl("/getdeviceid");  // endpoints come first
  EXPECT_EQ(r.status, 200);
  // Without a record there are no hooks to ask, so the id is empty.
  EXPECT_EQ(r.body, "{\"deviceid\":\"\"}");
}

}  // namespace
