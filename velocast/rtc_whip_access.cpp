// Publish tokens compared in constant time, and the ICE servers as Link
// headers.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "runtime/digest.h"
#include "runtime/sys_os.h"
#include "velocast/rtc_config.h"
#include "velocast/rtc_whip.h"

namespace {

void digest(const char* text, uint8_t out[32]) {
  SHA256_CTX_H ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, text, strlen(text));
  sha256_final(&ctx, out);
}

// Text that may stand inside a quoted header value or <...>.
bool header_safe(const char* s) {
  for (; *s; s++) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '<' || c == '>') return false;
  }
  return true;
}

}  // namespace

int rtc_whip_token_equal(const char* configured, const char* presented) {
  if (!configured || !presented || !configured[0]) return 0;
  // Digests of both: the comparison takes the same time whatever the
  // presented text shares with the token.
  uint8_t a[32], b[32];
  digest(configured, a);
  digest(presented, b);
  return CRYPTO_memcmp(a, b, sizeof(a)) == 0;
}

void rtc_whip_ice_links(int with_credentials, char* out, int size) {
  if (!out || size <= 0) return;
  out[0] = '\0';
  SysLock lock(rtc_config_lock());
  int len = 0;
  for (int i = 0; i < g_rtc_cfg.ice_server_count; i++) {
    const ICE_SERVER& s = g_rtc_cfg.ice_servers[i];
    if (!s.url[0] || !header_safe(s.url) || !header_safe(s.username) || !header_safe(s.credential)) continue;
    bool turn = strncmp(s.url, "turn", 4) == 0;
    char line[512];
    int n;
    if (turn && with_credentials && s.username[0]) {
      n = snprintf(line, sizeof(line),
                   "Link: <%s>; rel=\"ice-server\"; username=\"%s\"; credential=\"%s\"; credential-type=\"password\"\r\n",
                   s.url, s.username, s.credential);
    } else {
      n = snprintf(line, sizeof(line), "Link: <%s>; rel=\"ice-server\"\r\n", s.url);
    }
    if (n <= 0 || n >= int(sizeof(line)) || len + n >= size) continue;
    memcpy(out + len, line, size_t(n) + 1);
    len += n;
  }
}
