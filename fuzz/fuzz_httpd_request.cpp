// link: webserver http runtime
// Feeds arbitrary requests to the web server's request handler: either
// parsed like the listener does, or as a bare request line. Output goes to
// a connection that discards it; a small "html" folder gives the file path
// something to find.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "http/http_msg.h"
#include "http/http_parse.h"
#include "http/http_srv.h"
#include "runtime/sys_buf.h"
#include "webserver/httpd.h"
#include "webserver/httpd_api.h"

namespace {

HTTPD* g_httpd = nullptr;
HTTPCLN g_cln;
int g_null_fd = -1;
int g_need_auth = 1;  // off for inputs that go past the credentials to the routes

void lookup(const DIGEST_INFO* info, int* need_auth, int* found, char* password, int size, void*) {
  *need_auth = g_need_auth;
  *found = strcmp(info->auth_name, "u") == 0;
  if (*found) snprintf(password, size_t(size), "%s", "p");
}
void device(char* out, int size, void*) { snprintf(out, size_t(size), "%s", "0012D687-41C6"); }
void ws(char* out, int size, void*) { snprintf(out, size_t(size), "%s", "ws://127.0.0.1:8080/"); }
void wss(char* out, int size, void*) { snprintf(out, size_t(size), "%s", ""); }

// The stream API's program side: answers that make the routes send.
int api_list(char* out, int size, void*) { return snprintf(out, size_t(size), "%s", "[]"); }
int api_add(const char* body, int len, char* out, int size, void*) {
  snprintf(out, size_t(size), "%s", "{\"error\":\"x\"}");
  return len > 0 && body[0] == '{' ? 201 : 400;
}
int api_remove(const char* app, const char* suffix, char* out, int size, void*) { return suffix[0] == 'c' ? 204 : 404; }
int api_snapshot(const char* streamid, uint8_t** jpeg, int* len, void*) {
  if (streamid[0] != 'a') return 0;
  *jpeg = static_cast<uint8_t*>(malloc(2));
  (*jpeg)[0] = 0xFF;
  (*jpeg)[1] = 0xD8;
  *len = 2;
  return 1;
}
const HTTPD_API_HOOKS kApi = {api_list, api_add, api_remove, api_snapshot, nullptr};

void put_file(const char* name, const char* text) {
  FILE* f = fopen(name, "wb");
  if (!f) return;
  fputs(text, f);
  fclose(f);
}

char g_dir[] = "/tmp/fuzz_httpd_XXXXXX";

void remove_folder() {
  for (const char* name : {"html/main.html", "html/peer.html", "html/app.js", "html/js/main.html", "html/js", "html"}) {
    char path[256];
    snprintf(path, sizeof(path), "%s/%s", g_dir, name);
    remove(path);
  }
  rmdir(g_dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hdrv_buf_init(400);
  http_msg_buf_init(4);
  if (!mkdtemp(g_dir) || chdir(g_dir) != 0) abort();
  atexit(remove_folder);
  mkdir("html", 0755);
  mkdir("html/js", 0755);
  put_file("html/main.html", "<p>main</p>");
  put_file("html/peer.html", "<p>peer</p>");
  put_file("html/app.js", "var a;");
  put_file("html/js/main.html", "js");
  g_httpd = httpd_init();
  if (!g_httpd) abort();
  HTTPD_HOOKS hooks = {};
  hooks.user_lookup = lookup;
  hooks.get_device_id = device;
  hooks.get_ws_url = ws;
  hooks.get_wss_url = wss;
  hooks.api = &kApi;
  httpd_set_hooks(g_httpd, &hooks);
  g_null_fd = open("/dev/null", O_WRONLY);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  uint8_t mode = data[0];
  data++;
  size--;
  HTTPMSG* msg = http_get_msg_buf(int(size) + 1);
  if (!msg) abort();
  memcpy(msg->msg_buf, data, size);
  msg->msg_buf[size] = '\0';
  if (mode & 1) {
    if (http_msg_parse_part1(msg->msg_buf, int(size), msg) <= 0) {
      http_free_msg(msg);
      return 0;
    }
  } else {
    // A bare first line, terminated like the parser does.
    msg->msg_buf[strcspn(msg->msg_buf, "\r\n")] = '\0';
  }
  memset(&g_cln, 0, sizeof(g_cln));
  g_cln.cfd = g_null_fd;
  g_cln.flags = (mode & 2) ? HTTP_CLN_KEEPALIVE : 0;
  g_need_auth = (mode & 8) ? 0 : 1;
  httpd_process_request((mode & 4) ? nullptr : g_httpd, &g_cln, msg);
  http_free_msg(msg);
  return 0;
}
