// JPEG headers for RTP/JPEG frames (RFC 2435).
#pragma once
#include <cstdint>

// Longest header jpeg_make_headers writes.
#define JPEG_MAX_HEADER_LEN 700

// The luminance (64 bytes) and chrominance (64 bytes) tables for quality
// factor q (1..99; below and above are clamped), in zig-zag order.
void jpeg_make_qtables(int q, uint8_t* tables);

// Writes SOI, JFIF APP0, DRI (when dri is not 0), DQT (one table for 64
// bytes, two for 128), SOF0, the four standard DHT tables and SOS into out
// (JPEG_MAX_HEADER_LEN bytes). Type bit 0 chooses 4:2:0 over 4:2:2. Returns
// the length, or 0 for a table length other than 64 or 128.
int jpeg_make_headers(uint8_t* out, int type, int width, int height, const uint8_t* tables, int table_len,
                      int dri);
