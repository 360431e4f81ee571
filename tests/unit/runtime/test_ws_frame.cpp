#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/sys_log.h"
#include "runtime/ws_frame.h"
#include "tests/unit/common/test_util.h"

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back((uint8_t)b);
  return out;
}

std::vector<uint8_t> pattern(size_t n, int seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; i++) out[i] = (uint8_t)(i * 7 + seed);
  return out;
}

int decode(std::vector<uint8_t>& buf, size_t rlen, WS_FRAME* f) {
  *f = WS_FRAME{};
  f->data = (char*)buf.data();
  f->rlen = (uint32_t)rlen;
  return ws_decode_data(f);
}

// Header for a frame with an explicit length field, followed by payload.
std::vector<uint8_t> frame_with_len64(uint64_t len, size_t payload_bytes) {
  std::vector<uint8_t> f = {0x82, 127};
  for (int s = 56; s >= 0; s -= 8) f.push_back((uint8_t)(len >> s));
  f.resize(f.size() + payload_bytes, 0x5A);
  return f;
}

std::vector<uint8_t> join(std::vector<uint8_t> head, const std::vector<uint8_t>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Encodes payload into a buffer with room in front; returns the frame.
std::vector<uint8_t> encode(const std::vector<uint8_t>& payload, int opcode, int mask, int* hlen) {
  std::vector<uint8_t> buf(WS_MAX_HEADER + payload.size());
  std::copy(payload.begin(), payload.end(), buf.begin() + WS_MAX_HEADER);
  *hlen = ws_encode_data((char*)buf.data() + WS_MAX_HEADER, (uint32_t)payload.size(), opcode, mask);
  return std::vector<uint8_t>(buf.begin() + WS_MAX_HEADER - *hlen, buf.end());
}

TEST(WsDecode, CompleteFramesAndEveryShorterPrefix) {
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
    int fin, opcode, mask;
    uint32_t header_len;
    std::vector<uint8_t> payload;
  } cases[] = {
      {"masked text, 5 bytes", bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), 1, WS_OP_TEXT,
       1, 6, bytes({'H', 'e', 'l', 'l', 'o'})},
      {"unmasked, 3 bytes", bytes({0x82, 0x03, 1, 2, 3}), 1, WS_OP_BINARY, 0, 2, bytes({1, 2, 3})},
      {"empty pong", bytes({0x8A, 0x00}), 1, WS_OP_PONG, 0, 2, {}},
      {"masked empty close", bytes({0x88, 0x80, 1, 2, 3, 4}), 1, WS_OP_CLOSE, 1, 6, {}},
      {"no FIN, reserved bits ignored", bytes({0x71, 0x01, 'x'}), 0, WS_OP_TEXT, 0, 2, bytes({'x'})},
      {"16-bit length", join(bytes({0x82, 126, 0x00, 0xC8}), pattern(200, 1)), 1, WS_OP_BINARY, 0, 4, pattern(200, 1)},
      {"16-bit length, masked", join(bytes({0x81, 0xFE, 0x01, 0x00, 0, 0, 0, 0}), pattern(256, 2)), 1, WS_OP_TEXT, 1, 8,
       pattern(256, 2)},
      {"64-bit length", join(frame_with_len64(70000, 0), pattern(70000, 3)), 1, WS_OP_BINARY, 0, 10, pattern(70000, 3)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    WS_FRAME f;
    // Truncated input is never an error; a prefix leaves the buffer untouched.
    std::vector<uint8_t> original = c.frame;
    for (size_t n = 0; n < c.frame.size(); n += (c.frame.size() > 1000 ? 997 : 1)) {
      ASSERT_EQ(0, decode(c.frame, n, &f)) << n;
    }
    EXPECT_EQ(original, c.frame);
    std::vector<uint8_t> with_tail = c.frame;
    with_tail.push_back(0x81);  // start of the next frame
    ASSERT_EQ(1, decode(with_tail, with_tail.size(), &f));
    EXPECT_EQ(c.fin, (int)f.fin);
    EXPECT_EQ(c.opcode, (int)f.opcode);
    EXPECT_EQ(c.mask, (int)f.mask);
    EXPECT_EQ(c.header_len, f.header_len);
    ASSERT_EQ(c.payload.size(), f.payload_len);
    auto body = with_tail.begin() + f.header_len;
    EXPECT_EQ(c.payload, std::vector<uint8_t>(body, body + f.payload_len));
  }
}

TEST(WsDecode, MaskKeyIsKeptAsSent) {
  auto frame = bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
  WS_FRAME f;
  ASSERT_EQ(1, decode(frame, frame.size(), &f));
  EXPECT_EQ(bytes({0x37, 0xfa, 0x21, 0x3d}), std::vector<uint8_t>(f.mask_key, f.mask_key + 4));
}

