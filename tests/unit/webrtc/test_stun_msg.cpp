// STUN message parse, finish and validate, with the RFC 5769 test vectors.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/unit/common/test_util.h"
#include "webrtc/stun_msg.h"

namespace {

using Bytes = std::vector<uint8_t>;

// RFC 5769 2.1: sample request (short-term credentials).
const Bytes kRequest = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
    0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f,
    0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,
    0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};
// RFC 5769 2.2: IPv4 response, mapped 192.0.2.1:32853.
const Bytes kResponse4 = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91,
    0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7,
    0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
// RFC 5769 2.3: IPv6 response.
const Bytes kResponse6 = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa,
    0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f,
    0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1,
    0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14, 0xa3, 0x82, 0x95, 0x4e,
    0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41, 0x80,
    0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c};
// RFC 5769 2.4: request with long-term credentials (no FINGERPRINT).
const Bytes kLongTerm = {
    0x00, 0x01, 0x00, 0x60, 0x21, 0x12, 0xa4, 0x42, 0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72, 0xc0, 0x29,
    0xda, 0x41, 0x2e, 0x00, 0x06, 0x00, 0x12, 0xe3, 0x83, 0x9e, 0xe3, 0x83, 0x88, 0xe3, 0x83, 0xaa, 0xe3,
    0x83, 0x83, 0xe3, 0x82, 0xaf, 0xe3, 0x82, 0xb9, 0x00, 0x00, 0x00, 0x15, 0x00, 0x1c, 0x66, 0x2f, 0x2f,
    0x34, 0x39, 0x39, 0x6b, 0x39, 0x35, 0x34, 0x64, 0x36, 0x4f, 0x4c, 0x33, 0x34, 0x6f, 0x4c, 0x39, 0x46,
    0x53, 0x54, 0x76, 0x79, 0x36, 0x34, 0x73, 0x41, 0x00, 0x14, 0x00, 0x0b, 0x65, 0x78, 0x61, 0x6d, 0x70,
    0x6c, 0x65, 0x2e, 0x6f, 0x72, 0x67, 0x00, 0x00, 0x08, 0x00, 0x14, 0xf6, 0x70, 0x24, 0x65, 0x6d, 0xd6,
    0x4a, 0x3e, 0x02, 0xb8, 0xe0, 0x71, 0x2e, 0x85, 0xc9, 0xa2, 0x8c, 0xa8, 0x96, 0x66};
const char kPassword[] = "VOgYmcXo6WrTqBz/QlBxDz";

// Zeroing the whole struct first keeps text fields empty and terminated when the message lacks
// their attribute. The copy has no size check, so a vector must fit the 256 bytes a message may
// have; the longest here is 116. A failed parse is reported with EXPECT, since ASSERT cannot be
// used in a function that returns a value, and the struct is returned anyway.
STUN_MSG parsed(const Bytes& b) {
  STUN_MSG m;
  memset(&m, 0, sizeof(m));
  memcpy(m.bytes, b.data(), b.size());
  m.length = b.size();
  EXPECT_EQ(0, stun_msg_parse(&m));
  return m;
}

std::string ip_text(uint32_t ip) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &ip, text, sizeof(text));
  return text;
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct VectorCase {
  const char* name;
  const Bytes* bytes;
};

// GoogleTest finds this by argument type, so it must stay in the namespace of VectorCase; without
// it a failing case would be printed as raw pointer bytes.
void PrintTo(const VectorCase& c, std::ostream* os) { *os << c.name; }

class StunVectors : public ::testing::TestWithParam<VectorCase> {};

TEST_P(StunVectors, ValidateWithPassword) {
  const Bytes& b = *GetParam().bytes;
  EXPECT_EQ(0, stun_msg_validate(b.data(), b.size(), kPassword));
  // Declared only after the successful call, so the message looked for below belongs to the wrong
  // password.
  LogCapture log;
  EXPECT_EQ(-1, stun_msg_validate(b.data(), b.size(), "wrong password"));
  EXPECT_TRUE(log.contains("Message Integrity does not match\r\n"));
}

