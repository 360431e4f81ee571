/*
 * Drives a stock of ready-made DTLS keys and certificates from before its start until after its
 * stop. Pairs are taken directly first, then by a DTLS context, and each pair must be new and
 * match its own certificate. The steps share one stock, so their order matters: each count builds
 * on the takes and refills before it.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <set>
#include <string>

#include "runtime/sys_os.h"
#include "webrtc/dtls_cert.h"
#include "webrtc/dtls_cert_stock.h"
#include "webrtc/dtls_srtp.h"

namespace {

// Polls up to 600 times, 100 ms apart, about a minute in all. A failed ASSERT leaves only this
// helper, and the calling test goes on.
void wait_ready(int n) {
  for (int i = 0; i < 600 && dtls_cert_stock_ready() < n; i++) sys_os_sleep_ms(100);
  ASSERT_GE(dtls_cert_stock_ready(), n);
}

TEST(DtlsCertStock, HandsOutMatchingDistinctKeysAndRefills) {
  EVP_PKEY* key = nullptr;
  X509* crt = nullptr;
  EXPECT_EQ(0, dtls_cert_stock_take(&key, &crt));  // not started
  EXPECT_EQ(nullptr, key);

  ASSERT_EQ(1, dtls_cert_stock_start(2));
  wait_ready(2);
  std::set<std::string> fingerprints;
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(1, dtls_cert_stock_take(&key, &crt));
    EXPECT_EQ(1, X509_check_private_key(crt, key));
    EXPECT_EQ(DTLS_KEY_BITS, EVP_PKEY_get_bits(key));
    EXPECT_EQ(1, EVP_PKEY_is_a(key, "EC"));
    char fp[DTLS_FINGERPRINT_SIZE];
    ASSERT_EQ(0, dtls_cert_fingerprint(crt, fp));
    fingerprints.insert(fp);
    EVP_PKEY_free(key);
    X509_free(crt);
  }
  EXPECT_EQ(2u, fingerprints.size());

  // A connection takes its key from the stock, which then fills up again.
  wait_ready(2);
  uint64_t taken = dtls_cert_stock_taken();
  DTLS_SRTP d;
  ASSERT_EQ(0, dtls_srtp_init(&d));
  EXPECT_EQ(taken + 1, dtls_cert_stock_taken());
  EXPECT_EQ(0u, fingerprints.count(d.fingerprint));
  dtls_srtp_free(&d);
  wait_ready(2);

  dtls_cert_stock_stop();
  EXPECT_EQ(0, dtls_cert_stock_take(&key, &crt));
}

}  // namespace
