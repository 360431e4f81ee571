// Who a datagram on the shared UDP port belongs to. Every peer connection
// on the port claims keys: its ICE ufrag (a browser's Binding requests name
// it in USERNAME before any pair is chosen), the transaction IDs of the
// STUN requests it has out (their responses), and the remote addresses it
// has heard from with valid STUN (DTLS, SRTP and SRTCP then come from
// there; several while ICE checks more than one pair). Anything else
// belongs to no one.
//
// A fixed table (open addressing), used by the network thread only.
#pragma once
#include <cstdint>

#include "webrtc/udp_sock.h"

enum { NET_DEMUX_KEY_BYTES = 24 };

struct NET_DEMUX_ENTRY {
  uint8_t key[NET_DEMUX_KEY_BYTES];  // key[0] = kind, 0 when the slot is free
  void* owner;
};

class NetDemux {
 public:
  // Room for about capacity keys (the table is a power of two above it).
  explicit NetDemux(int capacity);
  ~NetDemux();
  NetDemux(const NetDemux&) = delete;
  NetDemux& operator=(const NetDemux&) = delete;

  bool ok() const { return slots_ != nullptr; }
  int size() const { return count_; }

  // A key claimed by another owner moves to this one. False when the table
  // is full or the key cannot be one (an empty or overlong ufrag).
  bool claim_ufrag(const char* ufrag, void* owner);
  bool claim_addr(const TRANSPORT_ADDR* addr, void* owner);
  bool claim_tid(const uint8_t* tid, void* owner);
  void release_tid(const uint8_t* tid, void* owner);
  // Every key of owner.
  void release_owner(void* owner);

  // The owner of a datagram from `from`, or null: a STUN request by the
  // ufrag before the colon of its USERNAME, a STUN response by its
  // transaction ID, anything else (and STUN that named no one) by its
  // sender.
  void* route(const uint8_t* data, int len, const TRANSPORT_ADDR* from) const;

 private:
  void* find(const uint8_t* key) const;
  bool claim(const uint8_t* key, void* owner);
  void erase_at(uint32_t slot);
  uint32_t home(const uint8_t* key) const;

  NET_DEMUX_ENTRY* slots_;
  uint32_t mask_ = 0;
  int count_ = 0;
  int limit_ = 0;
};
