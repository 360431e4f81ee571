// MD5, SHA-1 and SHA-256 over mbed TLS; the context lives inside the caller's
// record.
#include "runtime/digest.h"

#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>

// The caller's record holds raw bytes, and the mbed TLS context is built inside them. A library
// build whose context outgrows the 128 bytes therefore stops here instead of writing past the
// record.
static_assert(sizeof(mbedtls_md5_context) <= sizeof(MD5_CTX_H::state), "MD5 state too small");
static_assert(sizeof(mbedtls_sha1_context) <= sizeof(SHA1_CTX_H::state), "SHA-1 state too small");
static_assert(sizeof(mbedtls_sha256_context) <= sizeof(SHA256_CTX_H::state), "SHA-256 state too small");
// as() casts the byte array to a context pointer, which is valid only while alignas(8) on state
// covers the context's own alignment.
static_assert(alignof(mbedtls_md5_context) <= 8 && alignof(mbedtls_sha1_context) <= 8 &&
                  alignof(mbedtls_sha256_context) <= 8,
              "digest states are 8-byte aligned");

namespace {

// The caller names T, and nothing ties it to H, so each function must name the context that
// belongs to its record type.
template <typename T, typename H>
T* as(H* ctx) {
  return reinterpret_cast<T*>(ctx->state);
}

}  // namespace

void md5_init(MD5_CTX_H* ctx) {
  mbedtls_md5_init(as<mbedtls_md5_context>(ctx));
  (void)mbedtls_md5_starts_ret(as<mbedtls_md5_context>(ctx));
}

void md5_update(MD5_CTX_H* ctx, const void* data, size_t len) {
  // Empty input returns before data is looked at, so a null pointer with length 0 is accepted.
  if (len == 0) return;
  (void)mbedtls_md5_update_ret(as<mbedtls_md5_context>(ctx), static_cast<const unsigned char*>(data), len);
}

void md5_final(MD5_CTX_H* ctx, uint8_t out[16]) {
  (void)mbedtls_md5_finish_ret(as<mbedtls_md5_context>(ctx), out);
  // Freeing also wipes the context, so the record needs md5_init again before it can take another
  // message.
  mbedtls_md5_free(as<mbedtls_md5_context>(ctx));
}

void sha1_init(SHA1_CTX_H* ctx) {
  mbedtls_sha1_init(as<mbedtls_sha1_context>(ctx));
  (void)mbedtls_sha1_starts_ret(as<mbedtls_sha1_context>(ctx));
}

void sha1_update(SHA1_CTX_H* ctx, const void* data, size_t len) {
  if (len == 0) return;
  (void)mbedtls_sha1_update_ret(as<mbedtls_sha1_context>(ctx), static_cast<const unsigned char*>(data), len);
}

void sha1_final(SHA1_CTX_H* ctx, uint8_t out[20]) {
  (void)mbedtls_sha1_finish_ret(as<mbedtls_sha1_context>(ctx), out);
  mbedtls_sha1_free(as<mbedtls_sha1_context>(ctx));
}

void sha256_init(SHA256_CTX_H* ctx) {
  // The 0 given to the starts call selects SHA-256; 1 would select SHA-224.
  mbedtls_sha256_init(as<mbedtls_sha256_context>(ctx));
  (void)mbedtls_sha256_starts_ret(as<mbedtls_sha256_context>(ctx), 0);
}

void sha256_update(SHA256_CTX_H* ctx, const void* data, size_t len) {
  if (len == 0) return;
  (void)mbedtls_sha256_update_ret(as<mbedtls_sha256_context>(ctx), static_cast<const unsigned char*>(data), len);
}

void sha256_final(SHA256_CTX_H* ctx, uint8_t out[32]) {
  (void)mbedtls_sha256_finish_ret(as<mbedtls_sha256_context>(ctx), out);
  mbedtls_sha256_free(as<mbedtls_sha256_context>(ctx));
}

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
