// Velocast's side of the peer connection tests against a browser: one
// PEER_CONNECTION driven over stdin/stdout with one JSON object per line.
//
// usage: pc_harness [--data-channel] [--h264 FILE] [--log NAME] [--srtp-profiles LIST]
// out: {"type":"offer","sdp":...}, {"type":"state","state":N,"name":...},
//      {"type":"message","text":...}, {"type":"timing",...} (with the
//      statistics and the SRTP profile), {"type":"sent","video_frames":N,"audio_packets":N,"failures":N}
// in:  {"type":"answer","sdp":...}       applied with pc_set_remote_description
//      {"type":"media","seconds":S}      H.264 from FILE at 25 fps + PCMA 20 ms
//      {"type":"quit"}                    (or end of input) destroys and exits
#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "webrtc/peer_connection.h"
#include "webrtc/rtp_sender.h"

namespace {

// Keeps output lines whole, since the command loop and the media thread both print through emit.
std::mutex g_out_mutex;

// Takes ownership of obj and deletes it. The text is built before the lock is taken, so the lock
// covers only the writing.
void emit(cJSON* obj) {
  char* text = cJSON_PrintUnformatted(obj);
  {
    std::lock_guard<std::mutex> lock(g_out_mutex);
    fprintf(stdout, "%s\n", text);
    // Output to a pipe is block buffered, so without the flush the reader could wait for a line
    // that is still held here.
    fflush(stdout);
  }
  cJSON_free(text);
  cJSON_Delete(obj);
}

void on_offer(const char* sdp, void*) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "type", "offer");
  cJSON_AddStringToObject(o, "sdp", sdp);
  cJSON_AddNumberToObject(o, "t_ms", double(sys_os_get_us() / 1000));
  emit(o);
}

void on_state(PcState state, void*) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "type", "state");
  cJSON_AddNumberToObject(o, "state", int(state));
  cJSON_AddStringToObject(o, "name", pc_state_name(state));
  cJSON_AddNumberToObject(o, "t_ms", double(sys_os_get_us() / 1000));
  emit(o);
}

void on_message(const char* text, int len, void*) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "type", "message");
  // Copied by length because cJSON needs a terminated string. A NUL inside the message ends the
  // reported text.
  cJSON_AddStringToObject(o, "text", std::string(text, size_t(len)).c_str());
  emit(o);
}

// Counts calls of on_audio, not bytes; emit_timing reports it as audio_in. It is atomic so that
// the callback and the command loop may use it from different threads.
std::atomic<int> g_audio_in{0};
void on_audio(uint8_t*, int, void*) { g_audio_in++; }

// Access units of an Annex B file: a new one starts at each access unit
// delimiter (type 9); the file is made with them.
std::vector<std::vector<uint8_t>> read_access_units(const char* path) {
  std::vector<std::vector<uint8_t>> aus;
  // No path or an unreadable file gives an empty list, and send_media then sends audio only.
  FILE* f = path ? fopen(path, "rb") : nullptr;
  if (!f) return aus;
  std::vector<uint8_t> data;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) data.insert(data.end(), buf, buf + n);
  fclose(f);
  size_t start = 0;
  // The bound keeps data[i + 3], the NAL header after the start code, inside the file.
  for (size_t i = 0; i + 3 < data.size(); i++) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1F) == 9) {
      // A four-byte start code has one more zero in front, which belongs to the new unit. For 00
      // 00 00 01 09 at offset 100 the match is at i = 101 and sc is 100, so the previous unit ends
      // with byte 99.
      size_t sc = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
      // False for a delimiter at the very start of the file, where an empty unit would otherwise
      // be added.
      if (sc > start) aus.emplace_back(data.begin() + long(start), data.begin() + long(sc));
      start = sc;
    }
  }
  // No delimiter follows the last unit, so it takes the rest of the file. A file without
  // delimiters becomes a single unit.
  if (start < data.size()) aus.emplace_back(data.begin() + long(start), data.end());
  return aus;
}

