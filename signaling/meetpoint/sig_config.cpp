/*
 * Turns the XML configuration into a SIG_CONFIG. Defaults are written first and each element found
 * then overrides its own field, so an absent element keeps its default. signal_read_config loads
 * the file into memory and hands it to signal_parse_config, which looks the elements up by name
 * and copies their values out before the tree is freed. Ranges are mostly not enforced here:
 * numbers are only clamped to int, and long strings are cut to their buffers.
 */
#include "signaling/meetpoint/sig_config.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/text_util.h"
#include "runtime/xml_node.h"

// A configuration file is small; anything larger is not ours.
static const long SIG_CFG_MAX_BYTES = 1 << 20;

// Text of the first child named name (ignoring case) that has text.
static const char* sig_cfg_text(XML_NODE* root, const char* name) {
  for (XML_NODE* n = root->f_child; n != nullptr; n = n->next) {
    // An element without text does not end the search, so a later one of the same name can still
    // supply the value.
    if (n->data != nullptr && strcasecmp(n->name, name) == 0) return n->data;
  }
  return nullptr;
}

// Decimal from the start of the text; 0 when it holds no number.
static int sig_cfg_number(const char* text) {
  long v = strtol(text, nullptr, 10);
  // strtol saturates at the limits of long, which can be wider than int; clamping here keeps the
  // cast from changing a huge number into an unrelated one.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

static void sig_cfg_switch(XML_NODE* root, const char* name, uint32_t bit, uint32_t* flags) {
  const char* t = sig_cfg_text(root, name);
  if (t == nullptr) return;
  // Only the lowest bit counts: 1 and 3 switch on, 0 and 2 switch off, and text that is no number
  // reads as 0 and switches off.
  if (sig_cfg_number(t) & 1) {
    *flags |= bit;
  } else {
    *flags &= ~bit;
  }
}

static void sig_cfg_string(XML_NODE* root, const char* name, char* out, size_t size) {
  const char* t = sig_cfg_text(root, name);
  if (t != nullptr) snprintf(out, size, "%s", t);
}

static void sig_cfg_uint(XML_NODE* root, const char* name, uint32_t* out) {
  const char* t = sig_cfg_text(root, name);
  if (t != nullptr) *out = static_cast<uint32_t>(sig_cfg_number(t));
}

// url, or after the first entry also prefix:url.
static bool sig_cfg_is_url(const char* name, bool first) {
  if (strcasecmp(name, "url") == 0) return true;
  if (first) return false;
  const char* colon = strrchr(name, ':');
  // The prefix must not be empty: "a:url" is accepted and ":url" is not. strrchr takes the last
  // colon, so "a:b:url" passes too.
  return colon != nullptr && colon != name && strcasecmp(colon + 1, "url") == 0;
}

static void sig_cfg_ice_server(const char* text, ICE_SERVER* s) {
  char scheme[12], user[ICE_SERVER_TEXT_MAX + 1], pass[ICE_SERVER_TEXT_MAX + 1], host[64];
  int port = -1;
  url_split(text, scheme, sizeof(scheme), user, sizeof(user), pass, sizeof(pass), host, sizeof(host), &port);
  // A port still negative after the split falls back to 3478, and the stored form has no slashes:
  // scheme stun and host h give "stun:h:3478". User and password go into fields of their own.
  if (port < 0) port = 3478;
  snprintf(s->url, sizeof(s->url), "%s:%s:%d", scheme, host, port);
  snprintf(s->username, sizeof(s->username), "%s", user);
  snprintf(s->credential, sizeof(s->credential), "%s", pass);
}

static void sig_cfg_ice_servers(XML_NODE* root, SIG_CONFIG* cfg) {
  XML_NODE* list = xml_node_get(root, "ice_servers");
  if (list == nullptr) return;
  XML_NODE* n = list->f_child;
  while (n != nullptr && !sig_cfg_is_url(n->name, true)) n = n->next;
  // The list starts at the first plain url entry and ends at the first sibling that is not a url
  // entry, so entries behind a foreign element are not read. Entries without text, or beyond
  // SIG_MAX_ICE_SERVERS, are passed over without ending the walk.
  for (bool first = true; n != nullptr && sig_cfg_is_url(n->name, first); n = n->next, first = false) {
    if (n->data == nullptr || cfg->ice_server_nums >= SIG_MAX_ICE_SERVERS) continue;
    sig_cfg_ice_server(n->data, &cfg->ice_server[cfg->ice_server_nums++]);
  }
}

static void sig_cfg_defaults(SIG_CONFIG* cfg) {
  // Clearing the structure also sets ice_server_nums to 0, which sig_cfg_ice_servers relies on
  // when it appends.
  memset(cfg, 0, sizeof(*cfg));
  cfg->max_sessions_per_connection = SIG_DEFAULT_SESSIONS_PER_CONNECTION;
  cfg->max_connections_per_address = SIG_DEFAULT_CONNECTIONS_PER_ADDRESS;
  cfg->max_sessions_per_address = SIG_DEFAULT_SESSIONS_PER_ADDRESS;
  cfg->max_connections = SIG_RUA_NUM;
  cfg->max_sessions = SIG_SUA_NUM;
  cfg->drain_seconds = SIG_DEFAULT_DRAIN_S;
  cfg->turn_ttl = SIG_DEFAULT_TURN_TTL;
}

int signal_parse_config(char* text, int len, SIG_CONFIG* cfg) {
  sig_cfg_defaults(cfg);
  if (text == nullptr || len <= 0) return 0;
  XML_NODE* root = xxx_hxml_parse(text, len);
  if (root == nullptr) return 0;
  sig_cfg_switch(root, "http_enable", SIG_CFG_HTTP, &cfg->flags);
  sig_cfg_string(root, "http_server_ip", cfg->http_server_ip, sizeof(cfg->http_server_ip));
  sig_cfg_uint(root, "http_port", &cfg->http_port);
  sig_cfg_switch(root, "https_enable", SIG_CFG_HTTPS, &cfg->flags);
  sig_cfg_string(root, "https_server_ip", cfg->https_server_ip, sizeof(cfg->https_server_ip));
  sig_cfg_uint(root, "https_port", &cfg->https_port);
  sig_cfg_string(root, "cert_file", cfg->cert_file, sizeof(cfg->cert_file));
  sig_cfg_string(root, "key_file", cfg->key_file, sizeof(cfg->key_file));
  sig_cfg_switch(root, "ipv6_enable", SIG_CFG_IPV6, &cfg->flags);
  sig_cfg_switch(root, "log_enable", SIG_CFG_LOG, &cfg->flags);
  sig_cfg_switch(root, "log_stderr", SIG_CFG_LOG_STDERR, &cfg->flags);
  const char* level = sig_cfg_text(root, "log_level");
  if (level != nullptr) cfg->log_level = sig_cfg_number(level);
  sig_cfg_ice_servers(root, cfg);
  sig_cfg_string(root, "register_token", cfg->register_token, sizeof(cfg->register_token));
  sig_cfg_uint(root, "max_sessions_per_connection", &cfg->max_sessions_per_connection);
  sig_cfg_uint(root, "max_connections_per_address", &cfg->max_connections_per_address);
  sig_cfg_uint(root, "max_sessions_per_address", &cfg->max_sessions_per_address);
  sig_cfg_string(root, "trusted_proxies", cfg->trusted_proxies, sizeof(cfg->trusted_proxies));
  sig_cfg_uint(root, "max_connections", &cfg->max_connections);
  sig_cfg_uint(root, "max_sessions", &cfg->max_sessions);
  sig_cfg_string(root, "redis_url", cfg->redis_url, sizeof(cfg->redis_url));
  sig_cfg_uint(root, "drain_seconds", &cfg->drain_seconds);
  sig_cfg_string(root, "turn_secret", cfg->turn_secret, sizeof(cfg->turn_secret));
  sig_cfg_uint(root, "turn_ttl", &cfg->turn_ttl);
  // A negative number has wrapped to a value above INT_MAX by now (-1 is 4294967295), so this test
  // catches it together with 0 and restores the default.
  if (cfg->turn_ttl == 0 || cfg->turn_ttl > INT_MAX) cfg->turn_ttl = SIG_DEFAULT_TURN_TTL;
  xml_node_free(root);
  return 1;
}

int signal_read_config(const char* path, SIG_CONFIG* cfg) {
  // Set before the file is opened, so each early failure still leaves cfg usable.
  sig_cfg_defaults(cfg);
  FILE* fp = fopen(path, "rb");
  if (fp == nullptr) return 0;
  int ret = 0;
  char* text = nullptr;
  if (fseek(fp, 0, SEEK_END) == 0) {
    long size = ftell(fp);
    // The lower bound also stops the -1 that ftell returns on failure, and the upper bound keeps
    // the later cast to int exact.
    if (size > 0 && size <= SIG_CFG_MAX_BYTES && fseek(fp, 0, SEEK_SET) == 0) {
      text = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
      if (text != nullptr && fread(text, 1, static_cast<size_t>(size), fp) == static_cast<size_t>(size)) {
        text[size] = '\0';
        ret = signal_parse_config(text, static_cast<int>(size), cfg);
      }
    }
  }
  free(text);
  fclose(fp);
  return ret;
}
