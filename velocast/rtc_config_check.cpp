// The elements velocast.cfg may hold, with their ranges, and the checks of
// what belongs together (listeners and their ports and certificates, the
// signaling URL, users, proxy entries). Keep the tables in step with
// rtc_config.cpp: an element missing here is reported as unknown.
#include "velocast/rtc_config_check.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "http/http_forwarded.h"
#include "media/media_proxy_source.h"
#include "runtime/addr_check.h"
#include "runtime/net_util.h"
#include "runtime/sys_log.h"
#include "velocast/rtc_config.h"
#include "velocast/rtc_web.h"
#include "velocast/signal_failover.h"
#include "webrtc/udp_sock.h"

namespace {

// Shared upper bound of the video and audio bitrate elements. The lower bound stays 0 because 0
// means automatic in both parameter records.
constexpr long long kMaxRate = 1000000;  // kbit/s

// Each table ends with an entry whose name is null, so a new element goes before that entry. For
// text elements the two numbers bound the length, for numeric ones the value.
const XML_RULE kVideoRules[] = {
    {"codec", XML_RULE_TEXT, 0, 31, nullptr, 0},
    {"width", XML_RULE_INT, 0, 8192, nullptr, 0},
    {"height", XML_RULE_INT, 0, 8192, nullptr, 0},
    {"framerate", XML_RULE_DECIMAL, 0, 240, nullptr, 0},
    {"bitrate", XML_RULE_INT, 0, kMaxRate, nullptr, 0},
    {nullptr, 0, 0, 0, nullptr, 0},
};

const XML_RULE kAudioRules[] = {
    {"codec", XML_RULE_TEXT, 0, 31, nullptr, 0},
    {"samplerate", XML_RULE_INT, 0, 192000, nullptr, 0},
    {"channels", XML_RULE_INT, 0, 2, nullptr, 0},
    {"bitrate", XML_RULE_INT, 0, kMaxRate, nullptr, 0},
    {nullptr, 0, 0, 0, nullptr, 0},
};

// The 255 for url is one less than RTC_OUTPUT.url, which leaves room for the terminating NUL.
// Change such a length together with its buffer in rtc_config.h.
const XML_RULE kOutputRules[] = {
    {"url", XML_RULE_TEXT, 0, 255, nullptr, 0},
    {"video", XML_RULE_GROUP, 0, 0, kVideoRules, 0},
    {"audio", XML_RULE_GROUP, 0, 0, kAudioRules, 0},
    {nullptr, 0, 0, 0, nullptr, 0},
};

const XML_RULE kProxyOutputRules[] = {
    {"video", XML_RULE_GROUP, 0, 0, kVideoRules, 0},
    {"audio", XML_RULE_GROUP, 0, 0, kAudioRules, 0},
    {nullptr, 0, 0, 0, nullptr, 0},
};

// The suffix limit follows from RTC_PROXY.key, which holds "<application>/<suffix>" in 256 bytes:
// a name of 63, the slash and a suffix of 190 make 254 characters, 255 with the NUL. Raising
// either limit needs a larger key.
const XML_RULE kProxyRules[] = {
    {"suffix", XML_RULE_TEXT, 0, 190, nullptr, 0},
    {"url", XML_RULE_TEXT, 0, 255, nullptr, 0},
    {"user", XML_RULE_TEXT, 0, 31, nullptr, 0},
    {"pass", XML_RULE_TEXT, 0, 31, nullptr, 0},
    {"transfer", XML_RULE_TEXT, 0, 31, nullptr, 0},
    {"ondemand", XML_RULE_SWITCH, 0, 1, nullptr, 0},
    {"tls_verify", XML_RULE_SWITCH, 0, 1, nullptr, 0},
    {"gop_cache", XML_RULE_SWITCH, 0, 1, nullptr, 0},
    {"output", XML_RULE_GROUP, 0, 0, kProxyOutputRules, 0},
    {nullptr, 0, 0, 0, nullptr, 0},
};

const XML_RULE kAppRules[] = {
    {"name", XML_RULE_TEXT, 0, 63, nullptr, 0},
    {"publish_token", XML_RULE_TEXT, 0, 127, nullptr, 0},
    {"output", XML_RULE_GROUP, 0, 0, kOutputRules, XML_RULE_REPEAT | XML_RULE_RUN},
    {"proxy", XML_RULE_GROUP, 0, 0, kProxyRules, XML_RULE_REPEAT | XML_RULE_RUN},
    {nullptr, 0, 0, 0, nullptr, 0},
};

// The url has a minimum length of 1, unlike the other text elements, since an ICE server entry
// means nothing without one.
const XML_RULE kIceServerRules[] = {
    {"url", XML_RULE_TEXT, 1, 255, nullptr, 0},
    {"username", XML_RULE_TEXT, 0, ICE_SERVER_TEXT_MAX, nullptr, 0},
    {"credential", XML_RULE_TEXT, 0, ICE_SERVER_TEXT_MAX, nullptr, 0},
    {nullptr, 0, 0, 0, nullptr, 0},
};

const XML_RULE kUserRules[] = {
    {"username", XML_RULE_TEXT, 0, 31, nullptr, 0},
    {"password", XML_RULE_TEXT, 0, 31, nullptr, 0},
    {nullptr, 0, 0, 0, nullptr, 0},
};

// The root of the rule tree: groups point to the tables above, which is why those are defined
// first. The 256 of max_sessions repeats RTC_MAX_SESSIONS_LIMIT and has to follow it.
// http_max_user may be 0 because the program replaces that with 16 at start.
const XML_RULE kTopRules[] = {
    {"http_enable", XML_RULE_SWITCH, 0, 1, nullptr, 0},
    {"http_server_ip", XML_RULE_TEXT, 0, 127, nullptr, 0},
    {"http_port", XML_RULE_INT, 1, 65535, nullptr, 0},
    {"https_enable", XML_RULE_SWITCH, 0, 1, nullptr, 0},
    {"https_server_ip", XML_RULE_TEXT, 0, 127, nullptr, 0},
    {"https_port", XML_RULE_INT, 1, 65535, nullptr, 0},
    {"cert_file", XML_RULE_TEXT, 0, 255, nullptr, 0},
    {"key_file", XML_RULE_TEXT, 0, 255, nullptr, 0},
    {"http_max_user", XML_RULE_INT, 0, 4096, nullptr, 0},
    {"max_sessions", XML_RULE_INT, 1, 256, nullptr, 0},
    {"need_auth", XML_RULE_SWITCH, 0, 1, nullptr, 0},
    {"ipv6_enable", XML_RULE_SWITCH, 0, 1, nullptr, 0},
    {"loop_nums", XML_RULE_INT, 0, INT_MAX, nullptr, 0},
    {"log_enable", XML_RULE_SWITCH, 0, 1, nullptr, 0},
    {"log_level", XML_RULE_INT, 0, 5, nullptr, 0},
    {"log_stderr", XML_RULE_SWITCH, 0, 1, nullptr, 0},
    {"ws_signal_server", XML_RULE_TEXT, 0, 255, nullptr, 0},
    {"wss_signal_server", XML_RULE_TEXT, 0, 255, nullptr, 0},
    {"public_ws_signal_server", XML_RULE_TEXT, 0, 255, nullptr, 0},
    {"public_wss_signal_server", XML_RULE_TEXT, 0, 255, nullptr, 0},
    {"announced_ip", XML_RULE_TEXT, 0, 127, nullptr, XML_RULE_REPEAT},
    {"register_token", XML_RULE_TEXT, 0, 127, nullptr, 0},
    {"max_connections_per_address", XML_RULE_INT, 0, 65535, nullptr, 0},
    {"gop_cache", XML_RULE_SWITCH, 0, 1, nullptr, 0},
    {"rtcp_feedback", XML_RULE_SWITCH, 0, 1, nullptr, 0},
    {"rtc_udp_port", XML_RULE_INT, 0, 65535, nullptr, 0},
    {"html_dir", XML_RULE_TEXT, 0, 255, nullptr, 0},
    {"trusted_proxies", XML_RULE_TEXT, 0, 511, nullptr, 0},
    {"user", XML_RULE_GROUP, 0, 0, kUserRules, XML_RULE_REPEAT | XML_RULE_RUN},
    {"ice_server", XML_RULE_GROUP, 0, 0, kIceServerRules, XML_RULE_REPEAT},
    {"application", XML_RULE_GROUP, 0, 0, kAppRules, XML_RULE_REPEAT | XML_RULE_RUN},
    {nullptr, 0, 0, 0, nullptr, 0},
};

// The cast is there only because the lookup takes a non-const parent; the checks never change the
// tree. check_codecs passes the result of one lookup as the parent of the next, so a null parent
// has to give null.
XML_NODE* child(const XML_NODE* parent, const char* name) { return xml_node_get(const_cast<XML_NODE*>(parent), name); }

// Callers test the first character of the result without a null check, so a missing element and an
// empty one look the same to them: both read as "".
const char* child_text(const XML_NODE* parent, const char* name) { return xml_check_text(child(parent, name)); }

bool starts_with_nocase(const char* s, const char* prefix) { return strncasecmp(s, prefix, strlen(prefix)) == 0; }

// A listener that is on needs its port (without one it would take any free
// port), an address it can bind, and a TLS listener its certificate and key.
void check_listener(XML_CHECK* c, const XML_NODE* root, const char* on, const char* port, bool tls) {
  // A listener that is off is not checked at all, so leftover ports or certificate paths of a
  // disabled one cause no findings here.
  if (!xml_check_switch_on(root, on)) return;
  const XML_NODE* switch_node = child(root, on);
  if (!child(root, port) || !xml_check_text(child(root, port))[0]) {
    // Reported at the switch, because a missing port element has no place of its own in the file.
    xml_check_report(c, XML_CHECK_ERROR, switch_node, "<%s> is 1 but <%s> is not set", on, port);
  }
  const char* ip_name = tls ? "https_server_ip" : "http_server_ip";
  const XML_NODE* ip = child(root, ip_name);
  const char* address = xml_check_text(ip);
  if (address[0] && !net_address_usable(address)) {
    xml_check_report(c, XML_CHECK_ERROR, ip, "<%s> %s is not an IPv4 or IPv6 address nor a name that resolves",
                     ip_name, address);
  }
  if (!tls) return;
  // Both files are tested even when the first fails, so one run names everything that is missing.
  // The read test applies to the user who runs the check and a relative path to the current
  // folder, so the result can differ from that of the service.
  for (const char* name : {"cert_file", "key_file"}) {
    const XML_NODE* n = child(root, name);
    const char* file = xml_check_text(n);
    if (!file[0]) {
      xml_check_report(c, XML_CHECK_ERROR, switch_node, "<%s> is 1 but <%s> is not set", on, name);
    } else if (access(file, R_OK) != 0) {
      xml_check_report(c, XML_CHECK_ERROR, n, "<%s> %s cannot be read", name, file);
    }
  }
}

// One usable entry in either element is enough, so the result is gathered over both before the
// absence of a server is reported. Either scheme is accepted in either element, unlike the public
// URLs below.
void check_signaling(XML_CHECK* c, const XML_NODE* root) {
  bool any = false;
  for (const char* name : {"ws_signal_server", "wss_signal_server"}) {
    const XML_NODE* n = child(root, name);
    const char* url = xml_check_text(n);
    // Several servers may be listed, separated by blanks.
    char one[256];
    for (int i = 0; signal_url_at(url, i, one, sizeof(one)); i++) {
      any = true;
      if (!starts_with_nocase(one, "ws://") && !starts_with_nocase(one, "wss://")) {
        xml_check_report(c, XML_CHECK_ERROR, n, "<%s> %s is not a ws:// or wss:// URL", name, one);
      }
    }
  }
  if (!any) {
    xml_check_report(c, XML_CHECK_ERROR, root, "no signaling server: set <ws_signal_server> or <wss_signal_server>");
  }
  const char* const publics[][2] = {{"public_ws_signal_server", "ws://"}, {"public_wss_signal_server", "wss://"}};
  for (const auto& p : publics) {
    const XML_NODE* n = child(root, p[0]);
    const char* url = xml_check_text(n);
    if (url[0] && !starts_with_nocase(url, p[1])) {
      xml_check_report(c, XML_CHECK_ERROR, n, "<%s> %s is not a %s URL", p[0], url, p[1]);
    }
  }
}

// Each <announced_ip> is an address, or a host name that resolves now (it
// is resolved again at start).
void check_announced(XML_CHECK* c, const XML_NODE* root) {
  int count = 0;
  bool ipv6 = xml_check_switch_on(root, "ipv6_enable");
  // The children are walked directly because the element may repeat. Nodes without a name are
  // skipped first, as strcasecmp cannot take null.
  for (const XML_NODE* n = root->f_child; n; n = n->next) {
    if (!n->name || strcasecmp(n->name, "announced_ip") != 0) continue;
    // Equality rather than "greater than" gives the warning once: with a maximum of 4 the fifth
    // entry reports it, the sixth does not. Entries past the limit still go through the checks
    // below.
    if (++count == RTC_MAX_ANNOUNCED + 1) {
      xml_check_report(c, XML_CHECK_WARNING, n, "only the first %d <announced_ip> are read", RTC_MAX_ANNOUNCED);
    }
    const char* text = xml_check_text(n);
    char host[256];
    if (!text[0]) continue;
    TRANSPORT_ADDR a;
    // A literal address needs no name lookup, so it is settled here. An IPv6 one only draws a
    // warning while ipv6_enable is off, because the program still runs without announcing it.
    if (transport_addr_parse(&a, text, 0) == 0) {
      if (transport_addr_is_v6(&a) && !ipv6) {
        xml_check_report(c, XML_CHECK_WARNING, n, "<announced_ip> %s is IPv6 but <ipv6_enable> is not 1: not announced",
                         text);
      }
      continue;
    }
    // The host has to come back identical to the text. This rejects entries of which the parser
    // would take only a part.
    if (!rtc_host_from_header(text, host, sizeof(host)) || strcmp(host, text) != 0) {
      xml_check_report(c, XML_CHECK_ERROR, n, "<announced_ip> %s is neither an address nor a host name", text);
      continue;
    }
    HT_ADDR r;
    // An IPv6 result counts only when ipv6_enable is 1, so a name with nothing but an IPv6 address
    // is reported while it is 0. It stays a warning because the lookup is repeated at start and
    // may succeed then.
    if (!get_address_by_name(text, 1, &r) || (!r.ipv4 && !(r.ipv6 && ipv6))) {
      xml_check_report(c, XML_CHECK_WARNING, n, "<announced_ip> %s cannot be resolved now", text);
    }
  }
}

// Only users with a name are counted, since an empty username marks a free slot in
// RTC_CONFIG.users. With a maximum of 10 the eleventh named user gives the warning, once.
void check_users(XML_CHECK* c, const XML_NODE* root) {
  int users = 0;
  for (const XML_NODE* n = root->f_child; n; n = n->next) {
    if (!n->name || strcasecmp(n->name, "user") != 0) continue;
    if (!child_text(n, "username")[0]) {
      xml_check_report(c, XML_CHECK_WARNING, n, "a <user> without <username> is not read");
      continue;
    }
    if (++users == RTC_MAX_CFG_USERS + 1) {
      xml_check_report(c, XML_CHECK_WARNING, n, "only the first %d users are read", RTC_MAX_CFG_USERS);
    }
  }
  if (xml_check_switch_on(root, "need_auth") && users == 0) {
    xml_check_report(c, XML_CHECK_WARNING, child(root, "need_auth"),
                     "<need_auth> is 1 but no <user> is configured: nobody can open the pages");
  }
}

// Serves both the output rules of an application and the output group of a proxy. Findings are
// warnings because an unsuitable codec name does not keep the entry from being used.
void check_codecs(XML_CHECK* c, const XML_NODE* parent) {
  const XML_NODE* video = child(parent, "video");
  const XML_NODE* vcodec = child(video, "codec");
  const char* v = xml_check_text(vcodec);
  if (v[0] && strcasecmp(v, "H264") != 0) {
    xml_check_report(c, XML_CHECK_WARNING, vcodec, "video <codec> %s: H264 is what is made", v);
  }
  const XML_NODE* acodec = child(child(parent, "audio"), "codec");
  const char* a = xml_check_text(acodec);
  static const char* const known[] = {"PCMA", "PCMU", "OPUS", "G711", "G711A", "G711U"};
  // An empty or absent codec is fine: it leaves the codec as not set.
  bool ok = !a[0];
  for (const char* k : known) ok = ok || strcasecmp(a, k) == 0;
  if (!ok) xml_check_report(c, XML_CHECK_WARNING, acodec, "audio <codec> %s is not known: PCMU is used", a);
}

void check_proxy(XML_CHECK* c, const XML_NODE* proxy) {
  const char* suffix = child_text(proxy, "suffix");
  const XML_NODE* url_node = child(proxy, "url");
  const char* url = xml_check_text(url_node);
  // Both values are needed by the messages and tests below, so the check of this proxy ends here.
  // When both are missing, only the suffix is named.
  if (!suffix[0] || !url[0]) {
    xml_check_report(c, XML_CHECK_ERROR, proxy, "a <proxy> without %s is not read", !suffix[0] ? "<suffix>" : "<url>");
    return;
  }
  int kind = media_proxy_source_kind(url);
  // A publish source is refused along with unknown schemes: publishers' streams come into being at
  // run time and are never kept, so they have no place in the file.
  if (kind == PROXY_SOURCE_NONE || kind == PROXY_SOURCE_PUBLISH) {
    xml_check_report(c, XML_CHECK_ERROR, url_node,
                     "<url> of proxy %s: no source client for this scheme (rtsp, rtsps, rtmp..., srt, http, https, "
                     "ws, wss)",
                     suffix);
  }
  const XML_NODE* transfer = child(proxy, "transfer");
  const char* t = xml_check_text(transfer);
  if (t[0] && strcasecmp(t, "TCP") != 0 && strcasecmp(t, "UDP") != 0 && strcasecmp(t, "MULTICAST") != 0) {
    xml_check_report(c, XML_CHECK_WARNING, transfer, "<transfer> %s is not TCP, UDP or MULTICAST: TCP is used", t);
  }
  if (const XML_NODE* out = child(proxy, "output")) check_codecs(c, out);
}

// Walks the children itself because proxies and output rules may repeat within an application. An
// application without a name is reported, yet its entries are still checked, so all findings come
// out in one run.
void check_applications(XML_CHECK* c, const XML_NODE* root) {
  for (const XML_NODE* app = root->f_child; app; app = app->next) {
    if (!app->name || strcasecmp(app->name, "application") != 0) continue;
    if (!child_text(app, "name")[0]) xml_check_report(c, XML_CHECK_WARNING, app, "an <application> without <name>");
    for (const XML_NODE* n = app->f_child; n; n = n->next) {
      if (!n->name) continue;
      if (strcasecmp(n->name, "proxy") == 0) check_proxy(c, n);
      if (strcasecmp(n->name, "output") == 0) check_codecs(c, n);
    }
  }
}

void check_html_dir(XML_CHECK* c, const XML_NODE* root) {
  const XML_NODE* n = child(root, "html_dir");
  const char* dir = xml_check_text(n);
  struct stat st;
  // An empty value is valid, since the folder is then found at start. stat follows symbolic links,
  // so a link to a folder passes.
  if (dir[0] && (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))) {
    xml_check_report(c, XML_CHECK_ERROR, n, "<html_dir> %s is not a folder", dir);
  }
}

