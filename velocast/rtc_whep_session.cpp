// A WHEP viewer's session: a browser session as meetpoint's (the same
// record, source, media threads, feedback, end reasons and max sessions),
// except that velocast answers the client's offer and the answer goes back
// in the HTTP response. Its session id begins with "whep-".
#include <sys/random.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "velocast/rtc_config.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_feedback.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_metrics.h"
#include "velocast/rtc_sua.h"
#include "velocast/rtc_sua_internal.h"
#include "velocast/rtc_whep_audio.h"
#include "velocast/rtc_whip_session.h"
#include "webrtc/sdp_answer_write.h"

namespace {

// How long the POST waits for its answer (all candidates gathered, ICE
// servers asked) and for a proxy's source to come.
constexpr int kAnswerWaitMs = 12000;
// open_source polls every 20 ms, so this allows up to 200 polls before the viewer is refused with
// 503.
constexpr int kSourceWaitMs = 4000;

// Answers the peer connections produced, by session; the POST waits here.
struct AnswerSlot {
  // Null marks a free slot, so no session may wait under a null pointer.
  RTC_SUA* sua;
  // Set together with text under g_mutex; it tells an answer that came empty from one that has not
  // come yet.
  bool done;
  std::string text;
};

// Guards g_slots. on_answer takes it too, so it must not be held across pc_create.
std::mutex g_mutex;
// One condition serves all slots, so each waiter checks its own done flag after a wake-up.
std::condition_variable g_cond;
AnswerSlot g_slots[RTC_SUA_LIMIT];

// The caller must hold g_mutex. The array never moves, so the pointer stays good while wait_answer
// sleeps with the lock released.
AnswerSlot* slot_of(RTC_SUA* sua) {
  for (AnswerSlot& s : g_slots)
    if (s.sua == sua) return &s;
  return nullptr;
}

// Finds the waiting POST by the RTC_SUA given as user_data. An answer that comes after the slot
// was given back finds none and is dropped; a null sdp is stored as "" and ends the wait as a
// failure.
void on_answer(const char* sdp, void* user) {
  std::lock_guard<std::mutex> lock(g_mutex);
  AnswerSlot* s = slot_of(static_cast<RTC_SUA*>(user));
  if (!s) return;
  s->text = sdp ? sdp : "";
  s->done = true;
  g_cond.notify_all();
}

// Must run before pc_create: an answer delivered while the connection is being made would
// otherwise find no slot, and the POST would wait its full 12 seconds.
bool take_slot(RTC_SUA* sua) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (AnswerSlot& s : g_slots) {
    if (s.sua) continue;
    s = {sua, false, std::string()};
    return true;
  }
  return false;
}

// The answer, or "" when none came in time; the slot is given back.
std::string wait_answer(RTC_SUA* sua) {
  std::unique_lock<std::mutex> lock(g_mutex);
  AnswerSlot* s = slot_of(sua);
  if (!s) return std::string();
  // Returns at once when the answer came before this call, because done is tested before sleeping.
  // The lock is released during the sleep, which lets on_answer in.
  g_cond.wait_for(lock, std::chrono::milliseconds(kAnswerWaitMs), [s] { return s->done; });
  std::string text = s->done ? s->text : std::string();
  *s = {nullptr, false, std::string()};
  return text;
}

void drop_slot(RTC_SUA* sua) {
  std::lock_guard<std::mutex> lock(g_mutex);
  AnswerSlot* s = slot_of(sua);
  if (s) *s = {nullptr, false, std::string()};
}

void refuse(RTC_WHIP_OPENED* out, int status, const char* reason) {
  out->status = status;
  snprintf(out->reason, sizeof(out->reason), "%s", reason);
}

// Fills v with n values that are all non-zero and differ from each other, drawing the whole set
// again when one fails the test. False means the system gave no random bytes.
bool random_u32s(uint32_t* v, int n) {
  for (;;) {
    if (getrandom(v, sizeof(uint32_t) * size_t(n), 0) != ssize_t(sizeof(uint32_t) * size_t(n))) return false;
    bool ok = true;
    for (int i = 0; i < n; i++)
      for (int k = 0; k < n; k++) ok = ok && v[i] != 0 && (i == k || v[i] != v[k]);
    if (ok) return true;
  }
}

