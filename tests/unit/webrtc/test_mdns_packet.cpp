// mDNS wire format: name encoding, the query, and the answer reader.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/common/test_util.h"
#include "webrtc/mdns.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Encodes a dotted name with the function under test and trims the buffer to the returned length.
// A name that cannot be encoded gives an empty vector, the same as no bytes at all.
Bytes name_bytes(const std::string& name) {
  Bytes out(300);
  int n = mdns_string_make(out.data(), out.size(), name.data(), name.size());
  out.resize(n < 0 ? 0 : (size_t)n);
  return out;
}

// Appends the high byte first, as DNS requires: 0x8400 becomes 84 00.
void put16(Bytes* b, uint16_t v) {
  b->push_back((uint8_t)(v >> 8));
  b->push_back((uint8_t)v);
}

// Writes the 12 header bytes: a zero id, the flags, then the four section counts. The counts are
// taken as given and never checked against what is appended later, which lets the malformed cases
// announce too much.
Bytes header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
  Bytes b;
  put16(&b, 0);
  put16(&b, flags);
  put16(&b, qd);
  put16(&b, an);
  put16(&b, ns);
  put16(&b, ar);
  return b;
}

// The name is inserted as raw bytes, so a caller can pass a compression pointer or a broken label.
// Ten fixed bytes follow it: type, class, a TTL of 120 and the data length. The offset arithmetic
// in the pointer chain test relies on that ten.
void add_record(Bytes* b, const Bytes& name, uint16_t type, const Bytes& rdata) {
  b->insert(b->end(), name.begin(), name.end());
  put16(b, type);
  // Class IN (1) with the top bit set, which mDNS uses as the cache-flush flag. A reader that
  // compares the class with a plain 1 would miss these records.
  put16(b, 0x8001);
  b->insert(b->end(), {0, 0, 0, 120});
  put16(b, (uint16_t)rdata.size());
  b->insert(b->end(), rdata.begin(), rdata.end());
}

const Bytes kIp = {10, 1, 2, 3};
const Bytes kIp6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};

std::string ipv4(const HT_ADDR& a) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.addr4.sin_addr, text, sizeof(text));
  return text;
}

// The result is cleared first, so an address found by an earlier call cannot leak into the next
// check. The name asked for is "host-1" while matching records carry "host-1.local", so these
// tests also cover the added suffix.
int parse(const Bytes& b, HT_ADDR* result, const char* name = "host-1") {
  memset(result, 0, sizeof(*result));
  return mdns_parse_answer(b.data(), b.size(), name, result);
}

TEST(MdnsPacket, StringMake) {
  struct Case {
    std::string name;
    Bytes expected;  // empty: -1
  } cases[] = {
      {"a.bc", {1, 'a', 2, 'b', 'c', 0}},
      {"a.bc.", {1, 'a', 2, 'b', 'c', 0}},
      {"x", {1, 'x', 0}},
      {"", {0}},
      {"a..b", {}},
      {".a", {}},
      {std::string(63, 'l'), {}},  // filled below
      {std::string(64, 'l'), {}},
  };
  // Completes row 6, the longest label allowed: a length byte of 63, 63 letters and the closing
  // zero, 65 bytes in all. The row with 64 letters stays empty and so expects -1.
  cases[6].expected.push_back(63);
  cases[6].expected.insert(cases[6].expected.end(), 63, 'l');
  cases[6].expected.push_back(0);
  for (const Case& c : cases) {
    uint8_t out[100];
    int n = mdns_string_make(out, sizeof(out), c.name.data(), c.name.size());
    if (c.expected.empty()) {
      EXPECT_EQ(-1, n) << c.name;
    } else {
      ASSERT_EQ((int)c.expected.size(), n) << c.name;
      EXPECT_EQ(c.expected, Bytes(out, out + n)) << c.name;
    }
  }
  // "a.bc" encodes to six bytes, so this buffer is one byte short and the call must fail rather
  // than cut the name.
  uint8_t tiny[5];
  EXPECT_EQ(-1, mdns_string_make(tiny, sizeof(tiny), "a.bc", 4));
}

