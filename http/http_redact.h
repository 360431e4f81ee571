// Secrets out of the log: a copy of a header section for a debug line with
// the values of Authorization and Proxy-Authorization replaced.
#pragma once
#include <cstddef>

// Writes text to out (NUL-terminated, cut to out_size - 1) with the value of
// each Authorization and Proxy-Authorization line replaced by "***".
char* http_redact_headers(const char* text, char* out, size_t out_size);
