// The self-signed certificate of a DTLS-SRTP endpoint and SHA-256
// certificate fingerprints as written in SDP ("AB:CD:...").
#pragma once
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

enum {
  DTLS_FINGERPRINT_SIZE = 96,  // 32 upper-case hex pairs, 31 colons, NUL
  DTLS_KEY_BITS = 256,         // ECDSA on NIST P-256, as browsers use
  DTLS_CERT_DER_MAX = 1024,    // a P-256 certificate is some 300 bytes
};

// Generates an ECDSA key on P-256 (well under a millisecond, where a
// 2048-bit RSA key took some 120 ms) and a version 3 self-signed
// certificate "CN=dtls_srtp" (ECDSA with SHA-256, 16-byte random serial,
// valid from 2018-01-01 to 2028-01-01). On success *key and *crt hold one
// reference each (the caller frees them); returns 0, or -1 with both left
// null.
int dtls_cert_create(EVP_PKEY** key, X509** crt);

// The DER bytes of crt into out; their length, or -1 when they do not fit.
int dtls_cert_der(X509* crt, uint8_t* out, int size);
// The SDP fingerprint of crt (as dtls_fingerprint_text); -1 on failure.
int dtls_cert_fingerprint(X509* crt, char* out);

// SHA-256 of the DER bytes as "%.2X" pairs joined by ":".
void dtls_fingerprint_text(const uint8_t* der, size_t len, char* out);

// 1 when text names the SHA-256 digest of der: exactly 64 hex digits,
// compared ignoring case, colons ignored; anything else does not match.
int dtls_fingerprint_match(const char* text, const uint8_t* der, size_t len);
