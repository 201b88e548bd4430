// A fixed set of threads running one batch of jobs at a time.
#include "vq_coding_threads.h"

#include <algorithm>
#include <system_error>

namespace vq_images {

coding_threads::coding_threads(int count) {
  threads_.reserve(static_cast<size_t>(count > 0 ? count : 0));
  for (int i = 0; i < count; i++) {
    try {
      threads_.emplace_back(&coding_threads::run, this, i);
    } catch (const std::system_error &) {
      break;  // the owner's thread runs the jobs of the threads not started
    }
  }
}

coding_threads::~coding_threads() {
  wait();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  batch_ready_.notify_all();
  for (std::thread &t : threads_) t.join();
}

void coding_threads::start(int jobs, const std::function<void(int)> &job) {
  const int on_threads = std::min(jobs, threads());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = job;
    jobs_ = on_threads;
    running_ = on_threads;
    threw_ = false;
    batch_++;
  }
  batch_ready_.notify_all();
  bool threw = false;
  for (int i = on_threads; i < jobs; i++) {
    try {
      job(i);
    } catch (...) {
      threw = true;
    }
  }
  if (threw) {
    std::lock_guard<std::mutex> lock(mutex_);
    threw_ = true;
  }
}

bool coding_threads::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  batch_done_.wait(lock, [this] { return running_ == 0; });
  return !threw_;
}

// Thread index: runs its job of each batch once, until the end is asked.
void coding_threads::run(int index) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    batch_ready_.wait(lock, [&] { return ending_ || batch_ != seen; });
    if (ending_) return;
    seen = batch_;
    if (index >= jobs_) continue;
    const std::function<void(int)> job = job_;
    lock.unlock();
    bool threw = false;
    try {
      job(index);
    } catch (...) {
      threw = true;
    }
    lock.lock();
    threw_ = threw_ || threw;
    if (--running_ == 0) batch_done_.notify_one();
  }
}

}  // namespace vq_images
