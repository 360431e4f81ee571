// Source URLs as the RTSP client takes them.
#pragma once

struct RTSP_URL {
  char scheme[32];
  char user[64];  // percent-decoded
  char pass[64];
  char host[100];  // without brackets for an IPv6 literal
  int ipv6;        // the host was a bracketed literal
  int port;        // the scheme's default when absent
  char path[200];  // from the first '/' or '?' after the authority, "" when none
};

// Scheme's default port: rtsp 554, rtsps 322, http 80, https 443, ws 80,
// wss 443; -1 for any other scheme (compared without regard to case).
int rtsp_default_port(const char* scheme);

// Splits url. User information before the last '@' of the authority; the
// user name runs to the first ':' (without one the password is empty); both
// are percent-decoded ('+' stays a '+'). 1, or 0 for a URL without ':', an
// unknown scheme, an empty host or a bad port.
int rtsp_parse_url(const char* url, RTSP_URL* out);

// "scheme://host:port/path" (brackets around an IPv6 literal; '/' added
// when the path does not begin with one). 1, or 0 when it does not fit.
int rtsp_make_url(const char* scheme, const RTSP_URL* u, char* out, int size);
