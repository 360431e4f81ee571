// Creating a session from a connect request: the record, its media source,
// its RTP identities and its peer connection. A connect that makes no
// session is closed through the signaling server at once, with the reason,
// so the page need not wait for an offer that never comes.
#include <sys/random.h>

#include <cstdio>
#include <cstring>

#include "runtime/ppstack.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "velocast/rtc_config.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_feedback.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_metrics.h"
#include "velocast/rtc_sua.h"
#include "velocast/rtc_sua_internal.h"
#include "velocast/rtc_ticket.h"
#include "velocast/signal_client.h"

namespace {

constexpr const char* FN = "signal_handle_connect_param";

// Turns a missing item, a non-string or a null string into "", so the result can go straight to a
// "%s".
const char* string_or_empty(const cJSON* item) {
  return cJSON_IsString(item) && item->valuestring ? item->valuestring : "";
}

void refuse(const char* sid, const char* reason) {
  if (sid && sid[0]) signal_send_close_msg(signal_cln(), sid, reason);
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

// Three distinct, non-zero SSRCs of 32 random bits: video, audio and the
// video's retransmissions.
bool random_ssrcs(uint32_t* video, uint32_t* audio, uint32_t* rtx) {
  uint32_t v[3];
  do {
    if (getrandom(v, sizeof(v), 0) != (ssize_t)sizeof(v)) return false;
  } while (v[0] == 0 || v[1] == 0 || v[2] == 0 || v[0] == v[1] || v[0] == v[2] || v[1] == v[2]);
  *video = v[0];
  *audio = v[1];
  *rtx = v[2];
  return true;
}

// With RTCP feedback on, the video stream keeps what it sends for resends
// (the session's own history, freed with it) and the browser's requests reach its
// encoder.
bool setup_feedback(RTC_SUA* sua, PC_CONFIG* cfg, uint32_t rtx_ssrc) {
  if (!g_rtc_cfg.rtcp_feedback || cfg->video_codec != SDP_VIDEO_H264) return true;
  if (!sua->history) sua->history.reset(rtp_history_create());
  if (!sua->history) {
    log_print(HT_LOG_ERR, "%s, no memory for the packet history\r\n", __func__);
    return false;
  }
  sua->rtp.media[RTP_MEDIUM_VIDEO].history = sua->history.get();
  cfg->rtcp_feedback = 1;
  cfg->video_rtx_payload_type = RTP_PT_H264_RTX;
  cfg->video_rtx_ssrc = rtx_ssrc;
  cfg->video_history = sua->history.get();
  cfg->on_feedback = rtc_feedback_on_peer;
  return true;
}

bool setup_rtp(RTC_SUA* sua, PC_CONFIG* cfg) {
  uint32_t video_ssrc = 0;
  uint32_t audio_ssrc = 0;
  uint32_t rtx_ssrc = 0;
  if (!random_ssrcs(&video_ssrc, &audio_ssrc, &rtx_ssrc)) {
    log_print(HT_LOG_ERR, "%s, getrandom failed\r\n", __func__);
    return false;
  }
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
  sua->recv_codec = cfg->audio_codec;
  sua->recv_rate = cfg->audio_sample_rate;
  sua->recv_channels = cfg->audio_channels;
  return setup_feedback(sua, cfg, rtx_ssrc);
}

// Opens the source and the peer connection of a taken record; the reason
// for the browser when that fails, else null. A proxy whose source is not
// there yet leaves the session waiting for it, without a peer connection.
const char* open_session(RTC_SUA* sua, const cJSON* params) {
  sua->ice_server_count = signal_read_ice_servers(params, sua->ice_servers, PC_MAX_ICE_SERVERS);
  int opened = rtc_media_init(sua);
  if (!opened) {
    log_print(HT_LOG_ERR, "media init failed\r\n");
    rtc_metrics_connect_refused(RTC_REFUSED_NOT_FOUND);
    return "stream not found";
  }
  if (opened == RTC_MEDIA_PENDING) {
    sua->flags.fetch_or(RTC_SUA_SOURCE_WAIT);
    return nullptr;
  }
  sua->times.media = sys_os_get_us();
  return rtc_sua_open_peer(sua);
}

}  // namespace

const char* rtc_sua_open_peer(RTC_SUA* sua) {
  PC_CONFIG cfg;
  memset(&cfg, 0, sizeof(cfg));
  int n = sua->ice_server_count < PC_MAX_ICE_SERVERS ? sua->ice_server_count : PC_MAX_ICE_SERVERS;
  for (int i = 0; i < n; i++) cfg.ice_servers[i] = sua->ice_servers[i];
  cfg.ice_server_count = n;
  rtp_sender_init(&sua->rtp, nullptr);
  if (!setup_rtp(sua, &cfg)) return "server error";

  cfg.data_channel = 0;
  cfg.audio_recv = rtc_media_recv_audio;
  rtc_media_recv_init(sua);
  cfg.user_data = sua;
  // The offer may go out, and its answer come back on the receive thread,
  // before pc_create returns: answers look for the peer connection under
  // this lock.
  SysLock lock(rtc_sua_lock());
  PcPtr pc(pc_create(&cfg, signal_send_invite, signal_oniceconnectionstatechange));
  if (!pc) {
    log_print(HT_LOG_ERR, "%s, create peer connection failed\r\n", FN);
    return "server error";
  }
  std::lock_guard<std::mutex> use(sua->pc_use);
  sua->pc = std::move(pc);
  sua->rtp.pc = sua->pc.get();
  sua->times.peer = sys_os_get_us();
  return nullptr;
}

uint32_t signal_handle_connect_param(const cJSON* params) {
  const cJSON* session = cJSON_GetObjectItemCaseSensitive(params, "session");
  if (!session) {
    log_print(HT_LOG_ERR, "%s, without session\r\n", FN);
    return PPS_INVALID_INDEX;
  }
  const cJSON* streamid = cJSON_GetObjectItemCaseSensitive(params, "streamid");
  if (!streamid) {
    log_print(HT_LOG_ERR, "%s, without streamid\r\n", FN);
    rtc_metrics_connect_refused(RTC_REFUSED_NOT_FOUND);
    refuse(string_or_empty(session), "stream not found");
    return PPS_INVALID_INDEX;
  }
  // With the pages protected, only a page that passed them may take a slot.
  if (rtc_config_need_auth()) {
    char device_id[128];
    signal_get_device_id(device_id, sizeof(device_id));
    // The connect spends its ticket: one ticket opens one session.
    const char* ticket = string_or_empty(cJSON_GetObjectItemCaseSensitive(params, "authorization"));
    TicketCheck check = rtc_ticket_spend(device_id, ticket);
    if (check != TicketCheck::Valid) {
      log_print(HT_LOG_WARN, "%s, session %s refused: ticket %s\r\n", FN, string_or_empty(session),
                rtc_ticket_check_name(check));
      rtc_metrics_connect_refused(RTC_REFUSED_NOT_AUTHORIZED);
      refuse(string_or_empty(session), "not authorized");
      return PPS_INVALID_INDEX;
    }
  }
  uint64_t t0 = sys_os_get_us();
  RTC_SUA* sua = rtc_sua_get_idle_sua();
  if (!sua) {
    log_print(HT_LOG_ERR, "%s, get idle sua failed\r\n", FN);
    char reason[64];
    snprintf(reason, sizeof(reason), "server busy: %u viewers", rtc_sua_capacity());
    rtc_metrics_connect_refused(RTC_REFUSED_BUSY);
    refuse(string_or_empty(session), reason);
    return PPS_INVALID_INDEX;
  }
  sua->times.connect = t0;
  snprintf(sua->sid, sizeof(sua->sid), "%s", string_or_empty(session));
  snprintf(sua->streamid, sizeof(sua->streamid), "%s", string_or_empty(streamid));
  log_print(HT_LOG_INFO, "%s, sid:%s\r\n", FN, sua->sid);
  log_print(HT_LOG_INFO, "%s, streamid:%s\r\n", FN, sua->streamid);

  const char* failure = open_session(sua, params);
  if (failure) {
    refuse(sua->sid, failure);
    rtc_sua_put_back(sua);
    return PPS_INVALID_INDEX;
  }
  // Answers arrive on this same thread, so listing the session now is soon
  // enough for them.
  rtc_sua_set_used(sua);
  return rtc_sua_index(sua);
}
