// The /whep and /whip routes over HTTP with fake hooks: methods, content
// types, the answers' headers (Location, ETag, CORS, Link, Retry-After),
// what reaches the program, and Digest or Bearer access.
#include "tests/unit/webserver/web_fixture.h"
#include "webserver/httpd_api.h"
#include "webserver/httpd_whip.h"

namespace {

struct FakeWhip {
  std::mutex m;
  int status = 201;
  std::string target, sdp, bearer, frag, if_match, removed;
  int kind = 0, digest_ok = -1, links_with_credentials = -1;
  bool demand = false;

  static void create(const HTTPD_WHIP_OFFER* o, char* answer, int size, HTTPD_WHIP_RESULT* res, void* user) {
    auto* self = static_cast<FakeWhip*>(user);
    std::lock_guard<std::mutex> lock(self->m);
    self->kind = o->kind;
    self->target = o->target;
    self->sdp.assign(o->sdp, size_t(o->sdp_len));
    self->bearer = o->bearer ? o->bearer : "";
    self->digest_ok = o->digest_ok;
    res->status = self->status;
    // As the program does: without credentials that pass, a challenge.
    if (self->demand && !o->digest_ok && !o->bearer) res->status = 401;
    if (res->status == 201) {
      snprintf(res->id, sizeof(res->id), "0123456789abcdef0123456789abcdef");
      snprintf(res->etag, sizeof(res->etag), "\"e1\"");
      snprintf(answer, size_t(size), "v=0\r\ns=answer\r\n");
    } else if (res->status == 503) {
      res->retry_after = 7;
      snprintf(res->reason, sizeof(res->reason), "all sessions are taken");
    } else {
      snprintf(res->reason, sizeof(res->reason), "refused %d", res->status);
    }
  }
  static int patch(int kind, const char* id, const char* if_match, const char* frag, int len, void* user) {
    auto* self = static_cast<FakeWhip*>(user);
    std::lock_guard<std::mutex> lock(self->m);
    self->frag.assign(frag, size_t(len));
    self->if_match = if_match ? if_match : "";
    return strcmp(id, "0123456789abcdef0123456789abcdef") == 0 ? 204 : 404;
  }
  static int remove(int kind, const char* id, void* user) {
    auto* self = static_cast<FakeWhip*>(user);
    std::lock_guard<std::mutex> lock(self->m);
    self->removed = id;
    return strcmp(id, "0123456789abcdef0123456789abcdef") == 0 ? 200 : 404;
  }
  static int state(int kind, const char* id, char* out, int size, void* user) {
    if (strcmp(id, "0123456789abcdef0123456789abcdef") != 0) return 404;
    snprintf(out, size_t(size), "{\"state\":\"ended\",\"reason\":\"stream ended\"}");
    return 200;
  }
  static void links(int with_credentials, char* out, int size, void* user) {
    auto* self = static_cast<FakeWhip*>(user);
    std::lock_guard<std::mutex> lock(self->m);
    self->links_with_credentials = with_credentials;
    snprintf(out, size_t(size), "Link: <stun:127.0.0.1:3478>; rel=\"ice-server\"\r\n");
  }
  void update_status(int s) {
    std::lock_guard<std::mutex> lock(m);
    status = s;
  }
  template <class T>
  T get(T FakeWhip::*field) {
    std::lock_guard<std::mutex> lock(m);
    return this->*field;
  }
};

class WebWhip : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    whip_hooks_ = {FakeWhip::create, FakeWhip::patch, FakeWhip::remove, FakeWhip::links, FakeWhip::state, &whip_};
    HTTPD_HOOKS hooks = {};
    hooks.user_lookup = &FakeProgram::lookup;
    hooks.user = &program_;
    hooks.whip = &whip_hooks_;
    httpd_set_hooks(httpd_, &hooks);
    program_.update([&] { program_.users["alice"] = "s3cret"; });
    write_file("offer.sdp", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n");
    start();
  }
  static constexpr const char* kSdp = "-X POST -H 'Content-Type: application/sdp' --data-binary @offer.sdp";
  static constexpr const char* kId = "/whep/resource/0123456789abcdef0123456789abcdef";
  FakeWhip whip_;
  HTTPD_WHIP_HOOKS whip_hooks_{};
};

