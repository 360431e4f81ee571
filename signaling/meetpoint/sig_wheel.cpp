#include "signaling/meetpoint/sig_wheel.h"

#include <cstdlib>

#include "runtime/sys_os.h"
#include "signaling/meetpoint/sig_clock.h"
#include "signaling/meetpoint/sig_pool.h"

namespace {
constexpr uint32_t kSlots = SIG_WHEEL_SUB * SIG_WHEEL_SECONDS;
}  // namespace

struct SIG_WHEEL {
  void* mutex;
  SIG_RUA* slots[kSlots];
  uint32_t done_tick;  // every tick up to this one was taken
  uint32_t started;
};

int sig_wheel_init() {
  auto* w = static_cast<SIG_WHEEL*>(calloc(1, sizeof(SIG_WHEEL)));
  if (w == nullptr) return 0;
  w->mutex = sys_os_create_mutex();
  g_sig_srv.wheel = w;
  return w->mutex != nullptr;
}

void sig_wheel_deinit() {
  SIG_WHEEL* w = g_sig_srv.wheel;
  if (w == nullptr) return;
  sys_os_destroy_mutex(w->mutex);
  free(w);
  g_sig_srv.wheel = nullptr;
}

uint32_t sig_wheel_now() { return sig_clock_ticks(SIG_WHEEL_SUB); }

uint32_t sig_wheel_tick_of(SIG_RUA* rua, uint32_t second) {
  return second * SIG_WHEEL_SUB + sig_rua_index(rua) % SIG_WHEEL_SUB;
}

namespace {

void unlink(SIG_WHEEL* w, SIG_RUA* rua) {
  if (!rua->in_wheel) return;
  SIG_RUA** head = &w->slots[rua->wheel_tick % kSlots];
  if (rua->wheel_prev != nullptr) rua->wheel_prev->wheel_next = rua->wheel_next;
  else *head = rua->wheel_next;
  if (rua->wheel_next != nullptr) rua->wheel_next->wheel_prev = rua->wheel_prev;
  rua->wheel_prev = rua->wheel_next = nullptr;
  rua->in_wheel = 0;
}

}  // namespace

void sig_wheel_set(SIG_RUA* rua, uint32_t tick) {
  SIG_WHEEL* w = g_sig_srv.wheel;
  if (w == nullptr) return;
  SysLock lock(w->mutex);
  unlink(w, rua);
  // A tick already visited is due at the next visit.
  if (w->started && static_cast<int32_t>(tick - w->done_tick) <= 0) tick = w->done_tick + 1;
  rua->wheel_tick = tick;
  SIG_RUA** head = &w->slots[tick % kSlots];
  rua->wheel_next = *head;
  if (*head != nullptr) (*head)->wheel_prev = rua;
  *head = rua;
  rua->in_wheel = 1;
}

void sig_wheel_remove(SIG_RUA* rua) {
  SIG_WHEEL* w = g_sig_srv.wheel;
  if (w == nullptr) return;
  SysLock lock(w->mutex);
  unlink(w, rua);
}

uint32_t sig_wheel_take_due(uint32_t now_tick, SIG_RUA** out, uint32_t max) {
  SIG_WHEEL* w = g_sig_srv.wheel;
  if (w == nullptr || max == 0) return 0;
  SysLock lock(w->mutex);
  if (!w->started) {
    w->started = 1;
    w->done_tick = now_tick - kSlots;
  }
  // After a long stall the whole wheel is due once.
  if (static_cast<int32_t>(now_tick - w->done_tick) > static_cast<int32_t>(kSlots)) w->done_tick = now_tick - kSlots;
  uint32_t n = 0;
  while (static_cast<int32_t>(now_tick - w->done_tick) > 0) {
    uint32_t tick = w->done_tick + 1;
    SIG_RUA* rua = w->slots[tick % kSlots];
    while (rua != nullptr && n < max) {
      SIG_RUA* next = rua->wheel_next;
      if (static_cast<int32_t>(rua->wheel_tick - now_tick) <= 0) {
        unlink(w, rua);
        out[n++] = rua;
      }
      rua = next;
    }
    if (n >= max) break;
    w->done_tick = tick;
  }
  return n;
}