// A proxy's source that is not there yet is waited for a little.
int open_source(RTC_SUA* sua) {
  // The result is 1 for an open source, RTC_MEDIA_PENDING for one still missing after the wait,
  // and anything else for a stream that cannot be had; rtc_whep_open picks 503 or 404 by it.
  int opened = rtc_media_init(sua);
  if (opened != RTC_MEDIA_PENDING) return opened;
  for (int waited = 0; waited < kSourceWaitMs; waited += 20) {
    int ready = rtc_media_proxy_ready(sua);
    if (ready == 1) return 1;
    if (ready < 0) return 0;
    sys_os_sleep_ms(20);
  }
  // The wait ran out, so the pending proxy is given up here, before the caller puts the record
  // back.
  rtc_media_proxy_give_up(sua);
  return RTC_MEDIA_PENDING;
}

// Built after open_source, from the flags and codecs of the opened source. Video is wanted only as
// H.264; a source with another video codec can still be answered with its audio alone.
SDP_ANSWER_PREFS prefs_of(const RTC_SUA* sua) {
  SDP_ANSWER_PREFS p = {};
  p.role = SDP_ANSWER_ROLE_SEND;
  p.want_video = (sua->media_flags & RTC_MEDIA_VIDEO) && sua->video.codec == RTC_VCODEC_H264;
  p.want_audio = (sua->media_flags & RTC_MEDIA_AUDIO) != 0;
  p.audio_codecs[0] = sua->audio.codec;  // what the session sends
  p.rtcp_feedback = g_rtc_cfg.rtcp_feedback;
  return p;
}

// The RTP identities from the choice: the client's payload types.
bool setup_rtp(RTC_SUA* sua, const SDP_ANSWER_CHOICE& c, PC_CONFIG* cfg) {
  // One each for video, audio and video retransmission. They must differ, since the SSRC is what
  // tells the streams of one RTP session apart.
  uint32_t ssrc[3];
  if (!random_u32s(ssrc, 3)) return false;
  if (c.video_section >= 0) {
    rtp_stream_init(&sua->rtp.media[RTP_MEDIUM_VIDEO], ssrc[0], c.video_pt, rtp_video_cname());
    cfg->video_codec = SDP_VIDEO_H264;
    cfg->video_payload_type = c.video_pt;
    cfg->video_ssrc = ssrc[0];
  } else {
    // The client takes no video, so the flag is cleared and the session no longer counts as having
    // that medium.
    sua->media_flags &= ~RTC_MEDIA_VIDEO;
  }
  if (c.audio_section >= 0) {
    rtp_stream_init(&sua->rtp.media[RTP_MEDIUM_AUDIO], ssrc[1], c.audio_pt, rtp_audio_cname(c.audio_codec));
    cfg->audio_codec = c.audio_codec;
    cfg->audio_payload_type = c.audio_pt;
    cfg->audio_ssrc = ssrc[1];
    cfg->audio_sample_rate = c.audio_rate;
    cfg->audio_channels = c.audio_channels;
  } else {
    sua->media_flags &= ~RTC_MEDIA_AUDIO;
  }
  // Audio from the client uses the codec chosen for sending. Without an audio section these are
  // the zeros left by the memset in open_peer.
  sua->recv_codec = cfg->audio_codec;
  sua->recv_rate = cfg->audio_sample_rate;
  sua->recv_channels = cfg->audio_channels;
  // Feedback and retransmission concern video only, so an audio-only session is complete here and
  // needs no packet history.
  if (!g_rtc_cfg.rtcp_feedback || c.video_section < 0) return true;
  // The history stays with the record and is used again by later sessions; the reset below removes
  // the packets of the former one.
  if (!sua->history) sua->history.reset(rtp_history_create());
  if (!sua->history) return false;
  rtp_history_reset(sua->history.get());
  sua->rtp.media[RTP_MEDIUM_VIDEO].history = sua->history.get();
  cfg->rtcp_feedback = 1;
  // The choice marks a missing retransmission type with a negative number, while the configuration
  // uses 0: -1 becomes 0, and 97 stays 97.
  cfg->video_rtx_payload_type = c.video_rtx_pt >= 0 ? c.video_rtx_pt : 0;
  cfg->video_rtx_ssrc = ssrc[2];
  cfg->video_history = sua->history.get();
  cfg->on_feedback = rtc_feedback_on_peer;
  return true;
}

