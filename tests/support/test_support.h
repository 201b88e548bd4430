// Support for the tests, the fuzzers and the benchmarks: descriptors, socket
// pairs, frames as bytes, a child process on pipes and a scripted fake
// controller on a loopback address. Uses no test framework.
#ifndef VQ_TEST_SUPPORT_H
#define VQ_TEST_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vq_ip_util.h"

namespace vqtest {

using bytes = std::string;  // raw octets, NULs included
using namespace std::chrono_literals;
constexpr auto deadline = 10s;     // default limit of every wait
constexpr size_t line_max = 3071;  // the longest command line one frame carries

// Owns a descriptor and closes it.
class fd_guard {
 public:
  explicit fd_guard(int fd = -1) : fd_(fd) {}
  fd_guard(fd_guard &&other) noexcept : fd_(other.release()) {}
  fd_guard &operator=(fd_guard &&other) noexcept;
  ~fd_guard() { reset(); }
  int get() const { return fd_; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_;
};

struct fd_pair {
  fd_guard a, b;
};

fd_pair socket_pair(int type);  // AF_UNIX pair of the given socket type
fd_pair loopback_tcp_pair();    // a connected TCP pair on 127.0.H.L: a, the client end
// A TCP connection to address, port 8086; an empty guard when it is refused.
fd_guard connect_to(const std::string &address);

// A fuzzer's input read a byte at a time: 0 once it is used up.
struct input_reader {
  const uint8_t *p = nullptr;
  size_t left = 0;
  uint8_t next() {
    if (left == 0) return 0;
    left--;
    return *p++;
  }
  // What is left, all of it.
  std::string rest() {
    std::string text(reinterpret_cast<const char *>(p), left);
    left = 0;
    return text;
  }
};

// One frame on the wire: length field, type byte, payload.
bytes frame(unsigned char type, const bytes &payload = "");
bytes length_field(unsigned value);  // four bytes, big-endian

// Writes all of data to a socket or a pipe; throws once the peer is gone.
void write_all(int fd, const bytes &data);
// Reads until the end of the stream.
bytes read_to_end(int fd);
// Ends the process when a fuzzer's or a benchmark's check fails.
void require(bool ok);
// Reads exactly n bytes within the limit; fewer if the peer closed or time ran out.
bytes read_for(int fd, size_t n, std::chrono::milliseconds limit = deadline);
// True once fd's receive queue holds at least n bytes, false after limit.
bool queued_within(int fd, size_t n, std::chrono::milliseconds limit);
// True when nothing at all arrives on fd within the limit.
bool stays_silent(int fd, std::chrono::milliseconds limit);

// Polls done every 10 ms until it is true; false when the limit passes first.
template <class Condition>
bool wait_until(Condition done, std::chrono::milliseconds limit = deadline) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Collects everything a descriptor delivers, on a thread of its own.
class output_collector {
 public:
  // With keep false the bytes are read and dropped (a benchmark's drain).
  explicit output_collector(int fd, bool keep = true);
  ~output_collector();
  std::string text();
  size_t count(const std::string &needle);  // occurrences in the text so far
  // Waits until the collected text contains needle; false on time-out.
  bool wait_for(const std::string &needle, std::chrono::milliseconds limit = deadline);
  bool wait_for_count(const std::string &needle, size_t count,
                      std::chrono::milliseconds limit = deadline);
  void wait_closed(std::chrono::milliseconds limit = deadline);

 private:
  void run();
  fd_guard fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool closed_ = false;
  bool keep_;
  std::thread reader_;
};

// How a child's standard streams are set up.
struct spawn_options {
  int tty_fd = -1;              // a terminal for input and output instead of pipes
  bool stdin_closed = false;    // start with descriptor 0 closed
  bool stdout_null = false;     // output to /dev/null, not collected
  bool stdout_dropped = false;  // output to a pipe that is read, not kept
  bool one_cpu = false;         // the child runs on one CPU, so its threads take turns
  bool stdout_closed = false;   // start with descriptor 1 closed
  bool stdout_unread = false;   // output to a pipe that nobody reads
  std::string stdout_path;      // output to this file (e.g. /dev/full)
  std::string stdin_path;       // input from this file
};

// A program run with its standard input, output and error on pipes (or as
// spawn_options say). Killed if still running when destroyed.
class child_process {
 public:
  explicit child_process(const std::vector<std::string> &argv, spawn_options how = {});
  child_process(const child_process &) = delete;
  child_process &operator=(const child_process &) = delete;
  ~child_process();
  void write_stdin(const bytes &data);
  void close_stdin();
  // Exit status, or -1 when the process did not end within the limit.
  int wait_exit(std::chrono::milliseconds limit = deadline);
  bool running();
  pid_t pid() const { return pid_; }
  output_collector &out() { return *out_; }
  output_collector &err() { return *err_; }
  long peak_rss_kb() const { return peak_rss_kb_; }    // after wait_exit
  double cpu_seconds() const { return cpu_seconds_; }  // after wait_exit

