// A WHIP publisher's session: its answering peer connection, the stream its
// media becomes (a published proxy entry, rtc_publish.h) and a thread that
// sends it receiver reports, NACKs and PLIs and watches the connection.
// That thread alone releases the session: after DELETE, ICE consent loss,
// a DTLS close or a set-up that never completes, and its viewers are told
// "stream ended".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "runtime/sys_thread.h"
#include "velocast/rtc_config.h"
#include "velocast/rtc_proxy.h"
#include "velocast/rtc_publish.h"
#include "velocast/rtc_whip_session.h"
#include "webrtc/peer_connection.h"
#include "webrtc/sdp_answer_write.h"
#include "webrtc/srtp_session.h"

namespace {

constexpr int kAnswerWaitMs = 12000;
// Counted from take_record, so it includes the time spent waiting for the answer.
constexpr uint64_t kSetupTimeoutUs = 30000000;
constexpr uint32_t kTickMs = 10;

// A record goes from FREE to RUNNING when taken, and to ENDED when its thread has released
// everything. It is FREE again once that thread is joined; a record whose thread never started
// skips ENDED.
enum { FREE = 0, RUNNING = 1, ENDED = 2 };

struct WhipSession {
  std::atomic<int> phase{FREE};
  std::atomic<int> stop{0};
  // Goes up by one each time the record is taken. A resource keeps the number it was given, and
  // session_of turns down calls with an older one.
  std::atomic<uint32_t> generation{0};  // tells this publisher from a former one of the record
  std::mutex pc_mutex;                  // pc, while a PATCH uses it
  char key[256];
  PEER_CONNECTION* pc = nullptr;
  // The RTP and RTCP callbacks use this without a lock, so it must exist before the peer
  // connection is made and outlive it.
  RTC_PUBLISHER* pub = nullptr;
  SysThread thread;
  uint64_t created_us = 0;
  // Guards answered and answer, which are written by on_answer and read by the waiting POST.
  std::mutex mutex;  // the answer
  std::condition_variable cond;
  bool answered = false;
  std::string answer;
};

std::mutex g_mutex;  // taking and giving back records
WhipSession g_sessions[RTC_WHIP_MAX_PUBLISHERS];

void refuse(RTC_WHIP_OPENED* out, int status, const char* reason) {
  out->status = status;
  snprintf(out->reason, sizeof(out->reason), "%s", reason);
}

// Returns a record set to RUNNING, or null when all are busy. Ended records met on the way are
// joined and freed here, so a publisher that left by itself needs no other clean-up.
WhipSession* take_record() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (WhipSession& s : g_sessions) {
    if (s.phase.load() == ENDED) {
      // ENDED is the last thing the thread stores before it returns, so this join has next to
      // nothing to wait for.
      s.thread.join(1000);
      s.phase.store(FREE);
    }
    if (s.phase.load() != FREE) continue;
    s.phase.store(RUNNING);
    s.stop.store(0);
    s.generation.fetch_add(1);
    s.pc = nullptr;
    s.pub = nullptr;
    s.answered = false;
    s.answer.clear();
    s.created_us = sys_os_get_us();
    return &s;
  }
  return nullptr;
}

// Serves video, audio and other packets alike; telling them apart is left to rtc_publish_rtp,
// which knows the payload types and SSRCs from media_of.
void on_rtp(uint8_t* pkt, int len, void* user) {
  rtc_publish_rtp(static_cast<WhipSession*>(user)->pub, pkt, len, sys_os_get_us());
}

void on_rtcp(const uint8_t* pkt, int len, void* user) {
  rtc_publish_rtcp_in(static_cast<WhipSession*>(user)->pub, pkt, len, sys_os_get_us());
}

void on_answer(const char* sdp, void* user) {
  auto* s = static_cast<WhipSession*>(user);
  std::lock_guard<std::mutex> lock(s->mutex);
  s->answer = sdp ? sdp : "";
  s->answered = true;
  s->cond.notify_all();
}

void on_state(PcState state, void* user) {
  log_print(HT_LOG_DBG, "%s, %s: %s\r\n", "rtc_whip_publish", static_cast<WhipSession*>(user)->key,
            pc_state_name(state));
}

// Gives "" both when the wait times out and when the connection answered with nothing; the caller
// treats the two alike.
std::string wait_answer(WhipSession* s) {
  std::unique_lock<std::mutex> lock(s->mutex);
  s->cond.wait_for(lock, std::chrono::milliseconds(kAnswerWaitMs), [s] { return s->answered; });
  return s->answered ? s->answer : std::string();
}

// The stream of the publisher, shared by its viewers like a proxy.
bool add_stream(const char* key) {
  auto* entry = static_cast<RTC_PROXY*>(calloc(1, sizeof(RTC_PROXY)));
  if (!entry) return false;
  snprintf(entry->key, sizeof(entry->key), "%s", key);
  snprintf(entry->url, sizeof(entry->url), "publish:%s", key);
  entry->flags = RTC_PROXY_FROM_API | RTC_PROXY_PUBLISHED;
  entry->tls_verify = 1;
  entry->gop_cache = -1;
  return rtc_proxy_add(entry) == 1;
}

