// Random numbers for identifiers and ping payloads, from the kernel's
// generator: ids must not be guessable from the start time.
#pragma once
#include <cstdint>

uint32_t sig_random_u32();