TEST_P(StunVectors, AnyFlippedByteFailsValidation) {
  const Bytes& b = *GetParam().bytes;
  for (size_t i = 0; i < b.size(); i++) {
    Bytes copy = b;
    // One flipped bit is enough anywhere. In the header length it breaks the match with the size,
    // in the text or padding it breaks both checksums, and in the FINGERPRINT value it breaks the
    // comparison itself, which no HMAC covers.
    copy[i] ^= 0x01;
    EXPECT_EQ(-1, stun_msg_validate(copy.data(), copy.size(), kPassword)) << "byte " << i;
  }
}

// The long-term vector stays out of this list: it has no FINGERPRINT, and its key is made from
// username, realm and password, while validation here gets a password alone.
INSTANTIATE_TEST_SUITE_P(Rfc5769, StunVectors,
                         ::testing::Values(VectorCase{"request", &kRequest}, VectorCase{"ipv4", &kResponse4},
                                           VectorCase{"ipv6", &kResponse6}),
                         [](const ::testing::TestParamInfo<VectorCase>& info) { return info.param.name; });

TEST(StunMsg, ParsesSampleRequest) {
  LogCapture log;
  STUN_MSG m = parsed(kRequest);
  EXPECT_EQ(STUN_CLASS_REQUEST, m.msg_class);
  EXPECT_EQ(STUN_METHOD_BINDING, m.method);
  // The attribute's length is 9 and three blanks of padding follow it on the wire. The exact match
  // shows that the length field bounds the copy, not the padded size of 12.
  EXPECT_STREQ("evtj:h6vY", m.username);
  // This is the value as sent, e5 7a 3b cf read as a big-endian number; the constant that STUN
  // XORs into the CRC is still in it.
  EXPECT_EQ(0xe57a3bcfu, m.fingerprint);
  // The first and the last of the 20 HMAC bytes, enough to show that the copy starts and ends in
  // the right place.
  EXPECT_EQ(0x9a, m.message_integrity[0]);
  EXPECT_EQ(0xa2, m.message_integrity[19]);
  // SOFTWARE is not one of ours: logged and skipped, the rest still read.
  EXPECT_TRUE(log.contains("Unknown Attribute Type: 0x8022\r\n"));
}

TEST(StunMsg, ParsesXorMappedAddress) {
  STUN_MSG m = parsed(kResponse4);
  EXPECT_EQ(STUN_CLASS_SUCCESS, m.msg_class);
  EXPECT_EQ(STUN_METHOD_BINDING, m.method);
  // The family is the number used on the wire, 1 for IPv4 and 2 for IPv6, not AF_INET or AF_INET6.
  EXPECT_EQ(1, m.mapped_addr.family);
  // The port is XORed with the upper half of the magic cookie: 0xa147 ^ 0x2112 = 0x8055 = 32853.
  // The address uses the whole cookie: 0xe112a643 ^ 0x2112a442 = 0xc0000201.
  EXPECT_EQ(32853, m.mapped_addr.port);
  EXPECT_EQ("192.0.2.1", ip_text(m.mapped_addr.ip));
}

TEST(StunMsg, ParsesIpv6XorMappedAddress) {
  STUN_MSG m = parsed(kResponse6);
  EXPECT_EQ(2, m.mapped_addr.family);
  EXPECT_EQ(32853, m.mapped_addr.port);
  char text[INET6_ADDRSTRLEN];
  // An IPv6 address is XORed with the cookie followed by the transaction id. The first four bytes
  // give 0x0113a9fa ^ 0x2112a442 = 0x20010db8, and the next four already need the id: 0xa5d3f179 ^
  // 0xb7e7a701 = 0x12345678.
  inet_ntop(AF_INET6, m.mapped_addr.ip6, text, sizeof(text));
  EXPECT_STREQ("2001:db8:1234:5678:11:2233:4455:6677", text);
}

