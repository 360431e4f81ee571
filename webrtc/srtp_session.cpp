#include "webrtc/srtp_session.h"

#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

namespace {

int g_lib_ready = 0;

void* lib_mutex() {
  // A function-local static is initialised once even when threads race here, so all callers get
  // the same mutex.
  static void* mutex = sys_os_create_mutex();
  return mutex;
}

uint16_t effective(uint16_t profile) { return profile == 0 ? uint16_t(SRTP_PROFILE_AES128_CM_SHA1_80) : profile; }

int salt_length(uint16_t profile) {
  return effective(profile) == SRTP_PROFILE_AEAD_AES_128_GCM ? SRTP_AEAD_SALT_BYTES : SRTP_SALT_BYTES;
}

// RTCP keeps the 80-bit tag with AES-CM (RFC 5764, 4.1.2); GCM protects RTP
// and RTCP alike with a 16-byte tag (RFC 7714).
int set_policy(srtp_policy_t* policy, uint16_t profile) {
  switch (effective(profile)) {
    case SRTP_PROFILE_AES128_CM_SHA1_80:
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy->rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy->rtcp);
      return 0;
    case SRTP_PROFILE_AES128_CM_SHA1_32:
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy->rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy->rtcp);
      return 0;
    case SRTP_PROFILE_AEAD_AES_128_GCM:
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy->rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy->rtcp);
      return 0;
    default:
      return -1;
  }
}

// Bytes protect appends (tag, and the SRTCP index); the largest possible
// when the session cannot tell.
int trailer_length(srtp_t session, bool rtcp) {
  uint32_t n = 0;
  srtp_err_status_t st = rtcp ? srtp_get_protect_rtcp_trailer_length(session, 0, 0, &n)
                              : srtp_get_protect_trailer_length(session, 0, 0, &n);
  return st == srtp_err_status_ok ? int(n) : SRTP_TRAILER_ROOM;
}

}  // namespace

int srtp_lib_init() {
  // Held across srtp_init, so a second thread waits until the library is ready. A failure leaves
  // the flag at 0 and the next call tries again.
  SysLock lock(lib_mutex());
  if (g_lib_ready) return 0;
  if (srtp_init() != srtp_err_status_ok) {
    log_print(HT_LOG_ERR, "libsrtp init failed\r\n");
    return -1;
  }
  g_lib_ready = 1;
  return 0;
}

void srtp_lib_shutdown() {
  // Calls are not counted: one shutdown ends the library however often it was initialised, so no
  // session may be used afterwards.
  SysLock lock(lib_mutex());
  if (!g_lib_ready) return;
  srtp_shutdown();
  g_lib_ready = 0;
}

int srtp_profile_supported(uint16_t profile) {
  uint16_t p = effective(profile);
  return p == SRTP_PROFILE_AES128_CM_SHA1_80 || p == SRTP_PROFILE_AES128_CM_SHA1_32 ||
                 p == SRTP_PROFILE_AEAD_AES_128_GCM
             ? 1
             : 0;
}

int srtp_material_length(uint16_t profile) {
  return srtp_profile_supported(profile) ? 2 * (SRTP_KEY_BYTES + salt_length(profile)) : 0;
}

const char* srtp_profile_name(uint16_t profile) {
  switch (profile) {
    case SRTP_PROFILE_AES128_CM_SHA1_80:
      return "AES_CM_128_HMAC_SHA1_80";
    case SRTP_PROFILE_AES128_CM_SHA1_32:
      return "AES_CM_128_HMAC_SHA1_32";
    case SRTP_PROFILE_AEAD_AES_128_GCM:
      return "AEAD_AES_128_GCM";
    default:
      return "";
  }
}

int srtp_keys_from_material(const uint8_t* material, uint16_t profile, uint8_t* client_master,
                            uint8_t* server_master) {
  if (!srtp_profile_supported(profile)) return -1;
  size_t salt = size_t(salt_length(profile));
  const uint8_t* client_key = material;
  const uint8_t* server_key = material + SRTP_KEY_BYTES;
  const uint8_t* client_salt = material + 2 * SRTP_KEY_BYTES;
  const uint8_t* server_salt = client_salt + salt;
  memcpy(client_master, client_key, SRTP_KEY_BYTES);
  memcpy(client_master + SRTP_KEY_BYTES, client_salt, salt);
  memcpy(server_master, server_key, SRTP_KEY_BYTES);
  memcpy(server_master + SRTP_KEY_BYTES, server_salt, salt);
  return 0;
}

int srtp_session_create(srtp_t* session, const uint8_t* master, uint16_t profile, int inbound) {
  *session = nullptr;
  if (srtp_lib_init() != 0) return -1;
  srtp_policy_t policy;
  memset(&policy, 0, sizeof(policy));
  if (set_policy(&policy, profile) != 0) return -1;
  // libsrtp reads key and salt of the profile's lengths from one buffer.
  uint8_t key[SRTP_MASTER_BYTES] = {};
  memcpy(key, master, size_t(SRTP_KEY_BYTES + salt_length(profile)));
  policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
  if (!inbound) {
    // A packet resent as it was (to a browser that took no retransmission
    // stream) reuses its index, up to a second of packets back.
    policy.allow_repeat_tx = 1;
    policy.window_size = SRTP_RESEND_WINDOW;
  }
  policy.key = key;
  policy.next = nullptr;
  srtp_err_status_t st;
  {
    // libsrtp's NSS backend opens an NSS context per cipher and NSS shuts
    // down and starts again whenever the last one closes: creating and
    // freeing sessions on several threads at once must not interleave.
    SysLock lock(lib_mutex());
    st = srtp_create(session, &policy);
  }
  memset(key, 0, sizeof(key));
  if (st != srtp_err_status_ok) {
    *session = nullptr;
    return -1;
  }
  return 0;
}

void srtp_session_free(srtp_t* session) {
  if (!*session) return;
  SysLock lock(lib_mutex());
  srtp_dealloc(*session);
  *session = nullptr;
}

int srtp_session_protect_rtp(srtp_t session, uint8_t* pkt, int len, int room) {
  // srtp_protect writes behind the packet without knowing the buffer's size, so the room is
  // checked here: with a 10-byte tag, a 1200-byte packet needs room for 1210. 12 bytes is the
  // fixed RTP header.
  if (!session || len < 12 || room - len < trailer_length(session, false)) return -1;
  int n = len;
  return srtp_protect(session, pkt, &n) == srtp_err_status_ok ? n : -1;
}

int srtp_session_protect_rtcp(srtp_t session, uint8_t* pkt, int len, int room) {
  if (!session || len < 8 || room - len < trailer_length(session, true)) return -1;
  int n = len;
  return srtp_protect_rtcp(session, pkt, &n) == srtp_err_status_ok ? n : -1;
}

int srtp_session_unprotect_rtp(srtp_t session, uint8_t* pkt, int len) {
  if (!session || len < 12) return -1;
  int n = len;
  return srtp_unprotect(session, pkt, &n) == srtp_err_status_ok ? n : -1;
}

int srtp_session_unprotect_rtcp(srtp_t session, uint8_t* pkt, int len) {
  // 8 bytes are the RTCP header and the sender's SSRC.
  if (!session || len < 8) return -1;
  int n = len;
  return srtp_unprotect_rtcp(session, pkt, &n) == srtp_err_status_ok ? n : -1;
}
