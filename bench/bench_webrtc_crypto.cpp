// link: webrtc runtime
// Cost of a DTLS-SRTP context (P-256 ECDSA key and certificate, on the path
// to the first picture of every browser session unless the stock had one)
// and SRTP throughput for 1200-byte RTP packets on one core, for the
// AES-CM/HMAC-SHA1-80 and AEAD_AES_128_GCM profiles.
#include <benchmark/benchmark.h>

#include <cstring>

#include "runtime/sys_log.h"
#include "webrtc/dtls_srtp.h"
#include "webrtc/srtp_session.h"

namespace {

// Times the set-up and release of a DTLS-SRTP context, then the protection and unprotection of
// single RTP packets. Both packet benchmarks write headers with fill_rtp and take sessions from
// make_session, whose fixed key bytes let an inbound session open what an outbound one produced.
// The packet size includes the 12-byte header, which leaves 1188 bytes of payload.
constexpr int kPacket = 1200;

void BM_DtlsSrtpInit(benchmark::State& state) {
  log_set_level(HT_LOG_FATAL);
  static DTLS_SRTP ctx;
  // Once per process, not per session: libsrtp's crypto library and the
  // shared DTLS configuration.
  if (dtls_srtp_init(&ctx) == 0) dtls_srtp_free(&ctx);
  for (auto _ : state) {
    if (dtls_srtp_init(&ctx) != 0) {
      state.SkipWithError("dtls_srtp_init failed");
      break;
    }
    benchmark::DoNotOptimize(ctx.fingerprint[0]);
    dtls_srtp_free(&ctx);
  }
}
BENCHMARK(BM_DtlsSrtpInit)->Unit(benchmark::kMillisecond)->Iterations(30);

void fill_rtp(uint8_t* p, uint16_t seq, uint32_t ssrc) {
  // 0x80 is RTP version 2 without padding, extension or contributing sources. Multi-byte fields
  // follow in network byte order: seq 2 gives timestamp 6000, stored as 00 00 17 70.
  p[0] = 0x80;
  p[1] = 96;
  p[2] = uint8_t(seq >> 8);
  p[3] = uint8_t(seq);
  uint32_t ts = uint32_t(seq) * 3000;
  p[4] = uint8_t(ts >> 24);
  p[5] = uint8_t(ts >> 16);
  p[6] = uint8_t(ts >> 8);
  p[7] = uint8_t(ts);
  p[8] = uint8_t(ssrc >> 24);
  p[9] = uint8_t(ssrc >> 16);
  p[10] = uint8_t(ssrc >> 8);
  p[11] = uint8_t(ssrc);
}

srtp_t make_session(uint16_t profile, int inbound) {
  srtp_lib_init();
  uint8_t master[SRTP_MASTER_BYTES];
  // The same bytes on every call, so separately made sessions share their keys.
  for (int i = 0; i < SRTP_MASTER_BYTES; i++) master[i] = uint8_t(i * 13 + 1);
  srtp_t s = nullptr;
  srtp_session_create(&s, master, profile, inbound);
  return s;
}

// Protect as the media threads do: header written, payload copied in,
// protected in place.
void BM_SrtpProtect1200(benchmark::State& state) {
  srtp_t out = make_session(uint16_t(state.range(0)), 0);
  if (!out) {
    state.SkipWithError("srtp session");
    return;
  }
  static uint8_t payload[kPacket];
  memset(payload, 0x5A, sizeof(payload));
  uint8_t pkt[kPacket + SRTP_TRAILER_ROOM];
  uint16_t seq = 0;
  for (auto _ : state) {
    fill_rtp(pkt, seq++, 0x1234);
    memcpy(pkt + 12, payload, kPacket - 12);
    int n = srtp_session_protect_rtp(out, pkt, kPacket, int(sizeof(pkt)));
    if (n < 0) {
      state.SkipWithError("protect failed");
      break;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kPacket);
  srtp_session_free(&out);
}
BENCHMARK(BM_SrtpProtect1200)
    ->Arg(SRTP_PROFILE_AES128_CM_SHA1_80)
    ->Arg(SRTP_PROFILE_AEAD_AES_128_GCM)
    ->ArgName("profile");

// Unprotect of what a browser sends (the peer connection thread's work).
void BM_SrtpUnprotect1200(benchmark::State& state) {
  srtp_t out = make_session(uint16_t(state.range(0)), 0);
  srtp_t in = make_session(uint16_t(state.range(0)), 1);
  constexpr int kBatch = 4096;
  static uint8_t pkts[kBatch][kPacket + SRTP_TRAILER_ROOM];
  static int lens[kBatch];
  uint8_t work[kPacket + SRTP_TRAILER_ROOM];
  uint16_t seq = 0;
  int i = kBatch;
  for (auto _ : state) {
    if (i == kBatch) {
      state.PauseTiming();
      for (int k = 0; k < kBatch; k++) {
        fill_rtp(pkts[k], seq++, 0x4321);
        memset(pkts[k] + 12, 0x33, kPacket - 12);
        lens[k] = srtp_session_protect_rtp(out, pkts[k], kPacket, int(sizeof(pkts[k])));
      }
      i = 0;
      state.ResumeTiming();
    }
    memcpy(work, pkts[i], size_t(lens[i]));
    int n = srtp_session_unprotect_rtp(in, work, lens[i]);
    if (n != kPacket) {
      state.SkipWithError("unprotect failed");
      break;
    }
    i++;
  }
  state.SetItemsProcessed(state.iterations());
  srtp_session_free(&out);
  srtp_session_free(&in);
}
BENCHMARK(BM_SrtpUnprotect1200)
    ->Arg(SRTP_PROFILE_AES128_CM_SHA1_80)
    ->Arg(SRTP_PROFILE_AEAD_AES_128_GCM)
    ->ArgName("profile");

}  // namespace