// Addresses or CIDR ranges, separated by blanks or commas.
void check_trusted_proxies(XML_CHECK* c, const XML_NODE* root) {
  const XML_NODE* n = child(root, "trusted_proxies");
  HTTP_TRUSTED list;
  char bad[64];
  // The parsed list is thrown away; only the failure matters here. The message also gives the
  // maximum, because too many entries can be the cause as well as a malformed one.
  if (n && http_trusted_parse(xml_check_text(n), &list, bad, sizeof(bad)) < 0) {
    xml_check_report(c, XML_CHECK_ERROR, n, "<trusted_proxies> entry %s is not an address or CIDR range (at most %u)",
                     bad, HTTP_TRUSTED_MAX);
  }
}

// The table walk judges elements one by one, the calls after it judge what belongs together. The
// walk's findings do not stop the rest, so the later checks must cope with missing or out-of-range
// values.
void check_tree(XML_CHECK* c, const XML_NODE* root) {
  xml_check_walk(c, root, kTopRules);
  bool http = xml_check_switch_on(root, "http_enable");
  bool https = xml_check_switch_on(root, "https_enable");
  check_listener(c, root, "http_enable", "http_port", false);
  check_listener(c, root, "https_enable", "https_port", true);
  if (!http && !https) {
    xml_check_report(c, XML_CHECK_WARNING, root, "neither <http_enable> nor <https_enable> is 1: no player pages");
  }
  check_signaling(c, root);
  check_announced(c, root);
  check_users(c, root);
  check_applications(c, root);
  check_html_dir(c, root);
  check_trusted_proxies(c, root);
}

