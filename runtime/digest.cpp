// MD5, SHA-1 and SHA-256 over OpenSSL's EVP interface. A digest that could
// not be set up (out of memory) finishes as zero bytes.
#include "runtime/digest.h"

#include <openssl/evp.h>

#include <cstring>

namespace {

void start(DIGEST_CTX_H* ctx, const EVP_MD* md) {
  if (!ctx->evp) ctx->evp = EVP_MD_CTX_new();
  if (ctx->evp && EVP_DigestInit_ex(ctx->evp, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx->evp);
    ctx->evp = nullptr;
  }
}

void update(DIGEST_CTX_H* ctx, const void* data, size_t len) {
  if (len == 0 || !ctx->evp) return;
  (void)EVP_DigestUpdate(ctx->evp, data, len);
}

void finish(DIGEST_CTX_H* ctx, uint8_t* out, size_t size) {
  unsigned int n = 0;
  if (!ctx->evp || EVP_DigestFinal_ex(ctx->evp, out, &n) != 1 || n != size) memset(out, 0, size);
  EVP_MD_CTX_free(ctx->evp);
  ctx->evp = nullptr;
}

}  // namespace

DIGEST_CTX_H::~DIGEST_CTX_H() { EVP_MD_CTX_free(evp); }

void md5_init(MD5_CTX_H* ctx) { start(ctx, EVP_md5()); }
void md5_update(MD5_CTX_H* ctx, const void* data, size_t len) { update(ctx, data, len); }
void md5_final(MD5_CTX_H* ctx, uint8_t out[16]) { finish(ctx, out, 16); }

void sha1_init(SHA1_CTX_H* ctx) { start(ctx, EVP_sha1()); }
void sha1_update(SHA1_CTX_H* ctx, const void* data, size_t len) { update(ctx, data, len); }
void sha1_final(SHA1_CTX_H* ctx, uint8_t out[20]) { finish(ctx, out, 20); }

void sha256_init(SHA256_CTX_H* ctx) { start(ctx, EVP_sha256()); }
void sha256_update(SHA256_CTX_H* ctx, const void* data, size_t len) { update(ctx, data, len); }
void sha256_final(SHA256_CTX_H* ctx, uint8_t out[32]) { finish(ctx, out, 32); }

void digest_to_hex(const uint8_t* bytes, size_t len, char* out) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < len; i++) {
    // The high nibble comes first: 0xAF gives 'a' from 0xAF >> 4 = 10, then 'f' from 0xAF & 15 =
    // 15.
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  // The terminator lands after the digits, so a 16-byte digest needs 33 characters in out.
  out[2 * len] = '\0';
}
