// The minimal SCTP receiver: association set-up answers, acknowledgements
// and string messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/sys_log.h"
#include "tests/unit/common/test_util.h"
#include "webrtc/sctp_assoc.h"
#include "webrtc/sctp_crc32c.h"

namespace {

// Builds SCTP packets byte by byte, feeds them to an association and compares what it writes back.
// Chunk builders make padded chunks, packet() puts a 12-byte header before them and fills in the
// checksum, and Peer passes the result to sctp_incoming_data. Answers and string messages come
// back through callbacks into Peer's vectors, so a test feeds first and inspects afterwards. Each
// test or table case starts with a fresh Peer, so no association state carries over.
typedef std::vector<uint8_t> Bytes;

void put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}
uint32_t get32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The length field counts the 4-byte chunk header and the value but not the padding. A 5-byte
// value gives length 9 in a chunk that occupies 12 bytes.
Bytes chunk(uint8_t type, const Bytes& value, uint8_t flags = 0) {
  Bytes c = {type, flags};
  put16(c, uint32_t(4 + value.size()));
  c.insert(c.end(), value.begin(), value.end());
  while (c.size() % 4) c.push_back(0);
  return c;
}

Bytes init_chunk(uint32_t initiate_tag) {
  Bytes v;
  put32(v, initiate_tag);
  put32(v, 131072);  // a_rwnd
  put16(v, 1024);
  put16(v, 1024);
  put32(v, 777);  // initial TSN
  return chunk(1, v);
}

// Flags 0x03 mark both the beginning and the end of a user message, so each chunk carries a whole
// message and needs no reassembly. The text starts 16 bytes into the chunk: 4 of chunk header and
// 12 of TSN, stream, sequence and ppid.
Bytes data_chunk(uint32_t tsn, uint32_t ppid, const std::string& text) {
  Bytes v;
  put32(v, tsn);
  put16(v, 1);  // stream
  put16(v, 0);  // stream sequence
  put32(v, ppid);
  v.insert(v.end(), text.begin(), text.end());
  return chunk(0, v, 0x03);
}

// The checksum is computed with its own field set to zero, so the field must be cleared before the
// CRC runs. It is stored low byte first, unlike the big-endian fields around it. The packet must
// already hold its 12-byte header.
void set_crc(Bytes& p) {
  p[8] = p[9] = p[10] = p[11] = 0;
  uint32_t crc = sctp_crc32c(0, p.data(), p.size());
  p[8] = uint8_t(crc);
  p[9] = uint8_t(crc >> 8);
  p[10] = uint8_t(crc >> 16);
  p[11] = uint8_t(crc >> 24);
}

Bytes packet(uint32_t vtag, const std::vector<Bytes>& chunks) {
  Bytes p;
  put16(p, 5000);
  put16(p, 5000);
  put32(p, vtag);
  put32(p, 0);
  for (const Bytes& c : chunks) p.insert(p.end(), c.begin(), c.end());
  set_crc(p);
  return p;
}

// The association keeps pointers to this object as user data and as writer context, so a Peer must
// stay where it was constructed: a copy's callbacks would still fill the original.
struct Peer {
  SCTP_ASSOC assoc{};
  std::vector<Bytes> sent;
  std::vector<std::string> messages;
  int opened = 0;

  Peer() {
    sctp_setup(&assoc, nullptr, this);
    sctp_set_writer(&assoc, write, this);
    assoc.on_message = [](const char* text, int len, void* u) {
      static_cast<Peer*>(u)->messages.push_back(std::string(text, size_t(len)));
    };
    assoc.on_open = [](void* u) { static_cast<Peer*>(u)->opened++; };
  }
  // Copies the bytes so that answers can be compared after the call, and returns the full length
  // to report a complete write.
  static int write(void* ctx, const uint8_t* data, int len) {
    static_cast<Peer*>(ctx)->sent.push_back(Bytes(data, data + len));
    return len;
  }
  void feed(const Bytes& p) { sctp_incoming_data(&assoc, p.data(), int(p.size())); }
};

// Every answer: ports 5000/5000, the browser's tag, a valid checksum.
void expect_answer(const Bytes& a, uint32_t vtag, const Bytes& chunk_bytes) {
  // A failed ASSERT leaves only this helper, not the calling test. It is needed here because the
  // iterators below reach 12 bytes into the answer.
  ASSERT_GE(a.size(), 12u);
  Bytes head(a.begin(), a.begin() + 8);
  Bytes want_head;
  put16(want_head, 5000);
  put16(want_head, 5000);
  put32(want_head, vtag);
  EXPECT_EQ(want_head, head);
  Bytes copy = a;
  // Recomputing the checksum on a copy leaves it unchanged only if the answer already carried the
  // right one.
  set_crc(copy);
  EXPECT_EQ(copy, a) << "checksum";
  EXPECT_EQ(chunk_bytes, Bytes(a.begin() + 12, a.end()));
}