// user carries the path of the configuration file, as rtc_config_log_findings passes it; an emit
// function used with another user value cannot share this one.
void log_finding(void* user, int severity, int line, const char* message) {
  const char* path = static_cast<const char*>(user);
  bool error = severity == XML_CHECK_ERROR;
  log_print(error ? HT_LOG_ERR : HT_LOG_WARN, "%s, %s:%d: %s: %s\r\n", "rtc_config_check", path, line,
            error ? "error" : "warning", message);
}

}  // namespace

// Returns the number of errors, so 0 means the text may be used; warnings are counted apart and do
// not affect the result. The parser works on a private copy with a NUL added, since text is const
// and comes with a length. A len of 0 or less is checked as an empty text.
int rtc_config_check(const char* text, int len, xml_check_emit_fn emit, void* user, int* warnings) {
  XML_CHECK c;
  xml_check_init(&c, text, len, emit, user);
  char* buf = static_cast<char*>(malloc((size_t)(len > 0 ? len : 0) + 1));
  // Counts as one error, so a text that could not be checked is not taken for a good one.
  // *warnings is left unset in this case.
  if (!buf) return 1;
  if (len > 0) memcpy(buf, text, (size_t)len);
  buf[len > 0 ? len : 0] = '\0';
  XML_NODE* root = xml_check_parse(&c, buf);
  if (root) check_tree(&c, root);
  // The tree goes before the buffer it was parsed from. root is null here when parsing failed.
  xml_node_free(root);
  free(buf);
  if (warnings) *warnings = c.warnings;
  return c.errors;
}

// Passes rtc_config_check as the callback, so a test run from outside applies the same rules as
// the findings logged by the program.
int rtc_config_test_file(const char* path, FILE* out) {
  return xml_check_file("velocast", path, 16l << 20, rtc_config_check, out);
}

// The cast only carries the path through the void pointer; log_finding turns it back to const and
// does not write to it. The error count is dropped, so findings are logged here and the caller is
// not told of them.
void rtc_config_log_findings(const char* path, const char* text, int len) {
  rtc_config_check(text, len, log_finding, const_cast<char*>(path), nullptr);
}
