/*
 * Decides when an RTP stream owes a sender report, builds the report in the stream's own rtcp
 * buffer and sends it through pc_send_rtcp, which encrypts it in place. The counters it reads are
 * advanced by rtp_send_parts. The caller records a successful send in octets_at_report and
 * report_sent, which rtcp_report_due reads for the next decision.
 */
#include "webrtc/rtcp_sr.h"

#include <cstring>

#include "webrtc/peer_connection.h"
#include "webrtc/rtp_wire.h"

namespace {

constexpr uint8_t kRtcpSr = 200;
constexpr uint8_t kRtcpSdes = 202;
constexpr uint8_t kSdesCname = 1;
constexpr int kMaxCname = 255;

}  // namespace

// Counts 32-bit words minus one, as RTCP length fields do. The description has 10 bytes before the
// text and needs at least one zero after it: n = 11 gives 21 / 4 = 5, so 24 bytes with 3 zeros; n
// = 10 also gives 24, with 4 zeros.
int rtcp_sdes_length_field(int n) { return (n + 10) / 4; }

int rtcp_sdes_size(int n) { return (rtcp_sdes_length_field(n) + 1) * 4; }

int rtcp_build_sr(const RTP_STREAM* st, uint32_t timestamp, uint64_t time_us, uint8_t* out, int size) {
  int cname_len = int(strnlen(st->cname, sizeof(st->cname)));
  if (cname_len > kMaxCname) cname_len = kMaxCname;
  int total = RTCP_SR_SIZE + (cname_len > 0 ? rtcp_sdes_size(cname_len) : 0);
  // Checked before the first write, so out is untouched when -1 is returned.
  if (!out || size < total) return -1;

  uint64_t ntp_sec = time_us / 1000000;
  // Scales microseconds to units of 1/2^32 s: 500000 becomes 0x80000000. The shifted value stays
  // below 2^52, so it cannot overflow.
  uint64_t ntp_frac = ((time_us % 1000000) << 32) / 1000000;
  out[0] = 0x80;
  out[1] = kRtcpSr;
  rtp_put_be16(out + 2, 6);
  rtp_put_be32(out + 4, st->ssrc);
  rtp_put_be32(out + 8, uint32_t(ntp_sec));
  rtp_put_be32(out + 12, uint32_t(ntp_frac));
  rtp_put_be32(out + 16, timestamp);
  rtp_put_be32(out + 20, st->packet_count);
  rtp_put_be32(out + 24, st->octet_count);
  if (cname_len == 0) return total;

  uint8_t* d = out + RTCP_SR_SIZE;
  int sdes = rtcp_sdes_size(cname_len);
  memset(d, 0, size_t(sdes));  // the zero padding ends the item list
  d[0] = 0x81;
  d[1] = kRtcpSdes;
  rtp_put_be16(d + 2, uint16_t(rtcp_sdes_length_field(cname_len)));
  rtp_put_be32(d + 4, st->ssrc);
  d[8] = kSdesCname;
  d[9] = uint8_t(cname_len);
  memcpy(d + 10, st->cname, size_t(cname_len));
  return total;
}

int rtcp_report_due(const RTP_STREAM* st, uint64_t now_us) {
  if (!st->report_sent) return 1;
  // The 32-bit subtraction stays right when octet_count wraps.
  uint64_t bytes = uint32_t(st->octet_count - st->octets_at_report);
  // Integer division sets the exact limit: 5600 * 5 / 1000 is 28 and passes, 5599 gives 27 and
  // does not.
  if (bytes * 5 / 1000 < RTCP_REPORT_BYTES) return 0;
  // The first comparison guards the unsigned subtraction: a wall clock set back would otherwise
  // look like a huge interval.
  return now_us > st->last_report_time && now_us - st->last_report_time > RTCP_REPORT_INTERVAL_US;
}

int rtcp_send_sr(RTP_SENDER* s, int medium, uint32_t timestamp, uint64_t time_us) {
  if (!s || medium < 0 || medium >= RTP_MEDIUM_COUNT) return -1;
  RTP_STREAM* st = &s->media[medium];
  int len = rtcp_build_sr(st, timestamp, time_us, st->rtcp, int(sizeof(st->rtcp)));
  if (len < 0) return -1;
  // Set even if the send below fails, so a later report waits a full interval before its retry;
  // the first one is still retried with the next packet, because report_sent stays 0.
  st->last_report_time = time_us;
  return pc_send_rtcp(s->pc, st->rtcp, len, int(sizeof(st->rtcp)));
}
