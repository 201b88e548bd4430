// The session clock, the trace file and the JSON descriptor.
#include "vq_record_writer.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vq_record {

namespace {

int64_t steady_us() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Writes all of the bytes; a reader that is gone takes nothing more.
void write_all(int fd, const char *p_at, size_t left) {
  while (left > 0) {
    const ssize_t n = write(fd, p_at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p_at += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void session_clock::start() {
  start_us_ = steady_us();
}

uint64_t session_clock::elapsed_us() const {
  return static_cast<uint64_t>(steady_us() - start_us_);
}

trace_file::~trace_file() {
  if (owned_) fclose(file_);
}

bool trace_file::open(const char *path, std::string &error) {
  if (strcmp(path, "-") == 0) {
    file_ = stderr;
    return true;
  }
  file_ = fopen(path, "we");
  if (file_ == nullptr) {
    error = strerror(errno);
    return false;
  }
  owned_ = true;
  return true;
}

void trace_file::write(trace_entry &entry) {
  entry.micros = static_cast<int64_t>(clock_.elapsed_us());
  const std::string line = format_trace_line(entry) + "\n";
  std::lock_guard<std::mutex> hold(lock_);
  fwrite(line.data(), 1, line.size(), file_);
  fflush(file_);
}

void trace_file::sent(unsigned char type, const char *p_payload, int length) {
  if (file_ == nullptr) return;
  trace_entry entry;
  entry.sent = true;
  entry.type = type;
  if (length > 0) entry.payload.assign(p_payload, static_cast<size_t>(length));
  write(entry);
}

void trace_file::received(const vq_frame_seen &seen, int type, const char *p_payload,
                          int length) {
  if (file_ == nullptr) return;
  trace_entry entry = received_entry(seen, type, p_payload, length);
  write(entry);
}

json_sink::~json_sink() {
  if (fd_ >= 0) close(fd_);
}

void json_sink::flush() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!buffer_.empty()) write_locked();
}

void json_sink::write_locked() {
  if (fd_ >= 0) write_all(fd_, buffer_.data(), buffer_.size());
  buffer_.clear();
}

void json_sink::write_now_unlocked(const char *p_bytes, size_t size) const {
  if (fd_ >= 0) write_all(fd_, p_bytes, size);
}

}  // namespace vq_record
