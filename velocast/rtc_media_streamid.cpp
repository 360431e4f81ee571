// The streamid grammar: application name, stream name, parameters, and the
// device stream names ("videodevice", "audiodevice", "screenlive",
// "window=" and pairs of them joined by "+").
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "runtime/text_util.h"
#include "velocast/rtc_media.h"

namespace {

// size must be at least 1, for the terminator. A 70-character text copied into 64 bytes keeps its
// first 63.
void copy_cut(char* out, size_t size, const char* src, size_t len) {
  if (len > size - 1) len = size - 1;
  memcpy(out, src, len);
  out[len] = '\0';
}

// The length is checked first because a part may end at a "+" with more text behind it, and a word
// must not match across that.
bool starts_with_nocase(const char* text, size_t len, const char* word) {
  size_t n = strlen(word);
  return len >= n && strncasecmp(text, word, n) == 0;
}

// "=" name: quotes removed, then percent-decoded, at most 255 characters.
void read_name(const char* text, size_t len, RTC_DEVICE_PART* out) {
  // Quotes are dropped wherever they stand, not just at the ends. The limit of 255 applies before
  // decoding, where "%20" still counts as three characters.
  char unquoted[256];
  size_t n = 0;
  for (size_t i = 0; i < len && n < sizeof(unquoted) - 1; i++) {
    if (text[i] == '"' || text[i] == '\'') continue;
    unquoted[n++] = text[i];
  }
  unquoted[n] = '\0';
  // Decoding comes after quote removal, so a quote written as "%22" stays in the name. Decoded
  // text is no longer than its source and fits the buffer.
  url_decode(out->name, unquoted, (int)n);
  out->has_name = 1;
}

// Number or "=" name after a device word.
void read_index_or_name(const char* rest, size_t len, RTC_DEVICE_PART* out) {
  if (len > 0 && rest[0] == '=') {
    read_name(rest + 1, len - 1, out);
    return;
  }
  // The copy ends the text at the part's end, so atoi cannot read on into what follows. No digits
  // give device 0.
  char num[16];
  copy_cut(num, sizeof(num), rest, len);
  out->index = (uint8_t)atoi(num);
}

}  // namespace

// Only the beginning is compared, so "videodevice.mp4" counts as a device, while "window.mp4" does
// not because its word includes the "=".
int rtc_media_is_device_name(const char* stream) {
  if (!stream) return 0;
  size_t len = strlen(stream);
  return starts_with_nocase(stream, len, "videodevice") || starts_with_nocase(stream, len, "audiodevice") ||
         starts_with_nocase(stream, len, "screenlive") || starts_with_nocase(stream, len, "window=");
}

// On failure out is left zeroed, with kind RTC_DEV_NONE.
int rtc_media_parse_device_part(const char* text, int len, RTC_DEVICE_PART* out) {
  memset(out, 0, sizeof(*out));
  if (!text || len <= 0) return 0;
  size_t n = (size_t)len;
  static const struct {
    const char* word;
    int kind;
  } words[] = {
      {"videodevice", RTC_DEV_VIDEO},
      {"audiodevice", RTC_DEV_AUDIO},
      {"screenlive", RTC_DEV_SCREEN},
      {"window=", RTC_DEV_WINDOW},
  };
  for (const auto& w : words) {
    if (!starts_with_nocase(text, n, w.word)) continue;
    size_t wl = strlen(w.word);
    out->kind = w.kind;
    // The word already holds the "=", so everything after it is the title, and has_name is set
    // even when that is empty.
    if (w.kind == RTC_DEV_WINDOW) {
      read_name(text + wl, n - wl, out);
    } else if (w.kind == RTC_DEV_SCREEN) {
      char num[16];
      copy_cut(num, sizeof(num), text + wl, n - wl);
      out->index = (uint8_t)atoi(num);
    } else {
      read_index_or_name(text + wl, n - wl, out);
    }
    return 1;
  }
  return 0;
}

// "live/cam.mp4?w=640&h=480" gives app "live", stream "cam.mp4" and params "w=640&h=480". Without
// a slash app stays empty and the name is read from the start.
void rtc_media_parse_streamid(const char* streamid, RTC_STREAM_DESC* out) {
  memset(out, 0, sizeof(*out));
  if (!streamid) return;
  const char* slash = strchr(streamid, '/');
  const char* rest = streamid;
  if (slash) {
    copy_cut(out->app, sizeof(out->app), streamid, (size_t)(slash - streamid));
    rest = slash + 1;
  }
  // A "?" takes precedence even when an "&" comes earlier: "a&b?w=640" names the stream "a&b".
  const char* stop = strchr(rest, '?');
  if (!stop) stop = strchr(rest, '&');
  copy_cut(out->stream, sizeof(out->stream), rest, stop ? (size_t)(stop - rest) : strlen(rest));

  const char* q = strchr(streamid, '?');
  if (!q) q = strchr(streamid, '&');
  if (q) copy_cut(out->params, sizeof(out->params), q + 1, strlen(q + 1));

  if (!rtc_media_is_device_name(out->stream)) return;
  out->device = 1;
  const char* s = out->stream;
  // The split comes before percent-decoding, so a "+" inside a window title has to be written
  // "%2B". Only the first "+" separates parts.
  const char* plus = strchr(s, '+');
  size_t first_len = plus ? (size_t)(plus - s) : strlen(s);
  if (rtc_media_parse_device_part(s, (int)first_len, &out->part[0])) out->part_count = 1;
  // An unknown second part is not counted, and the first still stands.
  if (plus && rtc_media_parse_device_part(plus + 1, (int)strlen(plus + 1), &out->part[out->part_count]))
    out->part_count++;
}
