// GnuTLS context for librtmp's rtmps connections. librtmp links GnuTLS; its
// functions are taken from the loaded library so the build needs no second
// TLS dependency of its own.
#include "sources/rtmp_tls.h"

#include <dlfcn.h>
#include <gnutls/gnutls.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"

// librtmp's context pointer, used by RTMP_Connect for every TLS session and
// created by RTMP_Init only while it is still null.
extern "C" void* RTMP_TLS_ctx;

namespace {

// librtmp takes any negative GnuTLS read result other than -1 for data: the
// messages a TLS 1.3 server sends after the handshake (session tickets)
// break its reads. TLS 1.2 keeps it working with such servers.
const char TLS_PRIORITIES[] = "NORMAL:-VERS-TLS1.3";

// The context as librtmp's GnuTLS build reads it.
struct LibrtmpTlsCtx {
  gnutls_certificate_credentials_t cred;
  gnutls_priority_t prios;
};

struct GnutlsApi {
  int (*global_init)();
  int (*allocate_credentials)(gnutls_certificate_credentials_t*);
  int (*set_system_trust)(gnutls_certificate_credentials_t);
  int (*set_trust_file)(gnutls_certificate_credentials_t, const char*, gnutls_x509_crt_fmt_t);
  void (*set_verify_function)(gnutls_certificate_credentials_t, gnutls_certificate_verify_function*);
  int (*verify_peers3)(gnutls_session_t, const char*, unsigned int*);
  int (*priority_init)(gnutls_priority_t*, const char*, const char**);
  size_t (*check_pending)(gnutls_session_t);
};

GnutlsApi g_api;
LibrtmpTlsCtx g_ctx;
std::atomic<int> g_state{0};  // 0 not tried, 1 in place, -1 unavailable
thread_local char t_host[256];

template <typename F>
bool bind(F* fn, const char* name) {
  *fn = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
  return *fn != nullptr;
}

bool bind_api() {
  return bind(&g_api.global_init, "gnutls_global_init") &&
         bind(&g_api.allocate_credentials, "gnutls_certificate_allocate_credentials") &&
         bind(&g_api.set_system_trust, "gnutls_certificate_set_x509_system_trust") &&
         bind(&g_api.set_trust_file, "gnutls_certificate_set_x509_trust_file") &&
         bind(&g_api.set_verify_function, "gnutls_certificate_set_verify_function") &&
         bind(&g_api.verify_peers3, "gnutls_certificate_verify_peers3") &&
         bind(&g_api.priority_init, "gnutls_priority_init") &&
         bind(&g_api.check_pending, "gnutls_record_check_pending");
}

int verify_peer(gnutls_session_t session) {
  unsigned int status = 0;
  const char* host = t_host[0] ? t_host : nullptr;
  int ret = g_api.verify_peers3(session, host, &status);
  if (ret < 0 || status != 0) {
    log_print(HT_LOG_ERR, "%s, server certificate for %s not trusted, ret=%d, status=0x%X\r\n", "rtmp_tls_verify",
              host ? host : "", ret, status);
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

int setup() {
  if (!bind_api()) {
    log_print(HT_LOG_ERR, "%s, GnuTLS functions not found\r\n", "rtmp_tls_init");
    return -1;
  }
  if (g_api.global_init() < 0 || g_api.allocate_credentials(&g_ctx.cred) < 0 ||
      g_api.priority_init(&g_ctx.prios, TLS_PRIORITIES, nullptr) < 0) {
    log_print(HT_LOG_ERR, "%s, GnuTLS set-up failed\r\n", "rtmp_tls_init");
    return -1;
  }
  int n = g_api.set_system_trust(g_ctx.cred);
  if (n < 0) log_print(HT_LOG_WARN, "%s, no system trust store (%d)\r\n", "rtmp_tls_init", n);
  g_api.set_verify_function(g_ctx.cred, verify_peer);
  RTMP_TLS_ctx = &g_ctx;
  return 1;
}

void* table_mutex() {
  // Created on first use from the first client's start; never freed.
  static void* mutex = sys_os_create_mutex();
  return mutex;
}

}  // namespace

int rtmp_tls_init() {
  // Clients of several proxies start at once.
  SysLock lock(table_mutex());
  if (g_state == 0) g_state = setup();
  return g_state == 1 ? 1 : 0;
}

int rtmp_tls_add_trust_file(const char* pem_path) {
  if (!pem_path || !rtmp_tls_init()) return -1;
  SysLock lock(table_mutex());
  int n = g_api.set_trust_file(g_ctx.cred, pem_path, GNUTLS_X509_FMT_PEM);
  return n < 0 ? -1 : n;
}

void rtmp_tls_set_host(const char* host) { snprintf(t_host, sizeof(t_host), "%s", host ? host : ""); }

int rtmp_tls_pending(void* session) {
  if (!session || g_state != 1) return 0;
  return int(g_api.check_pending(static_cast<gnutls_session_t>(session)));
}
