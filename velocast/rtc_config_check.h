// Checking velocast.cfg without starting anything (-t), and the findings of
// the same check in the log at start.
#pragma once
#include <cstdio>

#include "runtime/xml_node_check.h"

// Checks the text (len bytes, not modified) as velocast reads it; every
// finding goes to emit. Returns the number of errors; *warnings (optional)
// receives the number of warnings.
int rtc_config_check(const char* text, int len, xml_check_emit_fn emit, void* user, int* warnings);

// Reads and checks the file, printing "<path>:<line>: error: ..." and
// "...: warning: ..." lines and a verdict to out. 0 when the file can be
// used (warnings allowed), 1 when it cannot be read or has errors.
int rtc_config_test_file(const char* path, FILE* out);

// Logs the findings of the check (errors at error level, warnings at
// warning level):
// the start goes on with what can be read, as it always did.
void rtc_config_log_findings(const char* path, const char* text, int len);
