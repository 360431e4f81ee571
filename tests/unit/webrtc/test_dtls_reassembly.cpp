// Joining of fragmented ClientHello messages before the TLS layer reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "webrtc/dtls_reassembly.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// The factor 7 is odd, so the byte pattern repeats only after 256 bytes. A piece joined at a
// slightly wrong offset therefore changes the result.
Bytes hello_body(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 7 + 3);
  return b;
}

// Appends the low n bytes of v, high byte first: put(b, 300, 3) adds 00 01 2C.
void put(Bytes& b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}

// One handshake fragment (12-byte header + data) of message type hs_type.
Bytes fragment(const Bytes& body, uint32_t off, uint32_t flen, uint16_t msg_seq = 0, uint8_t hs_type = 1,
               uint32_t total = 0) {
  Bytes f;
  f.push_back(hs_type);
  // A non-zero total lets a test claim a message length that differs from the body; 0 means the
  // real size.
  put(f, total ? total : body.size(), 3);
  put(f, msg_seq, 2);
  put(f, off, 3);
  put(f, flen, 3);
  // Stops at the end of the body, so a fragment can claim more bytes in flen than it carries.
  for (uint32_t i = off; i < off + flen && i < body.size(); i++) f.push_back(body[i]);
  return f;
}

// Builds a DTLS record with its 13-byte header: type, version FE FD (DTLS 1.2), epoch, 6-byte
// sequence number and payload length.
Bytes record(const Bytes& payload, uint64_t seq, uint8_t type = 22, uint16_t epoch = 0) {
  Bytes r;
  r.push_back(type);
  r.push_back(0xFE);
  r.push_back(0xFD);
  put(r, epoch, 2);
  put(r, seq, 6);
  put(r, payload.size(), 2);
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

// The form in which a joined message is expected: one fragment at offset 0 whose length equals the
// total.
Bytes whole_hello_record(const Bytes& body, uint64_t seq, uint16_t msg_seq = 0) {
  return record(fragment(body, 0, uint32_t(body.size()), msg_seq), seq);
}

// Keeps the reassembly state from one datagram to the next, so a test can feed pieces one by one.
struct Reasm {
  DTLS_HELLO_REASM r;
  Reasm() { dtls_reasm_reset(&r); }
  Bytes feed(const Bytes& in, int room = 20000) {
    Bytes out(size_t(room) + 1);
    int n = dtls_reasm_datagram(&r, in.data(), int(in.size()), out.data(), room);
    // An error turns into the single byte EE, which keeps it apart from an empty result, where the
    // datagram was swallowed.
    if (n < 0) return Bytes{0xEE};
    out.resize(size_t(n));
    return out;
  }
};

// A ClientHello split into pieces is delivered in the given order; the
// joined record appears exactly when the last missing byte arrives.
TEST(DtlsReassembly, JoinsFragmentsInAnyOrder) {
  struct Piece {
    uint32_t off, len;
  };
  struct Case {
    const char* name;
    size_t size;
    std::vector<Piece> order;
    size_t completing;  // index in order at which the record appears
  } cases[] = {
      {"two in order (browser)", 1413, {{0, 1175}, {1175, 238}}, 1},
      {"two reversed", 1413, {{1175, 238}, {0, 1175}}, 1},
      {"duplicate first", 1413, {{0, 1175}, {0, 1175}, {1175, 238}}, 2},
      {"overlapping", 900, {{0, 500}, {400, 300}, {650, 250}}, 2},
      {"five shuffled", 855, {{609, 203}, {0, 203}, {812, 43}, {406, 203}, {203, 203}}, 4},
      {"one byte pieces at the edges", 10, {{1, 8}, {9, 1}, {0, 1}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes body = hello_body(c.size);
    Reasm ra;
    uint64_t max_seq = 0;
    for (size_t i = 0; i < c.order.size(); i++) {
      // The product is taken modulo 5 first, so the pieces get 10, 13, 11, 14, 12. The numbers do
      // not simply rise, which shows that the joined record carries the highest one seen and not
      // the last.
      uint64_t seq = 10 + i * 3 % 5;
      max_seq = std::max(max_seq, seq);
      Bytes out = ra.feed(record(fragment(body, c.order[i].off, c.order[i].len), seq));
      if (i < c.completing) {
        EXPECT_TRUE(out.empty()) << "piece " << i;
        continue;
      }
      // Fails if a case lists further pieces behind the completing one.
      ASSERT_EQ(i, c.completing);
      EXPECT_EQ(whole_hello_record(body, max_seq), out);
      EXPECT_EQ(1, dtls_reasm_is_whole_hello(out.data(), int(out.size())));
    }
  }
}

// Records that are not ClientHello fragments pass unchanged; malformed
// ClientHello fragments are dropped so that they cannot abort a handshake.
TEST(DtlsReassembly, PassesOthersDropsMalformed) {
  Bytes body = hello_body(300);
  Bytes whole = whole_hello_record(body, 1);
  Bytes app = record(Bytes{1, 2, 3, 4}, 5, 23, 1);
  Bytes finished_epoch1 = record(fragment(body, 0, 40, 3, 1), 2, 22, 1);  // encrypted: not ours to judge
  Bytes server_hello_piece = record(fragment(body, 0, 100, 0, 2), 3);
  Bytes truncated = whole_hello_record(body, 1);
  // The record header now promises five bytes more than the datagram holds. Such a record is
  // passed on as it is, not dropped.
  truncated.resize(truncated.size() - 5);
  Bytes tiny = {22, 0xFE, 0xFD};
  struct Case {
    const char* name;
    Bytes in;
    Bytes out;
  } cases[] = {
      {"whole ClientHello", whole, whole},
      {"application data", app, app},
      {"epoch 1 handshake", finished_epoch1, finished_epoch1},
      {"other handshake type", server_hello_piece, server_hello_piece},
      {"truncated record", truncated, truncated},
      {"shorter than a header", tiny, tiny},
      {"fragment beyond length", record(fragment(body, 250, 100, 0, 1, 300), 1), {}},
      {"fragment length beyond record", [&] {
         Bytes f = fragment(body, 0, 100);
         // Index 11 is the last byte of the 12-byte handshake header and so the low byte of the
         // fragment length.
         f[11] = 200;  // claims 200 bytes, holds 100
         return record(f, 1);
       }(), {}},
      {"too large a ClientHello", record(fragment(hello_body(10), 0, 10, 0, 1, DTLS_HELLO_MAX + 1), 1), {}},
      {"empty fragment", record(fragment(body, 0, 0), 1), {}},
      {"ClientHello fragment then other message", [&] {
         Bytes p = fragment(body, 0, 100);
         // A message of another type behind the fragment makes the whole record unusable, so the
         // ClientHello piece is dropped with it.
         Bytes q = fragment(body, 0, 20, 1, 16);
         p.insert(p.end(), q.begin(), q.end());
         return record(p, 1);
       }(), {}},
      {"empty datagram", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reasm ra;
    EXPECT_EQ(c.out, ra.feed(c.in));
    // Neither passed nor dropped input may leave a reassembly open that would affect the next
    // datagram.
    EXPECT_EQ(0, ra.r.active);
  }
}

TEST(DtlsReassembly, MixedDatagramKeepsOrder) {
  Bytes body = hello_body(600);
  Bytes app = record(Bytes{9, 9}, 7, 23, 1);
  Reasm ra;
  // First piece travels with another record, which passes at once.
  Bytes d1 = record(fragment(body, 0, 350), 1);
  d1.insert(d1.end(), app.begin(), app.end());
  EXPECT_EQ(app, ra.feed(d1));
  // The completing piece is replaced in place by the joined record.
  Bytes d2 = app;
  // Sequence number 2 is the higher of the two pieces, so the joined record below is expected with
  // 2.
  Bytes last = record(fragment(body, 350, 250), 2);
  d2.insert(d2.end(), last.begin(), last.end());
  Bytes expect = app;
  Bytes joined = whole_hello_record(body, 2);
  expect.insert(expect.end(), joined.begin(), joined.end());
  EXPECT_EQ(expect, ra.feed(d2));
}

TEST(DtlsReassembly, SeveralFragmentsInOneRecord) {
  Bytes body = hello_body(400);
  // The second half comes first, so the message is complete only after both fragments of the
  // record have been read.
  Bytes p = fragment(body, 200, 200);
  Bytes q = fragment(body, 0, 200);
  p.insert(p.end(), q.begin(), q.end());
  Reasm ra;
  EXPECT_EQ(whole_hello_record(body, 4), ra.feed(record(p, 4)));
}

TEST(DtlsReassembly, NewMessageReplacesUnfinishedOne) {
  Bytes first = hello_body(500);
  Bytes second = hello_body(700);
  // Both bodies follow the same pattern, so the first byte is changed to tell them apart; bytes
  // left over from the first message would show.
  second[0] = 0x55;
  Reasm ra;
  EXPECT_TRUE(ra.feed(record(fragment(first, 0, 300), 1)).empty());
  // After a HelloVerifyRequest the client sends message_seq 1, longer.
  EXPECT_TRUE(ra.feed(record(fragment(second, 0, 300, 1), 2)).empty());
  // The older message_seq starts a new reassembly and discards bytes 0 to 299 of the second
  // message, which is why the next line has to send them again.
  EXPECT_TRUE(ra.feed(record(fragment(first, 300, 200), 3)).empty());  // stale: restarts again
  EXPECT_TRUE(ra.feed(record(fragment(second, 0, 300, 1), 4)).empty());
  EXPECT_EQ(whole_hello_record(second, 5, 1), ra.feed(record(fragment(second, 300, 400, 1), 5)));
  // A retransmission of the whole set is joined again.
  EXPECT_TRUE(ra.feed(record(fragment(second, 300, 400, 1), 6)).empty());
  // Delivery ended the previous reassembly, so the set is collected from nothing again, this time
  // with the pieces reversed.
  EXPECT_EQ(whole_hello_record(second, 7, 1), ra.feed(record(fragment(second, 0, 300, 1), 7)));
}

TEST(DtlsReassembly, OutputTooSmall) {
  Bytes body = hello_body(1000);
  Reasm ra;
  EXPECT_TRUE(ra.feed(record(fragment(body, 0, 600), 1)).empty());
  // The joined record needs 13 + 12 + 1000 = 1025 bytes, so a room of 1024 is one byte short.
  EXPECT_EQ(Bytes{0xEE}, ra.feed(record(fragment(body, 600, 400), 2), 1024));
  Bytes whole = whole_hello_record(body, 1);
  // The limit also holds for a record that would only be passed through.
  EXPECT_EQ(Bytes{0xEE}, ra.feed(whole, 100));
}

TEST(DtlsReassembly, WholeHelloRecognition) {
  Bytes body = hello_body(200);
  Bytes whole = whole_hello_record(body, 1);
  Bytes piece = record(fragment(body, 0, 100), 1);
  Bytes app = record(Bytes{1, 2, 3}, 1, 23);
  Bytes short_whole = whole;
  // One missing byte is enough for the answer to be no.
  short_whole.resize(whole.size() - 1);
  struct Case {
    const char* name;
    Bytes in;
    int expect;
  } cases[] = {{"whole", whole, 1}, {"fragment", piece, 0},     {"application data", app, 0},
               {"cut short", short_whole, 0}, {"empty", {}, 0}, {"epoch 1", record(fragment(body, 0, 200), 1, 22, 1), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the empty case the size is 0 and data() may be null, so the function must not read
    // before it has checked the length.
    EXPECT_EQ(c.expect, dtls_reasm_is_whole_hello(c.in.data(), int(c.in.size())));
  }
}

}  // namespace
