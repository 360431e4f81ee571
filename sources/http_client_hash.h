// Hash selection and helpers of the Digest computations.
#pragma once
#include <cstddef>
#include <cstdint>

enum {
  DIGEST_HASH_NONE = 0,
  DIGEST_HASH_MD5 = 1,
  DIGEST_HASH_SHA256 = 2,
};

// Empty or "MD5..." -> MD5, "SHA-256..." -> SHA-256 (any case), else none.
int digest_hash_kind(const char* algorithm);
// 1 for "MD5-sess" and "SHA-256-sess" (any case).
int digest_is_sess(const char* algorithm);
// Raw digest (16 or 32 bytes) of len bytes of text.
void digest_hash_raw(int kind, const char* text, size_t len, uint8_t* out);
// Lower-case hex digest of the NUL-terminated text into out (65 bytes).
void digest_hash_hex(int kind, const char* text, char* out);