// What the agent writes into its answers reads back, IPv4 and IPv6.
TEST(StunMsg, AddressAttributesRoundTripBothFamilies) {
  for (const char* ip : {"192.0.2.1", "2001:db8:1234:5678:11:2233:4455:6677"}) {
    TRANSPORT_ADDR a;
    ASSERT_EQ(0, transport_addr_parse(&a, ip, 32853));
    for (bool x : {false, true}) {
      uint8_t tid[STUN_TID_SIZE];
      // A new id for each message matters for IPv6, where 12 of the 16 address bytes are XORed
      // with it; a zero id would hide a mistake there.
      stun_new_transaction_id(tid);
      STUN_MSG m;
      stun_msg_init(&m, STUN_BINDING_SUCCESS, tid);
      // The attribute type and the XOR flag are separate arguments and must agree: the reader has
      // only the type to tell it whether to undo the XOR. Both types end up in mapped_addr.
      ASSERT_EQ(0, stun_msg_add_address(&m, x ? STUN_ATTR_XOR_MAPPED_ADDRESS : STUN_ATTR_MAPPED_ADDRESS, &a, x));
      ASSERT_EQ(0, stun_msg_parse(&m));
      EXPECT_EQ(transport_addr_is_v6(&a) ? 2 : 1, m.mapped_addr.family) << ip;
      EXPECT_EQ(32853, m.mapped_addr.port) << ip;
      if (transport_addr_is_v6(&a)) {
        EXPECT_EQ(0, memcmp(a.ip6, m.mapped_addr.ip6, 16)) << ip << " xor " << x;
      } else {
        EXPECT_EQ(a.ip, m.mapped_addr.ip) << ip << " xor " << x;
      }
    }
  }
}

// The class sits in two bits inside the type, 0x0100 and 0x0010, and the method is what remains.
// 0x0113 has both bits set, an error, and leaves method 3; 0x0011 has only the lower one, an
// indication of method 1.
TEST(StunMsg, ClassAndMethodFromType) {
  struct Case {
    uint16_t type;
    int msg_class;
    int method;
  } cases[] = {
      {0x0001, STUN_CLASS_REQUEST, 1},   {0x0101, STUN_CLASS_SUCCESS, 1}, {0x0111, STUN_CLASS_ERROR, 1},
      {0x0003, STUN_CLASS_REQUEST, 3},   {0x0103, STUN_CLASS_SUCCESS, 3}, {0x0113, STUN_CLASS_ERROR, 3},
      {0x0011, STUN_CLASS_INDICATION, 1}, {0x0004, STUN_CLASS_REQUEST, 4},
  };
  for (const Case& c : cases) {
    uint8_t tid[STUN_TID_SIZE] = {};
    STUN_MSG m;
    stun_msg_init(&m, c.type, tid);
    // A header without attributes is a complete message, so the walk over zero attributes must
    // succeed.
    ASSERT_EQ(0, stun_msg_parse(&m));
    EXPECT_EQ(c.msg_class, m.msg_class) << std::hex << c.type;
    EXPECT_EQ(c.method, m.method) << std::hex << c.type;
  }
}

TEST(StunMsg, FinishBindingRequestWithUsername) {
  uint8_t tid[STUN_TID_SIZE] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56, 0x78};
  STUN_MSG m;
  stun_msg_init(&m, STUN_BINDING_REQUEST, tid);
  ASSERT_EQ(0, stun_msg_add_attr(&m, STUN_ATTR_USERNAME, "ab:c", 4));
  // 20 bytes of header, 4 of attribute header and 4 of value, which needs no padding.
  ASSERT_EQ(28u, m.length);
  ASSERT_EQ(0, stun_msg_finish(&m, STUN_CREDENTIAL_SHORT_TERM, "secret", 6));
  // Finishing adds 24 bytes of MESSAGE-INTEGRITY and 8 of FINGERPRINT: 28 + 24 + 8 = 60. The
  // length field leaves out the 20 header bytes and so holds 40.
  EXPECT_EQ(60u, m.length);
  EXPECT_EQ(40, m.bytes[2] << 8 | m.bytes[3]);
  EXPECT_EQ(0, stun_msg_validate(m.bytes, (size_t)m.length, "secret"));
  STUN_MSG back = m;
  ASSERT_EQ(0, stun_msg_parse(&back));
  EXPECT_STREQ("ab:c", back.username);
}

