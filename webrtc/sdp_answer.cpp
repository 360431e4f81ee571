#include "webrtc/sdp_answer.h"

#include <cstring>
#include <strings.h>

#include "runtime/sys_log.h"

namespace {

enum SsrcTarget { TARGET_NONE, TARGET_VIDEO, TARGET_AUDIO };

constexpr int kMaxRepairSsrcs = 4;

// Where SSRCs of the current media section go, and the retransmission or
// FEC SSRCs its "a=ssrc-group:" lines named (never a media SSRC).
struct Section {
  SsrcTarget target;
  int repair_count;
  uint32_t repair[kMaxRepairSsrcs];
};

const char kMid[] = "a=mid:";
const char kSsrc[] = "a=ssrc:";
const char kSsrcGroup[] = "a=ssrc-group:";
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

// Decimal token at p, ended by a blank or the end of the line: 1 with *out
// set, 0 when there is none, it exceeds 32 bits or other text follows.
int parse_u32(const char* p, uint32_t* out) {
  uint64_t v = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9'; p++, digits++) {
    v = v * 10 + uint64_t(*p - '0');
    if (v > 0xFFFFFFFFull) return 0;
  }
  if (digits == 0 || (*p != '\0' && *p != ' ' && *p != '\t')) return 0;
  *out = uint32_t(v);
  return 1;
}

uint32_t* target_field(const Section* sec, SDP_ANSWER_INFO* info) {
  if (sec->target == TARGET_VIDEO) return &info->remote_video_ssrc;
  if (sec->target == TARGET_AUDIO) return &info->remote_audio_ssrc;
  return nullptr;
}

bool is_repair(const Section* sec, uint32_t ssrc) {
  for (int i = 0; i < sec->repair_count; i++) {
    if (sec->repair[i] == ssrc) return true;
  }
  return false;
}

// "a=ssrc-group:<semantics> <primary> <repair>...": FID and FEC groups pair
// a media SSRC with the SSRCs that repair it.
void read_group(const char* value, Section* sec, SDP_ANSWER_INFO* info) {
  bool repair_group =
      strncmp(value, "FID ", 4) == 0 || strncmp(value, "FEC-FR ", 7) == 0 || strncmp(value, "FEC ", 4) == 0;
  if (!repair_group) return;
  const char* p = strchr(value, ' ');
  uint32_t primary;
  if (!p || !parse_u32(p + 1, &primary)) return;
  for (p = strchr(p + 1, ' '); p; p = strchr(p + 1, ' ')) {
    uint32_t ssrc;
    if (parse_u32(p + 1, &ssrc) && sec->repair_count < kMaxRepairSsrcs) sec->repair[sec->repair_count++] = ssrc;
  }
  uint32_t* field = target_field(sec, info);
  if (field && is_repair(sec, *field)) *field = primary;
}

void read_ssrc(const char* value, Section* sec, SDP_ANSWER_INFO* info) {
  uint32_t* field = target_field(sec, info);
  uint32_t ssrc;
  if (!field || !parse_u32(value, &ssrc) || is_repair(sec, ssrc)) return;
  *field = ssrc;
  log_print(HT_LOG_DBG, "SSRC: %u\r\n", ssrc);
}

void read_line(char* line, Section* sec, SDP_ANSWER_INFO* info) {
  trim_right(line);
  if (line[0] == 'm' && line[1] == '=') {
    memset(sec, 0, sizeof(*sec));
    return;
  }
  if (starts_with(line, kMid)) {
    memset(sec, 0, sizeof(*sec));
    sec->target = target_of_mid(line + strlen(kMid));
    return;
  }
  if (strncasecmp(line, kFingerprint, strlen(kFingerprint)) == 0) {
    copy_cut(info->remote_fingerprint, sizeof(info->remote_fingerprint), line + strlen(kFingerprint));
    return;
  }
  if (starts_with(line, kSsrcGroup)) {
    read_group(line + strlen(kSsrcGroup), sec, info);
  } else if (starts_with(line, kSsrc)) {
    read_ssrc(line + strlen(kSsrc), sec, info);
  }
}

}  // namespace

void sdp_read_answer(const char* text, int len, SDP_ANSWER_INFO* info) {
  memset(info, 0, sizeof(*info));
  if (!text || len <= 0) return;
  Section sec;
  memset(&sec, 0, sizeof(sec));
  SDP_FEEDBACK_READER feedback;
  sdp_feedback_begin(&feedback);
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
    read_line(line, &sec, info);
    sdp_feedback_line(&feedback, line);
    pos += line_len + 1;
  }
  sdp_feedback_end(&feedback, &info->video_feedback, &info->video_payload_type, &info->video_rtx_payload_type);
}
