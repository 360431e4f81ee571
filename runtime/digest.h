// MD5, SHA-1 and SHA-256 with init/update/final, over mbed TLS.
#pragma once
#include <cstddef>
#include <cstdint>

struct MD5_CTX_H {
  alignas(8) unsigned char state[128];
};
struct SHA1_CTX_H {
  alignas(8) unsigned char state[128];
};
struct SHA256_CTX_H {
  alignas(8) unsigned char state[128];
};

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