TEST(SctpCrc32c, KnownValues) {
  Bytes zeros(32, 0), ones(32, 0xFF), incr;
  for (int i = 0; i < 32; i++) incr.push_back(uint8_t(i));
  const char* digits = "123456789";
  EXPECT_EQ(0xE3069283u, sctp_crc32c(0, reinterpret_cast<const uint8_t*>(digits), 9));
  EXPECT_EQ(0x8A9136AAu, sctp_crc32c(0, zeros.data(), zeros.size()));
  EXPECT_EQ(0x62A8AB43u, sctp_crc32c(0, ones.data(), ones.size()));
  EXPECT_EQ(0x46DD794Eu, sctp_crc32c(0, incr.data(), incr.size()));
  // Continuation equals one pass.
  EXPECT_EQ(sctp_crc32c(0, incr.data(), 32), sctp_crc32c(sctp_crc32c(0, incr.data(), 13), incr.data() + 13, 19));
}

// Walks the handshake from the answering side: INIT gets INIT ACK, then COOKIE ECHO gets COOKIE
// ACK. The tag in the INIT body becomes the verification tag of every answer checked here.
TEST(Sctp, AssociationSetUp) {
  Peer peer;
  EXPECT_EQ(SCTP_PORT, peer.assoc.local_port);
  EXPECT_EQ(SCTP_PORT, peer.assoc.remote_port);
  EXPECT_EQ(uint32_t(SCTP_OWN_TAG), peer.assoc.own_tag);

  // An INIT travels with verification tag 0, since its sender does not know the receiver's tag
  // yet.
  peer.feed(packet(0, {init_chunk(0xCAFEBABE)}));
  ASSERT_EQ(1u, peer.sent.size());
  // Length 28 is 4 bytes of chunk header, 16 of fixed fields and 8 for the state cookie parameter,
  // which has type 7, length 8 and a 4-byte value.
  Bytes init_ack = {2, 0, 0, 28};
  put32(init_ack, 0x12345678);
  put32(init_ack, 1048576);
  put16(init_ack, 65535);
  put16(init_ack, 65535);
  put32(init_ack, 1234);
  put16(init_ack, 7);
  put16(init_ack, 8);
  put32(init_ack, 2);
  expect_answer(peer.sent[0], 0xCAFEBABE, init_ack);
  EXPECT_EQ(0xCAFEBABEu, peer.assoc.verification_tag);

  Bytes cookie = {0, 0, 0, 2};
  // The second round repeats the COOKIE ECHO, as a browser does when the acknowledgement is lost.
  // It must be acknowledged again without a second on_open.
  for (int round = 1; round <= 2; round++) {
    peer.feed(packet(0x12345678, {chunk(10, cookie)}));
    ASSERT_EQ(size_t(1 + round), peer.sent.size());
    expect_answer(peer.sent.back(), 0xCAFEBABE, Bytes{11, 0, 0, 4});
    EXPECT_EQ(1, peer.opened);  // once only
    EXPECT_EQ(1, peer.assoc.open);
  }
}

TEST(Sctp, DataChunks) {
  struct Case {
    const char* name;
    uint32_t ppid;
    std::string text;
    bool delivered;
  } cases[] = {
      {"string", 51, "hello", true},
      {"empty string", 51, "", true},
      {"binary", 53, "\x01\x02", false},
      {"establishment protocol", 50, "\x03\x00", false},
      {"long string", 51, std::string(1100, 'x'), true},
  };
  uint32_t tsn = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    // Set by hand in place of a handshake, so that the tag in the SACK can be checked.
    peer.assoc.verification_tag = 0xAABBCCDD;
    LogCapture log(HT_LOG_DBG);
    peer.feed(packet(0x12345678, {data_chunk(++tsn, c.ppid, c.text)}));
    if (c.delivered) {
      ASSERT_EQ(1u, peer.messages.size());
      EXPECT_EQ(c.text, peer.messages[0]);
    } else {
      EXPECT_TRUE(peer.messages.empty());
    }
    ASSERT_EQ(1u, peer.sent.size());
    // Every DATA chunk here is acknowledged, including those whose ppid keeps them from
    // on_message. The SACK repeats the chunk's TSN, 1001 in the first case, and its last word
    // holds zero gap blocks and zero duplicates.
    Bytes sack = {3, 0, 0, 16};
    put32(sack, tsn);
    put32(sack, 2);
    put32(sack, 0);
    expect_answer(peer.sent[0], 0xAABBCCDD, sack);
    EXPECT_TRUE(log.contains("SCTP_DATA. ppid = " + std::to_string(c.ppid) + "\r\n"));
    EXPECT_TRUE(log.contains("sctp_incoming_data, type=0\r\n"));
  }
}