// Tested on each tick. A stop request is looked at first, so a DELETE ends the session whatever
// state the connection is in.
bool ended(WhipSession* s, uint64_t now) {
  if (s->stop.load()) return true;
  PcState st = pc_get_state(s->pc);
  if (st == PcState::Failed || st == PcState::Disconnected || st == PcState::Closed) {
    log_print(HT_LOG_INFO, "%s, %s: publisher gone (%s)\r\n", "rtc_whip_publish", s->key, pc_state_name(st));
    return true;
  }
  // Only a connection that has not completed can time out. With a start at 5,000,000 us it is
  // given up once the clock passes 35,000,000 us.
  if (st != PcState::Completed && now - s->created_us > kSetupTimeoutUs) {
    log_print(HT_LOG_INFO, "%s, %s: set-up timed out\r\n", "rtc_whip_publish", s->key);
    return true;
  }
  return false;
}

// Empties the field under pc_mutex, so a PATCH either finishes with the connection before it is
// destroyed or finds null and fails.
PEER_CONNECTION* take_pc(WhipSession* s) {
  std::lock_guard<std::mutex> lock(s->pc_mutex);
  PEER_CONNECTION* pc = s->pc;
  s->pc = nullptr;
  return pc;
}

void release(WhipSession* s) {
  // Viewers first: they are told the stream ended.
  rtc_proxy_remove(s->key, 1);
  // The connection goes before the publisher, because its receive callbacks still use s->pub.
  pc_destroy(take_pc(s));
  rtc_publish_destroy(s->pub);
  s->pub = nullptr;
  log_print(HT_LOG_INFO, "%s, %s: publisher released\r\n", "rtc_whip_publish", s->key);
}

// Uses s->pc without pc_mutex: while this thread runs, it alone takes the pointer away.
void* session_thread(void* arg) {
  auto* s = static_cast<WhipSession*>(arg);
  uint8_t rtcp[1500];
  for (;;) {
    uint64_t now = sys_os_get_us();
    if (ended(s, now)) break;
    if (pc_can_send(s->pc)) {
      // Room for the SRTP trailer is kept free at the end of the buffer; pc_send_rtcp is then
      // given the full size to encrypt within.
      int n = rtc_publish_rtcp_out(s->pub, now, rtcp, int(sizeof(rtcp)) - SRTP_TRAILER_ROOM);
      if (n > 0) pc_send_rtcp(s->pc, rtcp, n, int(sizeof(rtcp)));
    }
    sys_os_sleep_ms(kTickMs);
  }
  release(s);
  // Comes after release, since from here on take_record may hand the record to another publisher.
  s->phase.store(ENDED);
  return nullptr;
}

// Tells the publisher side which payload types and SSRCs to expect. Without an audio section all
// the audio fields stay zero.
RTC_PUBLISH_MEDIA media_of(const SDP_ANSWER_CHOICE& c) {
  RTC_PUBLISH_MEDIA m = {};
  m.video = c.video_section >= 0;
  m.video_pt = c.video_pt;
  m.video_rtx_pt = c.video_rtx_pt;
  m.video_ssrc = c.remote_video_ssrc;
  m.video_rtx_ssrc = c.remote_video_rtx_ssrc;
  m.nack = (c.video_feedback & SDP_FB_NACK) != 0;
  if (c.audio_section >= 0) {
    m.audio_codec = c.audio_codec;
    m.audio_pt = c.audio_pt;
    m.audio_rate = c.audio_rate;
    // Opus is always signalled with two channels in SDP; the G.711 codecs are mono.
    m.audio_channels = c.audio_codec == SDP_AUDIO_OPUS ? 2 : 1;
    m.audio_ssrc = c.remote_audio_ssrc;
  }
  return m;
}

bool make_peer(WhipSession* s, const RTC_WHIP_OPEN* in, const SDP_ANSWER_CHOICE& c, const std::string& text) {
  PC_CONFIG cfg;
  memset(&cfg, 0, sizeof(cfg));
  rtc_whip_ice_servers(&cfg);
  if (c.video_section >= 0) {
    cfg.video_codec = SDP_VIDEO_H264;
    cfg.video_payload_type = c.video_pt;
  }
  if (c.audio_section >= 0) {
    cfg.audio_codec = c.audio_codec;
    cfg.audio_payload_type = c.audio_pt;
    cfg.audio_sample_rate = c.audio_rate;
    cfg.audio_channels = c.audio_channels;
  }
  // No SSRC is set in this configuration, since this side only receives media and sends nothing
  // but RTCP.
  cfg.video_recv = on_rtp;
  cfg.audio_recv = on_rtp;
  cfg.other_recv = on_rtp;
  cfg.rtcp_recv = on_rtcp;
  cfg.user_data = s;
  cfg.remote_offer = in->offer;
  cfg.remote_offer_text = text.c_str();
  cfg.answer_choice = c;
  cfg.close_at_destroy = 1;
  cfg.answer_role = SDP_ANSWER_ROLE_RECEIVE;
  s->pc = pc_create(&cfg, on_answer, on_state);
  return s->pc != nullptr;
}