TEST(MdnsPacket, QueryHasTwoQuestions) {
  const char name[] = "host-1.local";
  MDNS_QUESTION q[2] = {{MDNS_TYPE_A, name, strlen(name)}, {MDNS_TYPE_AAAA, name, strlen(name)}};
  uint8_t out[MDNS_BUF_SIZE];
  int n = mdns_query_build(out, sizeof(out), q, 2, MDNS_PORT);
  Bytes expected = header(0, 2, 0);
  Bytes encoded = name_bytes(name);
  // 1 is the A type and 28 is AAAA. The name is expected in full in both questions, without a
  // compression pointer in the second.
  for (uint16_t type : {1, 28}) {
    expected.insert(expected.end(), encoded.begin(), encoded.end());
    put16(&expected, type);
    put16(&expected, 1);  // IN, multicast response (we listen on 5353)
  }
  ASSERT_EQ((int)expected.size(), n);
  EXPECT_EQ(expected, Bytes(out, out + n));

  n = mdns_query_build(out, sizeof(out), q, 1, 40000);
  // Stops the test on an error return, since n is used as an index just below and -1 would point
  // before the buffer.
  ASSERT_GT(n, 4);
  EXPECT_EQ(0x80, out[n - 2]);  // unicast-response bit from another port
  EXPECT_EQ(0x01, out[n - 1]);
}

TEST(MdnsPacket, QueryThatDoesNotFitIsRefused) {
  LogCapture log;
  const char name[] = "host-1.local";
  MDNS_QUESTION q[1] = {{MDNS_TYPE_A, name, strlen(name)}};
  uint8_t out[MDNS_BUF_SIZE];
  // The room is the 12-byte header plus the encoded name: 1 + 6 + 1 + 5 + 1 = 14. The name fits
  // exactly and leaves 0 of the 4 bytes that type and class need, which is the number in the log
  // text.
  EXPECT_EQ(-1, mdns_query_build(out, 12 + 14, q, 1, MDNS_PORT));
  EXPECT_TRUE(log.contains("mdns_multiquery_send, remain (0) < 4\r\n"));
  MDNS_QUESTION bad[1] = {{MDNS_TYPE_A, "a..b", 4}};
  EXPECT_EQ(-1, mdns_query_build(out, sizeof(out), bad, 1, MDNS_PORT));
  EXPECT_TRUE(log.contains("mdns_multiquery_send, mdns_string_make failed\r\n"));
}

TEST(MdnsPacket, FindsTheARecord) {
  Bytes b = header(0x8400, 0, 1);
  add_record(&b, name_bytes("HOST-1.Local"), MDNS_TYPE_A, kIp);  // case does not matter
  HT_ADDR r;
  ASSERT_EQ(1, parse(b, &r));
  EXPECT_EQ(1, r.ipv4);
  EXPECT_EQ(0, r.ipv6);
  EXPECT_EQ("10.1.2.3", ipv4(r));
}

TEST(MdnsPacket, AaaaOnlyGivesNoIpv4) {
  Bytes b = header(0x8400, 0, 1);
  add_record(&b, name_bytes("host-1.local"), MDNS_TYPE_AAAA, kIp6);
  HT_ADDR r;
  // The return value says that an address of either family was found. Whether it is an IPv4 one
  // has to be read from the ipv4 flag.
  ASSERT_EQ(1, parse(b, &r));
  EXPECT_EQ(0, r.ipv4);
  EXPECT_EQ(1, r.ipv6);
}

TEST(MdnsPacket, SkipsQuestionsOtherNamesAndOddRecords) {
  // A question, then an answer for another name, an A record with 16 bytes,
  // a TXT record, and ours in the additional section, compressed against
  // the question's name.
  Bytes b = header(0x8400, 1, 3, 0, 1);
  Bytes q = name_bytes("host-1.local");
  // The question's name starts right behind the header, at offset 12. The pointer {0xC0, 12} in
  // the last record refers to it, so nothing may be inserted before this line.
  b.insert(b.end(), q.begin(), q.end());
  put16(&b, 1);
  put16(&b, 1);
  add_record(&b, name_bytes("host-2.local"), MDNS_TYPE_A, {10, 9, 9, 9});
  add_record(&b, name_bytes("host-1.local"), MDNS_TYPE_A, kIp6);
  add_record(&b, name_bytes("host-1.local"), 16, {3, 'a', 'b', 'c'});
  add_record(&b, {0xC0, 12}, MDNS_TYPE_A, kIp);
  HT_ADDR r;
  ASSERT_EQ(1, parse(b, &r));
  EXPECT_EQ("10.1.2.3", ipv4(r));
}