TEST_F(WebWhip, CreateAnswersWithTheResource) {
  Reply r = curl("/whep/myapp/a%20b.mp4", kSdp);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.header("Content-Type"), "application/sdp");
  EXPECT_EQ(r.body, "v=0\r\ns=answer\r\n");
  EXPECT_EQ(r.header("Location"), kId);
  EXPECT_EQ(r.header("ETag"), "\"e1\"");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_NE(r.header("Access-Control-Expose-Headers").find("Location"), std::string::npos);
  EXPECT_EQ(r.header("Link"), "<stun:127.0.0.1:3478>; rel=\"ice-server\"");
  EXPECT_EQ(whip_.get(&FakeWhip::target), "myapp/a b.mp4");
  EXPECT_EQ(whip_.get(&FakeWhip::kind), HTTPD_WHEP);
  EXPECT_EQ(whip_.get(&FakeWhip::sdp), "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n");
  EXPECT_EQ(whip_.get(&FakeWhip::links_with_credentials), 1);

  curl("/whep/myapp/a.mp4?ae=OPUS&w=640", kSdp);
  EXPECT_EQ(whip_.get(&FakeWhip::target), "myapp/a.mp4?ae=OPUS&w=640");

  r = curl("/whip/live/cam1", kSdp);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.header("Location"), "/whip/resource/0123456789abcdef0123456789abcdef");
  EXPECT_EQ(whip_.get(&FakeWhip::kind), HTTPD_WHIP);
  EXPECT_EQ(whip_.get(&FakeWhip::target), "live/cam1");
}

TEST_F(WebWhip, Routes) {
  struct Case {
    const char* args;
    const char* path;
    int status;
  } cases[] = {
      {kSdp, "/whep/", 404},
      {kSdp, "/whip/live", 404},
      {kSdp, "/whip/live/", 404},
      {kSdp, "/whip/live/a/b", 404},
      {kSdp, "/whep/x%2", 404},
      {"-X POST -H 'Content-Type: text/plain' --data-binary @offer.sdp", "/whep/myapp/a.mp4", 415},
      {"-X POST -H 'Content-Type: application/sdp'", "/whep/myapp/a.mp4", 400},
      {"", "/whep/myapp/a.mp4", 405},
      {"-X PUT", "/whep/myapp/a.mp4", 405},
      {"-X PUT", kId, 405},
      {"-X PATCH -H 'Content-Type: application/trickle-ice-sdpfrag' --data-binary 'a=candidate:1'", kId, 204},
      {"-X PATCH -H 'Content-Type: application/sdp' --data-binary 'a=candidate:1'", kId, 415},
      {"-X PATCH -H 'Content-Type: application/trickle-ice-sdpfrag' --data-binary 'x'",
       "/whep/resource/ffffffffffffffffffffffffffffffff", 404},
      {"-X DELETE", "/whep/resource/ffffffffffffffffffffffffffffffff", 404},
      {"-X DELETE", "/whep/resource/../../main.html", 404},
      {"-X DELETE", "/whip/resource/XYZ", 404},
      {"-X DELETE", kId, 200},
  };
  for (const Case& c : cases) {
    Reply r = curl(c.path, c.args);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.args;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << c.path;
  }
  EXPECT_EQ(whip_.get(&FakeWhip::removed), "0123456789abcdef0123456789abcdef");
  Reply state = curl(kId);
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.header("Content-Type"), "application/json");
  EXPECT_EQ(state.body, "{\"state\":\"ended\",\"reason\":\"stream ended\"}");
  EXPECT_EQ(curl("/whip/resource/ffffffffffffffffffffffffffffffff").status, 404);
  curl(kId, "-X PATCH -H 'Content-Type: application/trickle-ice-sdpfrag' -H 'If-Match: \"e1\"' --data-binary "
            "'a=ice-ufrag:u'");
  EXPECT_EQ(whip_.get(&FakeWhip::frag), "a=ice-ufrag:u");
  EXPECT_EQ(whip_.get(&FakeWhip::if_match), "\"e1\"");
}

