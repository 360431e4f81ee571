// Sessions whose two ends are on different meetpoints: the messages that
// cross between them over the bus, and what arrives from it. The transport
// (Redis, or a fake in tests) is a table of operations; without one the
// process is alone and none of this is used.
#pragma once
#include <cstddef>
#include <cstdint>

#include "signaling/meetpoint/sig_types.h"

// Message kinds that cross.
enum : char {
  SIG_BUS_CONNECT = 'C',  // browser's instance -> device's: session, device id, streamid, authorization
  SIG_BUS_INVITE = 'I',   // device's -> browser's: session, offer
  SIG_BUS_ANSWER = 'A',   // browser's -> device's: session, answer
  SIG_BUS_TRICKLE = 'T',  // either way: session, candidate
  SIG_BUS_CLOSE = 'X',    // either way: session, reason (may be empty)
};

constexpr int SIG_BUS_FIELDS = 4;
constexpr size_t SIG_INSTANCE_MAX = 31;

// One message as it crosses: "MPB1 <kind> <from> <sent_us>\n" then each
// field as "<length>:<bytes>\n".
struct SIG_BUS_MSG {
  char kind;
  char from[SIG_INSTANCE_MAX + 1];
  uint64_t sent_us;  // the sender's wall clock, microseconds
  int nfields;
  const char* field[SIG_BUS_FIELDS];  // NUL-terminated, inside the parsed buffer
  size_t flen[SIG_BUS_FIELDS];
};

// Parses data in place (each field's newline becomes its terminator).
// 1, or 0 when it is not a whole message.
int sig_bus_parse(char* data, size_t len, SIG_BUS_MSG* out);
// Appends a message to b; 1 or 0.
int sig_bus_format(struct SIG_TXBUF* b, char kind, const char* from, uint64_t sent_us, const char* const* fields,
                   int nfields);

struct SIG_BUS_OPS {
  // Queues data for the channel of instance; never waits. 1 when queued.
  int (*publish)(const char* instance, const char* data, size_t len);
  // Queues a look-up of the instance holding device id; the answer comes
  // back through sig_remote_lookup_done(session, instance or null).
  int (*lookup)(const char* session, const char* device);
  // Writes (up) or deletes the key of a device registered here.
  void (*device)(const char* id, int up);
};

// Installs the transport and this instance's id (null ops: alone).
void sig_remote_set(const SIG_BUS_OPS* ops, const char* instance);
bool sig_remote_on();
const char* sig_remote_instance();

// A connect naming a device not registered here: the session (linked, its
// browser set, remote empty) waits for the look-up. Core lock held. 1 when
// the look-up was queued.
int sig_remote_connect(SIG_SUA* sua, const char* device, const char* streamid, const char* authorization);
// The look-up's answer (any thread).
void sig_remote_lookup_done(const char* session, const char* instance);
// Sends a message of a session to its end on instance (no lock held).
int sig_remote_send(const char* instance, char kind, const char* session, const char* a, const char* b,
                    const char* c = nullptr);
// A message from the bus (any thread, no lock held); data is parsed in place.
void sig_remote_receive(char* data, size_t len);
// Instance is gone: every session with an end there ends here.
void sig_remote_instance_gone(const char* instance);
// Messages that crossed, and their latency (metrics).
void sig_remote_counts(uint64_t* sent, uint64_t* received);
// Latency quantile q (0..1) of the last messages received, microseconds.
double sig_remote_latency_us(double q);
