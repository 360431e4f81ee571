// MD5, SHA-1 and SHA-256 with init/update/final, over OpenSSL's EVP digests.
#pragma once
#include <cstddef>
#include <cstdint>

struct evp_md_ctx_st;

// One running digest; final releases it, and so does the destructor of a
// context that was never finished.
struct DIGEST_CTX_H {
  evp_md_ctx_st* evp = nullptr;
  DIGEST_CTX_H() = default;
  DIGEST_CTX_H(const DIGEST_CTX_H&) = delete;
  DIGEST_CTX_H& operator=(const DIGEST_CTX_H&) = delete;
  ~DIGEST_CTX_H();
};
struct MD5_CTX_H : DIGEST_CTX_H {};
struct SHA1_CTX_H : DIGEST_CTX_H {};
struct SHA256_CTX_H : DIGEST_CTX_H {};

void md5_init(MD5_CTX_H* ctx);
void md5_update(MD5_CTX_H* ctx, const void* data, size_t len);
void md5_final(MD5_CTX_H* ctx, uint8_t out[16]);

void sha1_init(SHA1_CTX_H* ctx);
void sha1_update(SHA1_CTX_H* ctx, const void* data, size_t len);
void sha1_final(SHA1_CTX_H* ctx, uint8_t out[20]);

void sha256_init(SHA256_CTX_H* ctx);
void sha256_update(SHA256_CTX_H* ctx, const void* data, size_t len);
void sha256_final(SHA256_CTX_H* ctx, uint8_t out[32]);

// Lower-case hex of bytes into out (2 * len + 1 characters).
void digest_to_hex(const uint8_t* bytes, size_t len, char* out);