TEST(StunMsg, FinishLongTermMatchesRfc5769) {
  // Username, nonce and realm of 2.4; the SASLprep'd password is TheMatrIX.
  STUN_MSG m;
  // The transaction id starts at byte 8, after type, length and cookie.
  stun_msg_init(&m, STUN_BINDING_REQUEST, &kLongTerm[8]);
  const uint8_t* attrs = kLongTerm.data() + 20;
  // The offsets count from the first attribute. USERNAME's value starts at 4 and its 18 bytes are
  // padded to 20, so NONCE's header is at 24 and its value at 28.
  ASSERT_EQ(0, stun_msg_add_attr(&m, STUN_ATTR_USERNAME, attrs + 4, 18));
  ASSERT_EQ(0, stun_msg_add_attr(&m, STUN_ATTR_NONCE, attrs + 28, 28));
  ASSERT_EQ(0, stun_msg_add_attr(&m, STUN_ATTR_REALM, "example.org", 11));
  // Adding attributes writes the message bytes, but the long-term key is a hash over username,
  // realm and password, and finish is handed only the password. The two text fields must therefore
  // be filled before the call, with their terminators.
  memcpy(m.username, attrs + 4, 18);
  m.username[18] = '\0';
  snprintf(m.realm, sizeof(m.realm), "example.org");
  ASSERT_EQ(0, stun_msg_finish(&m, STUN_CREDENTIAL_LONG_TERM, "TheMatrIX", 9));
  ASSERT_EQ(kLongTerm.size() + 8, m.length);
  // Everything up to and including MESSAGE-INTEGRITY equals the vector,
  // apart from the length field that now also counts FINGERPRINT.
  EXPECT_EQ(0x68, m.bytes[3]);
  // The comparison starts at byte 4 to pass over the length field, 0x60 in the vector and 0x68
  // here. The HMAC can still be equal because it is computed with the length that ends at
  // MESSAGE-INTEGRITY, before FINGERPRINT is counted. It also requires zero bytes as padding.
  EXPECT_EQ(0, memcmp(m.bytes + 4, kLongTerm.data() + 4, kLongTerm.size() - 4));
}

TEST(StunMsg, FingerprintCoversTheMessage) {
  // The standard check value of CRC-32, so the function returns the plain CRC and the STUN
  // constant has to be applied outside it.
  EXPECT_EQ(0xCBF43926u, stun_crc32((const uint8_t*)"123456789", 9));
  LogCapture log;
  Bytes b = kRequest;
  // Only the last byte of FINGERPRINT changes. The HMAC does not cover it, so the integrity check
  // still holds and the CRC comparison has to catch it.
  b[b.size() - 1] ^= 0xff;
  EXPECT_EQ(-1, stun_msg_validate(b.data(), b.size(), kPassword));
  EXPECT_TRUE(log.contains("Fingerprint does not match\r\n"));
}

TEST(StunMsg, ValidateRejectsBadSizes) {
  LogCapture log;
  uint8_t big[300] = {};
  EXPECT_EQ(-1, stun_msg_validate(big, sizeof(big), kPassword));
  EXPECT_TRUE(log.contains("Size (300) is too big\r\n"));
  // Shorter than header + MESSAGE-INTEGRITY + FINGERPRINT, or a header
  // length that does not match the bytes.
  for (size_t len : {size_t(0), size_t(20), size_t(51)}) {
    EXPECT_EQ(-1, stun_msg_validate(kRequest.data(), len, kPassword)) << len;
  }
  Bytes extra = kRequest;
  // 109 bytes, while the header says 88 + 20 = 108.
  extra.push_back(0);
  EXPECT_EQ(-1, stun_msg_validate(extra.data(), extra.size(), kPassword));
  // Integrity and fingerprint right, but not the last two attributes.
  STUN_MSG m;
  uint8_t tid[STUN_TID_SIZE] = {};
  stun_msg_init(&m, STUN_BINDING_REQUEST, tid);
  ASSERT_EQ(0, stun_msg_finish(&m, STUN_CREDENTIAL_SHORT_TERM, "pw", 2));
  // Added after finish, PRIORITY lands at byte 52, behind FINGERPRINT, which breaks the rule that
  // integrity and fingerprint come last.
  ASSERT_EQ(0, stun_msg_add_u32(&m, STUN_ATTR_PRIORITY, 1));
  EXPECT_EQ(-1, stun_msg_validate(m.bytes, (size_t)m.length, "pw"));
}

