// The metrics endpoint (the program's Prometheus text, the exposition
// content type, Digest when authentication is on, 404 without figures) and
// the pages served from another root.
#include <sys/stat.h>

#include "tests/unit/webserver/web_fixture.h"

namespace {

const char* const kText = "# HELP x_total Things.\n# TYPE x_total counter\nx_total 3\n";

void metrics(char* out, int size, void* user) { snprintf(out, size_t(size), "%s", kText); }

class WebMetrics : public WebServerTest {
 protected:
  void with_metrics() {
    HTTPD_HOOKS hooks = httpd_->hooks;
    hooks.get_metrics = metrics;
    httpd_set_hooks(httpd_, &hooks);
  }
};

TEST_F(WebMetrics, NoFiguresNoEndpoint) {
  start();
  EXPECT_EQ(curl("/metrics").status, 404);
}

TEST_F(WebMetrics, PrometheusText) {
  with_metrics();
  start();
  for (const char* path : {"/metrics", "/metrics?x=1", "/Metrics"}) {
    Reply r = curl(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, kText) << path;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  }
  EXPECT_EQ(curl("/metrics/x").status, 404);
}

TEST_F(WebMetrics, DigestWhenAuthenticationIsOn) {
  with_metrics();
  program_.update([&] {
    program_.need_auth = true;
    program_.users["alice"] = "s3cret";
  });
  start();
  Reply r = curl("/metrics");
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.header("WWW-Authenticate").find("Digest realm="), std::string::npos);
  EXPECT_EQ(r.body.find("x_total"), std::string::npos);
  EXPECT_EQ(curl("/metrics", "--digest -u alice:wrong").status, 401);
  r = curl("/metrics", "--digest -u alice:s3cret");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kText);
}

TEST_F(WebMetrics, PagesFromAnotherRoot) {
  ASSERT_EQ(mkdir("pages", 0755), 0);
  write_file("pages/main.html", "<p>elsewhere</p>");
  write_file("html/main.html", "<p>default</p>");
  EXPECT_EQ(httpd_set_root(httpd_, ""), 0);
  EXPECT_EQ(httpd_set_root(httpd_, std::string(300, 'p').c_str()), 0);
  EXPECT_STREQ(httpd_->root, "html");
  EXPECT_EQ(httpd_set_root(httpd_, "pages//"), 1);
  EXPECT_STREQ(httpd_->root, "pages");
  start();
  EXPECT_EQ(curl("/").body, "<p>elsewhere</p>");
  EXPECT_EQ(curl("/../html/main.html").status, 400);
}

}  // namespace