struct MediaRun {
  PEER_CONNECTION* pc;
  RTP_SENDER sender;  // read by "timing" while the media thread sends
  std::vector<std::vector<uint8_t>> aus;
  double seconds;
  std::atomic<bool> stop{false};
};

// Paced like the media threads: video at 25 fps with wall-clock timestamps,
// PCMA every 20 ms.
void send_media(MediaRun* run) {
  RTP_SENDER& s = run->sender;
  uint8_t pcma[160];
  memset(pcma, 0xD5, sizeof(pcma));
  uint64_t start = sys_os_get_us();
  uint64_t end = start + uint64_t(run->seconds * 1e6);
  uint64_t next_video = start, next_audio = start;
  uint32_t audio_ts = 0;
  int frames = 0, packets = 0, failures = 0;
  size_t au = 0;
  while (!run->stop && sys_os_get_us() < end) {
    uint64_t now = sys_os_get_us();
    if (now >= next_video && !run->aus.empty()) {
      sys_timeval tv;
      sys_os_gettimeofday(&tv);
      uint32_t ts = uint32_t(uint64_t(tv.tv_sec) * 90000 + uint64_t(tv.tv_usec) * 90000 / 1000000);
      std::vector<uint8_t>& frame = run->aus[au++ % run->aus.size()];
      if (rtp_send_h264(&s, frame.data(), int(frame.size()), ts) < 0) failures++;
      frames++;
      next_video += 40000;
    }
    if (now >= next_audio) {
      if (rtp_send_audio(&s, pcma, sizeof(pcma), audio_ts) < 0) failures++;
      audio_ts += 160;
      packets++;
      next_audio += 20000;
    }
    sys_os_sleep_ms(1);
  }
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "type", "sent");
  cJSON_AddNumberToObject(o, "video_frames", frames);
  cJSON_AddNumberToObject(o, "audio_packets", packets);
  cJSON_AddNumberToObject(o, "failures", failures);
  emit(o);
}

void emit_timing(PEER_CONNECTION* pc, const RTP_SENDER* sender) {
  int state = int(pc_get_state(pc));  // acquires what the thread wrote before its last state
  PC_STATS stats;
  pc_get_stats(pc, &stats);
  RTP_SENT_STATS video, audio;
  rtp_sender_get_sent(sender, RTP_MEDIUM_VIDEO, &video);
  rtp_sender_get_sent(sender, RTP_MEDIUM_AUDIO, &audio);
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "type", "timing");
  cJSON_AddNumberToObject(o, "handshake_us", double(__atomic_load_n(&pc->handshake_us, __ATOMIC_RELAXED)));
  cJSON_AddNumberToObject(o, "created_ms", double(pc->created_us / 1000));
  cJSON_AddNumberToObject(o, "create_to_completed_us",
                          pc->completed_us ? double(pc->completed_us - pc->created_us) : -1.0);
  cJSON_AddNumberToObject(o, "dtls_failures", __atomic_load_n(&pc->dtls_failures, __ATOMIC_RELAXED));
  cJSON_AddNumberToObject(o, "audio_in", g_audio_in.load());
  cJSON_AddNumberToObject(o, "state", state);
  cJSON_AddNumberToObject(o, "packets_received", double(stats.packets_received));
  cJSON_AddNumberToObject(o, "bytes_received", double(stats.bytes_received));
  cJSON_AddNumberToObject(o, "rtt_ms", stats.rtt_ms);
  cJSON_AddNumberToObject(o, "packets_lost", stats.packets_lost);
  cJSON_AddNumberToObject(o, "srtp_profile", stats.srtp_profile);
  cJSON_AddStringToObject(o, "srtp_profile_name", srtp_profile_name(stats.srtp_profile));
  cJSON_AddNumberToObject(o, "video_packets_sent", double(video.packets));
  cJSON_AddNumberToObject(o, "video_bytes_sent", double(video.bytes));
  cJSON_AddNumberToObject(o, "audio_packets_sent", double(audio.packets));
  emit(o);
}

}  // namespace

