// Creating a session from a connect request: the record, its media source,
// its RTP identities and its peer connection.
#include <cstdio>
#include <cstring>
#include <random>

#include "runtime/ppstack.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_sua.h"
#include "velocast/signal_client.h"
#include "webrtc/peer_connection.h"

namespace {

constexpr const char* FN = "signal_handle_connect_param";

// Turns a missing item, a non-string or a null string into "", so the result can go straight to a
// "%s".
const char* string_or_empty(const cJSON* item) {
  return cJSON_IsString(item) && item->valuestring ? item->valuestring : "";
}

void read_ice_servers(const cJSON* params, PC_CONFIG* cfg) {
  SIGNAL_ICE_SERVER servers[SIGNAL_MAX_ICE_SERVERS];
  int n = signal_read_ice_servers(params, servers, SIGNAL_MAX_ICE_SERVERS);
  // Two limits apply: the local array holds SIGNAL_MAX_ICE_SERVERS entries and cfg holds
  // PC_MAX_ICE_SERVERS, so the count is cut to the smaller one before copying.
  if (n > PC_MAX_ICE_SERVERS) n = PC_MAX_ICE_SERVERS;
  for (int i = 0; i < n; i++) {
    // The copy is bytewise between two separate types. This check catches a difference in size but
    // not in field order, so a change to one struct must be made in the other as well.
    static_assert(sizeof(cfg->ice_servers[i]) == sizeof(servers[i]), "same ICE server layout");
    memcpy(&cfg->ice_servers[i], &servers[i], sizeof(servers[i]));
  }
  cfg->ice_server_count = n;
}

// Payload type of a sendable audio codec, -1 for others.
int audio_payload_type(int codec) {
  switch (codec) {
    case RTC_ACODEC_PCMA:
      return RTP_PT_PCMA;
    case RTC_ACODEC_PCMU:
      return RTP_PT_PCMU;
    case RTC_ACODEC_OPUS:
      return RTP_PT_OPUS;
    default:
      // Not 0, because 0 is a real payload type: the standard RTP one for PCMU.
      return -1;
  }
}

// Writes the same SSRC and payload type into the RTP streams and into cfg, so that the packets
// sent match what the offer announces. It reads the media flags and codec parameters of the
// record, so rtc_media_init must have succeeded first.
void setup_rtp(RTC_SUA* sua, PC_CONFIG* cfg) {
  // Seeded with the tick count; two media never share an SSRC.
  std::minstd_rand rng(sys_os_get_ms() ^ (sua->serial * 2654435761u));
  // The serial is part of the seed so that two sessions created in the same millisecond start from
  // different numbers.
  uint32_t video_ssrc = rng() & 0xFFFF;
  uint32_t audio_ssrc = rng() & 0xFFFF;
  // The mask keeps the result within 16 bits and still different: if both are 0xFFFF, audio
  // becomes 0.
  if (audio_ssrc == video_ssrc) audio_ssrc = (audio_ssrc + 1) & 0xFFFF;

  if (sua->media_flags & RTC_MEDIA_VIDEO) {
    rtp_stream_init(&sua->rtp.media[RTP_MEDIUM_VIDEO], video_ssrc, RTP_PT_H264,
                    sua->video.codec == RTC_VCODEC_H264 ? rtp_video_cname() : "");
    cfg->video_codec = sua->video.codec == RTC_VCODEC_H264 ? SDP_VIDEO_H264 : SDP_VIDEO_NONE;
    cfg->video_payload_type = RTP_PT_H264;
    cfg->video_ssrc = video_ssrc;
  }
  if (sua->media_flags & RTC_MEDIA_AUDIO) {
    int pt = audio_payload_type(sua->audio.codec);
    if (pt < 0) {
      log_print(HT_LOG_ERR, "unsupport audio codec %d\r\n", sua->audio.codec);
      pt = 0;
    }
    rtp_stream_init(&sua->rtp.media[RTP_MEDIUM_AUDIO], audio_ssrc, pt, rtp_audio_cname(sua->audio.codec));
    cfg->audio_codec = sua->audio.codec;
    cfg->audio_payload_type = pt;
    cfg->audio_ssrc = audio_ssrc;
    cfg->audio_sample_rate = sua->audio.samplerate;
    cfg->audio_channels = sua->audio.channels;
  } else {
    // Announced anyway so that the browser can send its audio.
    cfg->audio_codec = SDP_AUDIO_PCMU;
    cfg->audio_payload_type = RTP_PT_PCMU;
    cfg->audio_ssrc = audio_ssrc;
    cfg->audio_sample_rate = 8000;
    cfg->audio_channels = 1;
  }
  // Taken from cfg and not from sua->audio, so that it also holds for a source without audio,
  // where the browser was offered PCMU at 8000 Hz mono.
  sua->recv_codec = cfg->audio_codec;
  sua->recv_rate = cfg->audio_sample_rate;
  sua->recv_channels = cfg->audio_channels;
}

}  // namespace

