#include "webrtc/dtls_cert.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>

#include <cstdio>
#include <cstring>

#include "runtime/sys_log.h"

namespace {

const char kSubject[] = "CN=dtls_srtp";
const char kNotBefore[] = "20180101000000";
const char kNotAfter[] = "20280101000000";

int generate_key(mbedtls_ctr_drbg_context* drbg, mbedtls_pk_context* key) {
  int ret = mbedtls_pk_setup(key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
  if (ret != 0) return ret;
  return mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(*key), mbedtls_ctr_drbg_random, drbg);
}

int write_pem(mbedtls_ctr_drbg_context* drbg, mbedtls_pk_context* key, unsigned char* pem, size_t pem_size) {
  mbedtls_x509write_cert wr;
  mbedtls_mpi serial;
  mbedtls_x509write_crt_init(&wr);
  mbedtls_mpi_init(&serial);
  unsigned char serial_bytes[16];
  int ret = mbedtls_ctr_drbg_random(drbg, serial_bytes, sizeof(serial_bytes));
  if (ret == 0) ret = mbedtls_mpi_read_binary(&serial, serial_bytes, sizeof(serial_bytes));
  if (ret == 0) {
    mbedtls_x509write_crt_set_version(&wr, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&wr, MBEDTLS_MD_SHA256);
    mbedtls_x509write_crt_set_subject_key(&wr, key);
    mbedtls_x509write_crt_set_issuer_key(&wr, key);
    ret = mbedtls_x509write_crt_set_subject_name(&wr, kSubject);
  }
  if (ret == 0) ret = mbedtls_x509write_crt_set_issuer_name(&wr, kSubject);
  if (ret == 0) ret = mbedtls_x509write_crt_set_serial(&wr, &serial);
  if (ret == 0) ret = mbedtls_x509write_crt_set_validity(&wr, kNotBefore, kNotAfter);
  if (ret == 0) {
    ret = mbedtls_x509write_crt_pem(&wr, pem, pem_size, mbedtls_ctr_drbg_random, drbg);
    if (ret != 0) log_print(HT_LOG_ERR, "mbedtls_x509write_crt_pem failed\r\n");
  }
  mbedtls_mpi_free(&serial);
  mbedtls_x509write_crt_free(&wr);
  return ret;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int dtls_cert_create(mbedtls_ctr_drbg_context* drbg, mbedtls_pk_context* key, mbedtls_x509_crt* crt) {
  int ret = generate_key(drbg, key);
  if (ret != 0) return ret;
  unsigned char pem[DTLS_CERT_PEM_SIZE];
  ret = write_pem(drbg, key, pem, sizeof(pem));
  if (ret != 0) return ret;
  return mbedtls_x509_crt_parse(crt, pem, strlen(reinterpret_cast<char*>(pem)) + 1);
}

void dtls_fingerprint_text(const uint8_t* der, size_t len, char* out) {
  uint8_t digest[32];
  mbedtls_sha256_ret(der, len, digest, 0);
  char* p = out;
  for (int i = 0; i < 32; i++) {
    if (i > 0) *p++ = ':';
    snprintf(p, 3, "%.2X", digest[i]);
    p += 2;
  }
  *p = '\0';
}

int dtls_fingerprint_match(const char* text, const uint8_t* der, size_t len) {
  if (!text || !der) return 0;
  uint8_t digest[32];
  mbedtls_sha256_ret(der, len, digest, 0);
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