// Returns null on success, else the reason for the refusal. On failure no answer slot and no peer
// connection is left behind, and the caller still has to put the record back.
const char* open_peer(RTC_SUA* sua, const RTC_WHIP_OPEN* in, const SDP_ANSWER_CHOICE& c, const std::string& text) {
  PC_CONFIG cfg;
  memset(&cfg, 0, sizeof(cfg));
  rtc_whip_ice_servers(&cfg);
  // Comes before setup_rtp, which fills the media streams inside this sender. The connection is
  // not known yet and is set once pc_create succeeds.
  rtp_sender_init(&sua->rtp, nullptr);
  if (!setup_rtp(sua, c, &cfg)) return "server error";
  cfg.audio_recv = rtc_media_recv_audio;
  rtc_media_recv_init(sua);
  cfg.user_data = sua;
  cfg.remote_offer = in->offer;
  cfg.remote_offer_text = text.c_str();
  cfg.answer_choice = c;
  cfg.close_at_destroy = 1;
  cfg.answer_role = SDP_ANSWER_ROLE_SEND;
  if (!take_slot(sua)) return "server busy";
  // Held from before pc_create until the pointers are stored, so code that takes this lock does
  // not see a half-made session. pc_use is taken inside it; keep that order.
  SysLock lock(rtc_sua_lock());
  PcPtr pc(pc_create(&cfg, on_answer, signal_oniceconnectionstatechange));
  if (!pc) {
    // No answer will be waited for, so the slot must be freed here or it would stay taken for
    // good.
    drop_slot(sua);
    return "server error";
  }
  std::lock_guard<std::mutex> use(sua->pc_use);
  sua->pc = std::move(pc);
  sua->rtp.pc = sua->pc.get();
  sua->times.peer = sys_os_get_us();
  return nullptr;
}

}  // namespace

// Takes an idle record through source, offer choice and peer connection, then blocks for the
// answer. Until rtc_sua_set_used a failure puts the record back; after it the session is live and
// can only be asked to end.
void rtc_whep_open(const RTC_WHIP_OPEN* in, RTC_WHIP_OPENED* out) {
  uint64_t t0 = sys_os_get_us();
  RTC_SUA* sua = rtc_sua_get_idle_sua();
  if (!sua) {
    rtc_metrics_connect_refused(RTC_REFUSED_BUSY);
    char reason[64];
    snprintf(reason, sizeof(reason), "server busy: %u viewers", rtc_sua_capacity());
    return refuse(out, 503, reason);
  }
  sua->times.connect = t0;
  uint32_t id;
  random_u32s(&id, 1);
  snprintf(sua->sid, sizeof(sua->sid), "whep-%08x", id);
  snprintf(sua->streamid, sizeof(sua->streamid), "%s", in->target);
  // Must come before open_source, so that the source is opened with the codec the client can play.
  rtc_whep_audio_param(in->offer, sua->streamid, sizeof(sua->streamid));
  log_print(HT_LOG_INFO, "%s, sid:%s, streamid:%s\r\n", __func__, sua->sid, sua->streamid);
  int opened = open_source(sua);
  if (opened != 1) {
    rtc_sua_put_back(sua);
    // This one is worth trying again: open_session adds a Retry-After to a 503. It is not counted
    // as a refused connect, unlike the 404 below.
    if (opened == RTC_MEDIA_PENDING) return refuse(out, 503, "the stream's source is not there yet");
    rtc_metrics_connect_refused(RTC_REFUSED_NOT_FOUND);
    return refuse(out, 404, "stream not found");
  }
  sua->times.media = sys_os_get_us();
  SDP_ANSWER_PREFS prefs = prefs_of(sua);
  SDP_ANSWER_CHOICE choice;
  char why[128];
  if (!sdp_answer_choose(in->offer, &prefs, &choice, why, sizeof(why))) {
    rtc_sua_put_back(sua);
    char reason[160];
    snprintf(reason, sizeof(reason), "bad offer: %s", why);
    return refuse(out, 400, reason);
  }
  // The offer comes as pointer and length, while the configuration takes a C string; this copy
  // supplies the terminator and lives until the function returns.
  std::string text(in->offer_text, size_t(in->offer_len));
  const char* failure = open_peer(sua, in, choice, text);
  if (failure) {
    rtc_sua_put_back(sua);
    return refuse(out, 500, failure);
  }
  rtc_sua_set_used(sua);
  out->sua_index = rtc_sua_index(sua);
  // Index and serial together name this session, so a resource kept after its end is not mistaken
  // for a later user of the same record.
  out->sua_serial = sua->serial.load();
  snprintf(out->sid, sizeof(out->sid), "%s", sua->sid);
  std::string answer = wait_answer(sua);
  // The answer needs room for its terminator: a 4096-byte buffer takes at most 4095 characters. An
  // answer of exactly 4096 is refused, not cut.
  if (answer.empty() || int(answer.size()) >= in->answer_size) {
    rtc_sua_request_end(sua, SuaEnd::ServerError);
    return refuse(out, 500, "no answer");
  }
  memcpy(in->answer, answer.c_str(), answer.size() + 1);
  sua->times.offer = sys_os_get_us();
  out->status = 201;
}
