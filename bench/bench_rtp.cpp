// link: webrtc runtime
// Packetize + SRTP protect + send throughput of the RTP sender on one core:
// 1200-byte H.264 NAL units (one packet each), with and without the history
// of sent packets kept for resends, a large key picture cut into FU-A
// fragments, and 160-byte PCMA packets; and one resend for a NACK (history
// look-up, retransmission packet, SRTP, send). Packets go to a loopback
// socket that nobody reads (the kernel drops them once its buffer is full).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "webrtc/peer_connection.h"
#include "webrtc/peer_connection_internal.h"
#include "webrtc/rtp_history.h"
#include "webrtc/rtp_sender.h"

namespace {

// A peer connection reduced to its send path: agent socket, selected pair,
// outbound SRTP session.
struct SendPath {
  PEER_CONNECTION* pc = nullptr;
  int sink = -1;
  RTP_SENDER sender;

  SendPath() {
    log_set_level(HT_LOG_FATAL);
    pc = static_cast<PEER_CONNECTION*>(calloc(1, sizeof(PEER_CONNECTION)));
    pc->mutex = sys_os_create_mutex();
    udp_socket_open(&pc->agent.sock);
    udp_socket_bind(&pc->agent.sock, 0);
    pc->agent.io = &pc->agent.sock;
    udp_socket_set_timeout(&pc->agent.sock, 1, 0);
    sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
    transport_addr_from_sockaddr(&pc->agent.pairs[0].remote.addr, &a);
    pc->agent.pair_count = 1;
    pc->agent.current_pair = &pc->agent.pairs[0];
    uint8_t master[SRTP_MASTER_BYTES];
    for (int i = 0; i < SRTP_MASTER_BYTES; i++) master[i] = uint8_t(i * 11 + 3);
    srtp_session_create(&pc->dtls.outbound_session, master, 0, 0);
    pc->dtls.srtp_state = DtlsSrtpState::Ready;
    pc->media_ready = 1;
    rtp_sender_init(&sender, pc);
    rtp_stream_init(&sender.media[RTP_MEDIUM_VIDEO], 0x1234, RTP_PT_H264, rtp_video_cname());
    rtp_stream_init(&sender.media[RTP_MEDIUM_AUDIO], 0x4321, RTP_PT_PCMA, rtp_audio_cname(1));
  }
  ~SendPath() {
    srtp_session_free(&pc->dtls.outbound_session);
    udp_socket_close(&pc->agent.sock);
    sys_os_destroy_mutex(pc->mutex);
    free(pc);
    close(sink);
  }
};

// An access unit of count NAL units of nal_size bytes each.
std::vector<uint8_t> access_unit(int count, int nal_size) {
  std::vector<uint8_t> au;
  for (int i = 0; i < count; i++) {
    au.insert(au.end(), {0, 0, 0, 1, uint8_t(i == 0 ? 0x65 : 0x41)});
    for (int k = 1; k < nal_size; k++) au.push_back(uint8_t(1 + (k * 7) % 251));
  }
  return au;
}

// Arg 1: every packet is kept in the history too.
void BM_RtpH264Fragments1200(benchmark::State& state) {
  SendPath path;
  RTP_HISTORY* history = state.range(0) ? rtp_history_create() : nullptr;
  path.sender.media[RTP_MEDIUM_VIDEO].history = history;
  std::vector<uint8_t> au = access_unit(100, 1200);
  uint32_t ts = 0;
  for (auto _ : state) {
    if (rtp_send_h264(&path.sender, au.data(), int(au.size()), ts) < 0) {
      state.SkipWithError("send failed");
      break;
    }
    ts += 3000;
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 100);
  state.SetBytesProcessed(int64_t(state.iterations()) * 100 * 1200);
  state.counters["packets/s"] = benchmark::Counter(double(state.iterations()) * 100, benchmark::Counter::kIsRate);
  rtp_history_destroy(history);
}
BENCHMARK(BM_RtpH264Fragments1200)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One packet a NACK asks for, resent on the retransmission stream.
void BM_RtpResendForNack(benchmark::State& state) {
  SendPath path;
  RTP_HISTORY* history = rtp_history_create();
  path.sender.media[RTP_MEDIUM_VIDEO].history = history;
  path.pc->config.video_history = history;
  path.pc->config.video_rtx_ssrc = 0x5678;
  path.pc->rtx_payload_type = RTP_PT_H264_RTX;
  std::vector<uint8_t> au = access_unit(RTP_HISTORY_SLOTS, 1200);
  rtp_send_h264(&path.sender, au.data(), int(au.size()), 0);
  uint64_t now = sys_os_get_us();
  uint16_t seq = 0;
  for (auto _ : state) {
    if (pc_resend(path.pc, seq, now, 0) != RtpHistoryTake::Resend) {
      state.SkipWithError("not in the history");
      break;
    }
    seq = uint16_t((seq + 1) % RTP_HISTORY_SLOTS);
  }
  state.counters["resends/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  rtp_history_destroy(history);
}
BENCHMARK(BM_RtpResendForNack)->Unit(benchmark::kMicrosecond);

void BM_RtpH264KeyPictureFuA(benchmark::State& state) {
  SendPath path;
  const int size = int(state.range(0));
  std::vector<uint8_t> au = access_unit(1, size);
  int64_t packets = (size - 1 + RTP_H264_MAX_FRAGMENT - 2) / RTP_H264_MAX_FRAGMENT + 1;
  uint32_t ts = 0;
  for (auto _ : state) {
    if (rtp_send_h264(&path.sender, au.data(), int(au.size()), ts) < 0) {
      state.SkipWithError("send failed");
      break;
    }
    ts += 3000;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
  state.counters["packets/s"] =
      benchmark::Counter(double(state.iterations()) * double(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RtpH264KeyPictureFuA)->Arg(120000)->Unit(benchmark::kMicrosecond);

void BM_RtpPcma160(benchmark::State& state) {
  SendPath path;
  uint8_t frame[160];
  memset(frame, 0xD5, sizeof(frame));
  uint32_t ts = 0;
  for (auto _ : state) {
    if (rtp_send_audio(&path.sender, frame, sizeof(frame), ts) < 0) {
      state.SkipWithError("send failed");
      break;
    }
    ts += 160;
  }
  state.counters["packets/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RtpPcma160);

}  // namespace
