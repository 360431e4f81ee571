// The /api routes over HTTP with fake hooks: methods, status codes, content
// types, the streamid in a snapshot path, bodies and Digest access.
#include "tests/unit/webserver/web_fixture.h"
#include "webserver/httpd_api.h"

namespace {

// What the program's side of the API saw and answers.
struct FakeApi {
  // The server's threads call the hooks while the test's thread reads what they stored, so every
  // hook and get() take this lock.
  std::mutex m;
  std::string list = "[{\"streamid\":\"myapp/a.mp4\",\"kind\":\"file\",\"viewers\":0}]";
  std::string last_body, last_app, last_suffix, last_streamid;
  int add_status = 201;

  static int list_streams(char* out, int size, void* user) {
    auto* self = static_cast<FakeApi*>(user);
    std::lock_guard<std::mutex> lock(self->m);
    // snprintf returns the length the whole list needs, which can be more than size when the
    // buffer is too small.
    return snprintf(out, size_t(size), "%s", self->list.c_str());
  }
  static int add(const char* body, int len, char* out, int size, void* user) {
    auto* self = static_cast<FakeApi*>(user);
    std::lock_guard<std::mutex> lock(self->m);
    // The body is taken by its length and not as a C string; a null body counts as empty.
    self->last_body.assign(body ? body : "", body ? size_t(len) : 0);
    snprintf(out, size_t(size), "{\"streamid\":\"myapp/cam\"}");
    return self->add_status;
  }
  static int remove(const char* app, const char* suffix, char* out, int size, void* user) {
    auto* self = static_cast<FakeApi*>(user);
    std::lock_guard<std::mutex> lock(self->m);
    self->last_app = app;
    self->last_suffix = suffix;
    // The one proxy that exists here is "cam". Its removal answers 204 and leaves out untouched,
    // since that status has no body.
    if (strcmp(suffix, "cam") == 0) return 204;
    snprintf(out, size_t(size), "{\"error\":\"no such proxy\"}");
    return 404;
  }
  // Returns 1 with a picture or 0 without one, in which case jpeg and len stay as they were. The
  // picture is allocated with malloc and passes to the caller; nothing here frees it.
  static int snapshot(const char* streamid, uint8_t** jpeg, int* len, void* user) {
    auto* self = static_cast<FakeApi*>(user);
    std::lock_guard<std::mutex> lock(self->m);
    // Stored before the id is judged, so a test can check how a name was decoded even when the
    // answer is 404.
    self->last_streamid = streamid;
    // Ten characters, the length of "myapp/live": every streamid with that beginning has a
    // picture.
    if (strncmp(streamid, "myapp/live", 10) != 0) return 0;
    static const uint8_t picture[] = {0xFF, 0xD8, 0xFF, 0xD9};
    *jpeg = static_cast<uint8_t*>(malloc(sizeof(picture)));
    memcpy(*jpeg, picture, sizeof(picture));
    *len = int(sizeof(picture));
    return 1;
  }
  // Takes a pointer to one of the string members and returns a copy made under the lock, so the
  // caller holds nothing that a later request could change.
  std::string get(std::string FakeApi::*field) {
    std::lock_guard<std::mutex> lock(m);
    return this->*field;
  }
};

class WebApi : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    // The values follow the field order of HTTPD_API_HOOKS, the user pointer last. hooks.api
    // points at this table, which is why it is a member and not a local that ends with SetUp.
    api_hooks_ = {FakeApi::list_streams, FakeApi::add, FakeApi::remove, FakeApi::snapshot, &api_};
    HTTPD_HOOKS hooks = {};
    hooks.user_lookup = &FakeProgram::lookup;
    hooks.get_device_id = &FakeProgram::device;
    hooks.user = &program_;
    hooks.api = &api_hooks_;
    // Hooks and the user are in place before start(), so the first request already finds them.
    // Authentication stays off until a test sets need_auth.
    httpd_set_hooks(httpd_, &hooks);
    program_.update([&] { program_.users["alice"] = "s3cret"; });
    start();
  }
  FakeApi api_;
  HTTPD_API_HOOKS api_hooks_{};
};

