/*
 * Keeps up to eight key and certificate pairs ready, refilled by one background thread. A take
 * moves the newest pair out under the mutex and signals the thread, which then makes a
 * replacement. Start and stop control that thread; the mutex and the signal are created on the
 * first start and kept for later ones.
 */
#include "webrtc/dtls_cert_stock.h"

#include <atomic>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "webrtc/dtls_cert.h"

namespace {

constexpr int kMaxEntries = 8;

struct Entry {
  EVP_PKEY* key;
  X509* crt;
};

// The mutex guards ready, taken and entries; the filled slots are entries[0] to entries[ready -
// 1].
struct Stock {
  void* mutex = nullptr;
  void* wake = nullptr;
  volatile uint32_t thread_id = 0;
  std::atomic<bool> running{false};
  int target = 0;
  int ready = 0;
  uint64_t taken = 0;  // entries handed out
  Entry entries[kMaxEntries] = {};
};

Stock g_stock;

void free_entry(Entry* e) {
  EVP_PKEY_free(e->key);
  X509_free(e->crt);
  e->key = nullptr;
  e->crt = nullptr;
}

void* stock_thread(void*) {
  while (g_stock.running) {
    bool need;
    {
      // Held only to compare the counts. The key is made without the lock, so a connection taking
      // an entry does not wait for it.
      SysLock lock(g_stock.mutex);
      need = g_stock.ready < g_stock.target;
    }
    if (!need) {
      sys_os_sig_wait_timeout(g_stock.wake, 1000);
      continue;
    }
    Entry fresh = {};
    if (dtls_cert_create(&fresh.key, &fresh.crt) != 0) {
      log_print(HT_LOG_ERR, "%s, certificate generation failed\r\n", __func__);
      sys_os_sleep_ms(1000);
      continue;
    }
    SysLock lock(g_stock.mutex);
    if (g_stock.ready < g_stock.target) {
      g_stock.entries[g_stock.ready++] = fresh;
    } else {
      free_entry(&fresh);
    }
  }
  // A nonzero thread_id makes dtls_cert_stock_start return early, so it must be cleared before a
  // restart can work.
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
  // Set before the thread exists, or its loop could see false and exit at once.
  g_stock.running = true;
  g_stock.thread_id = sys_os_create_thread(stock_thread, nullptr);
  if (!g_stock.thread_id) g_stock.running = false;
  return g_stock.thread_id ? 1 : 0;
}

void dtls_cert_stock_stop() {
  if (!g_stock.mutex) return;
  // The order matters: clear the flag, wake the thread from its wait, let it exit, and only then
  // free the entries, so none can be added afterwards.
  g_stock.running = false;
  sys_os_sig_sign(g_stock.wake);
  sys_os_wait_thread_exit(&g_stock.thread_id);  // may finish one key first
  SysLock lock(g_stock.mutex);
  for (int i = 0; i < g_stock.ready; i++) free_entry(&g_stock.entries[i]);
  g_stock.ready = 0;
}

int dtls_cert_stock_take(EVP_PKEY** key, X509** crt) {
  *key = nullptr;
  *crt = nullptr;
  if (!g_stock.mutex) return 0;
  SysLock lock(g_stock.mutex);
  if (g_stock.ready == 0) return 0;
  Entry& e = g_stock.entries[--g_stock.ready];
  *key = e.key;
  *crt = e.crt;
  // Ownership has moved to the caller, so the slot must not keep the pointers.
  e = Entry{};
  g_stock.taken++;
  sys_os_sig_sign(g_stock.wake);
  return 1;
}

int dtls_cert_stock_ready() {
  if (!g_stock.mutex) return 0;
  SysLock lock(g_stock.mutex);
  return g_stock.ready;
}

uint64_t dtls_cert_stock_taken() {
  if (!g_stock.mutex) return 0;
  SysLock lock(g_stock.mutex);
  return g_stock.taken;
}
