// Who a datagram on the shared port belongs to: STUN requests by the ufrag
// of their USERNAME, STUN responses by transaction ID, DTLS, SRTP, SRTCP and
// anything else by the remote address, from known and unknown addresses;
// keys that move to another session, are given back, or fill the table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "webrtc/net_demux.h"
#include "webrtc/stun_msg.h"

namespace {

// Builds datagrams by hand, passes them to NetDemux::route and checks which owner comes back.
// Tests first claim keys for a session (a ufrag, a remote address or a transaction ID), then
// route, then release keys and route again. Owners are the addresses of plain ints, used only as
// identities, and nullptr means that nobody owns the datagram.
TRANSPORT_ADDR addr(const char* ip, uint16_t port) {
  TRANSPORT_ADDR a;
  transport_addr_parse(&a, ip, port);
  return a;
}

// The password "pw" is never given to NetDemux, so the expected owners can't depend on the
// message's integrity check.
std::vector<uint8_t> stun(uint16_t type, const uint8_t* tid, const char* username, bool truncate = false) {
  STUN_MSG m;
  stun_msg_init(&m, type, tid);
  if (username) stun_msg_add_attr(&m, STUN_ATTR_USERNAME, username, strlen(username));
  stun_msg_finish(&m, STUN_CREDENTIAL_SHORT_TERM, "pw", 2);
  std::vector<uint8_t> d(m.bytes, m.bytes + m.length);
  // Six bytes after the header hold the attribute's type and length (four bytes) and two bytes of
  // value, while the length still says 13 for "aaaaaaaa:brws".
  if (truncate) d.resize(STUN_HEADER_SIZE + 6);  // the USERNAME's value runs past the end
  return d;
}

std::vector<uint8_t> bytes(std::initializer_list<uint8_t> head, size_t len) {
  std::vector<uint8_t> d(head);
  d.resize(len, 0x55);
  return d;
}

TEST(NetDemux, DatagramsFromKnownAndUnknownAddresses) {
  NetDemux d(64);
  ASSERT_TRUE(d.ok());
  int a = 0, b = 0;  // the two sessions
  const TRANSPORT_ADDR a1 = addr("127.0.0.1", 5000), a2 = addr("127.0.0.1", 5001);
  const TRANSPORT_ADDR b1 = addr("10.0.0.2", 6000), b6 = addr("fd00::2", 6000);
  const TRANSPORT_ADDR stranger = addr("127.0.0.1", 7000);
  uint8_t tid_a[STUN_TID_SIZE], tid_other[STUN_TID_SIZE];
  memset(tid_a, 0xA1, sizeof(tid_a));
  memset(tid_other, 0x0F, sizeof(tid_other));
  ASSERT_TRUE(d.claim_ufrag("aaaaaaaa", &a));
  ASSERT_TRUE(d.claim_ufrag("bbbbbbbb", &b));
  ASSERT_TRUE(d.claim_addr(&a1, &a));  // ICE checks two pairs of a
  ASSERT_TRUE(d.claim_addr(&a2, &a));
  ASSERT_TRUE(d.claim_addr(&b1, &b));
  ASSERT_TRUE(d.claim_addr(&b6, &b));
  // tid_other stays unclaimed, so a response carrying it can only be placed by its sender's
  // address.
  ASSERT_TRUE(d.claim_tid(tid_a, &a));

  const struct {
    const char* what;
    std::vector<uint8_t> data;
    TRANSPORT_ADDR from;
    void* owner;
  } cases[] = {
      {"request with a's ufrag, unknown address", stun(STUN_BINDING_REQUEST, tid_other, "aaaaaaaa:brws"), stranger, &a},
      {"request with b's ufrag from a's address", stun(STUN_BINDING_REQUEST, tid_other, "bbbbbbbb:x"), a1, &b},
      {"request with nobody's ufrag from a's address", stun(STUN_BINDING_REQUEST, tid_other, "zzzzzzzz:b"), a1, nullptr},
      {"request without USERNAME from a's address", stun(STUN_BINDING_REQUEST, tid_other, nullptr), a1, nullptr},
      {"request with a USERNAME cut short", stun(STUN_BINDING_REQUEST, tid_other, "aaaaaaaa:brws", true), a1, nullptr},
      {"indication with a's ufrag", stun(0x0011, tid_other, "aaaaaaaa:brws"), stranger, &a},
      {"response to a's transaction, unknown address", stun(STUN_BINDING_SUCCESS, tid_a, nullptr), stranger, &a},
      {"response to someone else's from b's address", stun(STUN_BINDING_SUCCESS, tid_other, nullptr), b1, &b},
      {"error response nobody asked for", stun(0x0111, tid_other, nullptr), stranger, nullptr},
      {"DTLS from a's second pair", bytes({22, 0xFE, 0xFD}, 100), a2, &a},
      {"DTLS from an unknown address", bytes({22, 0xFE, 0xFD}, 100), stranger, nullptr},
      {"SRTP from b", bytes({0x80, 96}, 200), b1, &b},
      {"SRTP from b over IPv6", bytes({0x80, 96}, 200), b6, &b},
      {"SRTP from an unknown address", bytes({0x80, 96}, 200), stranger, nullptr},
      {"SRTCP from a", bytes({0x81, 201}, 40), a1, &a},
      {"SRTCP from another port of a's host", bytes({0x81, 201}, 40), addr("127.0.0.1", 5002), nullptr},
      {"unknown bytes from b", bytes({0x00, 0x01}, 30), b1, &b},
      {"unknown bytes from an unknown address", bytes({0x40, 0x01}, 30), stranger, nullptr},
      {"one byte from an unknown address", bytes({0x16}, 1), stranger, nullptr},
  };
  // The cases share one table, so route must not learn addresses: a's ufrag arrives from stranger
  // in the first case, yet DTLS from stranger must still find nobody later.
  for (const auto& c : cases) {
    EXPECT_EQ(c.owner, d.route(c.data.data(), int(c.data.size()), &c.from)) << c.what;
  }
  // An empty datagram has no owner, even from an address that a has claimed.
  EXPECT_EQ(nullptr, d.route(nullptr, 0, &a1));
}

TEST(NetDemux, KeysMoveAndAreGivenBack) {
  NetDemux d(64);
  int a = 0, b = 0;
  TRANSPORT_ADDR x = addr("127.0.0.1", 5000);
  uint8_t tid[STUN_TID_SIZE];
  memset(tid, 7, sizeof(tid));
  std::vector<uint8_t> dtls = bytes({22, 0xFE, 0xFD}, 50);
  std::vector<uint8_t> resp = stun(STUN_BINDING_SUCCESS, tid, nullptr);
  // Nobody claims this address, so the response can be matched by its transaction ID alone.
  TRANSPORT_ADDR nowhere = addr("127.0.0.9", 1);
  d.claim_ufrag("aaaaaaaa", &a);
  d.claim_addr(&x, &a);
  d.claim_tid(tid, &a);
  EXPECT_EQ(3, d.size());
  // The browser's address moves to the session that heard from it last.
  d.claim_addr(&x, &b);
  EXPECT_EQ(&b, d.route(dtls.data(), int(dtls.size()), &x));
  // Claiming a key that is already held replaces its owner and adds no entry.
  EXPECT_EQ(3, d.size());
  d.release_tid(tid, &b);  // not b's: stays
  EXPECT_EQ(&a, d.route(resp.data(), int(resp.size()), &nowhere));
  d.release_tid(tid, &a);
  EXPECT_EQ(nullptr, d.route(resp.data(), int(resp.size()), &nowhere));
  d.release_owner(&b);
  EXPECT_EQ(nullptr, d.route(dtls.data(), int(dtls.size()), &x));
  // Of the three keys, the transaction ID was released and the address left with b; a's ufrag
  // remains.
  EXPECT_EQ(1, d.size());
  d.release_owner(&a);
  EXPECT_EQ(0, d.size());
  EXPECT_FALSE(d.claim_ufrag("", &a));
  // A ufrag of NET_DEMUX_KEY_BYTES characters is already too long and is refused, not cut.
  EXPECT_FALSE(d.claim_ufrag(std::string(NET_DEMUX_KEY_BYTES, 'u').c_str(), &a));
}

// Many sessions come and go: what stays is still found, what left is not,
// and a full table refuses more.
TEST(NetDemux, ManySessionsComeAndGo) {
  NetDemux d(200);
  std::vector<int> owners(300);
  std::vector<uint8_t> dtls = bytes({22, 0xFE, 0xFD}, 50);
  auto claim = [&](int i) {
    TRANSPORT_ADDR x = addr("10.1.0.1", uint16_t(10000 + i));
    return d.claim_addr(&x, &owners[size_t(i)]);
  };
  for (int i = 0; i < 200; i++) ASSERT_TRUE(claim(i)) << i;
  // Releases owners 0, 3, up to 198, which is 67 of 200; removing them must not hide the 133 that
  // stay.
  for (int i = 0; i < 200; i += 3) d.release_owner(&owners[size_t(i)]);
  for (int i = 0; i < 200; i++) {
    TRANSPORT_ADDR x = addr("10.1.0.1", uint16_t(10000 + i));
    void* want = i % 3 == 0 ? nullptr : &owners[size_t(i)];
    EXPECT_EQ(want, d.route(dtls.data(), int(dtls.size()), &x)) << i;
  }
  int taken = 0;
  // These keys are new because the host differs, and the loop stops at the first refusal. Without
  // a limit, 1000 claims on top of the 133 left would make 1133 and fail the check below.
  for (int i = 200; i < 300 * 10 && taken < 1000; i++, taken++) {
    TRANSPORT_ADDR x = addr("10.2.0.1", uint16_t(i));
    if (!d.claim_addr(&x, &owners[0])) break;
  }
  EXPECT_LT(d.size(), 1000) << "bounded";
}

}  // namespace
