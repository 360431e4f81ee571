// http:// and https:// URLs of MJPEG cameras as the MJPEG client takes them.
#pragma once

#define MJPEG_HOST_LEN 256
#define MJPEG_PATH_LEN 200
#define MJPEG_CRED_LEN 64

struct MJPEG_URL {
  int tls;  // https
  char host[MJPEG_HOST_LEN];  // without brackets for an IPv6 literal
  int port;
  char user[MJPEG_CRED_LEN];  // percent-decoded; empty when absent
  char pass[MJPEG_CRED_LEN];
  char path[MJPEG_PATH_LEN];  // with its query; "/" when the URL has none
};

// Scheme http (port 80) or https (443), any case; user information before
// the authority's last '@'; a host name or bracketed IPv6 literal; an
// optional port; the path from the first '/' or '?' after the authority.
// Returns 1, or 0 for another scheme, an empty host or a bad port.
int mjpeg_parse_url(const char* url, MJPEG_URL* out);
