#pragma once

// Routes FFmpeg's messages into the log and sets FFmpeg's level to quiet.
void rtc_ffmpeg_log_init();
// Log level for an FFmpeg level.
int rtc_ffmpeg_log_level(int av_level);