// Gives back a record whose thread never started.
void abandon(WhipSession* s) {
  pc_destroy(take_pc(s));
  rtc_publish_destroy(s->pub);
  s->pub = nullptr;
  s->phase.store(FREE);
}

}  // namespace

// Works in the order choice, record, publisher, connection, answer, stream, thread. Each failure
// undoes what was made so far, and the thread is started last because it takes over the release.
void rtc_whip_publish_open(const RTC_WHIP_OPEN* in, RTC_WHIP_OPENED* out) {
  SDP_ANSWER_PREFS prefs = {};
  prefs.role = SDP_ANSWER_ROLE_RECEIVE;
  prefs.want_video = 1;
  prefs.want_audio = 1;
  prefs.rtcp_feedback = g_rtc_cfg.rtcp_feedback;
  SDP_ANSWER_CHOICE choice;
  char why[128];
  // Done before take_record, so an offer that cannot be answered does not occupy one of the few
  // records.
  if (!sdp_answer_choose(in->offer, &prefs, &choice, why, sizeof(why))) {
    char reason[160];
    snprintf(reason, sizeof(reason), "bad offer: %s", why);
    return refuse(out, 400, reason);
  }
  WhipSession* s = take_record();
  if (!s) return refuse(out, 503, "all publishers are taken");
  snprintf(s->key, sizeof(s->key), "%s", in->target);
  RTC_PUBLISH_MEDIA media = media_of(choice);
  int taken = 0;
  s->pub = rtc_publish_create(in->target, &media, &taken);
  if (!s->pub) {
    abandon(s);
    // taken separates a name already in use, where trying again does not help, from a lack of
    // room, which gets a Retry-After.
    return taken ? refuse(out, 409, "the stream has a publisher") : refuse(out, 503, "all publishers are taken");
  }
  std::string text(in->offer_text, size_t(in->offer_len));
  if (!make_peer(s, in, choice, text)) {
    abandon(s);
    return refuse(out, 500, "server error");
  }
  std::string answer = wait_answer(s);
  // The stream is added only when a usable answer is there, so viewers cannot find it while the
  // connection may still fail to be made.
  if (answer.empty() || int(answer.size()) >= in->answer_size || !add_stream(in->target)) {
    rtc_proxy_remove(in->target, 1);
    abandon(s);
    return refuse(out, 500, answer.empty() ? "no answer" : "server error");
  }
  if (!s->thread.start(session_thread, s)) {
    rtc_proxy_remove(in->target, 1);
    abandon(s);
    return refuse(out, 500, "server error");
  }
  // Nothing may fail from here on, as the running thread owns the session. The size was checked
  // above, with room for the terminator.
  memcpy(in->answer, answer.c_str(), answer.size() + 1);
  out->publisher = s;
  // For a publisher this field carries the generation, which the calls below expect back together
  // with the pointer.
  out->sua_serial = s->generation.load();
  out->status = 201;
}

namespace {

// Records are static, so an old pointer can still be read. If generation 3 was handed out and the
// record is now at 4, the call gets null and the new publisher is left alone.
WhipSession* session_of(void* publisher, uint32_t generation) {
  auto* s = static_cast<WhipSession*>(publisher);
  if (!s || s->generation.load() != generation || s->phase.load() != RUNNING) return nullptr;
  return s;
}

}  // namespace

void rtc_whip_publish_end(void* publisher, uint32_t generation) {
  WhipSession* s = session_of(publisher, generation);
  if (!s) return;
  // The thread sees this at its next tick, about 10 ms later, and does the release itself; this
  // call only waits for it.
  s->stop.store(1);
  // Keeps take_record from joining the same thread or taking the record meanwhile. If the join
  // times out the phase is left alone, and a later take_record frees the record once it is ENDED.
  std::lock_guard<std::mutex> lock(g_mutex);
  if (s->thread.join(5000) && s->phase.load() == ENDED) s->phase.store(FREE);
}

int rtc_whip_publish_alive(void* publisher, uint32_t generation) {
  WhipSession* s = session_of(publisher, generation);
  // False from the moment a stop is asked for, even while the thread is still releasing.
  return s && !s->stop.load();
}

int rtc_whip_publish_candidate(void* publisher, uint32_t generation, const char* line) {
  WhipSession* s = session_of(publisher, generation);
  if (!s) return -1;
  std::lock_guard<std::mutex> lock(s->pc_mutex);
  // The pointer is null once release has taken it; the candidate then fails with -1, like one for
  // an unknown session.
  return s->pc ? pc_add_remote_candidate(s->pc, line) : -1;
}

// Ends the publishers one after another and waits up to 5 seconds for each.
void rtc_whip_publish_stop_all() {
  for (WhipSession& s : g_sessions)
    if (s.phase.load() == RUNNING) rtc_whip_publish_end(&s, s.generation.load());
}
