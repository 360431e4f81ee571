/*
 * Finds the owner of a datagram through one hash table that holds three kinds of key, each packed
 * into the same fixed number of bytes. The claim functions build a key and store it with an owner
 * pointer, which the table never frees; route builds the same key from the received bytes or the
 * sender and looks it up. Collisions go to the next free slot, so removal has to close the gap it
 * leaves. There is no locking, so calls must not overlap.
 */
#include "webrtc/net_demux.h"

#include <cstdlib>
#include <cstring>

#include "webrtc/stun_msg.h"

namespace {

// The kinds start at 1 because a first byte of 0 marks a free slot.
enum : uint8_t { kUfrag = 1, kAddr = 2, kTid = 3 };

// Keys are hashed and compared over their full size, so the unused tail has to be zero. The caller
// makes sure that n is 1 to 22, which fits after the two leading bytes.
void ufrag_key(const char* ufrag, size_t n, uint8_t* key) {
  memset(key, 0, NET_DEMUX_KEY_BYTES);
  key[0] = kUfrag;
  key[1] = uint8_t(n);
  memcpy(key + 2, ufrag, n);
}

void addr_key(const TRANSPORT_ADDR* a, uint8_t* key) {
  memset(key, 0, NET_DEMUX_KEY_BYTES);
  key[0] = kAddr;
  bool v6 = transport_addr_is_v6(a);
  key[1] = v6 ? 6 : 4;
  key[2] = uint8_t(a->port >> 8);
  key[3] = uint8_t(a->port);
  if (v6) {
    memcpy(key + 4, a->ip6, 16);
  } else {
    memcpy(key + 4, &a->ip, 4);
  }
}

void tid_key(const uint8_t* tid, uint8_t* key) {
  memset(key, 0, NET_DEMUX_KEY_BYTES);
  key[0] = kTid;
  memcpy(key + 1, tid, STUN_TID_SIZE);
}

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The ufrag before the colon of a request's USERNAME; its length, 0 when
// there is none. Reads only within the header's length and len.
size_t request_ufrag(const uint8_t* data, int len, const char** ufrag) {
  size_t end = STUN_HEADER_SIZE + be16(data + 2);
  if (end > size_t(len)) end = size_t(len);
  size_t pos = STUN_HEADER_SIZE;
  while (pos + 4 <= end) {
    uint16_t type = be16(data + pos), alen = be16(data + pos + 2);
    if (pos + 4 + alen > end) return 0;
    if (type == STUN_ATTR_USERNAME) {
      const char* v = reinterpret_cast<const char*>(data + pos + 4);
      const void* colon = memchr(v, ':', alen);
      *ufrag = v;
      return colon ? size_t(static_cast<const char*>(colon) - v) : alen;
    }
    // Values are padded to a multiple of 4 that the length does not count: for a length of 9, pos
    // moves on by 4 + 12 = 16.
    pos += 4 + ((alen + 3u) & ~3u);
  }
  return 0;
}

}  // namespace

NetDemux::NetDemux(int capacity) : slots_(nullptr) {
  uint32_t size = 64;
  while (size < uint32_t(capacity > 0 ? capacity : 1) * 2 && size < (1u << 24)) size <<= 1;
  slots_ = static_cast<NET_DEMUX_ENTRY*>(calloc(size, sizeof(NET_DEMUX_ENTRY)));
  if (!slots_) return;
  mask_ = size - 1;
  // A capacity of 8192 gives 16384 slots and a limit of 12288 keys. The quarter left free is also
  // what ends the searches in find, claim and release_tid, which stop at a free slot.
  limit_ = int(size / 4 * 3);
}

NetDemux::~NetDemux() { free(slots_); }

uint32_t NetDemux::home(const uint8_t* key) const {
  uint32_t h = 2166136261u;  // FNV-1a
  for (int i = 0; i < NET_DEMUX_KEY_BYTES; i++) h = (h ^ key[i]) * 16777619u;
  return h & mask_;
}

void* NetDemux::find(const uint8_t* key) const {
  if (!slots_) return nullptr;
  for (uint32_t i = home(key);; i = (i + 1) & mask_) {
    const NET_DEMUX_ENTRY& e = slots_[i];
    if (e.key[0] == 0) return nullptr;
    if (memcmp(e.key, key, NET_DEMUX_KEY_BYTES) == 0) return e.owner;
  }
}

