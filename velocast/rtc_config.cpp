// Reads velocast.cfg (XML) into RTC_CONFIG and the application, output-rule
// and proxy lists. Tolerant by design: missing or unreadable values keep
// their defaults; only text that is not XML fails.
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "media/media_proxy_source.h"
#include "runtime/sys_os.h"
#include "runtime/xml_node.h"
#include "velocast/rtc_config.h"

// Parses the configuration text into a node tree and copies its values into g_rtc_cfg and the
// linked lists. rtc_read_config drives this: top-level values first, then users, then
// applications, each with its output rules and proxies. The small cfg_ helpers leave a target
// alone when its element is missing, so defaults must be in place before they run. Proxies of all
// applications share the one list g_rtc_proxy. Reading appends to existing lists, so
// rtc_config_clear has to run before a second read.
RTC_CONFIG g_rtc_cfg;
RTC_PROXY* g_rtc_proxy;

namespace {

// Element text, or null when the element is missing or has no text.
const char* node_text(const XML_NODE* node, uint32_t* len) {
  if (!node || !node->data || node->dlen == 0) return nullptr;
  *len = node->dlen;
  // The result points into the node and is bounded by *len, so callers copy by length instead of
  // relying on a terminator.
  return node->data;
}

// Copies the text of child `name` into out (cut to size - 1); leaves out
// untouched when the child is missing or empty. Returns 1 when copied.
int cfg_text(XML_NODE* parent, const char* name, char* out, size_t size) {
  uint32_t len = 0;
  const char* text = node_text(xml_node_get(parent, name), &len);
  if (!text) return 0;
  // A 40-character text for a 32-byte field is cut to 31 characters plus the terminator. size must
  // be at least 1, or size - 1 would wrap around.
  size_t n = len < size - 1 ? len : size - 1;
  memcpy(out, text, n);
  out[n] = '\0';
  return 1;
}

// Leading decimal integer of the text (blanks, optional sign, digits); text
// that does not start with a number gives 0. Out-of-range values clamp.
int parse_int(const char* text, uint32_t len) {
  // strtol needs a terminated string, so at most 63 characters are copied here first. "12abc"
  // gives 12.
  char buf[64];
  size_t n = len < sizeof(buf) - 1 ? len : sizeof(buf) - 1;
  memcpy(buf, text, n);
  buf[n] = '\0';
  errno = 0;
  long v = strtol(buf, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return (int)v;
}

// Integer of child `name`, or def when missing or without text.
int cfg_int(XML_NODE* parent, const char* name, int def) {
  uint32_t len = 0;
  const char* text = node_text(xml_node_get(parent, name), &len);
  return text ? parse_int(text, len) : def;
}

int non_negative(int v) { return v < 0 ? 0 : v; }

// A switch is on when the lowest bit of its number is 1.
void cfg_switch(XML_NODE* parent, const char* name, uint32_t bit, uint32_t* flags) {
  uint32_t len = 0;
  const char* text = node_text(xml_node_get(parent, name), &len);
  if (!text) return;
  // The number 3 switches on and 2 switches off. A word such as "yes" parses as 0 and therefore
  // switches off, whereas an empty element changes nothing.
  if (parse_int(text, len) & 1) {
    *flags |= bit;
  } else {
    *flags &= ~bit;
  }
}

void read_video_params(XML_NODE* video, RTC_VIDEO_PARAMS* p) {
  uint32_t len = 0;
  // Any codec text selects H.264, whatever it says; without text the codec keeps its previous
  // value.
  if (node_text(xml_node_get(video, "codec"), &len)) p->codec = RTC_VCODEC_H264;
  p->width = non_negative(cfg_int(video, "width", p->width));
  p->height = non_negative(cfg_int(video, "height", p->height));
  // The rate is parsed as a whole number, so "29.97" becomes 29.
  p->framerate = non_negative(cfg_int(video, "framerate", (int)p->framerate));
  p->bitrate = non_negative(cfg_int(video, "bitrate", p->bitrate));
}

int audio_codec_number(const char* name) {
  // Plain "G711" counts as the A-law variant, PCMA.
  if (!strcasecmp(name, "G711") || !strcasecmp(name, "G711A") || !strcasecmp(name, "PCMA")) return RTC_ACODEC_PCMA;
  if (!strcasecmp(name, "OPUS")) return RTC_ACODEC_OPUS;
  return RTC_ACODEC_PCMU;  // G711U, PCMU and anything unknown
}

void read_audio_params(XML_NODE* audio, RTC_AUDIO_PARAMS* p) {
  char codec[32] = {0};
  // A missing codec keeps the old number, while an unknown name becomes PCMU.
  if (cfg_text(audio, "codec", codec, sizeof(codec))) p->codec = audio_codec_number(codec);
  p->samplerate = non_negative(cfg_int(audio, "samplerate", p->samplerate));
  int channels = non_negative(cfg_int(audio, "channels", p->channels));
  // At most two channels are kept: 6 becomes 2.
  p->channels = channels > 2 ? 2 : channels;
  p->bitrate = non_negative(cfg_int(audio, "bitrate", p->bitrate));
}

void read_top_level(XML_NODE* root, RTC_CONFIG* cfg) {
  cfg_switch(root, "http_enable", RTC_CFG_HTTP_ENABLE, &cfg->flags);
  cfg_text(root, "http_server_ip", cfg->http_server_ip, sizeof(cfg->http_server_ip));
  cfg->http_port = cfg_int(root, "http_port", cfg->http_port);
  cfg_switch(root, "https_enable", RTC_CFG_HTTPS_ENABLE, &cfg->flags);
  cfg_text(root, "https_server_ip", cfg->https_server_ip, sizeof(cfg->https_server_ip));
  cfg->https_port = cfg_int(root, "https_port", cfg->https_port);
  cfg_text(root, "cert_file", cfg->cert_file, sizeof(cfg->cert_file));
  cfg_text(root, "key_file", cfg->key_file, sizeof(cfg->key_file));
  cfg->http_max_user = cfg_int(root, "http_max_user", cfg->http_max_user);
  cfg->max_sessions = cfg_int(root, "max_sessions", cfg->max_sessions);
  cfg_switch(root, "need_auth", RTC_CFG_NEED_AUTH, &cfg->flags);
  cfg_switch(root, "ipv6_enable", RTC_CFG_IPV6_ENABLE, &cfg->flags);
  cfg->loop_nums = cfg_int(root, "loop_nums", cfg->loop_nums);
  cfg_switch(root, "log_enable", RTC_CFG_LOG_ENABLE, &cfg->flags);
  cfg->log_level = cfg_int(root, "log_level", cfg->log_level);
  cfg_text(root, "ws_signal_server", cfg->ws_signal_server, sizeof(cfg->ws_signal_server));
  cfg_text(root, "wss_signal_server", cfg->wss_signal_server, sizeof(cfg->wss_signal_server));
  cfg_text(root, "register_token", cfg->register_token, sizeof(cfg->register_token));
  cfg->max_connections_per_address =
      non_negative(cfg_int(root, "max_connections_per_address", cfg->max_connections_per_address));
  uint32_t gop = cfg->gop_cache ? 1u : 0u;
  cfg_switch(root, "gop_cache", 1u, &gop);
  cfg->gop_cache = (int)gop;
  cfg_text(root, "html_dir", cfg->html_dir, sizeof(cfg->html_dir));
  cfg_text(root, "trusted_proxies", cfg->trusted_proxies, sizeof(cfg->trusted_proxies));
  cfg_text(root, "public_ws_signal_server", cfg->public_ws_signal_server, sizeof(cfg->public_ws_signal_server));
  cfg_text(root, "public_wss_signal_server", cfg->public_wss_signal_server, sizeof(cfg->public_wss_signal_server));
  uint32_t to_stderr = cfg->log_stderr ? 1u : 0u;
  cfg_switch(root, "log_stderr", 1u, &to_stderr);
  cfg->log_stderr = (int)to_stderr;
  uint32_t feedback = cfg->rtcp_feedback ? 1u : 0u;
  cfg_switch(root, "rtcp_feedback", 1u, &feedback);
  cfg->rtcp_feedback = (int)feedback;
  int udp_port = cfg_int(root, "rtc_udp_port", cfg->rtc_udp_port);
  cfg->rtc_udp_port = udp_port > 0 && udp_port <= 65535 ? udp_port : 0;
}

// Every <announced_ip> with text, in file order, up to RTC_MAX_ANNOUNCED.
void read_announced(XML_NODE* root, RTC_CONFIG* cfg) {
  for (XML_NODE* n = root->f_child; n && cfg->announced_count < RTC_MAX_ANNOUNCED; n = n->next) {
    if (!n->name || strcasecmp(n->name, "announced_ip") != 0) continue;
    char* slot = cfg->announced_ip[cfg->announced_count];
    uint32_t len = 0;
    const char* text = node_text(n, &len);
    if (!text) continue;
    size_t size = sizeof(cfg->announced_ip[0]);
    size_t copy = len < size - 1 ? len : size - 1;
    memcpy(slot, text, copy);
    slot[copy] = '\0';
    cfg->announced_count++;
  }
}

// Every <ice_server> with a url, in file order, up to RTC_MAX_ICE_SERVERS.
void read_ice_servers(XML_NODE* root, RTC_CONFIG* cfg) {
  for (XML_NODE* n = root->f_child; n && cfg->ice_server_count < RTC_MAX_ICE_SERVERS; n = n->next) {
    if (!n->name || strcasecmp(n->name, "ice_server") != 0) continue;
    ICE_SERVER server = {};
    cfg_text(n, "url", server.url, sizeof(server.url));
    if (!server.url[0]) continue;
    cfg_text(n, "username", server.username, sizeof(server.username));
    cfg_text(n, "credential", server.credential, sizeof(server.credential));
    cfg->ice_servers[cfg->ice_server_count++] = server;
  }
}

// Users: the run of elements named exactly "user" that starts at the first
// child named "user" in any case.
void read_users(XML_NODE* root, RTC_CONFIG* cfg) {
  int count = 0;
  for (XML_NODE* n = xml_node_get(root, "user"); n && n->name && !strcmp(n->name, "user"); n = n->next) {
    if (count >= RTC_MAX_CFG_USERS) break;
    RTC_USER user = {};
    cfg_text(n, "username", user.username, sizeof(user.username));
    // An empty username marks a free slot, so such an entry is skipped and does not use up one of
    // the ten places.
    if (user.username[0] == '\0') continue;
    cfg_text(n, "password", user.password, sizeof(user.password));
    cfg->users[count++] = user;
  }
}

// True while n continues a run of elements named `name` (any case).
bool same_run(const XML_NODE* n, const char* name) { return n && n->name && !strcasecmp(n->name, name); }

void read_outputs(XML_NODE* app_node, RTC_APP* app) {
  RTC_OUTPUT** tail = &app->output;
  // The run ends at the first sibling with another name: in output, output, proxy, output the last
  // one is not read.
  for (XML_NODE* n = xml_node_get(app_node, "output"); same_run(n, "output"); n = n->next) {
    // Zeroed memory gives the "not set" parameter values and the null link that ends the list.
    RTC_OUTPUT* out = (RTC_OUTPUT*)calloc(1, sizeof(RTC_OUTPUT));
    if (!out) continue;
    cfg_text(n, "url", out->url, sizeof(out->url));
    if (XML_NODE* v = xml_node_get(n, "video")) read_video_params(v, &out->video);
    if (XML_NODE* a = xml_node_get(n, "audio")) read_audio_params(a, &out->audio);
    *tail = out;
    // Appending at the tail keeps the file order, which matters because the lookup takes the first
    // matching rule.
    tail = &out->next;
  }
}

int transfer_number(const char* text) {
  if (!strcasecmp(text, "UDP")) return RTC_TRANSFER_UDP;
  if (!strcasecmp(text, "MULTICAST")) return RTC_TRANSFER_MULTICAST;
  // Unknown words mean TCP, which is also the zero value of a proxy without a transfer element.
  return RTC_TRANSFER_TCP;
}

void append_proxy(RTC_PROXY** list, RTC_PROXY* proxy) {
  RTC_PROXY** tail = list;
  while (*tail) tail = &(*tail)->next;
  *tail = proxy;
}

void read_proxy(XML_NODE* n, const RTC_APP* app, RTC_PROXY** list) {
  char suffix[256] = {0};
  char url[256] = {0};
  cfg_text(n, "suffix", suffix, sizeof(suffix));
  cfg_text(n, "url", url, sizeof(url));
  // Published streams come from their publishers only.
  if (!suffix[0] || !url[0] || media_proxy_source_kind(url) == PROXY_SOURCE_PUBLISH) return;
  RTC_PROXY* p = (RTC_PROXY*)calloc(1, sizeof(RTC_PROXY));
  if (!p) return;
  snprintf(p->key, sizeof(p->key), "%.63s/%s", app->name, suffix);
  memcpy(p->url, url, sizeof(p->url));
  cfg_text(n, "user", p->user, sizeof(p->user));
  cfg_text(n, "pass", p->pass, sizeof(p->pass));
  char transfer[32] = {0};
  if (cfg_text(n, "transfer", transfer, sizeof(transfer))) p->transfer = transfer_number(transfer);
  cfg_switch(n, "ondemand", RTC_PROXY_ONDEMAND, &p->flags);
  uint32_t verify = 1;
  cfg_switch(n, "tls_verify", 1u, &verify);
  p->tls_verify = (int)verify;
  p->gop_cache = cfg_int(n, "gop_cache", -1);
  if (p->gop_cache != -1) p->gop_cache &= 1;
  if (XML_NODE* out = xml_node_get(n, "output")) {
    p->flags |= RTC_PROXY_HAS_OUTPUT;
    if (XML_NODE* v = xml_node_get(out, "video")) {
      p->output_flags |= RTC_OUTPUT_VIDEO;
      read_video_params(v, &p->video);
    }
    if (XML_NODE* a = xml_node_get(out, "audio")) {
      p->output_flags |= RTC_OUTPUT_AUDIO;
      read_audio_params(a, &p->audio);
    }
  }
  append_proxy(list, p);
}

// Returns the address of the null link that ends the list, so that the caller can append even to
// an empty one.
RTC_APP** app_tail(RTC_CONFIG* cfg) {
  RTC_APP** tail = &cfg->apps;
  while (*tail) tail = &(*tail)->next;
  return tail;
}

void read_applications(XML_NODE* root, RTC_CONFIG* cfg, RTC_PROXY** proxies) {
  RTC_APP** tail = app_tail(cfg);
  for (XML_NODE* n = xml_node_get(root, "application"); same_run(n, "application"); n = n->next) {
    RTC_APP* app = (RTC_APP*)calloc(1, sizeof(RTC_APP));
    if (!app) continue;
    cfg_text(n, "name", app->name, sizeof(app->name));
    cfg_text(n, "publish_token", app->publish_token, sizeof(app->publish_token));
    read_outputs(n, app);
    for (XML_NODE* p = xml_node_get(n, "proxy"); same_run(p, "proxy"); p = p->next) read_proxy(p, app, proxies);
    *tail = app;
    tail = &app->next;
  }
  if (!cfg->apps) {
    RTC_APP* app = (RTC_APP*)calloc(1, sizeof(RTC_APP));
    if (!app) return;
    snprintf(app->name, sizeof(app->name), "%s", "myapp");
    *tail = app;
  }
}

}  // namespace

int rtc_read_config(const char* text, int len) { return rtc_read_config_into(text, len, &g_rtc_cfg, &g_rtc_proxy); }

int rtc_read_config_into(const char* text, int len, RTC_CONFIG* cfg, RTC_PROXY** proxies) {
  if (!text || len <= 0) return 0;
  // The XML reader works in place; keep the caller's text intact.
  char* buf = (char*)malloc((size_t)len + 1);
  if (!buf) return 0;
  memcpy(buf, text, (size_t)len);
  buf[len] = '\0';
  XML_NODE* root = xxx_hxml_parse(buf, len);
  if (!root) {
    free(buf);
    return 0;
  }
  cfg->http_max_user = RTC_DEFAULT_MAX_USER;
  cfg->max_sessions = RTC_DEFAULT_MAX_SESSIONS;
  cfg->gop_cache = 1;
  cfg->rtcp_feedback = 1;
  cfg->max_connections_per_address = RTC_DEFAULT_MAX_PER_ADDRESS;
  read_top_level(root, cfg);
  read_announced(root, cfg);
  read_ice_servers(root, cfg);
  read_users(root, cfg);
  read_applications(root, cfg, proxies);
  xml_node_free(root);
  free(buf);
  return 1;
}

void rtc_config_free_apps(RTC_APP* app) {
  while (app) {
    RTC_OUTPUT* out = app->output;
    while (out) {
      RTC_OUTPUT* next = out->next;
      free(out);
      out = next;
    }
    RTC_APP* next = app->next;
    free(app);
    app = next;
  }
}

void rtc_config_free_proxies(RTC_PROXY* p) {
  while (p) {
    RTC_PROXY* next = p->next;
    free(p);
    p = next;
  }
}

void rtc_config_clear() {
  SysLock lock(rtc_config_lock());
  rtc_config_free_apps(g_rtc_cfg.apps);
  rtc_config_free_proxies(g_rtc_proxy);
  g_rtc_proxy = nullptr;
  memset(&g_rtc_cfg, 0, sizeof(g_rtc_cfg));
}
