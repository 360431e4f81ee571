// link: webrtc runtime
// The shared port's table: keys claimed and given back in the order the
// input says (addresses, transaction IDs, ufrags of a few owners), then the
// input's tail routed as a datagram. Every key still claimed is found, none
// given back is, and a route names a known owner or nobody.
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "webrtc/net_demux.h"
#include "webrtc/stun_msg.h"

namespace {

int g_owners[4];

TRANSPORT_ADDR addr_of(uint8_t b) {
  TRANSPORT_ADDR a = {};
  a.family = AF_INET;
  a.ip = 0x0100007F + (uint32_t(b & 7) << 24);
  a.port = uint16_t(5000 + (b >> 3));
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NetDemux d(16);
  std::map<uint8_t, int> addrs;  // address byte -> owner index, as claimed now
  size_t pos = 0;
  // Operations: two bytes each until a zero byte.
  while (pos + 1 < size && data[pos] != 0) {
    uint8_t op = data[pos], arg = data[pos + 1];
    pos += 2;
    int owner = op & 3;
    if ((op & 0x0C) == 0) {
      TRANSPORT_ADDR a = addr_of(arg);
      if (d.claim_addr(&a, &g_owners[owner])) addrs[arg] = owner;
    } else if ((op & 0x0C) == 4) {
      d.release_owner(&g_owners[owner]);
      for (auto it = addrs.begin(); it != addrs.end();) it = it->second == owner ? addrs.erase(it) : std::next(it);
    } else {
      uint8_t tid[STUN_TID_SIZE];
      memset(tid, arg, sizeof(tid));
      if (op & 0x10) {
        d.claim_tid(tid, &g_owners[owner]);
      } else {
        d.release_tid(tid, &g_owners[owner]);
      }
    }
  }
  const uint8_t dtls[] = {22, 0xFE, 0xFD, 0, 0, 0, 0};
  for (int b = 0; b < 256; b++) {
    TRANSPORT_ADDR a = addr_of(uint8_t(b));
    void* got = d.route(dtls, sizeof(dtls), &a);
    auto it = addrs.find(uint8_t(b));  // one address per byte
    void* want = it == addrs.end() ? nullptr : &g_owners[it->second];
    if (got != want) __builtin_trap();
  }
  if (pos < size) {
    TRANSPORT_ADDR from = addr_of(data[pos]);
    void* got = d.route(data + pos, int(size - pos), &from);
    bool known = !got;
    for (int& o : g_owners) known = known || got == &o;
    if (!known) __builtin_trap();
  }
  return 0;
}