bool NetDemux::claim(const uint8_t* key, void* owner) {
  if (!slots_ || !owner) return false;
  uint32_t i = home(key);
  for (;; i = (i + 1) & mask_) {
    NET_DEMUX_ENTRY& e = slots_[i];
    if (e.key[0] == 0) break;
    if (memcmp(e.key, key, NET_DEMUX_KEY_BYTES) == 0) {
      e.owner = owner;
      return true;
    }
  }
  // Checked only after the search, so a key already in the table can change owner even when the
  // table is full.
  if (count_ >= limit_) return false;
  memcpy(slots_[i].key, key, NET_DEMUX_KEY_BYTES);
  slots_[i].owner = owner;
  count_++;
  return true;
}

// Backward shift: the entries after the hole that belong before it move up,
// so that a search never stops early at it.
void NetDemux::erase_at(uint32_t slot) {
  uint32_t hole = slot;
  for (uint32_t i = (slot + 1) & mask_; slots_[i].key[0] != 0; i = (i + 1) & mask_) {
    uint32_t h = home(slots_[i].key);
    // An entry stays if its home lies after the hole and up to its own slot, counted around the
    // end. With the hole at 5 and an entry at 7, home 6 stays and home 4 moves. In 64 slots with
    // the hole at 62 and an entry at 1, home 63 stays and home 60 moves.
    bool stays = hole <= i ? (hole < h && h <= i) : (hole < h || h <= i);
    if (stays) continue;
    slots_[hole] = slots_[i];
    hole = i;
  }
  memset(&slots_[hole], 0, sizeof(slots_[hole]));
  count_--;
}

bool NetDemux::claim_ufrag(const char* ufrag, void* owner) {
  size_t n = ufrag ? strlen(ufrag) : 0;
  if (n == 0 || n > NET_DEMUX_KEY_BYTES - 2) return false;
  uint8_t key[NET_DEMUX_KEY_BYTES];
  ufrag_key(ufrag, n, key);
  return claim(key, owner);
}

bool NetDemux::claim_addr(const TRANSPORT_ADDR* addr, void* owner) {
  uint8_t key[NET_DEMUX_KEY_BYTES];
  addr_key(addr, key);
  return claim(key, owner);
}

bool NetDemux::claim_tid(const uint8_t* tid, void* owner) {
  uint8_t key[NET_DEMUX_KEY_BYTES];
  tid_key(tid, key);
  return claim(key, owner);
}

void NetDemux::release_tid(const uint8_t* tid, void* owner) {
  if (!slots_) return;
  uint8_t key[NET_DEMUX_KEY_BYTES];
  tid_key(tid, key);
  for (uint32_t i = home(key); slots_[i].key[0] != 0; i = (i + 1) & mask_) {
    if (memcmp(slots_[i].key, key, NET_DEMUX_KEY_BYTES) != 0) continue;
    // A key that has since been claimed by another owner is left alone.
    if (slots_[i].owner == owner) erase_at(i);
    return;
  }
}

void NetDemux::release_owner(void* owner) {
  if (!slots_) return;
  // An erase may shift a later entry into the slot just looked at.
  for (uint32_t i = 0; i <= mask_;) {
    if (slots_[i].key[0] != 0 && slots_[i].owner == owner) {
      erase_at(i);
      continue;
    }
    i++;
  }
}

void* NetDemux::route(const uint8_t* data, int len, const TRANSPORT_ADDR* from) const {
  if (!data || len <= 0) return nullptr;
  uint8_t key[NET_DEMUX_KEY_BYTES];
  // DTLS records also begin with two zero bits, so that test only rules out datagrams early and
  // stun_is_message decides.
  if (len >= STUN_HEADER_SIZE && (data[0] & 0xC0) == 0 && stun_is_message(data, size_t(len))) {
    int msg_class = be16(data) & 0x0110;
    void* owner = nullptr;
    if (msg_class == STUN_CLASS_REQUEST || msg_class == STUN_CLASS_INDICATION) {
      const char* ufrag = nullptr;
      size_t n = request_ufrag(data, len, &ufrag);
      if (n > 0 && n <= NET_DEMUX_KEY_BYTES - 2) {
        ufrag_key(ufrag, n, key);
        owner = find(key);
      }
      // A request that names no one of ours is no one's.
      return owner;
    }
    tid_key(stun_msg_tid(data), key);
    owner = find(key);
    // A response whose transaction ID is not claimed falls through to the sender's address.
    if (owner) return owner;
  }
  addr_key(from, key);
  return find(key);
}
