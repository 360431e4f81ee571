/*
 * Cuts the answer into lines and feeds them one by one to a small state machine. What carries over
 * between lines is the current target: an m= line clears it and a mid line sets it, so an SSRC
 * counts only once its section's mid line has been read. Values go straight into the caller's
 * record.
 */
#include "webrtc/sdp_answer.h"

#include <cstring>
#include <strings.h>

#include "runtime/sys_log.h"

namespace {

enum SsrcTarget { TARGET_NONE, TARGET_VIDEO, TARGET_AUDIO };

const char kMid[] = "a=mid:";
const char kSsrc[] = "a=ssrc:";
const char kFingerprint[] = "a=fingerprint:sha-256 ";

bool starts_with(const char* line, const char* prefix) { return strncmp(line, prefix, strlen(prefix)) == 0; }

void trim_right(char* s) {
  size_t n = strlen(s);
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r')) s[--n] = '\0';
}

// Copies src into dst, cut to dst_size - 1 characters.
void copy_cut(char* dst, size_t dst_size, const char* src) {
  size_t n = strlen(src);
  if (n >= dst_size) n = dst_size - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
}

SsrcTarget target_of_mid(const char* value) {
  if (strcmp(value, "video") == 0) return TARGET_VIDEO;
  if (strcmp(value, "audio") == 0) return TARGET_AUDIO;
  return TARGET_NONE;
}

// Decimal number at p: 1 with *out set, 0 when there is none or it exceeds
// 32 bits.
int parse_u32(const char* p, uint32_t* out) {
  uint64_t v = 0;
  int digits = 0;
  // The limit is tested after each digit, so v fits 32 bits before the next multiplication and
  // cannot wrap: 4294967295 passes, 4294967296 is refused at its last digit.
  for (; *p >= '0' && *p <= '9'; p++, digits++) {
    v = v * 10 + uint64_t(*p - '0');
    if (v > 0xFFFFFFFFull) return 0;
  }
  if (digits == 0) return 0;
  *out = uint32_t(v);
  return 1;
}

void read_line(char* line, SsrcTarget* target, SDP_ANSWER_INFO* info) {
  trim_right(line);
  if (line[0] == 'm' && line[1] == '=') {
    *target = TARGET_NONE;
    return;
  }
  if (starts_with(line, kMid)) {
    *target = target_of_mid(line + strlen(kMid));
    return;
  }
  // Matches in any letter case and in any section; a later fingerprint replaces an earlier one.
  if (strncasecmp(line, kFingerprint, strlen(kFingerprint)) == 0) {
    copy_cut(info->remote_fingerprint, sizeof(info->remote_fingerprint), line + strlen(kFingerprint));
    return;
  }
  const char* ssrc = strstr(line, kSsrc);
  if (!ssrc || *target == TARGET_NONE) return;
  uint32_t value;
  // Parsing stops at the first non-digit, so "a=ssrc:1234 cname:x" yields 1234.
  if (!parse_u32(ssrc + strlen(kSsrc), &value)) return;
  if (*target == TARGET_VIDEO)
    info->remote_video_ssrc = value;
  else
    info->remote_audio_ssrc = value;
  log_print(HT_LOG_DBG, "SSRC: %u\r\n", value);
}

}  // namespace

void sdp_read_answer(const char* text, int len, SDP_ANSWER_INFO* info) {
  memset(info, 0, sizeof(*info));
  if (!text || len <= 0) return;
  SsrcTarget target = TARGET_NONE;
  char line[SDP_ANSWER_LINE_MAX + 1];
  int pos = 0;
  while (pos < len) {
    const char* start = text + pos;
    const char* nl = static_cast<const char*>(memchr(start, '\n', size_t(len - pos)));
    int line_len = nl ? int(nl - start) : len - pos;
    int keep = line_len > SDP_ANSWER_LINE_MAX ? SDP_ANSWER_LINE_MAX : line_len;
    memcpy(line, start, size_t(keep));
    line[keep] = '\0';
    // A NUL inside the line ends it, as it would in a C string.
    read_line(line, &target, info);
    // Advances by the full length, not by keep, so the tail of an overlong line is dropped rather
    // than read as a line of its own. Without a final newline pos ends at len + 1, which also
    // stops the loop.
    pos += line_len + 1;
  }
}