TEST_F(WebWhip, Preflight) {
  Reply r = curl("/whep/myapp/a.mp4", "-X OPTIONS -H 'Origin: http://other' -H 'Access-Control-Request-Method: POST'");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_NE(r.header("Access-Control-Allow-Methods").find("PATCH"), std::string::npos);
  EXPECT_NE(r.header("Access-Control-Allow-Headers").find("Authorization"), std::string::npos);
  EXPECT_EQ(r.header("Accept-Post"), "application/sdp");
  EXPECT_EQ(r.count("rel=\"ice-server\""), 1);
  EXPECT_EQ(whip_.get(&FakeWhip::links_with_credentials), 1);
  // With Digest demanded, a preflight (which never carries credentials)
  // gets no TURN credentials.
  program_.update([&] { program_.need_auth = true; });
  EXPECT_EQ(curl(kId, "-X OPTIONS").status, 204);
  EXPECT_EQ(whip_.get(&FakeWhip::links_with_credentials), 0);
}

TEST_F(WebWhip, Refusals) {
  struct Case {
    int status;
    const char* header;
    const char* value;
  } cases[] = {
      {404, "Content-Type", "text/plain"},
      {400, "Content-Type", "text/plain"},
      {409, "Content-Type", "text/plain"},
      {503, "Retry-After", "7"},
      {401, "WWW-Authenticate", "Bearer realm=\"quillmark\""},
  };
  for (const Case& c : cases) {
    whip_.update_status(c.status);
    Reply r = curl("/whip/live/cam1", kSdp);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header(c.header), c.value) << c.status;
    if (c.status != 401 && c.status != 503) {
      EXPECT_NE(r.body.find("refused " + std::to_string(c.status)), std::string::npos) << r.body;
    }
  }
  // WHEP's 401 also offers Digest.
  Reply r = curl("/whep/myapp/a.mp4", kSdp);
  EXPECT_EQ(r.count("WWW-Authenticate: Digest"), 2);
  EXPECT_EQ(r.count("WWW-Authenticate: Bearer"), 1);
}

TEST_F(WebWhip, CredentialsReachTheProgram) {
  program_.update([&] { program_.need_auth = true; });
  {
    std::lock_guard<std::mutex> lock(whip_.m);
    whip_.demand = true;
  }
  // Without credentials the program is not asked.
  EXPECT_EQ(curl("/whep/myapp/a.mp4", kSdp).status, 401);
  EXPECT_EQ(whip_.get(&FakeWhip::digest_ok), -1);
  curl("/whep/myapp/a.mp4", std::string(kSdp) + " -H 'Authorization: Bearer tick.et-1'");
  EXPECT_EQ(whip_.get(&FakeWhip::bearer), "tick.et-1");
  EXPECT_EQ(whip_.get(&FakeWhip::digest_ok), 0);
  curl("/whep/myapp/a.mp4", std::string(kSdp) + " --digest -u alice:s3cret");
  EXPECT_EQ(whip_.get(&FakeWhip::digest_ok), 1);
  EXPECT_EQ(whip_.get(&FakeWhip::bearer), "");
  program_.update([&] { program_.need_auth = false; });
  curl("/whip/live/cam1", kSdp);
  EXPECT_EQ(whip_.get(&FakeWhip::digest_ok), 1);
}

TEST_F(WebWhip, LargeOffersAreTaken) {
  std::string big = "v=0\r\n" + std::string(20000, 'a') + "\r\n";
  write_file("big.sdp", big);
  EXPECT_EQ(curl("/whep/myapp/a.mp4", "-X POST -H 'Content-Type: application/sdp' --data-binary @big.sdp").status, 201);
  EXPECT_EQ(whip_.get(&FakeWhip::sdp).size(), big.size());
}

TEST(WebWhipBodyLimit, OffersAndFragments) {
  struct Case {
    uint32_t method;
    const char* target;
    uint32_t limit;
  } cases[] = {
      {HTTP_MT_POST, "/whep/myapp/a.mp4 HTTP/1.1", HTTPD_WHIP_BODY_MAX},
      {HTTP_MT_POST, "/whip/live/cam HTTP/1.1", HTTPD_WHIP_BODY_MAX},
      {HTTP_MT_PATCH, "/whip/resource/01 HTTP/1.1", HTTPD_WHIP_BODY_MAX},
      {HTTP_MT_GET, "/whep/myapp/a.mp4 HTTP/1.1", HTTPD_OTHER_BODY_MAX},
      {HTTP_MT_POST, "/wheep HTTP/1.1", HTTPD_OTHER_BODY_MAX},
  };
  for (const Case& c : cases) {
    HTTPMSG msg = {};
    msg.msg_sub_type = c.method;
    std::string target = c.target;
    msg.value_string = &target[0];
    EXPECT_EQ(httpd_body_limit(&msg), c.limit) << c.target;
  }
}

}  // namespace