TEST_F(WebApi, RoutesAndMethods) {
  struct Case {
    const char* args;
    const char* path;
    int status;
    const char* type;
    const char* body;  // part of the body expected
  } cases[] = {
      {"", "/api/streams", 200, "application/json", "\"myapp/a.mp4\""},
      {"", "/api/streams?x=1", 200, "application/json", "\"kind\":\"file\""},
      {"-X POST -H 'Content-Type: application/json' --data-binary '{\"a\":1}'", "/api/proxies", 201,
       "application/json", "\"streamid\":\"myapp/cam\""},
      {"-X DELETE", "/api/proxies/myapp/cam", 204, "", ""},
      {"-X DELETE", "/api/proxies/myapp/other", 404, "application/json", "no such proxy"},
      {"-X DELETE", "/api/proxies/myapp", 404, "application/json", "no such proxy"},
      {"-X DELETE", "/api/proxies/myapp/a/b", 404, "application/json", "no such proxy"},
      {"", "/api/streams/myapp/live1/snapshot.jpg", 200, "image/jpeg", "\xFF\xD8"},
      {"", "/api/streams/myapp/gone/snapshot.jpg", 404, "application/json", "no picture"},
      {"", "/api/streams//snapshot.jpg", 404, "application/json", ""},
      {"", "/api/nothing", 404, "application/json", "no such API"},
      {"-X POST", "/api/streams", 405, "application/json", "method not allowed"},
      {"", "/api/proxies", 405, "application/json", "method not allowed"},
      {"-X PUT", "/api/proxies/myapp/cam", 405, "application/json", ""},
      {"-X DELETE", "/api/streams/myapp/live1/snapshot.jpg", 405, "application/json", ""},
      {"", "/api/streams/../main.html", 400, "application/json", "illegal path"},
  };
  for (const Case& c : cases) {
    Reply r = curl(c.path, c.args);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.args;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.path;
    // An empty expected text is found in any body, so those rows check only status and headers.
    EXPECT_NE(r.body.find(c.body), std::string::npos) << c.path << ": " << r.body;
    // header() gives an empty string for a missing header, which is what a 204 needs; all other
    // answers must state the exact size of their body.
    if (c.status == 204) {
      EXPECT_EQ(r.header("Content-Length"), "") << "a 204 carries no length";
    } else {
      EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << c.path;
    }
  }
  // A 405 has to name the method that the path does accept.
  EXPECT_EQ(curl("/api/streams", "-X POST").header("Allow"), "GET");
  EXPECT_EQ(curl("/api/proxies/x/y", "-X PUT").header("Allow"), "DELETE");
  // The table's other POST went to /api/streams and was refused, so the body stored last is the
  // one sent to /api/proxies, unchanged.
  EXPECT_EQ(api_.get(&FakeApi::last_body), "{\"a\":1}");
}

TEST_F(WebApi, NamesArePercentDecoded) {
  // "+" joins device parts: it stays; %2B is a plus too, %20 a blank.
  curl("/api/streams/myapp/live%20cam+audiodevice%2B1/snapshot.jpg");
  EXPECT_EQ(api_.get(&FakeApi::last_streamid), "myapp/live cam+audiodevice+1");
  // Decoding happens once: %25 becomes a percent sign and the "20" after it stays text, giving
  // "%20" and not a blank. This id has no picture, but the hook has recorded it.
  curl("/api/streams/myapp/window=Text%2520Editor/snapshot.jpg");
  EXPECT_EQ(api_.get(&FakeApi::last_streamid), "myapp/window=Text%20Editor");
  // %61 is the letter a; the app and the suffix are both decoded before the hook sees them.
  curl("/api/proxies/my%61pp/c%61m", "-X DELETE");
  EXPECT_EQ(api_.get(&FakeApi::last_app), "myapp");
  EXPECT_EQ(api_.get(&FakeApi::last_suffix), "cam");
  // A broken escape or an escaped NUL names nothing.
  for (const char* path : {"/api/streams/myapp/x%2/snapshot.jpg", "/api/streams/myapp/x%00y/snapshot.jpg"}) {
    // The hooks take C strings, so a decoded NUL would silently shorten the streamid to "myapp/x".
    EXPECT_EQ(curl(path).status, 404) << path;
  }
}

