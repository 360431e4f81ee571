// Pattern matching, the file type table and the refused path forms.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/h_list.h"
#include "webserver/httpd.h"

namespace {

// Calls the matching functions of httpd directly, without a server, on tables of input and
// expected result. They cover name patterns, the file type rows with their auth flag, and the path
// forms that must be refused. The last test creates an HTTPD record, checks its defaults, adds one
// virtual path, walks the list and frees the record.
TEST(HttpdMatch, Patterns) {
  struct Case {
    const char* pattern;
    const char* name;
    int match;
  } cases[] = {
      {"**.html", "main.html", 1},      {"**.html", "a/b/c.html", 1},   {"**.html", ".html", 1},
      {"**.html", "main.htm", 0},       {"**.html", "main.html.bak", 0}, {"**.html", "MAIN.HTML", 0},
      {"*.html", "main.html", 1},       {"*.html", "js/main.html", 0},  {"js/*.js", "js/a.js", 1},
      {"js/*.js", "js/a/b.js", 0},      {"js/**.js", "js/a/b.js", 1},   {"?.js", "a.js", 1},
      {"?.js", ".js", 0},               {"a?c", "abc", 1},              {"a?c", "ac", 0},
      {"*", "", 1},                     {"", "", 1},                    {"", "a", 0},
      {"**.gif|**.png", "x.png", 1},    {"**.gif|**.png", "x.gif", 1},  {"**.gif|**.png", "x.jpg", 0},
      {"a*b*c", "axxbyyc", 1},          {"a*b*c", "axxbyy", 0},         {"**a**b", "xaxxb", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(httpd_match_pattern(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  }
}

TEST(HttpdMatch, LongNamesMatchQuickly) {
  std::string name(511, 'a');
  EXPECT_EQ(httpd_match_pattern("**.html", name.c_str()), 0);
  // Overwrites the last five characters, so the name stays 511 long but now matches.
  name.replace(name.size() - 5, 5, ".html");
  EXPECT_EQ(httpd_match_pattern("**.html", name.c_str()), 1);
}

TEST(HttpdMatch, FileTypes) {
  struct Case {
    const char* name;
    const char* type;
    int auth;
  } cases[] = {
      {"a.htm", "text/html", 1},       {"a.html", "text/html", 1},
      {"js/a.js", "text/js", 0},       {"a.gif", "image/gif", 1},
      {"a.jpg", "image/jpeg", 1},      {"a.jpeg", "image/jpeg", 1},
      {"a.png", "image/png", 1},       {"favicon.ico", "image/x-icon", 1},
      {"css/a.css", "text/css", 0},    {"a.au", "audio/basic", 1},
      {"a.wav", "audio/wav", 1},       {"a.avi", "video/x-msvideo", 1},
      {"a.mov", "video/quicktime", 1}, {"a.mpeg", "video/mpeg", 1},
      {"a.vrml", "model/vrml", 1},     {"a.midi", "audio/midi", 1},
      {"a.mp3", "audio/mpeg", 1},      {"a.ts", "video/mp2t", 1},
      {"a.m3u8", "application/vnd.apple.mpegurl", 1},
  };
  for (const Case& c : cases) {
    const HTTPD_FILE_TYPE* row = httpd_find_file_type(c.name);
    // Must be an ASSERT, because the row is read right below.
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_STREQ(row->content_type, c.type) << c.name;
    // In this table .js and .css have auth 0 and the rest 1.
    EXPECT_EQ(row->auth, c.auth) << c.name;
  }
  // No row applies to an unknown or upper-case extension, to "html" without a dot, or to a name
  // where ".js" is not at the end.
  for (const char* name : {"readme.txt", "a.HTML", "a.mp4", "html", "", "a.js.map"}) {
    EXPECT_EQ(httpd_find_file_type(name), nullptr) << name;
  }
}

TEST(HttpdMatch, RefusedPathForms) {
  // Refused are a leading double slash, a backslash, and ".." as a whole path segment. Longer
  // names such as "..a" or "..." pass. Percent signs are not decoded, and the query is not cut
  // off: "/a?/../" is refused, while in "/a?x=.." the dots do not follow a slash.
  struct Case {
    const char* path;
    int illegal;
  } cases[] = {
      {"//a.html", 1},    {"/..", 1},      {"/../a", 1},        {"/a/../b", 1},   {"/a\\b", 1},
      {"/x/..", 1},       {"/..\\", 1},    {"/a/b/..", 1},      {"/", 0},         {"/a.html", 0},
      {"/..a", 0},        {"/a..", 0},     {"/.../", 0},        {"/a/./b", 0},    {"/%2e%2e/a", 0},
      {"/a/..b/c", 0},    {"/a?/../", 1},  {"/a?x=..", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(httpd_is_illegal_path(c.path), c.illegal) << c.path;
}

TEST(HttpdMatch, VirtualPathList) {
  HTTPD* httpd = httpd_init();
  ASSERT_NE(httpd, nullptr);
  EXPECT_STREQ(httpd->root, "html");
  EXPECT_STREQ(httpd->realm, "quillmark");
  EXPECT_STREQ(httpd->qop, "auth");
  for (const HTTPD_NONCE& n : httpd->nonces) EXPECT_STREQ(n.value, "");
  EXPECT_EQ(httpd_add_vpath_file(httpd, std::string(100, 'p').c_str(), "t.html"), 1);
  int n = 0;
  for (LINKED_NODE* node = httpd->vpaths->p_first_node; node; node = node->p_next, n++) {
    auto* e = static_cast<HTTPD_VPATH*>(node->p_data);
    if (n == 0) {
      EXPECT_STREQ(e->prefix, "velocast");
      EXPECT_STREQ(e->target, "peer.html");
    } else {
      EXPECT_EQ(strlen(e->prefix), 63u);
    }
  }
  EXPECT_EQ(n, 2);
  httpd_deinit(httpd);
}

}  // namespace
