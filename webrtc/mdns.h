// One-shot multicast DNS lookup of the ".local" names that browsers put in
// their ICE candidates (RFC 6762). No cache, no responder.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/net_util.h"

enum {
  MDNS_PORT = 5353,
  MDNS_MAX_SOCKETS = 32,
  MDNS_BUF_SIZE = 2048,
  MDNS_WAIT_MS = 2000,        // one round of waiting
  MDNS_MAX_TOTAL_MS = 6000,   // a busy link cannot keep the lookup alive longer
  MDNS_TYPE_A = 1,
  MDNS_TYPE_AAAA = 28,
};

struct MDNS_QUESTION {
  uint16_t type;  // MDNS_TYPE_A or MDNS_TYPE_AAAA
  const char* name;
  size_t length;
};

// Resolves a candidate address such as "1f0c...-...-....local". Returns 0
// when an A or AAAA answer was found (result->ipv4 / result->ipv6 tell
// which), -1 otherwise (no interface, no socket, silence for 2 s).
int mdns_query(const char* address, HT_ADDR* result);
// The same, ending at deadline_us (sys_os_get_us time) at the latest; -1 at
// once when it has passed.
int mdns_query_until(const char* address, HT_ADDR* result, uint64_t deadline_us);

// Encodes a dotted name as DNS labels ("a.b" -> 1 a 1 b 0); a trailing "."
// is ignored. Returns the bytes written, or -1 when a label is empty or
// longer than 63 bytes or the output is too small.
int mdns_string_make(uint8_t* out, size_t size, const char* name, size_t length);
// Builds a query (ID 0, flags 0) with the given questions; class IN, with
// the unicast-response bit unless the sending port is 5353. Returns the
// length, or -1 when it does not fit.
int mdns_query_build(uint8_t* out, size_t size, const MDNS_QUESTION* questions, int count, uint16_t local_port);

// Looks through one received datagram (a response) for the first A record
// with 4 bytes of data or AAAA record with 16 bytes whose owner name is
// name followed by ".local" (compared without regard to case); name is the
// text before ".local". Returns 1 and fills result when found, 0 otherwise
// (queries and malformed datagrams included).
int mdns_parse_answer(const uint8_t* data, size_t len, const char* name, HT_ADDR* result);
