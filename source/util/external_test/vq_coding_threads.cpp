// A fixed set of threads running one batch of jobs at a time.
#include "vq_coding_threads.h"

#include <system_error>

namespace vq_images {

coding_threads::coding_threads(int count) {
  threads_.reserve(static_cast<size_t>(count > 0 ? count : 0));
  for (int i = 0; i < count; i++) {
    try {
      threads_.emplace_back(&coding_threads::run, this, i);
    } catch (const std::system_error &) {
      break;  // the owner's thread takes the jobs of the threads not started
    }
  }
}

coding_threads::~coding_threads() {
  finish();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  batch_ready_.notify_all();
  for (std::thread &t : threads_) t.join();
}

void coding_threads::start(int jobs, const std::function<void(int, int)> &job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = job;
    jobs_ = jobs;
    next_ = 0;
    unfinished_ = jobs;
    threw_ = false;
    batch_++;
  }
  batch_ready_.notify_all();
}

bool coding_threads::finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  take_jobs(lock, threads());
  batch_done_.wait(lock, [this] { return unfinished_ == 0; });
  return !threw_;
}

// Runs the batch's jobs not yet taken, one at a time, with the lock held
// only between them.
void coding_threads::take_jobs(std::unique_lock<std::mutex> &lock, int coder) {
  while (next_ < jobs_) {
    const int job = next_++;
    const std::function<void(int, int)> run_job = job_;
    lock.unlock();
    bool threw = false;
    try {
      run_job(job, coder);
    } catch (...) {
      threw = true;
    }
    lock.lock();
    threw_ = threw_ || threw;
    if (--unfinished_ == 0) batch_done_.notify_one();
  }
}

// Thread index: takes jobs of each batch started, until the end is asked.
void coding_threads::run(int index) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    batch_ready_.wait(lock, [&] { return ending_ || batch_ != seen; });
    if (ending_) return;
    seen = batch_;
    take_jobs(lock, index);
  }
}

}  // namespace vq_images