TEST_F(WebApi, LargeBodyIsRefused) {
  // One byte above the bound. The body goes through a file, which curl reads because of the @.
  std::string big(HTTPD_API_BODY_MAX + 1, 'x');
  write_file("big.json", big);
  Reply r = curl("/api/proxies", "-X POST --data-binary @big.json");
  EXPECT_EQ(r.status, 413);
}

TEST_F(WebApi, BehindTheDigestCredentials) {
  // Set while the server is running: the need for credentials is looked up per request, not fixed
  // at start.
  program_.update([&] { program_.need_auth = true; });
  for (const char* path : {"/api/streams", "/api/streams/myapp/live1/snapshot.jpg"}) {
    EXPECT_EQ(curl(path).status, 401) << path;
    EXPECT_EQ(curl(path, "--digest -u alice:wrong").status, 401) << path;
    EXPECT_EQ(curl(path, "--digest -u alice:s3cret").status, 200) << path;
  }
  // Changing routes ask for credentials like the reading ones. The Digest response includes the
  // method, so DELETE and POST each need their own.
  EXPECT_EQ(curl("/api/proxies/myapp/cam", "-X DELETE").status, 401);
  EXPECT_EQ(curl("/api/proxies/myapp/cam", "-X DELETE --digest -u alice:s3cret").status, 204);
  EXPECT_EQ(curl("/api/proxies", "-X POST --data-binary '{}' --digest -u alice:s3cret").status, 201);
}

TEST_F(WebApi, WithoutHooksTheRoutesAreAbsent) {
  HTTPD_HOOKS hooks = {};
  // Empty hooks replace the ones from SetUp on the running server. The path still counts as part
  // of the API, so the 404 is JSON.
  httpd_set_hooks(httpd_, &hooks);
  Reply r = curl("/api/streams");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
}

}  // namespace

// Only the API's POST may bring a body larger than the other requests' bound.
TEST(WebApiBodyLimit, ByMethodAndTarget) {
  // The target is the rest of the request line after the method, so the path must end at a blank
  // or a question mark. "/api/proxiesx" only shares the beginning and gets the small bound, as do
  // GET and DELETE on the real path.
  struct Case {
    uint32_t method;
    const char* target;
    uint32_t limit;
  } cases[] = {
      {HTTP_MT_POST, "/api/proxies HTTP/1.1", HTTPD_API_BODY_MAX},
      {HTTP_MT_POST, "/api/proxies?x=1 HTTP/1.1", HTTPD_API_BODY_MAX},
      {HTTP_MT_POST, "/api/proxiesx HTTP/1.1", HTTPD_OTHER_BODY_MAX},
      {HTTP_MT_POST, "/getsessions HTTP/1.1", HTTPD_OTHER_BODY_MAX},
      {HTTP_MT_GET, "/api/proxies HTTP/1.1", HTTPD_OTHER_BODY_MAX},
      {HTTP_MT_DELETE, "/api/proxies/myapp/cam HTTP/1.1", HTTPD_OTHER_BODY_MAX},
  };
  for (const Case& c : cases) {
    HTTPMSG msg = {};
    msg.msg_sub_type = c.method;
    std::string target = c.target;
    // value_string needs writable characters, so the literal is copied into a string that lives
    // through the call.
    msg.value_string = &target[0];
    EXPECT_EQ(httpd_body_limit(&msg), c.limit) << c.target;
  }
  // Without a message the smaller bound applies.
  EXPECT_EQ(httpd_body_limit(nullptr), uint32_t(HTTPD_OTHER_BODY_MAX));
}