TEST(StunMsg, UnknownAttributeDoesNotStopTheWalk) {
  LogCapture log;
  uint8_t tid[STUN_TID_SIZE] = {};
  STUN_MSG m;
  stun_msg_init(&m, STUN_ALLOCATE_REQUEST, tid);
  // Protocol number 17 is UDP; the other three bytes are reserved.
  const uint8_t transport[4] = {17, 0, 0, 0};
  ASSERT_EQ(0, stun_msg_add_attr(&m, STUN_ATTR_REQUESTED_TRANSPORT, transport, 4));
  ASSERT_EQ(0, stun_msg_add_attr(&m, STUN_ATTR_REALM, "test", 4));
  // REALM and NONCE come after the unknown attribute, so they are read only if the walk steps over
  // it by its length. The five bytes here also need three of padding.
  ASSERT_EQ(0, stun_msg_add_attr(&m, STUN_ATTR_NONCE, "n0nce", 5));
  ASSERT_EQ(0, stun_msg_parse(&m));
  EXPECT_TRUE(log.contains("Unknown Attribute Type: 0x0019\r\n"));
  EXPECT_STREQ("test", m.realm);
  EXPECT_STREQ("n0nce", m.nonce);
}

// Attributes are read only where both the header's length and the bytes
// present allow it.
TEST(StunMsg, MalformedLengthsAreBounded) {
  struct Case {
    const char* name;
    uint16_t header_len;  // value written into the length field
    size_t present;       // bytes handed to the parser
    uint16_t attr_len;    // USERNAME attribute's length field
    bool username_read;
  } cases[] = {
      {"consistent", 8, 28, 4, true},
      {"attribute past header length", 8, 28, 40, false},
      {"header length past the bytes", 200, 28, 4, true},
      {"attribute past the bytes", 200, 28, 100, false},
      {"zero header length", 0, 28, 4, false},
      {"truncated attribute header", 2, 22, 4, false},
  };
  for (const Case& c : cases) {
    STUN_MSG m;
    // Cases that read nothing compare the username with "ab:c", so it has to be a terminated
    // string even then.
    memset(&m, 0, sizeof(m));
    uint8_t tid[STUN_TID_SIZE] = {};
    stun_msg_init(&m, STUN_BINDING_REQUEST, tid);
    ASSERT_EQ(0, stun_msg_add_attr(&m, STUN_ATTR_USERNAME, "ab:c", 4));
    m.bytes[2] = (uint8_t)(c.header_len >> 8);
    m.bytes[3] = (uint8_t)c.header_len;
    // The first attribute starts at byte 20 with its type; its length is in bytes 22 and 23.
    m.bytes[22] = (uint8_t)(c.attr_len >> 8);
    m.bytes[23] = (uint8_t)c.attr_len;
    m.length = c.present;
    ASSERT_EQ(0, stun_msg_parse(&m)) << c.name;
    EXPECT_EQ(c.username_read, std::string(m.username) == "ab:c") << c.name;
  }
  STUN_MSG tiny;
  memset(&tiny, 0, sizeof(tiny));
  // Only the total size makes the parse itself fail: 19 is less than a header and 300 is more than
  // the 256 byte limit.
  tiny.length = 19;
  EXPECT_EQ(-1, stun_msg_parse(&tiny));
  tiny.length = 300;
  EXPECT_EQ(-1, stun_msg_parse(&tiny));
}

TEST(StunMsg, OversizedTextAttributesAreNotCopied) {
  uint8_t tid[STUN_TID_SIZE] = {};
  STUN_MSG m;
  stun_msg_init(&m, STUN_BINDING_REQUEST, tid);
  // One character apart: 63 fit with their terminator, 64 do not. The long realm is left empty
  // rather than cut short, and the NONCE after it is still read.
  std::string realm(64, 'r'), nonce(63, 'n');
  ASSERT_EQ(0, stun_msg_add_attr(&m, STUN_ATTR_REALM, realm.data(), realm.size()));
  ASSERT_EQ(0, stun_msg_add_attr(&m, STUN_ATTR_NONCE, nonce.data(), nonce.size()));
  ASSERT_EQ(0, stun_msg_parse(&m));
  EXPECT_STREQ("", m.realm);
  EXPECT_EQ(nonce, m.nonce);
}

