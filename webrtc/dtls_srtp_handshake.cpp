// The server handshake as a state machine (start, feed, time-outs) and what
// follows it: key export and the SRTP sessions.
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "webrtc/dtls_record.h"
#include "webrtc/dtls_srtp.h"
#include "webrtc/dtls_srtp_config.h"
#include "webrtc/dtls_srtp_io.h"

namespace {

// Both ends must use the same label bytes, or their keys differ. strlen leaves out the terminating
// zero.
const char kExporterLabel[] = "EXTRACTOR-dtls_srtp";

int fail(DTLS_SRTP* d, int error) {
  // The first error wins: after verify_peer has stored DTLS_ERR_PEER_CERT (-5), a later fail(d,
  // DTLS_ERR_HANDSHAKE) still returns -5.
  if (d->error == 0) d->error = error;
  d->handshake = DtlsHandshake::Failed;
  return d->error;
}

// Freeing the old SSL object also frees its BIO. When a later step fails, the half-built object
// stays in d->ssl, still owned by the context, and the next start frees it.
bool new_session(DTLS_SRTP* d) {
  SSL_free(d->ssl);
  d->ssl = SSL_new(dtls_srtp_shared_ctx());
  if (!d->ssl) return false;
  SSL_set_app_data(d->ssl, d);
  BIO* bio = dtls_srtp_bio_new(d);
  if (!bio) return false;
  SSL_set_bio(d->ssl, bio, bio);  // one reference for both directions
  if (SSL_use_certificate(d->ssl, d->cert) != 1 || SSL_use_PrivateKey(d->ssl, d->key) != 1) return false;
  if (d->profiles[0] && SSL_set_tlsext_use_srtp(d->ssl, d->profiles) != 0) return false;  // 0 is success
  // Holds because the shared context sets SSL_OP_NO_QUERY_MTU; otherwise OpenSSL would ask the BIO
  // for the MTU.
  SSL_set_mtu(d->ssl, DTLS_SRTP_MTU);
  dtls_srtp_install_timer(d->ssl);
  SSL_set_accept_state(d->ssl);
  return true;
}

// Why the TLS layer stopped, from its error queue (which is then empty).
int classify_failure(DTLS_SRTP* d) {
  // With an empty queue e is 0: the log then says "peer closed", and the library test below fails,
  // which leaves DTLS_ERR_HANDSHAKE.
  unsigned long e = ERR_peek_last_error();
  char why[256] = "";
  if (e) ERR_error_string_n(e, why, sizeof(why));
  ERR_clear_error();
  log_print(HT_LOG_ERR, "DTLS handshake failed: %s\r\n", why[0] ? why : "peer closed");
  if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE)
    return DTLS_ERR_PEER_CERT;
  return DTLS_ERR_HANDSHAKE;
}

// The verify callback compared the certificate already; this catches a
// handshake that took none.
int check_peer_certificate(DTLS_SRTP* d) {
  // This call adds no reference, so there is nothing to free. A missing certificate gives length
  // -1 and ends in the same error as a mismatch.
  X509* peer = SSL_get0_peer_certificate(d->ssl);
  uint8_t der[DTLS_CERT_DER_MAX];
  int len = peer ? dtls_cert_der(peer, der, sizeof(der)) : -1;
  if (len > 0 && dtls_fingerprint_match(d->remote_fingerprint, der, size_t(len))) return 0;
  log_print(HT_LOG_ERR, "%s, client certificate missing or not the answer's\r\n", __func__);
  return DTLS_ERR_PEER_CERT;
}

// The profile decides how much material is exported, so finish checks it first. As the server,
// this end decrypts with the client's write key and encrypts with its own.
int export_keys(DTLS_SRTP* d, uint16_t profile) {
  uint8_t material[SRTP_MATERIAL_BYTES];
  int len = srtp_material_length(profile);
  int ret = 0;
  if (SSL_export_keying_material(d->ssl, material, size_t(len), kExporterLabel, strlen(kExporterLabel), nullptr, 0,
                                 0) != 1 ||
      srtp_keys_from_material(material, profile, d->inbound_key, d->outbound_key) != 0) {
    log_print(HT_LOG_ERR, "%s, SSL_export_keying_material failed\r\n", __func__);
    ret = DTLS_ERR_INTERNAL;
  }
  // Reached on success and failure alike, so the raw key material does not stay on the stack.
  OPENSSL_cleanse(material, sizeof(material));
  return ret;
}

