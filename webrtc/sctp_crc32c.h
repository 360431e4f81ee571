// CRC-32C (Castagnoli) as used by the SCTP common header (RFC 4960, App. B).
#pragma once
#include <cstddef>
#include <cstdint>

// Continues a CRC over data; start with crc = 0.
uint32_t sctp_crc32c(uint32_t crc, const uint8_t* data, size_t len);
