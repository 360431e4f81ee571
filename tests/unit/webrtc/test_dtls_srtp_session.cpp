// SRTP sessions made from DTLS-SRTP key material: key layout, profiles,
// buffer room, tampering and replays.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <thread>
#include <vector>

#include "webrtc/srtp_session.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// The packet is a 12-byte RTP header (sequence number high byte first, SSRC 0x3039), then payload,
// then room bytes of 0xEE where protect can put its tag. The vector's size therefore counts the
// room, and callers pass the packet length separately: rtp(7, 200, 10) gives 222 bytes, of which
// 212 are the packet. Equal arguments give equal bytes, which the resend check relies on.
Bytes rtp(uint16_t seq, size_t payload, size_t room) {
  Bytes p = {0x80, 0, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 1, 0, 0, 0x30, 0x39};
  for (size_t i = 0; i < payload; i++) p.push_back(uint8_t(i * 5));
  p.resize(p.size() + room, 0xEE);
  return p;
}

// A sender report whose length field 6 means (6 + 1) * 4 = 28 bytes. The first resize fills up to
// that length, the second appends the room for index and tag.
Bytes sr(size_t room) {
  Bytes p = {0x80, 200, 0, 6, 0, 0, 0x30, 0x39};
  p.resize(28, 0x42);
  p.resize(28 + room, 0xEE);
  return p;
}

// Two ends of one direction: both sessions get the same master key, and only the last argument of
// create differs (0 to protect, 1 to unprotect), so what out protects, in can open.
struct Pair {
  srtp_t out = nullptr, in = nullptr;
  // ASSERT_ macros cannot be used in a constructor, so a failed create is recorded and the test
  // runs on; a test that needs the session has to check the handle itself.
  Pair(uint16_t profile) {
    uint8_t master[SRTP_MASTER_BYTES];
    for (int i = 0; i < SRTP_MASTER_BYTES; i++) master[i] = uint8_t(0xA0 + i);
    EXPECT_EQ(0, srtp_session_create(&out, master, profile, 0));
    EXPECT_EQ(0, srtp_session_create(&in, master, profile, 1));
  }
  ~Pair() {
    srtp_session_free(&out);
    srtp_session_free(&in);
    // Free takes the address of the handle because it also clears it.
    EXPECT_EQ(nullptr, out);
  }
};

