// Clients behind a reverse proxy: the proxies trusted to name the client
// (addresses and CIDR ranges), and the client's address read from the
// X-Forwarded-For or Forwarded header of a request that came through one.
// Addresses are kept in 16 bytes, IPv4 as IPv4-mapped IPv6.
#pragma once
#include <cstddef>
#include <cstdint>

struct HTTPMSG;

constexpr uint32_t HTTP_TRUSTED_MAX = 16;

struct HTTP_NET {
  uint8_t addr[16];
  uint32_t bits;  // prefix length over the 16 bytes (an IPv4 /24 is 120)
};

struct HTTP_TRUSTED {
  uint32_t count;
  HTTP_NET net[HTTP_TRUSTED_MAX];
};

// Reads entries "address" or "address/bits" separated by blanks or commas.
// Returns the count (0 for empty text), or -1 at the first entry that is not
// one, or that is one too many; that entry's text goes to bad (may be null).
int http_trusted_parse(const char* text, HTTP_TRUSTED* out, char* bad, size_t bad_size);
// 1 when ip lies in one of the entries.
int http_trusted_has(const HTTP_TRUSTED* t, const uint8_t ip[16]);

// An address from text (len bytes): dotted IPv4, or IPv6 with or without
// brackets; a port after an IPv4 address or a bracketed IPv6 one is dropped.
// 1 on success.
int http_ip_parse(const char* text, size_t len, uint8_t out[16]);
// The address as text (IPv4 dotted for a mapped address).
void http_ip_text(const uint8_t ip[16], char* out, size_t size);

// The client named by the forwarding headers: walking X-Forwarded-For from
// its last entry back (over all its lines), the first entry that is not a
// trusted proxy; without that header the same over the "for=" values of
// Forwarded. 1 with the address in out; 0 when the headers name none that
// can be read (an obfuscated or broken entry stops the walk).
int http_forwarded_client(const HTTP_TRUSTED* t, HTTPMSG* msg, uint8_t out[16]);
// The same over header values given as texts (lines in order); for tests
// and the fuzz target. forwarded: nonzero for Forwarded syntax.
int http_forwarded_client_values(const HTTP_TRUSTED* t, const char* const* values, int count, int forwarded,
                                 uint8_t out[16]);
