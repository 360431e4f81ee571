/*
 * Makes self-signed P-256 certificates and turns certificates into SHA-256 fingerprint text or
 * checks them against it. Creation fills in the serial, names, dates and public key, then signs.
 * The fingerprint of a certificate is taken over its DER encoding, so dtls_cert_fingerprint
 * encodes first and then uses the same text routine that takes raw DER bytes. Nothing is kept
 * between calls.
 */
#include "webrtc/dtls_cert.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

#include "runtime/sys_log.h"

namespace {

const char kCommonName[] = "dtls_srtp";
const char kNotBefore[] = "20180101000000Z";
const char kNotAfter[] = "20280101000000Z";
constexpr int kSerialBytes = 16;

// The number is written straight into the serial field the certificate owns, so only the temporary
// bn has to be freed, on success and failure alike.
bool set_serial(X509* crt) {
  unsigned char bytes[kSerialBytes];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return false;
  BIGNUM* bn = BN_bin2bn(bytes, sizeof(bytes), nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(crt)) != nullptr;
  BN_free(bn);
  return ok;
}

// The subject name is edited in place inside crt and then copied to the issuer, so the entry must
// be added first.
bool set_names(X509* crt) {
  X509_NAME* name = X509_get_subject_name(crt);
  const auto* cn = reinterpret_cast<const unsigned char*>(kCommonName);
  return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) == 1 &&
         X509_set_issuer_name(crt, name) == 1;
}

bool set_validity(X509* crt) {
  return ASN1_TIME_set_string_X509(X509_getm_notBefore(crt), kNotBefore) == 1 &&
         ASN1_TIME_set_string_X509(X509_getm_notAfter(crt), kNotAfter) == 1;
}

X509* make_certificate(EVP_PKEY* key) {
  X509* crt = X509_new();
  // The chain stops at the first failing step. Signing comes last because the signature covers all
  // the fields set before it.
  bool ok = crt && X509_set_version(crt, X509_VERSION_3) == 1 && set_serial(crt) && set_names(crt) &&
            set_validity(crt) && X509_set_pubkey(crt, key) == 1 && X509_sign(crt, key, EVP_sha256()) > 0;
  if (ok) return crt;
  X509_free(crt);
  return nullptr;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool sha256(const uint8_t* data, size_t len, uint8_t digest[32]) {
  unsigned int n = 0;
  return EVP_Digest(data, len, digest, &n, EVP_sha256(), nullptr) == 1 && n == 32;
}

}  // namespace

int dtls_cert_create(EVP_PKEY** key, X509** crt) {
  *key = EVP_EC_gen("P-256");
  *crt = *key ? make_certificate(*key) : nullptr;
  if (*crt) return 0;
  log_print(HT_LOG_ERR, "%s, key or certificate generation failed\r\n", __func__);
  EVP_PKEY_free(*key);
  *key = nullptr;
  return -1;
}

int dtls_cert_der(X509* crt, uint8_t* out, int size) {
  int len = crt ? i2d_X509(crt, nullptr) : -1;
  if (len <= 0 || len > size) return -1;
  // i2d_X509 moves the pointer it is given past the bytes written, so it gets a copy of out.
  unsigned char* p = out;
  return i2d_X509(crt, &p) == len ? len : -1;
}

int dtls_cert_fingerprint(X509* crt, char* out) {
  uint8_t der[DTLS_CERT_DER_MAX];
  int len = dtls_cert_der(crt, der, sizeof(der));
  if (len < 0) return -1;
  dtls_fingerprint_text(der, size_t(len), out);
  return 0;
}

void dtls_fingerprint_text(const uint8_t* der, size_t len, char* out) {
  uint8_t digest[32];
  if (!sha256(der, len, digest)) {
    out[0] = '\0';
    return;
  }
  char* p = out;
  for (int i = 0; i < 32; i++) {
    if (i > 0) *p++ = ':';
    // Each snprintf also writes a NUL, which the next colon overwrites.
    snprintf(p, 3, "%.2X", digest[i]);
    p += 2;
  }
  *p = '\0';
}

// Compares digit by digit, high nibble first: for a digest byte 0xAB, the digits must be 10 and
// then 11. Empty text ends with 0 nibbles and does not match, and an algorithm name in front fails
// as non-hex.
int dtls_fingerprint_match(const char* text, const uint8_t* der, size_t len) {
  uint8_t digest[32];
  if (!text || !der || !sha256(der, len, digest)) return 0;
  int nibbles = 0;
  for (const char* p = text; *p; p++) {
    if (*p == ':') continue;
    int v = hex_value(*p);
    if (v < 0 || nibbles >= 64) return 0;
    int expected = nibbles % 2 == 0 ? digest[nibbles / 2] >> 4 : digest[nibbles / 2] & 0x0F;
    if (v != expected) return 0;
    nibbles++;
  }
  return nibbles == 64 ? 1 : 0;
}