TEST(WsDecode, SizeLimit) {
  struct Case {
    uint64_t len;
    int expected;
  } cases[] = {
      {WS_MAXMESSAGE, 1},       // the largest accepted
      {WS_MAXMESSAGE + 1, -1},  // 1,048,576
      {0xFFFFFFFFull, -1},      // the low half alone
      {0x100000005ull, -1},     // high half set: not a 5-byte frame
      {0x8000000000000000ull, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    LogCapture log(HT_LOG_ERR);
    size_t body = c.expected == 1 ? (size_t)c.len : 16;
    std::vector<uint8_t> frame = frame_with_len64(c.len, body);
    WS_FRAME f;
    if (c.expected == 1) {
      EXPECT_EQ(0, decode(frame, frame.size() - 1, &f));
    }
    EXPECT_EQ(c.expected, decode(frame, frame.size(), &f));
    bool logged = log.contains("] : [ERROR] ws_decode_data, Message received was bigger than WS_MAXMESSAGE\r\n");
    EXPECT_EQ(c.expected == -1, logged) << log.text();
  }
}

TEST(WsEncode, HeaderForEachLengthClass) {
  struct Case {
    uint32_t len;
    int mask;
    std::vector<uint8_t> header;  // without the key
  } cases[] = {
      {0, 0, bytes({0x81, 0})},
      {125, 0, bytes({0x81, 125})},
      {125, 1, bytes({0x81, 0x80 | 125})},
      {126, 0, bytes({0x81, 126, 0x00, 0x7E})},
      {126, 1, bytes({0x81, 254, 0x00, 0x7E})},
      {65535, 0, bytes({0x81, 126, 0xFF, 0xFF})},
      {65536, 0, bytes({0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0})},
      {65536, 1, bytes({0x81, 255, 0, 0, 0, 0, 0, 1, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.len << " mask " << c.mask);
    int hlen = 0;
    std::vector<uint8_t> payload = pattern(c.len, 9);
    std::vector<uint8_t> frame = encode(payload, WS_OP_TEXT, c.mask, &hlen);
    ASSERT_EQ((int)c.header.size() + (c.mask ? 4 : 0), hlen);
    EXPECT_EQ(c.header, std::vector<uint8_t>(frame.begin(), frame.begin() + c.header.size()));
    if (!c.mask) {
      EXPECT_EQ(payload, std::vector<uint8_t>(frame.begin() + hlen, frame.end()));
    }
  }
  int hlen = 0;
  for (int op : {WS_OP_BINARY, WS_OP_CLOSE, WS_OP_PING, WS_OP_PONG}) {
    EXPECT_EQ(0x80 | op, encode(pattern(3, 0), op, 0, &hlen)[0]);
  }
}

TEST(WsEncode, MaskedRoundTrip) {
  for (uint32_t len : {0u, 1u, 5u, 125u, 126u, 1000u, 65535u, 65536u, 200000u}) {
    SCOPED_TRACE(len);
    int hlen = 0;
    std::vector<uint8_t> payload = pattern(len, 4);
    std::vector<uint8_t> frame = encode(payload, WS_OP_BINARY, 1, &hlen);
    WS_FRAME f;
    ASSERT_EQ(1, decode(frame, frame.size(), &f));
    EXPECT_EQ((uint32_t)hlen, f.header_len);
    EXPECT_EQ(1u, f.mask);
    EXPECT_EQ(WS_OP_BINARY, (int)f.opcode);
    EXPECT_EQ(payload, std::vector<uint8_t>(frame.begin() + hlen, frame.end()));
  }
}

TEST(WsEncode, KeysAreFreshEachFrame) {
  // Four random bytes: a repeat in 64 draws has odds of about 2^-21.
  std::vector<std::vector<uint8_t>> keys;
  for (int i = 0; i < 64; i++) {
    int hlen = 0;
    std::vector<uint8_t> frame = encode(pattern(8, 0), WS_OP_TEXT, 1, &hlen);
    std::vector<uint8_t> key(frame.begin() + 2, frame.begin() + 6);
    for (const auto& k : keys) EXPECT_NE(k, key);
    keys.push_back(key);
  }
}

TEST(WsDecode, ReceivePatternOverAStream) {
  // Several frames arriving in small pieces: decode, consume, continue.
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> sent;
  for (uint32_t len : {5u, 0u, 300u, 2u, 70000u, 1u}) {
    int hlen = 0;
    sent.push_back(pattern(len, (int)len));
    std::vector<uint8_t> frame = encode(sent.back(), WS_OP_TEXT, len % 2, &hlen);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  std::vector<uint8_t> buf(stream.size());
  WS_FRAME f = {};
  f.data = (char*)buf.data();
  size_t fed = 0;
  std::vector<std::vector<uint8_t>> got;
  while (fed < stream.size()) {
    size_t piece = std::min<size_t>(777, stream.size() - fed);
    memcpy(buf.data() + f.rlen, stream.data() + fed, piece);
    f.rlen += (uint32_t)piece;
    fed += piece;
    int r;
    while (f.rlen > 0 && (r = ws_decode_data(&f)) == 1) {
      got.emplace_back(buf.begin() + f.header_len, buf.begin() + f.header_len + f.payload_len);
      uint32_t used = f.header_len + f.payload_len;
      memmove(buf.data(), buf.data() + used, f.rlen - used);
      f.rlen -= used;
    }
  }
  EXPECT_EQ(0u, f.rlen);
  EXPECT_EQ(sent, got);
}

std::string hex(const std::vector<uint8_t>& v) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back((uint8_t)std::stoi(s.substr(i, 2), nullptr, 16));
  return v;
}

// Python's websockets library parses what we encode and encodes what we
// parse. Input lines: "<mask> <opcode> <frame hex>"; output lines: our frames
// as "<opcode> <fin> <payload hex>", then its own frames as "<frame hex>".
const char* kPeerScript = R"PY(
import sys
from websockets.frames import Frame, Opcode
from websockets.streams import StreamReader

def parse(data, mask):
    reader = StreamReader()
    reader.feed_data(data)
    reader.feed_eof()
    gen = Frame.parse(reader.read_exact, mask=mask, max_size=None)
    try:
        next(gen)
    except StopIteration as done:
        return done.value
    raise SystemExit("incomplete frame")

lines = open(sys.argv[1]).read().split()
for i in range(0, len(lines), 3):
    mask, op, data = int(lines[i]), int(lines[i + 1]), bytes.fromhex(lines[i + 2])
    frame = parse(data, bool(mask))
    print(int(frame.opcode), int(frame.fin), frame.data.hex() or "-")
for n in (0, 5, 125, 126, 65535, 65536, 70000):
    payload = bytes((i * 7 + n) & 255 for i in range(n))
    for mask in (False, True):
        print(Frame(Opcode.BINARY, payload).serialize(mask=mask).hex())
)PY";

TEST(WsInterop, PythonWebsocketsPeer) {
  ScopedTempDir dir;
  write_file("peer.py", kPeerScript);
  const uint32_t sizes[] = {0, 5, 125, 126, 65535, 65536, 70000};
  std::ostringstream in;
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<int> ops;
  for (uint32_t n : sizes) {
    for (int mask : {0, 1}) {
      int hlen = 0;
      int op = mask ? WS_OP_TEXT : WS_OP_BINARY;
      payloads.push_back(pattern(n, (int)n));
      ops.push_back(op);
      in << mask << " " << op << " " << hex(encode(payloads.back(), op, mask, &hlen)) << "\n";
    }
  }
  write_file("frames.txt", in.str());
  FILE* p = popen("/usr/bin/python3 peer.py frames.txt", "r");
  ASSERT_NE(nullptr, p);
  std::string out;
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), p)) > 0) out.append(chunk, n);
  ASSERT_EQ(0, pclose(p)) << out;

  std::istringstream lines(out);
  for (size_t i = 0; i < payloads.size(); i++) {
    SCOPED_TRACE(i);
    int op = -1, fin = -1;
    std::string data;
    lines >> op >> fin >> data;
    EXPECT_EQ(ops[i], op);
    EXPECT_EQ(1, fin);
    EXPECT_EQ(payloads[i], data == "-" ? std::vector<uint8_t>() : unhex(data));
  }
  for (uint32_t size : sizes) {
    for (int mask : {0, 1}) {
      SCOPED_TRACE(testing::Message() << size << " mask " << mask);
      std::string line;
      lines >> line;
      std::vector<uint8_t> frame = unhex(line);
      WS_FRAME f;
      ASSERT_EQ(1, decode(frame, frame.size(), &f));
      EXPECT_EQ(WS_OP_BINARY, (int)f.opcode);
      EXPECT_EQ(mask, (int)f.mask);
      EXPECT_EQ(frame.size(), f.header_len + f.payload_len);
      EXPECT_EQ(pattern(size, (int)size), std::vector<uint8_t>(frame.begin() + f.header_len, frame.end()));
    }
  }
}

}  // namespace
