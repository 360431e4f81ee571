/*
 * Checks MD5, SHA-1 and SHA-256 against published vectors, then checks that cutting the input into
 * pieces does not alter the result, and finally tests the hex writer alone. The run() template
 * drives init, update, final and hex conversion for one algorithm. Its instances are stored as
 * plain function pointers in Algo records, so a single loop can serve the three algorithms.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "runtime/digest.h"

namespace {

struct Algo {
  const char* name;
  // Digest length in bytes; the hex text is twice as long.
  size_t size;
  std::string (*hash)(const std::string& data, size_t chunk);
};

template <typename Ctx, void (*Init)(Ctx*), void (*Update)(Ctx*, const void*, size_t), void (*Final)(Ctx*, uint8_t*),
          size_t N>
std::string run(const std::string& data, size_t chunk) {
  Ctx ctx;
  Init(&ctx);
  // chunk must not be 0 for non-empty data, or off would never advance. min() shortens the last
  // piece: 1000 bytes in chunks of 127 give seven full pieces and one of 111.
  for (size_t off = 0; off < data.size(); off += chunk) Update(&ctx, data.data() + off, std::min(chunk, data.size() - off));
  Update(&ctx, "", 0);  // empty updates change nothing
  uint8_t out[N];
  Final(&ctx, out);
  char hex[2 * N + 1];
  digest_to_hex(out, N, hex);
  return hex;
}

const Algo kMd5{"md5", 16, run<MD5_CTX_H, md5_init, md5_update, md5_final, 16>};
const Algo kSha1{"sha1", 20, run<SHA1_CTX_H, sha1_init, sha1_update, sha1_final, 20>};
const Algo kSha256{"sha256", 32, run<SHA256_CTX_H, sha256_init, sha256_update, sha256_final, 32>};

// Exactly 15625 blocks of 64 bytes, so the padding falls into a block of its own.
const std::string kMillionA(1000000, 'a');

TEST(Digest, KnownVectors) {
  struct Case {
    const Algo* algo;
    std::string data;
    const char* hex;
  } cases[] = {
      // RFC 1321 appendix A.5
      {&kMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {&kMd5, "a", "0cc175b9c0f1b6a831c399e269772661"},
      {&kMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {&kMd5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {&kMd5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {&kMd5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // FIPS 180 examples
      {&kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {&kSha1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {&kSha1, kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {&kSha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {&kSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {&kSha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {&kSha256, kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // WebSocket accept key input (RFC 6455 section 1.3)
      {&kSha1, "dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
       "b37a4f2cc0624f1690f64606cf385945b2bec4ea"},
  };
  // A chunk larger than the data sends the input through in a single update.
  for (const Case& c : cases) EXPECT_EQ(c.hex, c.algo->hash(c.data, c.data.size() + 1)) << c.algo->name;
}

TEST(Digest, ChunkingDoesNotChangeTheResult) {
  std::string data;
  // 131 is odd, so the bytes run through all 256 values before repeating.
  for (int i = 0; i < 1000; i++) data += char(i * 131 + 7);
  for (const Algo* algo : {&kMd5, &kSha1, &kSha256}) {
    std::string whole = algo->hash(data, data.size());
    EXPECT_EQ(2 * algo->size, whole.size());
    // Sizes on both sides of the 64-byte block: 63 leaves a block one byte short, 65 carries one
    // byte over.
    for (size_t chunk : {1u, 3u, 7u, 55u, 63u, 64u, 65u, 127u, 999u})
      EXPECT_EQ(whole, algo->hash(data, chunk)) << algo->name << " chunk " << chunk;
  }
}

TEST(Digest, HexIsLowerCaseAndTerminated) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  char hex[10];
  // With the buffer full of 'x', a missing terminator would show up as extra characters after the
  // eight digits.
  memset(hex, 'x', sizeof(hex));
  digest_to_hex(bytes, sizeof(bytes), hex);
  EXPECT_STREQ("000fa0ff", hex);
}

}  // namespace
