// The console banner printed at the end of a successful start.
#include "velocast/rtc_banner.h"

#include "velocast/rtc_config.h"
#include "velocast/rtc_ctx.h"

namespace {

// Builds the play URLs of the HTTP and HTTPS listeners and prints them for the configured
// applications and proxies. rtc_print_start_banner condenses the server state into two listener
// records. rtc_print_banner turns these into four base URLs, and the print helpers join the used
// ones with stream names. An empty string marks an unused URL, so printing skips it. The lists in
// g_rtc_cfg and g_rtc_proxy are read directly and must be filled before.
constexpr const char* RTC_VERSION = "V1.5";
constexpr const char* RTC_VPATH = "velocast";
constexpr const char* RTC_LOG_NAME = "velocast.log";

struct BASE_URLS {
  char url[4][256];  // HTTP v4, HTTP v6, HTTPS v4, HTTPS v6; empty when unused
};

// An IPv6 address goes in square brackets, because its own colons would otherwise run into the one
// before the port. The port is left out when it is the scheme's default: http on 80 shows none,
// http on 8080 shows ":8080". The out buffer must hold 256 bytes; longer results are cut.
void make_url(char* out, const char* scheme, int default_port, const char* host, bool v6, int port) {
  const char* open = v6 ? "[" : "";
  const char* close = v6 ? "]" : "";
  if (port == default_port) {
    snprintf(out, 256, "%s://%s%s%s/%s", scheme, open, host, close, RTC_VPATH);
  } else {
    snprintf(out, 256, "%s://%s%s%s:%d/%s", scheme, open, host, close, port, RTC_VPATH);
  }
}

void make_urls(BASE_URLS* b, const RTC_BANNER_LISTENER* http, const RTC_BANNER_LISTENER* https) {
  // The caller passes an uninitialized table, so each slot must be emptied first; print_lines
  // tests just the first byte.
  for (auto& u : b->url) u[0] = '\0';
  if (http && http->enabled) {
    if (http->host4) make_url(b->url[0], "http", 80, http->host4, false, http->port);
    if (http->host6) make_url(b->url[1], "http", 80, http->host6, true, http->port);
  }
  if (https && https->enabled) {
    if (https->host4) make_url(b->url[2], "https", 443, https->host4, false, https->port);
    if (https->host6) make_url(b->url[3], "https", 443, https->host6, true, https->port);
  }
}

// One line per base URL: fmt takes the base URL and arg.
void print_lines(FILE* out, const BASE_URLS* b, const char* fmt, const char* arg) {
  for (const auto& u : b->url) {
    if (u[0]) fprintf(out, fmt, u, arg);
  }
}

void print_app_groups(FILE* out, const BASE_URLS* b, const char* app) {
  // Each url_fmt takes two strings, the base URL and the application name, in the order
  // print_lines passes them.
  static const struct {
    const char* url_fmt;
    const char* text;
  } groups[] = {
      {"\t%s?streamid=%s/screenlive\r\n", "stream from live screen.\r\n"},
      {"\t%s?streamid=%s/videodevice\r\n", "stream from camera device.\r\n"},
      {"\t%s?streamid=%s/audiodevice\r\n", "stream from audio device.\r\n"},
      {"\t%s?streamid=%s/screenlive+audiodevice\r\n", "stream from live screen and audio device\r\n"},
      {"\t%s?streamid=%s/videodevice+audiodevice\r\n", "stream from camera device and audio device.\r\n"},
      {"\t%s?streamid=%s/window=[window title]\r\n", "stream from application window.\r\n"},
  };
  for (const auto& g : groups) {
    print_lines(out, b, g.url_fmt, app);
    // The description comes once, below the URL lines of its group.
    fputs(g.text, out);
  }
}

}  // namespace

void rtc_print_banner(FILE* out, const RTC_BANNER_LISTENER* http, const RTC_BANNER_LISTENER* https) {
  BASE_URLS b;
  make_urls(&b, http, https);
  fprintf(out, "Corvane Velocast %s\r\n", RTC_VERSION);
  fputs("Play streams from this server using the URL:\r\n", out);
  for (const RTC_APP* a = g_rtc_cfg.apps; a; a = a->next) print_lines(out, &b, "\t%s?streamid=%s/<filename>\r\n", a->name);
  fputs("where <filename> is a file present in the current directory.\r\n\r\n", out);
  for (const RTC_APP* a = g_rtc_cfg.apps; a; a = a->next) print_app_groups(out, &b, a->name);
  if (g_rtc_proxy) {
    fputs("\r\nplay proxy streams from this server using the URL:\r\n", out);
    // The proxy key already has the form application/suffix, so it serves as the whole streamid.
    for (const RTC_PROXY* p = g_rtc_proxy; p; p = p->next) print_lines(out, &b, "\t%s?streamid=%s\r\n", p->key);
  }
  fprintf(out, "\r\nSee the log file %s for additional information.\r\n", RTC_LOG_NAME);
  fflush(out);
}

namespace {

// The host pointers are borrowed from srv, so the record must not outlive it. For a disabled
// listener they stay null.
RTC_BANNER_LISTENER listener_of(HTTPSRV* srv, bool enabled, int port) {
  RTC_BANNER_LISTENER l = {};
  l.enabled = enabled ? 1 : 0;
  // Port 0 asks for any free port: show the one bound.
  l.port = (enabled && port == 0) ? http_srv_port(srv) : port;
  if (enabled) {
    // A family counts as listening when its socket descriptor is above 0; otherwise its host stays
    // null and no URL is made.
    l.host4 = srv->sfd4 > 0 ? srv->host4 : nullptr;
    l.host6 = srv->sfd6 > 0 ? srv->host6 : nullptr;
  }
  return l;
}

}  // namespace

void rtc_print_start_banner() {
  RTC_BANNER_LISTENER http = listener_of(&g_rtc_ctx.http_srv, g_rtc_ctx.http_started, g_rtc_cfg.http_port);
  RTC_BANNER_LISTENER https = listener_of(&g_rtc_ctx.https_srv, g_rtc_ctx.https_started, g_rtc_cfg.https_port);
  rtc_print_banner(stdout, &http, &https);
}
