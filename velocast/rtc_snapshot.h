// Pictures of live streams for GET /api/streams/<streamid>/snapshot.jpg:
// the newest key frame of a proxy (from its cached GOP, or the next one it
// delivers) or of a session's video (capture and files: every session's
// video sender keeps its last key frame), coded as a JPEG.
#pragma once
#include <cstdint>

struct RTC_SUA;

// Width a snapshot is scaled down to at most.
constexpr int RTC_SNAPSHOT_MAX_WIDTH = 640;

// Called by the session's video sender for every H.264 frame it sends:
// keeps the key frames (with their parameter sets). Cheap for other frames.
void rtc_snapshot_keep(RTC_SUA* sua, const uint8_t* data, int len);
// The session goes: what it kept is freed.
void rtc_snapshot_forget(const RTC_SUA* sua);
// A key frame of streamid ("<app>/<stream>", parameters ignored) with its
// parameter sets into *au (malloc, free it); 0 when there is none yet.
int rtc_snapshot_key_frame(const char* streamid, uint8_t** au, int* len);
// The JPEG of streamid, at most max_width wide: 1 with *jpeg (malloc, free
// it), *len and the picture's size; 0 when there is no picture yet.
int rtc_snapshot_jpeg(const char* streamid, int max_width, uint8_t** jpeg, int* len, int* width, int* height);
// Decodes an H.264 key frame (Annex B, with its parameter sets) and codes it
// as a JPEG at most max_width wide (height in proportion, both even). 1 on
// success with *jpeg (malloc, free it).
int rtc_snapshot_encode(const uint8_t* au, int au_len, int max_width, uint8_t** jpeg, int* len, int* width,
                        int* height);
