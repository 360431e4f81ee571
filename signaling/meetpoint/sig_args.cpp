/*
 * Walks argv once, collecting switches and the value of -c, and sums them up in one code from
 * which main chooses between usage text, file check and normal run.
 */
#include "signaling/meetpoint/sig_args.h"

#include <cstdio>
#include <cstring>

int signal_parse_args(int argc, char** argv, char* path, size_t size, unsigned* flags) {
  if (flags != nullptr) *flags = 0;
  bool test = false;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if ((a[0] != '-' && a[0] != '/') || strcmp(a, "-") == 0 || strcmp(a, "--") == 0) break;
    char letter = a[1];
    if ((letter == 't' || letter == 'e') && a[2] == '\0') {
      if (letter == 't') test = true;
      if (letter == 'e' && flags != nullptr) *flags |= SIG_ARGF_LOG_STDERR;
      continue;
    }
    if (letter != 'c') return -1;
    // The value may be attached or follow as the next argument: -cx.cfg and -c x.cfg both give
    // x.cfg.
    const char* value = a[2] != '\0' ? a + 2 : (i + 1 < argc ? argv[++i] : nullptr);
    if (value == nullptr) return -1;
    snprintf(path, size, "%s", value);
  }
  return test ? SIG_ARGS_TEST : 1;
}
