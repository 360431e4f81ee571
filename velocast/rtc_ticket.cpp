/*
 * Issues HMAC tickets without storing them and keeps state only for those already used.
 * rtc_ticket_init has to succeed first: without a key mac_hex fails, so no ticket is made and none
 * checks as valid. rtc_ticket_make and rtc_ticket_check both go through mac_hex, so a ticket is
 * proven by computing its MAC again, not by looking it up. rtc_ticket_spend puts the table of
 * spent nonces on top of that check. g_lock guards the key and the table; the clock is atomic and
 * is read with or without the lock.
 */
#include "velocast/rtc_ticket.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/digest.h"
#include "runtime/sys_os.h"

namespace {

constexpr int KEY_BYTES = 32;
constexpr int MAC_BYTES = 32;

std::mutex g_lock;
uint8_t g_key[KEY_BYTES];
bool g_have_key = false;
std::atomic<rtc_ticket_clock_fn> g_clock{nullptr};

struct Spent {
  uint64_t nonce;   // the ticket's nonce bits
  uint32_t expiry;  // 0: free slot
};
Spent g_spent[RTC_TICKET_SPENT_SLOTS];
// Tickets that expire at or before this were spent, or may have been.
uint32_t g_spent_floor = 0;

uint32_t now_sec() {
  rtc_ticket_clock_fn fn = g_clock.load();
  return fn ? fn() : sys_os_get_uptime();
}

// Hex MAC over "<device id>.<expiry>.<nonce>"; false without a key.
bool mac_hex(const char* device_id, uint32_t expiry, const char* nonce, char out[2 * MAC_BYTES + 1]) {
  char text[256];
  int n = snprintf(text, sizeof(text), "%s.%" PRIu32 ".%s", device_id, expiry, nonce);
  // A device id too long for text gives no MAC at all; one over cut text would be shared by ids
  // with the same start.
  if (n < 0 || n >= (int)sizeof(text)) return false;
  uint8_t key[KEY_BYTES];
  {
    // The key is copied so that the HMAC runs outside g_lock; the copy is wiped below. The mutex
    // is not recursive, so a caller must not hold it here.
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_have_key) return false;
    memcpy(key, g_key, sizeof(key));
  }
  uint8_t mac[MAC_BYTES];
  unsigned int mac_len = 0;
  bool ok = HMAC(EVP_sha256(), key, sizeof(key), reinterpret_cast<const unsigned char*>(text), (size_t)n, mac,
                 &mac_len) != nullptr &&
            mac_len == MAC_BYTES;
  OPENSSL_cleanse(key, sizeof(key));
  if (!ok) return false;
  digest_to_hex(mac, sizeof(mac), out);
  return true;
}

// Order that survives a wrap of the 32-bit clock, for times less than 2^31 seconds apart:
// 0xFFFFFFF0 is before 0x10, as the difference is -32 when signed.
bool before(uint32_t a, uint32_t b) { return (int32_t)(a - b) < 0; }

// Marks a valid ticket spent; false when it was spent already. Under g_lock.
bool spend(uint64_t nonce, uint32_t expiry, uint32_t now) {
  // With a floor of 1060 a ticket expiring at 1060 is refused and one expiring at 1061 goes on to
  // the search; 0 means that no slot was taken over yet.
  if (g_spent_floor && !before(g_spent_floor, expiry)) return false;
  Spent* free_slot = nullptr;
  Spent* oldest = nullptr;
  for (Spent& s : g_spent) {
    // A slot that expires exactly now is kept, because rtc_ticket_check still accepts its ticket
    // during that second.
    if (s.expiry && before(s.expiry, now)) s.expiry = 0;  // refused as expired anyway
    if (!s.expiry) {
      if (!free_slot) free_slot = &s;
      continue;
    }
    if (s.nonce == nonce && s.expiry == expiry) return false;
    if (!oldest || before(s.expiry, oldest->expiry)) oldest = &s;
  }
  Spent* slot = free_slot;
  if (!slot) {
    // Every slot holds a live ticket: the one nearest its end makes room.
    slot = oldest;
    g_spent_floor = oldest->expiry;
  }
  slot->nonce = nonce;
  slot->expiry = expiry;
  return true;
}

}  // namespace

