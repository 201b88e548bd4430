// Micro-benchmarks of one frame sent and received, over a Unix socket pair
// and over loopback TCP, beside the floor of this frame format (two reads per
// frame into a buffer of one's own) and the raw limit (large reads).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "bench_streams.h"
#include "test_support.h"
#include "vq_ip_util.h"

using namespace vqbench;
using vqtest::frame;

namespace {

// Frames of one payload size, written over and over by a thread of its own
// until the reading side closes.
class frame_feeder {
 public:
  frame_feeder(bool tcp, size_t payload) : block_() {
    connect_pair(pair_, tcp);
    const std::string one = frame('R', std::string(payload, 'p'));
    frame_size_ = one.size();
    for (int i = 0; i < 256; i++) block_ += one;
    thread_ = std::thread([this] {
      try {
        for (;;) vqtest::write_all(pair_.writer, block_);
      } catch (const std::exception &) {  // the reading side closed
      }
    });
  }
  ~frame_feeder() {
    close(pair_.reader);
    pair_.reader = -1;
    thread_.join();
  }
  int reader() const { return pair_.reader; }
  size_t frame_size() const { return frame_size_; }

 private:
  connected_pair pair_;
  std::string block_;
  size_t frame_size_ = 0;
  std::thread thread_;
};

void count(benchmark::State &state, size_t frames, size_t frame_size) {
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.SetBytesProcessed(static_cast<int64_t>(frames * frame_size));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_Recv(benchmark::State &state) {
  frame_feeder feeder(state.range(1) != 0, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    int length = 0;
    char *p_data = nullptr;
    benchmark::DoNotOptimize(vq_tcp_recdata(feeder.reader(), &length, &p_data));
    if (length > 0) free(p_data - 1);
  }
  count(state, state.iterations(), feeder.frame_size());
}

void BM_RecvFloorTwoReads(benchmark::State &state) {
  frame_feeder feeder(state.range(1) != 0, static_cast<size_t>(state.range(0)));
  char buffer[4096];
  for (auto _ : state)
    benchmark::DoNotOptimize(
        read_frame_two_reads(feeder.reader(), buffer, sizeof buffer));
  count(state, state.iterations(), feeder.frame_size());
}

void BM_RecvRawLimit(benchmark::State &state) {
  frame_feeder feeder(state.range(1) != 0, static_cast<size_t>(state.range(0)));
  static char buffer[1 << 20];
  size_t bytes = 0;
  for (auto _ : state)
    bytes += static_cast<size_t>(read(feeder.reader(), buffer, sizeof buffer));
  count(state, bytes / feeder.frame_size(), feeder.frame_size());
}

// The far end drains with large reads, on a thread of its own.
class drain {
 public:
  explicit drain(bool tcp) {
    connect_pair(pair_, tcp);
    thread_ = std::thread([this] {
      static thread_local char buffer[1 << 20];
      while (read(pair_.reader, buffer, sizeof buffer) > 0) {
      }
    });
  }
  ~drain() {
    shutdown(pair_.writer, SHUT_WR);
    thread_.join();
  }
  int writer() const { return pair_.writer; }

 private:
  connected_pair pair_;
  std::thread thread_;
};

void BM_Send(benchmark::State &state) {
  drain sink(state.range(1) != 0);
  std::string payload(static_cast<size_t>(state.range(0)), 'p');
  for (auto _ : state)
    vq_tcp_senddata(sink.writer(), static_cast<int>(payload.size()), 'R',
                    payload.empty() ? nullptr : payload.data());
  count(state, state.iterations(), payload.size() + 5);
}

// The same frame as one write: what the three writes of a send cost.
void BM_SendOneWrite(benchmark::State &state) {
  drain sink(state.range(1) != 0);
  const std::string one =
      frame('R', std::string(static_cast<size_t>(state.range(0)), 'p'));
  for (auto _ : state) vqtest::write_all(sink.writer(), one);
  count(state, state.iterations(), one.size());
}

void sizes(benchmark::internal::Benchmark *b) {
  b->ArgNames({"payload", "tcp"});
  for (int tcp : {0, 1})
    for (int payload : {0, 64, 1024, int{VQ_MAX_PAYLOAD}}) b->Args({payload, tcp});
}

BENCHMARK(BM_Recv)->Apply(sizes);
BENCHMARK(BM_RecvFloorTwoReads)->Apply(sizes);
BENCHMARK(BM_RecvRawLimit)->Apply(sizes);
BENCHMARK(BM_Send)->Apply(sizes);
BENCHMARK(BM_SendOneWrite)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