 private:
  pid_t pid_ = -1;
  fd_guard stdin_;
  std::unique_ptr<output_collector> out_;
  std::unique_ptr<output_collector> err_;
  fd_guard unread_stdout_;  // the read side of a pipe nobody reads
  int status_ = -1;
  long peak_rss_kb_ = 0;
  double cpu_seconds_ = 0;
};

// Binds a TCP socket to a free 127.0.H.L on port, starting at a random one
// so that parallel and repeated runs rarely collide; listening or just
// bound. Throws when none is free.
fd_guard bind_loopback(std::string &address, bool listening, int port);

// A controller on 127.0.H.L, port 8086 unless told, chosen so that tests can run
// side by side. Plays a script: accept, expect exact bytes, send bytes.
class fake_controller {
 public:
  explicit fake_controller(int port = VQ_SERVER_PORT);
  const std::string &address() const { return address_; }
  bool accept_client(std::chrono::milliseconds limit = deadline);
  // Reads exactly as many bytes as expected holds and returns them.
  bytes receive(size_t n, std::chrono::milliseconds limit = deadline);
  void send(const bytes &data);
  bool silent(std::chrono::milliseconds limit) {
    return stays_silent(conn_.get(), limit);
  }
  // True when no further byte comes within the limit (a close counts as none).
  bool sends_nothing_more(std::chrono::milliseconds limit) {
    return read_for(conn_.get(), 1, limit).empty();
  }
  void close_connection() { conn_.reset(); }
  int connection() const { return conn_.get(); }

 private:
  std::string address_;  // before listener_, which is made with it
  fd_guard listener_;
  fd_guard conn_;
};

// A file name of its own in the temporary folder, removed with the object.
class temp_path {
 public:
  temp_path();
  temp_path(const temp_path &) = delete;
  temp_path &operator=(const temp_path &) = delete;
  ~temp_path();
  const std::string &path() const { return path_; }
  bytes contents() const;  // "" when there is no such file

 private:
  std::string path_;
};

// A pseudo-terminal: the master side for the test, the slave side for a child
// to take as its terminal. Throws when the system gives none.
struct pseudo_terminal {
  pseudo_terminal();
  fd_guard master, slave;
};

// A folder of its own in the temporary folder, removed with what it holds.
class temp_dir {
 public:
  temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  ~temp_dir();
  const std::string &path() const { return path_; }
  std::vector<std::string> names() const;  // the files in it, sorted, dot files too

 private:
  std::string path_;
};

// The two ways to receive frames: the routine of two reads per frame, and
// the buffered frame reader.
enum class receive_path { two_reads, buffered, lent };

// What a receive path made of a byte stream: one line per call (its result,
// length, payload in hex and what it saw), and everything it printed on
// standard output and standard error, in one text.
struct receive_log {
  std::string calls;
  std::string printed;
  bool operator==(const receive_log &) const = default;
};

// Sends the pieces one after another through a socket pair, each only once
// the one before has been read, then closes; receives until a call returns 0.
// Standard output and error are the log's while it runs.
receive_log receive_stream(receive_path path, const std::vector<bytes> &pieces);
// What the frame decoder makes of a whole stream, frame after frame until
// a result of 0 (its end, or a length field that opens no frame): one line
// per frame in the receive paths' form, and how many length warnings it gave.
struct decoded_log {
  std::string calls;
  int warnings = 0;
};
decoded_log decode_stream(const bytes &stream);
// The stream cut into pieces of the given sizes, cyclically (0 counts as 1).
std::vector<bytes> cut_into(const bytes &stream, const std::vector<size_t> &sizes);

// One member of a JSON object: a string's decoded bytes, or any other
// value's text as written.
struct json_member {
  bool is_string = false;
  std::string value;
};
// Parses text as one JSON object by RFC 8259, strictly (UTF-8 checked, no
// trailing text); its members in order, or false.
bool parse_json_object(const std::string &text,
                       std::vector<std::pair<std::string, json_member>> &members);
// True when bytes are valid UTF-8 (RFC 3629).
bool valid_utf8(std::string_view bytes);

// Reserves a loopback address 127.0.H.L whose port 8086 refuses connections
// (bound, not listening) for as long as the returned descriptor is open.
fd_guard reserve_refusing_address(std::string &address);

// A camera-like image of 12-bit samples: noise around a background and a
// few bright spots, the same for the same seed. Each sample is sample_bytes
// wide: 1 (the top 8 bits) or 2, little- or big-endian.
std::vector<bytes> microscope_rows(int width, int height, int sample_bytes,
                                   bool little_endian, unsigned seed = 1);

}  // namespace vqtest

#endif
