#include "webrtc/dtls_cert_stock.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

#include <atomic>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "webrtc/dtls_cert.h"

namespace {

constexpr int kMaxEntries = 8;
constexpr size_t kKeyDerSize = 2048;

struct Entry {
  unsigned char key_der[kKeyDerSize];
  size_t key_len;
  unsigned char crt_der[DTLS_CERT_PEM_SIZE];
  size_t crt_len;
};

struct Stock {
  void* mutex = nullptr;
  void* wake = nullptr;
  volatile uint32_t thread_id = 0;
  std::atomic<bool> running{false};
  int target = 0;
  int ready = 0;
  Entry entries[kMaxEntries];
};

Stock g_stock;

void wipe(void* p, size_t n) {
  volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
  while (n--) *b++ = 0;
}

// Makes one entry with the same generator the connections use inline.
bool make_entry(mbedtls_ctr_drbg_context* drbg, Entry* out) {
  mbedtls_pk_context key;
  mbedtls_x509_crt crt;
  mbedtls_pk_init(&key);
  mbedtls_x509_crt_init(&crt);
  bool ok = dtls_cert_create(drbg, &key, &crt) == 0;
  if (ok) {
    int len = mbedtls_pk_write_key_der(&key, out->key_der, sizeof(out->key_der));
    ok = len > 0 && crt.raw.len <= sizeof(out->crt_der);
    if (ok) {
      // The DER is written at the end of the buffer.
      memmove(out->key_der, out->key_der + sizeof(out->key_der) - size_t(len), size_t(len));
      out->key_len = size_t(len);
      memcpy(out->crt_der, crt.raw.p, crt.raw.len);
      out->crt_len = crt.raw.len;
    }
  }
  mbedtls_pk_free(&key);
  mbedtls_x509_crt_free(&crt);
  return ok;
}

void* stock_thread(void*) {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  const char pers[] = "dtls_cert_stock";
  bool seeded = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                      reinterpret_cast<const unsigned char*>(pers), sizeof(pers) - 1) == 0;
  Entry fresh;
  while (seeded && g_stock.running) {
    bool need;
    {
      SysLock lock(g_stock.mutex);
      need = g_stock.ready < g_stock.target;
    }
    if (!need) {
      sys_os_sig_wait_timeout(g_stock.wake, 1000);
      continue;
    }
    if (!make_entry(&drbg, &fresh)) {
      log_print(HT_LOG_ERR, "%s, certificate generation failed\r\n", __func__);
      sys_os_sleep_ms(1000);
      continue;
    }
    SysLock lock(g_stock.mutex);
    if (g_stock.ready < g_stock.target) g_stock.entries[g_stock.ready++] = fresh;
    wipe(&fresh, sizeof(fresh));
  }
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  __atomic_store_n(&g_stock.thread_id, 0, __ATOMIC_RELEASE);
  return nullptr;
}

}  // namespace

int dtls_cert_stock_start(int count) {
  if (g_stock.thread_id) return 1;
  if (count < 1) count = 1;
  if (count > kMaxEntries) count = kMaxEntries;
  if (!g_stock.mutex) g_stock.mutex = sys_os_create_mutex();
  if (!g_stock.wake) g_stock.wake = sys_os_create_sig();
  g_stock.target = count;
  g_stock.running = true;
  g_stock.thread_id = sys_os_create_thread(stock_thread, nullptr);
  if (!g_stock.thread_id) g_stock.running = false;
  return g_stock.thread_id ? 1 : 0;
}

void dtls_cert_stock_stop() {
  if (!g_stock.mutex) return;
  g_stock.running = false;
  sys_os_sig_sign(g_stock.wake);
  sys_os_wait_thread_exit(&g_stock.thread_id);  // may finish one key first
  SysLock lock(g_stock.mutex);
  wipe(g_stock.entries, sizeof(g_stock.entries));
  g_stock.ready = 0;
}

int dtls_cert_stock_take(mbedtls_pk_context* key, mbedtls_x509_crt* crt) {
  if (!g_stock.mutex) return 0;
  SysLock lock(g_stock.mutex);
  if (g_stock.ready == 0) return 0;
  Entry& e = g_stock.entries[--g_stock.ready];
  bool ok = mbedtls_pk_parse_key(key, e.key_der, e.key_len, nullptr, 0) == 0 &&
            mbedtls_x509_crt_parse_der(crt, e.crt_der, e.crt_len) == 0;
  wipe(&e, sizeof(e));
  sys_os_sig_sign(g_stock.wake);
  if (ok) return 1;
  mbedtls_pk_free(key);
  mbedtls_pk_init(key);
  mbedtls_x509_crt_free(crt);
  mbedtls_x509_crt_init(crt);
  return 0;
}

int dtls_cert_stock_ready() {
  if (!g_stock.mutex) return 0;
  SysLock lock(g_stock.mutex);
  return g_stock.ready;
}