int main(int argc, char** argv) {
  const char* h264 = nullptr;
  const char* log_name = "pc_harness.log";
  const char* srtp_profiles = nullptr;
  PC_CONFIG c;
  memset(&c, 0, sizeof(c));
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--data-channel")) c.data_channel = 1;
    else if (!strcmp(argv[i], "--h264") && i + 1 < argc) h264 = argv[++i];
    else if (!strcmp(argv[i], "--log") && i + 1 < argc) log_name = argv[++i];
    else if (!strcmp(argv[i], "--srtp-profiles") && i + 1 < argc) srtp_profiles = argv[++i];
  }
  log_init(log_name);
  log_set_level(HT_LOG_DBG);

  uint32_t r;
  FILE* urandom = fopen("/dev/urandom", "rb");
  if (!urandom || fread(&r, sizeof(r), 1, urandom) != 1) r = sys_os_get_ms();
  if (urandom) fclose(urandom);
  c.video_codec = SDP_VIDEO_H264;
  c.video_payload_type = RTP_PT_H264;
  c.video_ssrc = r & 0xFFFF;
  c.audio_codec = SDP_AUDIO_PCMA;
  c.audio_payload_type = RTP_PT_PCMA;
  c.audio_ssrc = (r >> 16) & 0xFFFF;
  c.audio_sample_rate = 8000;
  c.audio_channels = 1;
  c.audio_recv = on_audio;
  c.sctp_message = on_message;

  if (pc_net_start(nullptr) != 0) {
    fprintf(stderr, "pc_net_start failed\n");
    return 1;
  }
  PEER_CONNECTION* pc = pc_create(&c, on_offer, on_state);
  if (!pc) {
    fprintf(stderr, "pc_create failed\n");
    return 1;
  }
  // Before the answer: the handshake starts only after it.
  if (srtp_profiles) dtls_srtp_set_profiles(&pc->dtls, srtp_profiles);
  MediaRun run;
  run.pc = pc;
  rtp_sender_init(&run.sender, pc);
  rtp_stream_init(&run.sender.media[RTP_MEDIUM_VIDEO], c.video_ssrc, RTP_PT_H264, rtp_video_cname());
  rtp_stream_init(&run.sender.media[RTP_MEDIUM_AUDIO], c.audio_ssrc, RTP_PT_PCMA, rtp_audio_cname(1));
  run.aus = read_access_units(h264);
  std::thread media;

  char* line = nullptr;
  size_t cap = 0;
  while (getline(&line, &cap, stdin) > 0) {
    cJSON* cmd = cJSON_Parse(line);
    const cJSON* type = cJSON_GetObjectItemCaseSensitive(cmd, "type");
    const char* t = cJSON_IsString(type) ? type->valuestring : "";
    if (!strcmp(t, "answer")) {
      const cJSON* sdp = cJSON_GetObjectItemCaseSensitive(cmd, "sdp");
      int rc = pc_set_remote_description(pc, cJSON_IsString(sdp) ? sdp->valuestring : "");
      cJSON* o = cJSON_CreateObject();
      cJSON_AddStringToObject(o, "type", "answer_result");
      cJSON_AddNumberToObject(o, "result", rc);
      cJSON_AddNumberToObject(o, "t_ms", double(sys_os_get_us() / 1000));
      emit(o);
    } else if (!strcmp(t, "media") && !media.joinable()) {
      const cJSON* sec = cJSON_GetObjectItemCaseSensitive(cmd, "seconds");
      run.seconds = cJSON_IsNumber(sec) ? sec->valuedouble : 5;
      media = std::thread(send_media, &run);
    } else if (!strcmp(t, "timing")) {
      emit_timing(pc, &run.sender);
    } else if (!strcmp(t, "quit")) {
      cJSON_Delete(cmd);
      break;
    }
    cJSON_Delete(cmd);
  }
  free(line);
  run.stop = true;
  if (media.joinable()) media.join();
  uint64_t t0 = sys_os_get_us();
  pc_destroy(pc);
  fprintf(stderr, "pc_destroy took %llu ms\n", (unsigned long long)((sys_os_get_us() - t0) / 1000));
  pc_net_stop();
  log_close();
  return 0;
}