TEST(MdnsPacket, OnlyTheWholeNameMatches) {
  // Near misses in each direction: the suffix missing, extra labels behind it, and names that are
  // one character longer or shorter than the right one.
  for (const char* owner : {"host-1", "host-1.local.example", "host-10.local", "host.local", "host-1.locale"}) {
    Bytes b = header(0x8400, 0, 1);
    add_record(&b, name_bytes(owner), MDNS_TYPE_A, kIp);
    HT_ADDR r;
    EXPECT_EQ(0, parse(b, &r)) << owner;
  }
}

TEST(MdnsPacket, MalformedDatagramsFindNothing) {
  Bytes good = header(0x8400, 0, 1);
  add_record(&good, name_bytes("host-1.local"), MDNS_TYPE_A, kIp);
  HT_ADDR r;
  // The uncut datagram must be found first. Otherwise the truncated copies below could fail for an
  // unrelated reason and prove nothing.
  ASSERT_EQ(1, parse(good, &r));

  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"query, not a response", [] {
         // The flags are 0, so the response bit 0x8000 is missing, although the record itself
         // would match.
         Bytes b = header(0, 0, 1);
         add_record(&b, name_bytes("host-1.local"), MDNS_TYPE_A, kIp);
         return b;
       }()},
      {"cut in the rdata", Bytes(good.begin(), good.end() - 1)},
      {"cut in the name", Bytes(good.begin(), good.begin() + 15)},
      {"header only", Bytes(good.begin(), good.begin() + 12)},
      {"short header", Bytes(good.begin(), good.begin() + 11)},
      {"pointer to itself", [] {
         Bytes b = header(0x8400, 0, 1);
         // The record's name begins at offset 12 and points to offset 12, so a reader that follows
         // pointers without a limit would never return.
         add_record(&b, {0xC0, 12}, MDNS_TYPE_A, kIp);
         return b;
       }()},
      {"pointer past the end", [] {
         Bytes b = header(0x8400, 0, 1);
         // The offset is 255, while the whole datagram is only 28 bytes long.
         add_record(&b, {0xC0, 0xFF}, MDNS_TYPE_A, kIp);
         return b;
       }()},
      {"reserved label type", [] {
         Bytes b = header(0x8400, 0, 1);
         // The top two bits are 01: neither a plain length (00) nor a pointer (11).
         add_record(&b, {0x40, 'a', 0}, MDNS_TYPE_A, kIp);
         return b;
       }()},
      {"more records announced than present", [] {
         // One record is present but 40 are announced, so the reader has to stop at the end of the
         // bytes and not trust the count.
         Bytes b = header(0x8400, 0, 40);
         add_record(&b, name_bytes("host-2.local"), MDNS_TYPE_A, kIp);
         return b;
       }()},
      {"question running past the end", [] {
         // Three questions are announced, but the bytes end after the first name, before its type
         // and class.
         Bytes b = header(0x8400, 3, 0);
         Bytes q = name_bytes("host-1.local");
         b.insert(b.end(), q.begin(), q.end());
         return b;
       }()},
  };
  for (const Case& c : cases) EXPECT_EQ(0, parse(c.bytes, &r)) << c.what;

  // Compression pointers: a chain of 16 is followed, 17 are refused. The
  // chain sits in the data of a TXT record; the answer's name points at it.
  for (int hops : {16, 17}) {
    Bytes b = header(0x8400, 0, 2);
    Bytes chain = name_bytes("host-1.local");
    // The offset where the TXT data will begin: 12 for the header, 9 for "x.local" and 10 for the
    // fixed fields make 31. The full name is at the start of that data.
    size_t rdata_at = b.size() + name_bytes("x.local").size() + 10;
    size_t target = rdata_at;
    // Adds one pointer fewer than hops, because the answer's own name is the last hop. The first
    // sits at 31 + 14 = 45 and points to 31, the next sits at 47 and points to 45. All offsets
    // stay below 256, so the low byte is enough.
    for (int i = 0; i < hops - 1; i++) {
      size_t here = rdata_at + chain.size();
      chain.push_back(0xC0);
      chain.push_back((uint8_t)target);
      target = here;
    }
    add_record(&b, name_bytes("x.local"), 16, chain);
    add_record(&b, {0xC0, (uint8_t)target}, MDNS_TYPE_A, kIp);
    EXPECT_EQ(hops <= 16 ? 1 : 0, parse(b, &r)) << hops;
  }
}

}  // namespace