TEST(StunMsg, ErrorCodeReasonIsLoggedAsOneLine) {
  LogCapture log;
  uint8_t tid[STUN_TID_SIZE] = {};
  STUN_MSG m;
  stun_msg_init(&m, 0x0113, tid);
  // The code is sent as hundreds and remainder, 4 * 100 + 1 = 401, and the reason text follows
  // from the fifth byte.
  const uint8_t value[] = {0, 0, 4, 1, 'U', 'n', 'a', 'u', 't', 'h', '\r', '\n', 'x'};
  ASSERT_EQ(0, stun_msg_add_attr(&m, STUN_ATTR_ERROR_CODE, value, sizeof(value)));
  ASSERT_EQ(0, stun_msg_parse(&m));
  EXPECT_EQ(401, m.error_code);
  // The reason comes from the peer. CR and LF each turn into a question mark, so the text cannot
  // start a log line of its own.
  EXPECT_TRUE(log.contains("err=Unauth??x\r\n"));
}

TEST(StunMsg, AddressAttributesRoundTrip) {
  TRANSPORT_ADDR a;
  ASSERT_EQ(0, transport_addr_set(&a, "203.0.113.7", 61000));
  uint8_t tid[STUN_TID_SIZE] = {};
  STUN_MSG m;
  stun_msg_init(&m, STUN_BINDING_SUCCESS, tid);
  // Two address attributes in one message go to separate fields, and the XOR of the first must not
  // carry over to the second.
  ASSERT_EQ(0, stun_msg_add_address(&m, STUN_ATTR_XOR_RELAYED_ADDRESS, &a, true));
  ASSERT_EQ(0, stun_msg_add_address(&m, STUN_ATTR_MAPPED_ADDRESS, &a, false));
  ASSERT_EQ(0, stun_msg_parse(&m));
  EXPECT_EQ(61000, m.relayed_addr.port);
  EXPECT_EQ(a.ip, m.relayed_addr.ip);
  EXPECT_EQ(61000, m.mapped_addr.port);
  EXPECT_EQ(a.ip, m.mapped_addr.ip);
}

TEST(StunMsg, BuildingStopsAt256Bytes) {
  uint8_t tid[STUN_TID_SIZE] = {};
  STUN_MSG m;
  stun_msg_init(&m, STUN_BINDING_REQUEST, tid);
  uint8_t value[201] = {};
  ASSERT_EQ(0, stun_msg_add_attr(&m, 0x8022, value, sizeof(value)));  // 228 bytes with padding
  // Finishing needs 32 more bytes, 260 in all. MESSAGE-INTEGRITY alone would still fit, at 252, so
  // the unchanged length below shows that a refused finish leaves no half-signed message.
  EXPECT_EQ(-1, stun_msg_finish(&m, STUN_CREDENTIAL_SHORT_TERM, "pw", 2));
  EXPECT_EQ(228u, m.length);
  EXPECT_EQ(0, stun_msg_add_attr(&m, 0x8022, value, 24));  // exactly 256
  EXPECT_EQ(256u, m.length);
  // Even an empty value needs 4 bytes of attribute header, and none are left.
  EXPECT_EQ(-1, stun_msg_add_attr(&m, 0x8022, value, 0));
}

TEST(StunMsg, TransactionIdsDiffer) {
  uint8_t a[STUN_TID_SIZE], b[STUN_TID_SIZE];
  stun_new_transaction_id(a);
  stun_new_transaction_id(b);
  EXPECT_NE(0, memcmp(a, b, STUN_TID_SIZE));
  EXPECT_TRUE(stun_is_message(kRequest.data(), kRequest.size()));
  // One byte less than a header is not taken for a message, whatever it starts with.
  EXPECT_FALSE(stun_is_message(kRequest.data(), 19));
}

}  // namespace
