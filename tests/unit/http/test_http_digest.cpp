/*
 * Checks http_digest_verify by feeding it hand-filled DIGEST_INFO records in place of parsed
 * headers. A table of credentials is copied row by row into a request record and a server record,
 * and the return value is compared with the one the row expects, 1 for a match and 0 for a
 * refusal. A second test gives the two records different nonces to show which one enters the hash.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "http/http_digest.h"

namespace {

// ---- Digest arithmetic against published vectors ----

struct VerifyCase {
  const char* name;
  // Matched without regard to case, as the sha-256-sess row shows; a name the verifier does not
  // support, such as SHA-512, gives 0.
  const char* algorithm;
  const char* realm;
  // The two sets of vectors differ in one letter, Circle Of Life against Circle of Life, and the
  // hash depends on it, so the spellings must not be unified.
  const char* password;
  const char* nonce;
  const char* cnonce;
  const char* qop;
  const char* nc;
  const char* response;
  int match;
};

TEST(HttpDigest, VerifyPublishedVectors) {
  const char* n7616 = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
  const char* c7616 = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  const char* n2617 = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  const VerifyCase cases[] = {
      {"rfc2617", "", "testrealm@host.com", "Circle Of Life", n2617, "0a4f113b", "auth", "00000001",
       "6629fae49393a05397450978507c4ef1", 1},
      {"rfc2617 upper", "", "testrealm@host.com", "Circle Of Life", n2617, "0a4f113b", "auth", "00000001",
       "6629FAE49393A05397450978507C4EF1", 1},
      {"rfc2617 no qop", "MD5", "testrealm@host.com", "Circle Of Life", n2617, "", "", "",
       "670fd8c2df070c60b045671b8b24ff02", 1},
      {"rfc7616 md5", "MD5", "http-auth@example.org", "Circle of Life", n7616, c7616, "auth", "00000001",
       "8ca523f5e9506fed4657c9700eebdbec", 1},
      {"rfc7616 sha256", "SHA-256", "http-auth@example.org", "Circle of Life", n7616, c7616, "auth", "00000001",
       "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1", 1},
      {"md5-sess", "MD5-sess", "http-auth@example.org", "Circle of Life", n7616, c7616, "auth", "00000001",
       "e783283f46242139c486a698fec7211d", 1},
      {"sha256-sess", "sha-256-sess", "http-auth@example.org", "Circle of Life", n7616, c7616, "auth", "00000001",
       "2fd51b3a77ad75bad6afad6003e818d767133c46d9e2749e7f5232ae1ea3efd7", 1},
      {"wrong password", "MD5", "http-auth@example.org", "circle of life", n7616, c7616, "auth", "00000001",
       "8ca523f5e9506fed4657c9700eebdbec", 0},
      {"other algorithm", "SHA-512", "http-auth@example.org", "Circle of Life", n7616, c7616, "auth", "00000001",
       "8ca523f5e9506fed4657c9700eebdbec", 0},
      {"auth-int", "MD5", "http-auth@example.org", "Circle of Life", n7616, c7616, "auth-int", "00000001",
       "8ca523f5e9506fed4657c9700eebdbec", 0},
      {"empty response", "MD5", "r", "p", "n", "c", "", "", "", 0},
  };
  for (const auto& c : cases) {
    // Both records start zeroed in each round, so a short or empty value leaves nothing of the
    // previous row behind.
    DIGEST_INFO req = {};
    DIGEST_INFO srv = {};
    snprintf(req.auth_name, sizeof(req.auth_name), "%s", "Mufasa");
    snprintf(req.auth_uri, sizeof(req.auth_uri), "%s", "/dir/index.html");
    snprintf(req.auth_algorithm, sizeof(req.auth_algorithm), "%s", c.algorithm);
    snprintf(req.auth_nonce, sizeof(req.auth_nonce), "%s", c.nonce);
    snprintf(req.auth_cnonce, sizeof(req.auth_cnonce), "%s", c.cnonce);
    snprintf(req.auth_qop, sizeof(req.auth_qop), "%s", c.qop);
    snprintf(req.auth_ncstr, sizeof(req.auth_ncstr), "%s", c.nc);
    snprintf(req.auth_response, sizeof(req.auth_response), "%s", c.response);
    snprintf(srv.auth_realm, sizeof(srv.auth_realm), "%s", c.realm);
    snprintf(srv.auth_nonce, sizeof(srv.auth_nonce), "%s", c.nonce);
    // The realm and nonce are passed from the server record and the other values from the request;
    // the method is GET for all rows.
    EXPECT_EQ(c.match, http_digest_verify(&req, srv.auth_realm, srv.auth_nonce, "GET", c.password)) << c.name;
  }
}

TEST(HttpDigest, ServerNonceIsTheOneThatCounts) {
  DIGEST_INFO req = {};
  DIGEST_INFO srv = {};
  snprintf(req.auth_name, sizeof(req.auth_name), "Mufasa");
  snprintf(req.auth_uri, sizeof(req.auth_uri), "/dir/index.html");
  snprintf(req.auth_nonce, sizeof(req.auth_nonce), "dcd98b7102dd2f0e8b11d0f600bfb0c093");
  snprintf(req.auth_cnonce, sizeof(req.auth_cnonce), "0a4f113b");
  snprintf(req.auth_qop, sizeof(req.auth_qop), "auth");
  snprintf(req.auth_ncstr, sizeof(req.auth_ncstr), "00000001");
  snprintf(req.auth_response, sizeof(req.auth_response), "6629fae49393a05397450978507c4ef1");
  snprintf(srv.auth_realm, sizeof(srv.auth_realm), "testrealm@host.com");
  // The response above is right for the nonce the client sent, as the first row of the table
  // shows, so hashing with this other nonce is what makes the check return 0.
  snprintf(srv.auth_nonce, sizeof(srv.auth_nonce), "another-nonce");
  EXPECT_EQ(0, http_digest_verify(&req, srv.auth_realm, srv.auth_nonce, "GET", "Circle Of Life"));
  // A missing password must be answered with 0 and not dereferenced.
  EXPECT_EQ(0, http_digest_verify(&req, srv.auth_realm, srv.auth_nonce, "GET", nullptr));
}

}  // namespace
