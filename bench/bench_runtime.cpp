// link: runtime
// Pool pop/push cost and queue throughput with several producers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/hqueue.h"
#include "runtime/ppstack.h"

namespace {

// Times a pool's pop and push on a single thread, once returning the unit with pps_fl_push and
// once with pps_fl_push_tail, then times a small queue filled by several threads and emptied by
// the benchmark thread. Every benchmark creates and frees its own pool or queue.
void BM_PoolPopPush(benchmark::State& state) {
  PPS_CTX* pool = pps_ctx_fl_init(256, 2048);
  for (auto _ : state) {
    void* u = pps_fl_pop(pool);
    benchmark::DoNotOptimize(u);
    pps_fl_push(pool, u);
  }
  pps_fl_free(pool);
}
BENCHMARK(BM_PoolPopPush);

void BM_PoolPopPushTail(benchmark::State& state) {
  PPS_CTX* pool = pps_ctx_fl_init(256, 2048);
  for (auto _ : state) {
    void* u = pps_fl_pop(pool);
    benchmark::DoNotOptimize(u);
    pps_fl_push_tail(pool, u);
  }
  pps_fl_free(pool);
}
BENCHMARK(BM_PoolPopPushTail);

struct Msg {
  uint32_t msg_type;
  uint32_t index;
  uint64_t data[2];
};

// N producers put into a 16-slot blocking queue; one consumer takes.
void BM_HQueueProducers(benchmark::State& state) {
  const int producers = int(state.range(0));
  const int per_producer = 50000;
  int64_t total = 0;
  for (auto _ : state) {
    // Creating the queue and threads is timed too, spread over 50,000 messages per producer.
    HQUEUE* q = hqCreate(16, sizeof(Msg), HQ_PUT_WAIT | HQ_GET_WAIT);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++)
      threads.emplace_back([q] {
        Msg m{1, 0, {0, 0}};
        for (int i = 0; i < per_producer; i++) hqBufPut(q, &m);
      });
    Msg m;
    // Takes exactly as many messages as are put, 200,000 for four producers; expecting more would
    // block forever.
    for (int i = 0; i < producers * per_producer; i++) hqBufGet(q, &m);
    // The producers use q, so they must finish before it is deleted.
    for (auto& t : threads) t.join();
    hqDelete(q);
    total += int64_t(producers) * per_producer;
  }
  state.SetItemsProcessed(total);
}
BENCHMARK(BM_HQueueProducers)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