int create_sessions(DTLS_SRTP* d, uint16_t profile) {
  if (srtp_session_create(&d->inbound_session, d->inbound_key, profile, 1) != 0) {
    log_print(HT_LOG_ERR, "Error creating inbound SRTP session for component\r\n");
    return DTLS_ERR_INTERNAL;
  }
  log_print(HT_LOG_INFO, "Created inbound SRTP session\r\n");
  if (srtp_session_create(&d->outbound_session, d->outbound_key, profile, 0) != 0) {
    log_print(HT_LOG_ERR, "Error creating outbound SRTP session\r\n");
    // Both sessions or neither: without this a failed handshake would keep an inbound session.
    srtp_session_free(&d->inbound_session);
    return DTLS_ERR_INTERNAL;
  }
  log_print(HT_LOG_INFO, "Created outbound SRTP session\r\n");
  return 0;
}

int finish(DTLS_SRTP* d) {
  log_print(HT_LOG_DBG, "DTLS server handshake done\r\n");
  const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(d->ssl);
  uint16_t profile = p ? uint16_t(p->id) : 0;
  // The order matters: the certificate is checked before keys are exported, and the profile before
  // its length is used. Each later step runs only while ret is 0, so the first failure is the one
  // reported.
  int ret = check_peer_certificate(d);
  if (ret == 0 && (profile == 0 || !srtp_profile_supported(profile))) {
    log_print(HT_LOG_ERR, "%s, no SRTP profile negotiated\r\n", __func__);
    ret = DTLS_ERR_NO_SRTP;
  }
  if (ret == 0) ret = export_keys(d, profile);
  if (ret == 0) ret = create_sessions(d, profile);
  if (ret != 0) {
    // The peer believes the handshake done: tell it the connection ends.
    SSL_shutdown(d->ssl);
    ERR_clear_error();
    return fail(d, ret);
  }
  // Atomic because other threads may read the profile. Relaxed order covers this value alone; it
  // does not publish the sessions made above.
  __atomic_store_n(&d->srtp_profile, profile, __ATOMIC_RELAXED);
  d->srtp_state = DtlsSrtpState::Ready;
  d->handshake = DtlsHandshake::Done;
  return 1;
}

int step(DTLS_SRTP* d) {
  // SSL_get_error also looks at the thread's error queue, so an old entry would turn a plain wait
  // for data into a failure.
  ERR_clear_error();
  int r = SSL_do_handshake(d->ssl);
  if (r == 1) return finish(d);
  int e = SSL_get_error(d->ssl, r);
  // The usual outcome: the BIO holds one datagram at most, and once that is read OpenSSL asks for
  // more.
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
  int why = classify_failure(d);
  return fail(d, why);
}

// OpenSSL keeps records of the next epoch for later; one that then fails to
// decrypt breaks the answer to a repeated final flight. Before the cookie
// exchange the peer has no keys, and it sends no data before the handshake
// ends: such records are not the peer's.
bool premature(const DTLS_SRTP* d, const uint8_t* datagram, int len) {
  DTLS_RECORD_SCAN scan;
  dtls_record_scan(datagram, len, &scan);
  // An encrypted record that overtakes the rest of its flight is passed on once the cookie was
  // accepted, and OpenSSL can keep it; before that it is dropped.
  return scan.app_data || (scan.encrypted && !d->hello_verified);
}

int result(const DTLS_SRTP* d) {
  switch (d->handshake) {
    case DtlsHandshake::Done:
      return 1;
    case DtlsHandshake::Failed:
      return d->error;
    default:
      return 0;
  }
}

}  // namespace

