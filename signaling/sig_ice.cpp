#include "signaling/sig_ice.h"

static int sig_build_ice_object(SIG_TXBUF* b, const ICE_SERVER* s) {
  sig_txbuf_puts(b, "{\"urls\": [\"");
  sig_txbuf_put_esc(b, s->url);
  sig_txbuf_puts(b, "\"]");
  if (s->username[0] != '\0') {
    sig_txbuf_puts(b, ",\"username\": \"");
    sig_txbuf_put_esc(b, s->username);
    sig_txbuf_puts(b, "\",\"credential\": \"");
    sig_txbuf_put_esc(b, s->credential);
    sig_txbuf_puts(b, "\",\"credentialType\": \"password\"");
  }
  return sig_txbuf_puts(b, "}");
}

int sig_build_ice_list(SIG_TXBUF* b, const ICE_SERVER* servers, int count) {
  for (int i = 0; i < count; i++) {
    if (i > 0) sig_txbuf_puts(b, ",");
    sig_build_ice_object(b, &servers[i]);
  }
  return b->failed ? 0 : 1;
}
