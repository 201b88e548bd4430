// The PNG strips' coding threads: every job of every batch runs once, with a
// coder number no other job holds at the time, and is done when finish
// returns; with the threads free to run in any order on many CPUs, and
// taking turns on one.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vq_coding_threads.h"

namespace {

using vq_images::coding_threads;

constexpr auto deadline = std::chrono::seconds(60);  // a hang fails the test

// Runs body on a thread of its own; the process ends with a failure when
// body has not returned by the deadline (a lost wake-up hangs forever).
template <typename Body>
void within_deadline(Body body) {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread t([&] {
    body();
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    finished.notify_one();
  });
  std::unique_lock<std::mutex> lock(mutex);
  if (!finished.wait_for(lock, deadline, [&] { return done; })) {
    fprintf(stderr, "coding threads hung\n");
    _exit(1);
  }
  lock.unlock();
  t.join();
}

// The process on one CPU while it lives (threads started then inherit it).
class one_cpu {
 public:
  one_cpu() {
    sched_getaffinity(0, sizeof all_, &all_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
      if (CPU_ISSET(cpu, &all_)) {
        CPU_SET(cpu, &one);
        break;
      }
    sched_setaffinity(0, sizeof one, &one);
  }
  ~one_cpu() { sched_setaffinity(0, sizeof all_, &all_); }

 private:
  cpu_set_t all_;
};

struct batch_case {
  const char *name;
  int threads, jobs;  // jobs beyond threads wait for the owner or a free thread
  bool pinned;
};

const batch_case batch_cases[] = {
    {"ThreeThreadsThreeJobs", 3, 3, false},
    {"ThreeThreadsOneJob", 3, 1, false},
    {"ThreeThreadsNoJob", 3, 0, false},
    {"OneThreadFourJobs", 1, 4, false},
    {"NoThreadTwoJobs", 0, 2, false},
    {"ThreeThreadsThreeJobsOneCpu", 3, 3, true},
    {"ThreeThreadsFiveJobsOneCpu", 3, 5, true},
};

class CodingThreads : public testing::TestWithParam<batch_case> {};

// Many batches back to back, each with a job count of its own, so that a
// thread that missed a start, a job run twice or after finish, or two jobs
// at once on one coder's state shows.
TEST_P(CodingThreads, EachJobOnceOnAFreeCoderBeforeFinishReturns) {
  const batch_case &c = GetParam();
  constexpr int batches = 2000;
  std::unique_ptr<one_cpu> pin = c.pinned ? std::make_unique<one_cpu>() : nullptr;
  within_deadline([&] {
    coding_threads coders(c.threads);
    ASSERT_EQ(coders.threads(), c.threads);
    const std::thread::id owner = std::this_thread::get_id();
    const size_t slots = static_cast<size_t>(c.jobs) + 1;
    std::vector<std::atomic<int>> runs(slots), busy(static_cast<size_t>(c.threads) + 1);
    std::atomic<int> misplaced = 0;  // a coder number off its thread, or shared
    for (int b = 0; b < batches; b++) {
      const int jobs =
          b % 7 == 6 ? 0 : c.jobs - b % 2 * (c.jobs > 0);  // all, one less, none
      for (auto &r : runs) r = 0;
      std::atomic<int> started = 0;
      coders.start(jobs, [&](int i, int coder) {
        const bool on_owner = std::this_thread::get_id() == owner;
        if (coder < 0 || coder > c.threads || on_owner != (coder == c.threads) ||
            busy[static_cast<size_t>(coder)].exchange(1) != 0)
          misplaced++;
        started++;
        // The owner's job lasts until the threads have taken the others,
        // theirs a while longer: finish must wait for them.
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (on_owner && c.threads > 0 && started < jobs &&
               std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
        for (int k = 0; !on_owner && k < 20; k++) std::this_thread::yield();
        runs[static_cast<size_t>(i)]++;
        busy[static_cast<size_t>(coder)] = 0;
      });
      ASSERT_TRUE(coders.finish());
      for (int i = 0; i < c.jobs + 1; i++)
        ASSERT_EQ(runs[static_cast<size_t>(i)].load(), i < jobs ? 1 : 0)
            << "job " << i << " of batch " << b;
    }
    EXPECT_EQ(misplaced.load(), 0);
  });
}

INSTANTIATE_TEST_SUITE_P(Batches, CodingThreads, testing::ValuesIn(batch_cases),
                         [](const testing::TestParamInfo<batch_case> &info) {
                           return std::string(info.param.name);
                         });

// A job that throws fails its batch alone: the threads live on.
TEST(CodingThreadsFaults, ThrowFailsItsBatchOnly) {
  within_deadline([] {
    coding_threads coders(3);
    for (int thrower : {0, 2, 3, 5}) {  // the first job, the last
      coders.start(6, [&](int i, int) {
        if (i == thrower) throw std::runtime_error("no memory");
      });
      EXPECT_FALSE(coders.finish()) << thrower;
      std::atomic<int> runs = 0;
      coders.start(6, [&](int, int) { runs++; });
      EXPECT_TRUE(coders.finish());
      EXPECT_EQ(runs.load(), 6);
    }
  });
}

// Ended with a batch started and not waited for, or none ever started, the
// threads finish their jobs and are joined.
TEST(CodingThreadsFaults, EndsWithABatchInProgressOrNone) {
  within_deadline([] {
    std::atomic<int> runs = 0;
    {
      coding_threads coders(3);
      coders.start(3, [&](int, int) {
        std::this_thread::yield();
        runs++;
      });
    }
    EXPECT_EQ(runs.load(), 3);
    { coding_threads idle(3); }
    one_cpu pin;
    { coding_threads idle(3); }
  });
}

}  // namespace