// The record is taken only after both fields were found, so the early returns have nothing to
// undo. Later failures release the media and put the record back. It becomes visible to lookups at
// the very end, through rtc_sua_set_used.
uint32_t signal_handle_connect_param(const cJSON* params) {
  const cJSON* session = cJSON_GetObjectItemCaseSensitive(params, "session");
  if (!session) {
    log_print(HT_LOG_ERR, "%s, without session\r\n", FN);
    return PPS_INVALID_INDEX;
  }
  const cJSON* streamid = cJSON_GetObjectItemCaseSensitive(params, "streamid");
  if (!streamid) {
    log_print(HT_LOG_ERR, "%s, without streamid\r\n", FN);
    return PPS_INVALID_INDEX;
  }
  // Kept in a local because rtc_sua_get_idle_sua clears the record, times included.
  uint64_t t0 = sys_os_get_us();
  RTC_SUA* sua = rtc_sua_get_idle_sua();
  if (!sua) {
    log_print(HT_LOG_ERR, "%s, get idle sua failed\r\n", FN);
    return PPS_INVALID_INDEX;
  }
  sua->times.connect = t0;
  snprintf(sua->sid, sizeof(sua->sid), "%s", string_or_empty(session));
  snprintf(sua->streamid, sizeof(sua->streamid), "%s", string_or_empty(streamid));
  log_print(HT_LOG_INFO, "%s, sid:%s\r\n", FN, sua->sid);
  log_print(HT_LOG_INFO, "%s, streamid:%s\r\n", FN, sua->streamid);

  PC_CONFIG cfg;
  // Fields that no later step sets, such as the video ones of a source without video, reach
  // pc_create as 0.
  memset(&cfg, 0, sizeof(cfg));
  read_ice_servers(params, &cfg);

  if (!rtc_media_init(sua)) {
    // Called after a failed init as well, so rtc_media_release has to cope with a source that was
    // opened only in part.
    rtc_media_release(sua);
    rtc_sua_put_back(sua);
    log_print(HT_LOG_ERR, "media init failed\r\n");
    return PPS_INVALID_INDEX;
  }
  sua->times.media = sys_os_get_us();
  // The sender has no peer connection yet; the pointer is filled in once pc_create has returned
  // one.
  rtp_sender_init(&sua->rtp, nullptr);
  setup_rtp(sua, &cfg);

  cfg.data_channel = 0;
  cfg.audio_recv = rtc_media_recv_audio;
  rtc_media_recv_init(sua);
  cfg.user_data = sua;
  // These three fields tie the peer connection's thread to the record: it runs while the bit is
  // set in flags and shows its end in peer_tid, which is what rtc_sua_set_idle_sua waits on.
  cfg.running_flag = &sua->flags;
  cfg.running_mask = RTC_SUA_PEER_RUNNING;
  cfg.thread_marker = &sua->peer_tid;

  // Set before pc_create, because a thread that found the bit clear would take it as a request to
  // stop.
  __atomic_fetch_or(&sua->flags, RTC_SUA_PEER_RUNNING, __ATOMIC_SEQ_CST);
  PEER_CONNECTION* pc = pc_create(&cfg, signal_send_invite, signal_oniceconnectionstatechange);
  if (!pc) {
    log_print(HT_LOG_ERR, "%s, create peer connection failed\r\n", FN);
    rtc_media_release(sua);
    // rtc_sua_set_idle_sua would ignore this record, as its in-use bit was never set. Putting it
    // back also clears the running bit set above.
    rtc_sua_put_back(sua);
    return PPS_INVALID_INDEX;
  }
  sua->pc = pc;
  sua->rtp.pc = pc;
  sua->times.peer = sys_os_get_us();
  // Answers arrive on this same thread, so listing the session now is soon
  // enough for them.
  rtc_sua_set_used(sua);
  return rtc_sua_index(sua);
}