// Damaged or odd packets: dropped, or walked safely without answers.
TEST(Sctp, BadPackets) {
  Bytes good = packet(1, {data_chunk(5, 51, "hello")});
  Bytes flipped = good;
  // Byte 20 is the high byte of the stream number, after 12 bytes of packet header, 4 of chunk
  // header and 4 of TSN. The CRC was set earlier, so it no longer matches.
  flipped[20] ^= 0x04;
  // A walker that advanced by this length would never move on.
  Bytes zero_len = packet(1, {Bytes{0, 0, 0, 0}});
  // Claims 0x4000 = 16384 bytes where only 8 are present.
  Bytes long_len = packet(1, {Bytes{0, 0, 0x40, 0, 1, 2, 3, 4}});
  // The value ends after the TSN, so even with a TSN to acknowledge no SACK may go out.
  Bytes short_data = packet(1, {chunk(0, Bytes{0, 0, 0, 9})});
  Bytes short_init = packet(0, {chunk(1, Bytes{1, 2, 3, 4})});
  Bytes sack_only = packet(1, {chunk(3, Bytes(12, 0))});
  Bytes abort_only = packet(1, {chunk(6, Bytes{})});
  struct Case {
    const char* name;
    Bytes in;
    // Whether the checksum message must be logged. The 11-byte packet expects false: it has to be
    // dropped before any checksum comparison.
    bool checksum_error;
  } cases[] = {
      {"one bit flipped", flipped, true},
      {"checksum zero", [&] {
         Bytes b = good;
         b[8] = b[9] = b[10] = b[11] = 0;
         return b;
       }(), true},
      {"header only", packet(1, {}), false},
      {"shorter than a header", Bytes(good.begin(), good.begin() + 11), false},
      {"chunk length zero", zero_len, false},
      {"chunk longer than the packet", long_len, false},
      {"data chunk shorter than its header", short_data, false},
      {"init chunk too short", short_init, false},
      {"sack", sack_only, false},
      {"abort", abort_only, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    LogCapture log(HT_LOG_DBG);
    peer.feed(c.in);
    EXPECT_TRUE(peer.sent.empty());
    EXPECT_TRUE(peer.messages.empty());
    EXPECT_EQ(c.checksum_error, log.contains("checksum error\r\n"));
  }
}

// Chunks are padded to 4 bytes: a DATA chunk after an odd-length chunk is
// still found.
TEST(Sctp, PaddedChunksAreWalked) {
  Peer peer;
  Bytes odd = chunk(192, Bytes{1, 2, 3, 4, 5});  // length 9, padded to 12
  ASSERT_EQ(12u, odd.size());
  peer.feed(packet(1, {odd, data_chunk(42, 51, "after padding")}));
  ASSERT_EQ(1u, peer.messages.size());
  EXPECT_EQ("after padding", peer.messages[0]);
  ASSERT_EQ(1u, peer.sent.size());
  // Offset 16 is the acknowledged TSN: 12 bytes of packet header plus the SACK's 4-byte chunk
  // header.
  EXPECT_EQ(42u, get32(peer.sent[0], 16));
}

TEST(Sctp, SetUpKeepsCallbacks) {
  Peer peer;
  int marker = 0;
  peer.assoc.open = 1;
  // From here on the user data points to an int, while the kept callbacks still cast it to Peer.
  // Nothing may be fed to this association afterwards.
  sctp_setup(&peer.assoc, nullptr, &marker);
  EXPECT_EQ(&marker, peer.assoc.user_data);
  EXPECT_NE(nullptr, peer.assoc.on_message);
  EXPECT_NE(nullptr, peer.assoc.on_open);
  EXPECT_EQ(1, peer.assoc.open);
  EXPECT_NE(nullptr, peer.assoc.write);  // answers go through DTLS
}

}  // namespace