int dtls_srtp_start(DTLS_SRTP* d) {
  if (!d->initialized) return DTLS_ERR_BAD_INPUT;
  if (d->client_id_len == 0) {
    log_print(HT_LOG_ERR, "%s, peer address not set\r\n", __func__);
    return DTLS_ERR_BAD_INPUT;
  }
  // The media use the outbound session from another thread, so the owner's mutex must cover this
  // call.
  srtp_session_free(&d->inbound_session);
  srtp_session_free(&d->outbound_session);
  d->srtp_state = DtlsSrtpState::None;
  __atomic_store_n(&d->srtp_profile, uint16_t(0), __ATOMIC_RELAXED);
  d->error = 0;
  d->peer_closed = 0;
  d->hello_verifies = 0;
  d->hello_verified = 0;
  d->retransmit_us = 0;
  d->in = nullptr;
  d->in_len = 0;
  // Datagrams left from an earlier attempt would otherwise go out ahead of the new handshake's.
  dtls_srtp_clear_queue(d);
  d->hello_deadline_us = sys_os_get_us() + uint64_t(DTLS_HELLO_WAIT_MS) * 1000;
  d->handshake = DtlsHandshake::Running;
  if (!new_session(d)) {
    log_print(HT_LOG_ERR, "%s, no TLS session\r\n", __func__);
    ERR_clear_error();
    fail(d, DTLS_ERR_INTERNAL);
    return DTLS_ERR_INTERNAL;
  }
  return 0;
}

int dtls_srtp_feed(DTLS_SRTP* d, const uint8_t* datagram, int len) {
  // Once the handshake is over the datagram is not read, and the stored outcome is returned again.
  // After Done, datagrams belong to dtls_srtp_read.
  if (d->handshake != DtlsHandshake::Running) return result(d);
  if (!datagram || len <= 0) return 0;
  if (premature(d, datagram, len)) {
    log_print(HT_LOG_DBG, "%s, datagram of %d bytes dropped: not the peer's yet\r\n", __func__, len);
    return 0;
  }
  // The context only borrows the caller's buffer for this call; bio_read clears the pointer once
  // it has copied the bytes.
  d->in = datagram;
  d->in_len = len;
  int ret = step(d);
  d->in = nullptr;  // a datagram the TLS layer did not want is dropped
  d->in_len = 0;
  return ret;
}

int dtls_srtp_timeout_ms(DTLS_SRTP* d) {
  if (d->handshake != DtlsHandshake::Running) return -1;
  timeval tv = {};
  // Rounded up so that the owner does not wake too early: 20,400 us left gives 21 ms. Exactly 0
  // means due now.
  if (DTLSv1_get_timeout(d->ssl, &tv) == 1) return int(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
  if (d->hello_verified) return -1;  // between flights only while the peer's retransmission runs
  uint64_t now = sys_os_get_us();
  return now >= d->hello_deadline_us ? 0 : int((d->hello_deadline_us - now + 999) / 1000);
}

int dtls_srtp_handle_timeout(DTLS_SRTP* d) {
  if (d->handshake != DtlsHandshake::Running) return result(d);
  timeval tv = {};
  bool timer = DTLSv1_get_timeout(d->ssl, &tv) == 1;
  if (!timer) {
    // With no retransmission timer running, only the wait for a ClientHello can expire, and a
    // valid cookie ends that wait.
    if (d->hello_verified || sys_os_get_us() < d->hello_deadline_us) return 0;
    log_print(HT_LOG_ERR, "%s, no ClientHello within %d ms\r\n", __func__, int(DTLS_HELLO_WAIT_MS));
    return fail(d, DTLS_ERR_TIMEOUT);
  }
  // Called early: time is left, so nothing is sent and the owner can ask for the time-out again.
  if (tv.tv_sec != 0 || tv.tv_usec != 0) return 0;
  // retransmit_us is the time-out that has just run out. With prompt calls, a flight sent at 0 s
  // is repeated at 1, 3, 7, 15, 31 and 63 s, and the handshake fails at 123 s. The test must come
  // before DTLSv1_handle_timeout, which would send the flight again and restart the timer.
  if (d->retransmit_us >= unsigned(DTLS_RETRANSMIT_MAX_MS) * 1000u) {
    log_print(HT_LOG_ERR, "%s, handshake timed out\r\n", __func__);
    return fail(d, DTLS_ERR_TIMEOUT);
  }
  ERR_clear_error();
  // Only a negative value is a failure. The repeated flight goes through bio_write into the queue,
  // so the owner has to take datagrams after this call.
  if (DTLSv1_handle_timeout(d->ssl) < 0) return fail(d, classify_failure(d));
  return 0;
}
