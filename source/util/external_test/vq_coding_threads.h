// A fixed set of threads, started once and joined at the end, that run the
// jobs of one batch at a time for the thread that owns them: the PNG strips'
// coders, kept for a file sink's life instead of started for every batch.
// Standard library only.
#ifndef VQ_CODING_THREADS_H
#define VQ_CODING_THREADS_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vq_images {

class coding_threads {
 public:
  // Starts up to count threads; fewer (down to none) when the system has no
  // more to give, and then the owner's thread runs more of the jobs itself.
  explicit coding_threads(int count);
  // Finishes the batch in progress, if any, then ends and joins every thread.
  ~coding_threads();
  coding_threads(const coding_threads &) = delete;
  coding_threads &operator=(const coding_threads &) = delete;

  // How many threads run. Any thread.
  int threads() const { return static_cast<int>(threads_.size()); }

  // Starts a batch: job(i, coder) once for each i below jobs, in the order
  // of i, each on whichever thread takes it first; coder is the taker's
  // number, below threads() for a thread and threads() for the owner, so
  // that no two jobs at once share a coder's state. job is copied and must
  // not wait for the owner. The owner's thread only, never while a batch
  // started and was not yet finished.
  void start(int jobs, const std::function<void(int, int)> &job);

  // Runs the batch's jobs no thread has taken yet on this thread (so that a
  // thread the system keeps waiting delays nothing), then returns once every
  // job has returned: true when none threw (the throw is caught and dropped).
  // Jobs wait on nothing, so this ends once they have run. The owner's
  // thread only; at once when no batch is in progress.
  bool finish();

 private:
  void run(int index);
  void take_jobs(std::unique_lock<std::mutex> &lock, int coder);

  std::mutex mutex_;
  std::condition_variable batch_ready_, batch_done_;  // to the threads, to the owner
  std::function<void(int, int)> job_;
  uint64_t batch_ = 0;  // counts the batches started
  int jobs_ = 0;        // of the batch started last
  int next_ = 0;        // its first job not yet taken
  int unfinished_ = 0;  // its jobs that have not yet returned
  bool threw_ = false;  // one of them threw
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vq_images

#endif
