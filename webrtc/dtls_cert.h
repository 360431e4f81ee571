// The self-signed certificate of a DTLS-SRTP endpoint and SHA-256
// certificate fingerprints as written in SDP ("AB:CD:...").
#pragma once
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <cstdint>

enum {
  DTLS_FINGERPRINT_SIZE = 96,  // 32 upper-case hex pairs, 31 colons, NUL
  DTLS_KEY_BITS = 256,  // ECDSA on NIST P-256, as browsers use
  DTLS_CERT_PEM_SIZE = 4096,
};

// Generates an ECDSA key on P-256 (about a millisecond, where a 2048-bit
// RSA key took some 120 ms) into key and a version 3 self-signed
// certificate "CN=dtls_srtp" (ECDSA with SHA-256, 16-byte random serial),
// parsed into crt. key and crt must be initialised. Returns 0 or an mbed TLS
// error code.
int dtls_cert_create(mbedtls_ctr_drbg_context* drbg, mbedtls_pk_context* key, mbedtls_x509_crt* crt);

// SHA-256 of the DER bytes as "%.2X" pairs joined by ":".
void dtls_fingerprint_text(const uint8_t* der, size_t len, char* out);

// 1 when text names the SHA-256 digest of der: exactly 64 hex digits,
// compared ignoring case, colons ignored; anything else does not match.
int dtls_fingerprint_match(const char* text, const uint8_t* der, size_t len);
