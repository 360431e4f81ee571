// link: velocast meetpoint_core
// The configuration checks of velocast and meetpoint (-t) on arbitrary
// text: parse, line numbers of every finding, the element tables.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "signaling/meetpoint/sig_config_check.h"
#include "velocast/rtc_config_check.h"

namespace {

// Reads every message so that ASan checks it.
void touch(void* user, int severity, int line, const char* message) {
  *static_cast<size_t*>(user) += strlen(message) + (size_t)line + (size_t)severity;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  size_t sink = 0;
  const char* text = reinterpret_cast<const char*>(data);
  rtc_config_check(text, (int)size, touch, &sink, nullptr);
  signal_check_config(text, (int)size, touch, &sink, nullptr);
  volatile size_t keep = sink;
  (void)keep;
  return 0;
}