// Client key, server key, client salt, server salt; GCM's salts are 12 bytes.
TEST(SrtpSession, KeyLayoutFromMaterial) {
  struct Case {
    uint16_t profile;
    int salt;
  } cases[] = {{0x0001, 14}, {0x0002, 14}, {0x0007, 12}, {0x0000, 14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    EXPECT_EQ(32 + 2 * c.salt, srtp_material_length(c.profile));
    uint8_t material[SRTP_MATERIAL_BYTES];
    // Each byte holds its own offset, so the expected values below are positions in the material.
    // With 14-byte salts: client key 0-15, server key 16-31, client salt 32-45, server salt 46-59.
    // With 12-byte salts the server salt begins at 44 and the total is 56.
    for (int i = 0; i < SRTP_MATERIAL_BYTES; i++) material[i] = uint8_t(i);
    uint8_t client[SRTP_MASTER_BYTES] = {}, server[SRTP_MASTER_BYTES] = {};
    ASSERT_EQ(0, srtp_keys_from_material(material, c.profile, client, server));
    for (int i = 0; i < 16; i++) {
      EXPECT_EQ(i, client[i]);
      EXPECT_EQ(16 + i, server[i]);
    }
    // In each master the salt follows directly on the 16-byte key.
    for (int i = 0; i < c.salt; i++) {
      EXPECT_EQ(32 + i, client[16 + i]);
      EXPECT_EQ(32 + c.salt + i, server[16 + i]);
    }
  }
  uint8_t material[SRTP_MATERIAL_BYTES] = {}, a[SRTP_MASTER_BYTES], b[SRTP_MASTER_BYTES];
  EXPECT_EQ(-1, srtp_keys_from_material(material, 0x0005, a, b)) << "null cipher: not supported";
  EXPECT_EQ(0, srtp_material_length(0x0008));
  EXPECT_STREQ("AEAD_AES_128_GCM", srtp_profile_name(0x0007));
  EXPECT_STREQ("AES_CM_128_HMAC_SHA1_80", srtp_profile_name(0x0001));
  EXPECT_STREQ("", srtp_profile_name(0x0005));
}

TEST(SrtpSession, ProfilesTagsAndRoom) {
  ASSERT_EQ(0, srtp_lib_init());
  ASSERT_EQ(0, srtp_lib_init());  // more than once is fine
  struct Case {
    const char* name;
    uint16_t profile;
    // The short tag of 0x0002 applies to RTP only: its RTCP still grows by 10 + 4 = 14 bytes.
    int rtp_tag, rtcp_tag;  // RTCP: tag + 4-byte index
    bool encrypts;
  } cases[] = {
      {"AES-CM HMAC-SHA1-80", 0x0001, 10, 14, true},
      {"AES-CM HMAC-SHA1-32", 0x0002, 4, 14, true},
      {"AEAD AES-128-GCM", 0x0007, 16, 20, true},
      {"unset: default", 0x0000, 10, 14, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair s(c.profile);
    ASSERT_NE(nullptr, s.out);
    for (uint16_t seq = 100; seq < 103; seq++) {
      Bytes plain = rtp(seq, 1188, 0);
      Bytes p = rtp(seq, 1188, size_t(c.rtp_tag));
      // One byte less room than the tag needs is refused before any work.
      EXPECT_EQ(-1, srtp_session_protect_rtp(s.out, p.data(), 1200, 1200 + c.rtp_tag - 1));
      // The same buffer is used again after the refusal, so the final comparison with plain also
      // shows that the refused call left the packet untouched.
      int n = srtp_session_protect_rtp(s.out, p.data(), 1200, int(p.size()));
      ASSERT_EQ(1200 + c.rtp_tag, n);
      // The comparison starts at byte 12 because SRTP leaves the RTP header in clear.
      EXPECT_EQ(c.encrypts, memcmp(plain.data() + 12, p.data() + 12, 1188) != 0);
      EXPECT_EQ(1200, srtp_session_unprotect_rtp(s.in, p.data(), n));
      EXPECT_EQ(0, memcmp(plain.data(), p.data(), 1200));
    }
    Bytes r = sr(size_t(c.rtcp_tag));
    EXPECT_EQ(-1, srtp_session_protect_rtcp(s.out, r.data(), 28, 28 + c.rtcp_tag - 1));
    int n = srtp_session_protect_rtcp(s.out, r.data(), 28, int(r.size()));
    ASSERT_EQ(28 + c.rtcp_tag, n);
    EXPECT_EQ(28, srtp_session_unprotect_rtcp(s.in, r.data(), n));
  }
}

// Profiles without sessions here (null ciphers, AES-256-GCM) make none.
TEST(SrtpSession, UnsupportedProfilesMakeNoSession) {
  uint8_t master[SRTP_MASTER_BYTES] = {1, 2, 3};
  for (uint16_t profile : {0x0005, 0x0006, 0x0008, 0x1234}) {
    SCOPED_TRACE(profile);
    // Starts non-null, though it is no session, so that the nullptr check proves a failed create
    // clears the output.
    srtp_t s = reinterpret_cast<srtp_t>(&master);
    EXPECT_EQ(-1, srtp_session_create(&s, master, profile, 0));
    EXPECT_EQ(nullptr, s);
  }
}

TEST(SrtpSession, TamperReplayAndBadInput) {
  Pair s(0x0001);
  Bytes p = rtp(7, 200, 10);
  int n = srtp_session_protect_rtp(s.out, p.data(), 212, int(p.size()));
  ASSERT_EQ(222, n);
  // Copies are taken now because unprotect works in place and would overwrite the protected bytes.
  Bytes copy = p;
  Bytes flipped = p;
  // Byte 50 lies in the payload, which the tag covers. The genuine packet must still pass
  // afterwards: a failed authentication may not mark sequence number 7 as received.
  flipped[50] ^= 1;
  EXPECT_EQ(-1, srtp_session_unprotect_rtp(s.in, flipped.data(), n));
  EXPECT_EQ(212, srtp_session_unprotect_rtp(s.in, p.data(), n));
  EXPECT_EQ(-1, srtp_session_unprotect_rtp(s.in, copy.data(), n));  // replay
  // A packet resent as it was protects to the same bytes; the receiver
  // takes it once only.
  Bytes again = rtp(7, 200, 10);
  ASSERT_EQ(n, srtp_session_protect_rtp(s.out, again.data(), 212, int(again.size())));
  EXPECT_TRUE(std::equal(again.begin(), again.begin() + n, copy.begin()));
  EXPECT_EQ(-1, srtp_session_unprotect_rtp(s.in, again.data(), n));
  // Beyond the resend window an old index is refused.
  for (int seq = 8; seq < 8 + SRTP_RESEND_WINDOW + 1; seq++) {
    // The last number sent is 8 + SRTP_RESEND_WINDOW, which leaves 7 one step more than the window
    // behind.
    Bytes later = rtp(uint16_t(seq), 200, 10);
    ASSERT_EQ(n, srtp_session_protect_rtp(s.out, later.data(), 212, int(later.size())));
  }
  Bytes old = rtp(7, 200, 10);
  EXPECT_EQ(-1, srtp_session_protect_rtp(s.out, old.data(), 212, int(old.size())));

  uint8_t tiny[16] = {0x80};
  // Lengths one byte short of the fixed headers: 12 bytes for RTP, 8 for RTCP.
  EXPECT_EQ(-1, srtp_session_protect_rtp(s.out, tiny, 11, 16));
  EXPECT_EQ(-1, srtp_session_unprotect_rtp(s.in, tiny, 11));
  EXPECT_EQ(-1, srtp_session_unprotect_rtcp(s.in, tiny, 7));
  EXPECT_EQ(-1, srtp_session_protect_rtp(nullptr, p.data(), 212, int(p.size())));
  EXPECT_EQ(-1, srtp_session_unprotect_rtcp(nullptr, p.data(), 28));
  srtp_t none = nullptr;
  srtp_session_free(&none);  // no session: nothing happens
}

// Two peer connections make and drop their sessions at the same moment:
// every session still works (and the ThreadSanitizer build sees no race in
// the crypto library's set-up and shut-down under libsrtp).
TEST(SrtpSession, CreatedAndFreedOnSeveralThreads) {
  // Each thread counts into its own int, so the counters need no lock; they are summed only after
  // the joins.
  auto churn = [](uint8_t seed, int* failures) {
    for (int i = 0; i < 100; i++) {
      uint8_t master[SRTP_MASTER_BYTES];
      // Seed and round both shift the key, so successive rounds of a thread use different masters;
      // the cast wraps at 256.
      for (int k = 0; k < SRTP_MASTER_BYTES; k++) master[k] = uint8_t(seed + k + i);
      srtp_t out = nullptr, in = nullptr;
      if (srtp_session_create(&out, master, 0, 0) != 0 || srtp_session_create(&in, master, 0, 1) != 0) {
        (*failures)++;
      } else {
        // Profile 0 adds a 10-byte tag, so 112 bytes grow to 122, within the 128 of the buffer.
        Bytes p = rtp(uint16_t(i + 1), 100, 16);
        int n = srtp_session_protect_rtp(out, p.data(), 112, int(p.size()));
        if (n <= 0 || srtp_session_unprotect_rtp(in, p.data(), n) != 112) (*failures)++;
      }
      // Reached on failure too: if only the second create failed, out is still released here, and
      // a null handle is accepted.
      srtp_session_free(&out);
      srtp_session_free(&in);
    }
  };
  int failures[3] = {0, 0, 0};
  std::thread a(churn, uint8_t(1), &failures[0]), b(churn, uint8_t(50), &failures[1]),
      c(churn, uint8_t(99), &failures[2]);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(0, failures[0] + failures[1] + failures[2]);
}

}  // namespace