int rtc_ticket_init() {
  std::lock_guard<std::mutex> lock(g_lock);
  if (getrandom(g_key, sizeof(g_key), 0) != (ssize_t)sizeof(g_key)) return 0;
  g_have_key = true;
  // Tickets made under an earlier key fail the MAC from here on, so their spent entries can go.
  memset(g_spent, 0, sizeof(g_spent));
  g_spent_floor = 0;
  return 1;
}

void rtc_ticket_set_clock(rtc_ticket_clock_fn fn) { g_clock.store(fn); }

int rtc_ticket_make(const char* device_id, char* out, int size) {
  if (!device_id || !out || size <= 0) return 0;
  out[0] = 0;
  uint32_t nonce_bits[2];
  if (getrandom(nonce_bits, sizeof(nonce_bits), 0) != (ssize_t)sizeof(nonce_bits)) return 0;
  char nonce[17];
  snprintf(nonce, sizeof(nonce), "%08x%08x", nonce_bits[0], nonce_bits[1]);
  // With a life of 60, a ticket made at second 1000 is valid up to and including 1060 and expired
  // at 1061.
  uint32_t expiry = now_sec() + RTC_TICKET_LIFE_SEC;
  char mac[2 * MAC_BYTES + 1];
  if (!mac_hex(device_id, expiry, nonce, mac)) return 0;
  int n = snprintf(out, (size_t)size, "%" PRIu32 ".%s.%s", expiry, nonce, mac);
  return n > 0 && n < size ? 1 : 0;
}

TicketCheck rtc_ticket_check(const char* device_id, const char* ticket) {
  if (!ticket || !ticket[0]) return TicketCheck::Missing;
  if (!device_id || strlen(ticket) >= (size_t)RTC_TICKET_MAX) return TicketCheck::Forged;
  // "<expiry>.<16 hex nonce>.<64 hex mac>"
  char* end = nullptr;
  unsigned long expiry = strtoul(ticket, &end, 10);
  // The range is tested before the cast to 32 bits, which would otherwise fold a larger number
  // onto a valid expiry.
  if (!end || *end != '.' || end == ticket || expiry > UINT32_MAX) return TicketCheck::Forged;
  const char* nonce = end + 1;
  const char* dot = strchr(nonce, '.');
  if (!dot || dot - nonce != 16) return TicketCheck::Forged;
  char nonce_text[17];
  memcpy(nonce_text, nonce, 16);
  nonce_text[16] = 0;
  const char* presented = dot + 1;
  // The exact length keeps the fixed 64-byte comparison below inside the presented text.
  if (strlen(presented) != 2 * MAC_BYTES) return TicketCheck::Forged;
  char expected[2 * MAC_BYTES + 1];
  if (!mac_hex(device_id, (uint32_t)expiry, nonce_text, expected)) return TicketCheck::Forged;
  if (CRYPTO_memcmp(expected, presented, 2 * MAC_BYTES) != 0) return TicketCheck::Forged;
  // Unsigned difference: a clock wrap does not make old tickets new.
  if ((int32_t)((uint32_t)expiry - now_sec()) < 0) return TicketCheck::Expired;
  return TicketCheck::Valid;
}

TicketCheck rtc_ticket_spend(const char* device_id, const char* ticket) {
  TicketCheck c = rtc_ticket_check(device_id, ticket);
  if (c != TicketCheck::Valid) return c;
  // A valid ticket is "<expiry>.<16 hex nonce>.<mac>".
  char* end = nullptr;
  uint32_t expiry = (uint32_t)strtoul(ticket, &end, 10);
  uint64_t nonce = strtoull(end + 1, nullptr, 16);
  // Two connects with the same ticket can both pass the check above; the search and the marking
  // under one lock let only the first through.
  std::lock_guard<std::mutex> lock(g_lock);
  return spend(nonce, expiry, now_sec()) ? TicketCheck::Valid : TicketCheck::Spent;
}

const char* rtc_ticket_check_name(TicketCheck c) {
  switch (c) {
    case TicketCheck::Valid:
      return "valid";
    case TicketCheck::Missing:
      return "missing";
    case TicketCheck::Expired:
      return "expired";
    case TicketCheck::Forged:
      return "not valid";
    case TicketCheck::Spent:
      return "used already";
  }
  return "not valid";
}
