#include <gtest/gtest.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <set>
#include <string>

#include "runtime/sys_os.h"
#include "webrtc/dtls_cert.h"
#include "webrtc/dtls_cert_stock.h"
#include "webrtc/dtls_srtp.h"

namespace {

void wait_ready(int n) {
  for (int i = 0; i < 600 && dtls_cert_stock_ready() < n; i++) sys_os_sleep_ms(100);
  ASSERT_GE(dtls_cert_stock_ready(), n);
}

TEST(DtlsCertStock, HandsOutMatchingDistinctKeysAndRefills) {
  mbedtls_pk_context key;
  mbedtls_x509_crt crt;
  mbedtls_pk_init(&key);
  mbedtls_x509_crt_init(&crt);
  EXPECT_EQ(0, dtls_cert_stock_take(&key, &crt));  // not started

  ASSERT_EQ(1, dtls_cert_stock_start(2));
  wait_ready(2);
  std::set<std::string> fingerprints;
  for (int i = 0; i < 2; i++) {
    mbedtls_pk_init(&key);
    mbedtls_x509_crt_init(&crt);
    ASSERT_EQ(1, dtls_cert_stock_take(&key, &crt));
    EXPECT_EQ(0, mbedtls_pk_check_pair(&crt.pk, &key));
    EXPECT_EQ(size_t(DTLS_KEY_BITS), mbedtls_pk_get_bitlen(&key));
    EXPECT_EQ(MBEDTLS_PK_ECKEY, mbedtls_pk_get_type(&key));
    char fp[DTLS_FINGERPRINT_SIZE];
    dtls_fingerprint_text(crt.raw.p, crt.raw.len, fp);
    fingerprints.insert(fp);
    mbedtls_pk_free(&key);
    mbedtls_x509_crt_free(&crt);
  }
  EXPECT_EQ(2u, fingerprints.size());

  // A connection takes its key from the stock, which then fills up again.
  wait_ready(2);
  DTLS_SRTP d;
  ASSERT_EQ(0, dtls_srtp_init(&d, nullptr));
  EXPECT_EQ(1, dtls_cert_stock_ready());
  EXPECT_EQ(0u, fingerprints.count(d.fingerprint));
  dtls_srtp_free(&d);
  wait_ready(2);

  dtls_cert_stock_stop();
  mbedtls_pk_init(&key);
  mbedtls_x509_crt_init(&crt);
  EXPECT_EQ(0, dtls_cert_stock_take(&key, &crt));
}

}  // namespace
