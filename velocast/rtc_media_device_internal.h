// Shared steps of the device openers.
#pragma once
#include <cstdint>

#include "media/media_types.h"
#include "velocast/rtc_media.h"

struct RTC_SUA;

// False (logged with the opener's name) when the session already has a
// medium of that kind: a second video or audio part is not opened.
bool rtc_device_part_free(RTC_SUA* sua, uint32_t medium, const char* opener);
// The session sends what the shared encoder really codes: the first session
// on a capture object fixed its settings.
void rtc_device_take_video(RTC_SUA* sua, const VideoEncodeParams& coded);
void rtc_device_take_audio(RTC_SUA* sua, const AudioEncodeParams& coded);
// Index of a device part: its number; after "=" a number as -l lists it,
// else the device its name names (0 when none does).
int rtc_device_part_index(const RTC_DEVICE_PART* part, int (*by_name)(const char*));
