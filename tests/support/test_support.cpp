/*
 * Runs programs, sockets and byte streams for the tests and collects what comes back. Descriptors
 * are held in guards that close them, and waits on them compare a steady clock with an end time
 * fixed at the start. A child process feeds collector threads, which end when its output closes,
 * so a child must be dead before its collectors are destroyed. The receive and decode helpers turn
 * one byte stream into text lines of the same form, so that different ways of reading it can be
 * compared as strings. The JSON reader, the UTF-8 check and the image maker work on memory alone.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

extern char **environ;

namespace vqtest {

namespace {

// Converts an end time to a poll timeout. A time already past gives 0, because poll takes a
// negative timeout as no limit at all. Fractions are cut off, so less than a millisecond left also
// gives 0 and poll just looks once.
int remaining_ms(std::chrono::steady_clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      end - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Polls fd for input until the end time; true when readable.
bool readable_before(int fd, std::chrono::steady_clock::time_point end) {
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, remaining_ms(end));
    // A signal cuts poll short. The retry works out the time left afresh, so repeated signals do
    // not stretch the limit.
    if (n < 0 && errno == EINTR) continue;
    // A hang-up or a socket error also makes poll return a positive count, so a closed peer counts
    // as readable here and the caller's next read finds out.
    return n > 0;
  }
}

// Takes the reason from errno, so the call being checked must be the last one that touched it.
// Calls that return their error code instead need errno set by hand first, as the child_process
// constructor does.
void check(bool ok, const char *what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

}  // namespace

fd_guard &fd_guard::operator=(fd_guard &&other) noexcept {
  // Releasing the other guard before the reset makes moving a guard onto itself harmless: fd_ is
  // -1 by then, so nothing is closed and the descriptor is put back.
  reset(other.release());
  return *this;
}

int fd_guard::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void fd_guard::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

fd_pair socket_pair(int type) {
  int fds[2];
  check(socketpair(AF_UNIX, type, 0, fds) == 0, "socketpair");
  return {fd_guard(fds[0]), fd_guard(fds[1])};
}

bool queued_within(int fd, size_t n, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int queued = 0;
    // FIONREAD tells how many bytes wait without taking them, so a later read still gets them all.
    // The queue is looked at before the clock, so even a limit of 0 gets one look.
    if (ioctl(fd, FIONREAD, &queued) == 0 && static_cast<size_t>(queued) >= n)
      return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
}

fd_guard connect_to(const std::string &address) {
  fd_guard sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(VQ_SERVER_PORT);
  inet_aton(address.c_str(), &addr.sin_addr);
  if (connect(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
    sock.reset();
  return sock;
}

fd_pair loopback_tcp_pair() {
  std::string address;
  // Port 0 lets the system choose a free port, which getsockname then reports. The connect below
  // finishes against the listen queue before accept is called, so one thread can make both ends.
  fd_guard listener = bind_loopback(address, true, 0);
  struct sockaddr_in bound = {};
  socklen_t size = sizeof bound;
  check(getsockname(listener.get(), reinterpret_cast<sockaddr *>(&bound), &size) == 0,
        "getsockname");
  fd_guard client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  check(connect(client.get(), reinterpret_cast<sockaddr *>(&bound), size) == 0,
        "connect");
  fd_guard server(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  check(server.get() >= 0, "accept");
  return {std::move(client), std::move(server)};
}

bytes length_field(unsigned value) {
  bytes out(4, '\0');
  // The highest byte goes first: 258 becomes 00 00 01 02, with shifts of 24, 16, 8 and 0.
  for (int i = 0; i < 4; i++) out[i] = static_cast<char>(value >> (24 - 8 * i));
  return out;
}

bytes frame(unsigned char type, const bytes &payload) {
  // The length field counts the type byte as well as the payload but not itself: a payload of 3
  // bytes announces 4 and takes 8 bytes on the wire.
  return length_field(static_cast<unsigned>(payload.size()) + 1) +
         static_cast<char>(type) + payload;
}

void write_all(int fd, const bytes &data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error, which check throws, instead of a
    // SIGPIPE that would end the test process. The flag exists only for sockets, so a pipe answers
    // ENOTSOCK and is written with plain write.
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    check(n >= 0, "write");
    done += static_cast<size_t>(n);
  }
}

bytes read_to_end(int fd) {
  bytes out;
  char chunk[65536];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
    out.append(chunk, static_cast<size_t>(n));
  return out;
}

void require(bool ok) {
  // Unlike assert, abort still works in a build with NDEBUG, and a fuzzer sees it as a crash.
  if (!ok) abort();
}

bytes read_for(int fd, size_t n, std::chrono::milliseconds limit) {
  // The limit covers the whole call, not each read: the end time is fixed once, and bytes that
  // trickle in do not extend it.
  auto end = std::chrono::steady_clock::now() + limit;
  bytes out;
  char chunk[65536];
  while (out.size() < n && readable_before(fd, end)) {
    // Never asks for more than is still missing, so bytes that follow the n wanted ones stay
    // queued for the next call.
    size_t want = std::min(sizeof chunk, n - out.size());
    ssize_t got = read(fd, chunk, want);
    if (got <= 0) break;
    out.append(chunk, static_cast<size_t>(got));
  }
  return out;
}

bool stays_silent(int fd, std::chrono::milliseconds limit) {
  // The end of the stream makes the descriptor readable too, so a peer that closes does not count
  // as silent. fake_controller::sends_nothing_more takes the opposite view.
  return !readable_before(fd, std::chrono::steady_clock::now() + limit);
}

// ---- output_collector ----

output_collector::output_collector(int fd, bool keep)
    : fd_(fd), keep_(keep), reader_([this] { run(); }) {}

// The join returns once run has seen the end of the stream or a read error, so the writing end
// must be closed by then or this blocks. The thread is declared as the last member, so it starts
// after the mutex and the text it uses are made.
output_collector::~output_collector() {
  reader_.join();
}

void output_collector::run() {
  char chunk[65536];
  for (;;) {
    ssize_t got = read(fd_.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // The lock is taken after the read, so text and the waits can get in while the thread is
    // blocked waiting for output.
    std::lock_guard<std::mutex> lock(mutex_);
    if (got <= 0) {
      closed_ = true;
      changed_.notify_all();
      return;
    }
    if (keep_) text_.append(chunk, static_cast<size_t>(got));
    changed_.notify_all();
  }
}

std::string output_collector::text() {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

// Counts matches that do not overlap, as the search goes on behind each one: "aa" is found once in
// "aaa" and twice in "aaaa". The needle must not be empty, or the search would not move forward.
static size_t count_of(const std::string &text, const std::string &needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size()))
    count++;
  return count;
}

size_t output_collector::count(const std::string &needle) {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_of(text_, needle);
}

bool output_collector::wait_for_count(const std::string &needle, size_t count,
                                      std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Searches the whole text again after each chunk, so a needle split between two reads is still
  // found. Text that came before the call counts, since the condition is tested before the first
  // wait.
  return changed_.wait_for(lock, limit, [&] { return count_of(text_, needle) >= count; });
}

bool output_collector::wait_for(const std::string &needle,
                                std::chrono::milliseconds limit) {
  return wait_for_count(needle, 1, limit);
}

void output_collector::wait_closed(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A time-out is not reported; the caller goes on with the text collected so far.
  changed_.wait_for(lock, limit, [&] { return closed_; });
}

// ---- child_process ----

child_process::child_process(const std::vector<std::string> &argv, spawn_options how) {
  int in[2], out[2], err[2];
  // All six ends are close-on-exec, so another child spawned meanwhile by a different thread does
  // not keep them open. The dup2 actions below give this child copies at 0, 1 and 2 that survive
  // the exec.
  check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 &&
            pipe2(err, O_CLOEXEC) == 0,
        "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (how.stdin_closed)
    posix_spawn_file_actions_addclose(&actions, 0);
  else if (!how.stdin_path.empty())
    posix_spawn_file_actions_addopen(&actions, 0, how.stdin_path.c_str(), O_RDONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&actions, how.tty_fd >= 0 ? how.tty_fd : in[0], 0);
  if (how.stdout_null)
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  else if (!how.stdout_path.empty())
    posix_spawn_file_actions_addopen(&actions, 1, how.stdout_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  else if (how.stdout_closed)
    posix_spawn_file_actions_addclose(&actions, 1);
  else
    posix_spawn_file_actions_adddup2(&actions, how.tty_fd >= 0 ? how.tty_fd : out[1], 1);
  // Standard error goes to its pipe whatever the options say, also with a terminal, so err() works
  // in each mode.
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // nothing stray from our parent
  std::vector<char *> args;
  for (const auto &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  // The child inherits the affinity of the thread that spawns it.
  cpu_set_t allowed;
  // The thread narrows its own affinity to the first CPU it may use, spawns, and then widens it
  // again. If the present set cannot be read, the child simply runs without the pin.
  const bool pin = how.one_cpu && sched_getaffinity(0, sizeof allowed, &allowed) == 0;
  if (pin) {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &one);
        break;
      }
    check(sched_setaffinity(0, sizeof one, &one) == 0, "sched_setaffinity");
  }
  // The first argument is used as a path as it stands, with no search through PATH. The child gets
  // the present environment, which includes the home folder that own_home set.
  int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  // Restored before the result of the spawn is checked, so a failed start does not leave the test
  // thread on one CPU.
  if (pin) sched_setaffinity(0, sizeof allowed, &allowed);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copies of the child's ends. With a write end still open here, the
  // collectors would never see the end of the output, and their join would hang.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // posix_spawn returns its error code and need not set errno, from which check builds its
  // message.
  errno = rc;
  check(rc == 0, "posix_spawn");
  stdin_.reset(in[1]);
  // The real read end is kept open but unread, so a child that writes a lot fills the pipe and
  // blocks, where a closed end would give it EPIPE. The collector gets a fresh pipe whose write
  // end is closed at once, so out() and wait_exit work as usual.
  if (how.stdout_unread) {  // the collector sees an output that ends at once
    unread_stdout_.reset(out[0]);
    check(pipe2(out, O_CLOEXEC) == 0, "pipe");
    close(out[1]);
  }
  out_ = std::make_unique<output_collector>(out[0], !how.stdout_dropped);
  err_ = std::make_unique<output_collector>(err[0]);
}

child_process::~child_process() {
  // A child already reaped has its status stored and is left alone, as its number may belong to
  // another process by now. The test of pid_ matters because kill with -1 would signal every
  // process it may reach. Killing comes before the members are destroyed, whose collectors wait
  // for the output to end.
  if (status_ == -1 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  stdin_.reset();
}

void child_process::write_stdin(const bytes &data) {
  write_all(stdin_.get(), data);
}

void child_process::close_stdin() {
  stdin_.reset();
}

bool child_process::running() {
  // Asks without waiting, but an ended child is reaped by this call: its status and usage are
  // stored, and its output is waited for as in wait_exit.
  return status_ == -1 && wait_exit(0ms) == -1;
}

int child_process::wait_exit(std::chrono::milliseconds limit) {
  // A process can be reaped once only, so later calls answer from the stored status.
  if (status_ != -1) return status_;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    struct rusage usage;
    pid_t done = wait4(pid_, &status, WNOHANG, &usage);
    if (done == pid_) {
      // Death by a signal is reported as a shell does it: exit code 3 gives 3, and SIGKILL, signal
      // 9, gives 137. Both forms stay clear of -1, which stands for still running.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      peak_rss_kb_ = usage.ru_maxrss;
      cpu_seconds_ =
          static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
      // The process can be gone while its last output is still in the pipes. Waiting for both
      // collectors lets a test read the full text right after this call. This wait has its own
      // limit and comes on top of the caller's.
      if (out_) out_->wait_closed();
      if (err_) err_->wait_closed();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

// ---- fake_controller ----

fd_guard bind_loopback(std::string &address, bool listening, int port) {
  // 127.0.H.L, from a random start: a port left in TIME_WAIT by an earlier
  // test keeps its address from a bind without SO_REUSEADDR for a minute, so
  // suites run side by side and repeated need many addresses.
  constexpr unsigned lows = 250, candidates = 250 * lows, tries = 4000;
  const unsigned first = std::random_device{}() % candidates;
  for (unsigned i = 0; i < tries; i++) {
    const unsigned n = (first + i) % candidates, high = n / lows, low = 2 + n % lows;
    fd_guard sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    // Lets a listener take an address that still has old connections in TIME_WAIT. A socket that
    // is just bound goes without it, so its reservation is not shared with a listener started on
    // the same address.
    if (listening) setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(0x7F000000u | high << 8 | low);
    if (bind(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        (!listening || listen(sock.get(), 4) == 0)) {
      address = "127.0." + std::to_string(high) + "." + std::to_string(low);
      return sock;
    }
  }
  throw std::runtime_error("no free loopback address for port " + std::to_string(port));
}

fake_controller::fake_controller(int port)
    : listener_(bind_loopback(address_, true, port)) {}

bool fake_controller::accept_client(std::chrono::milliseconds limit) {
  // On a time-out the earlier connection stays in place. Once a new client is there, the reset
  // below closes the old one.
  if (!readable_before(listener_.get(), std::chrono::steady_clock::now() + limit))
    return false;
  conn_.reset(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return conn_.get() >= 0;
}

bytes fake_controller::receive(size_t n, std::chrono::milliseconds limit) {
  return read_for(conn_.get(), n, limit);
}

void fake_controller::send(const bytes &data) {
  write_all(conn_.get(), data);
}

fd_guard reserve_refusing_address(std::string &address) {
  return bind_loopback(address, false, VQ_SERVER_PORT);
}

temp_path::temp_path() {
  std::string pattern = "/tmp/vq_test_XXXXXX";
  // mkstemp fills in the pattern and creates the file, which keeps the name taken. The path
  // therefore starts out as an empty file, not as a missing one.
  const int fd = mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  path_ = pattern;
}

// The slave can be opened only after grantpt and unlockpt. O_NOCTTY on both ends keeps the test
// process from taking this as its own controlling terminal.
pseudo_terminal::pseudo_terminal() : master(posix_openpt(O_RDWR | O_NOCTTY)) {
  check(master.get() >= 0 && grantpt(master.get()) == 0 && unlockpt(master.get()) == 0,
        "posix_openpt");
  slave.reset(open(ptsname(master.get()), O_RDWR | O_NOCTTY));
  check(slave.get() >= 0, "open the pseudo-terminal");
}

namespace {

// Every program a test starts (the client's history, tshark's settings, a
// Python cache) finds a home of its own, not the user's; it goes with the
// test process.
class own_home {
 public:
  own_home() {
    // Without a folder the environment stays as it was.
    if (mkdtemp(path_) == nullptr) return;
    const std::string state = std::string(path_) + "/state";
    setenv("HOME", path_, 1);
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (std::string(path_) + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (std::string(path_) + "/cache").c_str(), 1);
  }
  ~own_home() {
    if (getpid() != owner_) return;  // a forked child leaves it to its parent
    // FTW_DEPTH hands over the contents before their folder, which remove needs to find empty.
    // FTW_PHYS does not follow symbolic links, so a link is deleted and its target is not touched.
    nftw(
        path_,
        [](const char *p_path, const struct stat *, int, struct FTW *) {
          return remove(p_path);
        },
        16, FTW_DEPTH | FTW_PHYS);
  }

 private:
  char path_[32] = "/tmp/vq_test_home_XXXXXX";
  pid_t owner_ = getpid();
};

// Built during static initialisation, so the variables are normally set before a test starts its
// first program, and the folder is removed at normal process exit.
const own_home test_home;

}  // namespace

temp_dir::temp_dir() {
  std::string pattern = "/tmp/vq_test_dir_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

std::vector<std::string> temp_dir::names() const {
  std::vector<std::string> found;
  if (DIR *p_dir = opendir(path_.c_str())) {
    while (const struct dirent *p_entry = readdir(p_dir))
      if (strcmp(p_entry->d_name, ".") != 0 && strcmp(p_entry->d_name, "..") != 0)
        found.push_back(p_entry->d_name);
    closedir(p_dir);
  }
  // readdir gives no fixed order; sorting lets tests compare the list directly. A folder that
  // cannot be opened gives an empty list.
  std::sort(found.begin(), found.end());
  return found;
}

temp_dir::~temp_dir() {
  for (const std::string &name : names()) unlink((path_ + "/" + name).c_str());
  rmdir(path_.c_str());
}

temp_path::~temp_path() {
  unlink(path_.c_str());
}

bytes temp_path::contents() const {
  fd_guard fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.get() < 0 ? "" : read_to_end(fd.get());
}

// ---- receive paths compared ----

namespace {

std::string hex_of(const char *p_bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; i++) {
    // A plain char may be negative, and shifting it would give an index outside the digits. The
    // byte 0xAF becomes "af".
    const auto byte = static_cast<unsigned char>(p_bytes[i]);
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

// Receives frames until a call returns 0; one line per call.
// Whether the bytes of a cut payload after those that arrived read as zeros
// (up to 64 KiB of them): "" when none is missing.
std::string padding_of(const char *p_data, size_t arrived, size_t length) {
  if (p_data == nullptr || arrived >= length) return "";
  // With a length of 10 and 4 bytes arrived, bytes 4 to 9 are checked. The cap keeps a huge
  // announced length from making the check slow.
  const size_t end = std::min(length, arrived + (size_t{1} << 16));
  for (size_t i = arrived; i < end; i++)
    if (p_data[i] != 0) return " junk";
  return " zeros";
}

// One receive's line: its result, length, payload and what it saw.
std::string call_line(int type, int length, const std::string &payload,
                      const vq_frame_seen &seen) {
  // receive_all and decode_stream both build their lines here, so their logs can be compared
  // character by character.
  return std::to_string(type) + " " + std::to_string(length) + " " + payload + " " +
         hex_of(reinterpret_cast<const char *>(seen.header), sizeof seen.header) + "/" +
         std::to_string(seen.header_bytes) + " " + std::to_string(seen.length_field) +
         " " + std::to_string(seen.body_bytes) + "\n";
}

std::string receive_all(receive_path path, int fd) {
  std::string calls;
  // The reader is needed by the buffered and the lent path; the two-read path works on the
  // descriptor itself and leaves this null, which also selects the call below.
  vq_frame_reader *p_reader =
      path != receive_path::two_reads ? vq_reader_new(fd) : nullptr;
  check(path == receive_path::two_reads || p_reader != nullptr, "vq_reader_new");
  for (;;) {
    int length = -1;
    char *p_data = nullptr;
    vq_frame_seen seen;
    const int type = path == receive_path::lent
                         ? vq_reader_next(p_reader, &length, &p_data, &seen)
                     : p_reader ? vq_reader_recdata(p_reader, &length, &p_data, &seen)
                                : vq_tcp_recdata_seen(fd, &length, &p_data, &seen);
    // The payload's bytes that arrived (a cut one is padded with zeros after
    // them, up to a length that may be huge), and whether its NUL follows it.
    const size_t arrived =
        seen.body_bytes > 1 ? static_cast<size_t>(seen.body_bytes) - 1 : 0;
    // body_bytes includes the type byte, so 5 of them mean 4 payload bytes. With an announced
    // length of 10, the line shows those 4 in hex and padding_of judges the other 6.
    const size_t shown = std::min(static_cast<size_t>(length > 0 ? length : 0), arrived);
    calls +=
        call_line(type, length,
                  p_data ? hex_of(p_data, shown) + (p_data[length] == '\0' ? "." : "!") +
                               padding_of(p_data, shown, static_cast<size_t>(length))
                         : "-",
                  seen);
    // The block to free begins one byte before the payload pointer. Data from the lent path is not
    // the caller's to free.
    if (p_data && path != receive_path::lent) free(p_data - 1);
    if (type == 0) break;
  }
  vq_reader_free(p_reader);
  return calls;
}

// Waits until the reading side has taken every byte sent so far, or stopped.
void wait_drained(int fd, const std::atomic<bool> &stopped) {
  // Gives up after the deadline or as soon as the receiver has stopped, since bytes nobody reads
  // would keep the queue filled. It yields 100 times first, because the reader is usually quick,
  // and sleeps between looks after that.
  const auto end = std::chrono::steady_clock::now() + deadline;
  int queued = 0;
  for (int spins = 0; !stopped.load() && ioctl(fd, FIONREAD, &queued) == 0 &&
                      queued > 0 && std::chrono::steady_clock::now() < end;
       spins++) {
    if (spins < 100)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(20));  // a busy machine
  }
}

// Standard output and error go to one temporary file while it lives.
class captured_output {
 public:
  captured_output() : file_(tmpfile()) {
    check(file_ != nullptr, "tmpfile");
    // Text still buffered from before belongs to the old output, so it is flushed before
    // descriptors 1 and 2 are switched.
    fflush(stdout);
    fflush(stderr);
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    dup2(fileno(file_), 1);
    dup2(fileno(file_), 2);
  }
  ~captured_output() { restore(); }
  std::string text() {
    restore();
    std::string all;
    // Both descriptors share the file's offset, which keeps their writes in order but leaves it at
    // the end. The file is closed below, so the text can be fetched once.
    rewind(file_);
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, file_)) > 0;) all.append(chunk, n);
    fclose(file_);
    file_ = nullptr;
    return all;
  }

 private:
  void restore() {
    // Runs from text and again from the destructor; the -1 makes the second run do nothing. The
    // flush must come before the switch back, or buffered output would miss the file.
    if (saved_out_ < 0) return;
    fflush(stdout);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
  FILE *file_;
  int saved_out_ = -1, saved_err_ = -1;
};

}  // namespace

receive_log receive_stream(receive_path path, const std::vector<bytes> &pieces) {
  fd_pair pair = socket_pair(SOCK_STREAM);
  int buffer = 1 << 20;
  setsockopt(pair.b.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  receive_log log;
  captured_output printed;
  std::atomic<bool> stopped{false};
  std::thread receiver([&] {
    log.calls = receive_all(path, pair.a.get());
    stopped.store(true);
  });
  try {
    for (const bytes &piece : pieces) {
      if (stopped.load()) break;
      write_all(pair.b.get(), piece);
      // Without this wait pieces could merge in the socket's queue, and the cuts under test would
      // not reach the receiver as separate reads.
      wait_drained(pair.a.get(), stopped);
    }
  } catch (...) {
    // the receiver stopped early (a length field that ends the stream)
  }
  // Ends the stream for the receiver, whose last call can then return, so the join finishes. The
  // output is fetched after the join, when nothing more is printed.
  shutdown(pair.b.get(), SHUT_WR);
  receiver.join();
  log.printed = printed.text();
  return log;
}

decoded_log decode_stream(const bytes &stream) {
  decoded_log log;
  for (size_t at = 0;;) {
    vq_decoded_frame d;
    const int status = vq_decode_frame(stream.data() + at, stream.size() - at, &d);
    log.warnings += d.length_warning;
    if (status == VQ_DECODE_NO_FRAME) {
      log.calls += call_line(0, 0, "-", d.seen);
      return log;
    }
    // A frame cut by the stream's end is handed on with its type, its
    // announced length and the bytes that came, padded with zeros.
    const size_t arrived = d.seen.body_bytes > 1 ? size_t(d.seen.body_bytes) - 1 : 0;
    // The payload is written as receive_all writes it, with "-" for none, a dot behind the hex and
    // " zeros" for a cut one. The decoder has no padded copy to inspect, so the dot and the zeros
    // are put in by rule here.
    const auto length = static_cast<size_t>(d.payload_length);
    const std::string payload = length == 0 ? "-"
                                            : hex_of(d.p_payload, arrived) + "." +
                                                  (arrived < length ? " zeros" : "");
    log.calls += call_line(d.type, d.payload_length, payload, d.seen);
    if (d.type == 0) return log;  // as the receive paths stop at a result of 0
    at += d.size;
  }
}

std::vector<bytes> cut_into(const bytes &stream, const std::vector<size_t> &sizes) {
  std::vector<bytes> pieces;
  size_t at = 0;
  for (size_t i = 0; at < stream.size(); i++) {
    const size_t size =
        std::max<size_t>(1, sizes.empty() ? stream.size() : sizes[i % sizes.size()]);
    pieces.push_back(stream.substr(at, size));
    at += size;
  }
  return pieces;
}

// ---- strict JSON ----

bool valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    size_t extra = 0;
    uint32_t code = lead;
    // The lead byte tells how many bytes follow. 0xc0 and 0xc1 could only start overlong forms,
    // and 0x80 to 0xbf are continuation bytes without a lead; both fall through to the refusal
    // below.
    if (lead >= 0xc2 && lead <= 0xdf) {
      extra = 1, code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      extra = 2, code = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      extra = 3, code = lead & 0x07;
    } else if (lead >= 0x80) {
      return false;
    }
    if (i + extra >= bytes.size() && extra > 0) return false;
    for (size_t k = 1; k <= extra; k++) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
      code = code << 6 | (next & 0x3f);
    }
    // Refuses what the lead byte alone cannot rule out: overlong forms such as E0 80 80, the
    // surrogates, and codes above 0x10FFFF such as F4 90 80 80.
    if ((extra == 2 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) ||
        (extra == 3 && (code < 0x10000 || code > 0x10ffff)))
      return false;
    i += extra + 1;
  }
  return true;
}

namespace {

// A strict reader of one JSON text.
class json_reader {
 public:
  explicit json_reader(const std::string &text) : text_(text) {}
  bool object(std::vector<std::pair<std::string, json_member>> &members) {
    // The whole text is checked once at the start, so string can copy bytes from 0x80 up without
    // looking at them.
    if (!valid_utf8(text_)) return false;
    space();
    if (!take('{')) return false;
    space();
    if (take('}')) return done();
    for (;;) {
      std::pair<std::string, json_member> member;
      space();
      if (!string(member.first)) return false;
      space();
      if (!take(':')) return false;
      space();
      if (!value(member.second)) return false;
      members.push_back(std::move(member));
      space();
      if (take('}')) return done();
      // After a comma the loop demands another key, so a trailing comma is refused. Repeated keys
      // are kept as separate members, in order.
      if (!take(',')) return false;
    }
  }

 private:
  bool done() {
    space();
    // Anything but white space after the closing brace makes the text invalid.
    return at_ == text_.size();
  }
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) return ++at_, true;
    return false;
  }
  void space() {
    // strchr also finds the terminating NUL of its list, so a NUL in the text must be excluded by
    // hand.
    while (at_ < text_.size() && strchr(" \t\n\r", text_[at_]) && text_[at_] != '\0')
      at_++;
  }
  bool hex4(uint32_t &code) {
    if (at_ + 4 > text_.size()) return false;
    code = 0;
    for (int k = 0; k < 4; k++) {
      const char c = text_[at_++];
      const char *p_digit =
          strchr("0123456789abcdef", tolower(static_cast<unsigned char>(c)));
      if (c == '\0' || !p_digit) return false;
      code = code << 4 | static_cast<uint32_t>(p_digit - "0123456789abcdef");
    }
    return true;
  }
  // Writes the shortest form for the code: 0xE9 takes two bytes, 0xc0 | 3 and 0x80 | 0x29, which
  // are C3 A9.
  static void put_utf8(std::string &out, uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xc0 | code >> 6);
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xe0 | code >> 12);
      out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | code >> 18);
      out += static_cast<char>(0x80 | (code >> 12 & 0x3f));
      out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    }
  }
  bool escape(std::string &out) {
    if (at_ >= text_.size()) return false;
    const char c = text_[at_++];
    const char *p_simple = strchr("\"\\/bfnrt", c);
    if (c != 'u') {
      if (c == '\0' || !p_simple) return false;
      out += "\"\\/\b\f\n\r\t"[p_simple - "\"\\/bfnrt"];
      return true;
    }
    uint32_t code = 0;
    if (!hex4(code)) return false;
    if (code >= 0xdc00 && code <= 0xdfff) return false;  // a lone low surrogate
    if (code >= 0xd800 && code <= 0xdbff) {
      uint32_t low = 0;
      if (!take('\\') || !take('u') || !hex4(low) || low < 0xdc00 || low > 0xdfff)
        return false;
      // A high surrogate must be followed at once by an escaped low one, and each brings ten bits:
      // D83D and DE00 give 0x10000 + 0xF400 + 0x200, which is 0x1F600.
      code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
    }
    put_utf8(out, code);
    return true;
  }
  bool string(std::string &out) {
    if (!take('"')) return false;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      // Control characters must be written as escapes. The cast keeps bytes from 0x80 up, negative
      // as a signed char, from being caught here.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (!escape(out)) return false;
    }
    return false;
  }
  bool number() {
    const size_t from = at_;
    take('-');
    // A leading zero stands alone: of "01" the 0 is read and the 1 left over, which the caller
    // refuses because it expects a comma or a closing bracket.
    if (take('0')) {
    } else if (at_ < text_.size() && text_[at_] >= '1' && text_[at_] <= '9') {
      while (at_ < text_.size() && isdigit(static_cast<unsigned char>(text_[at_]))) at_++;
    } else {
      return false;
    }
    if (take('.')) {
      const size_t digits = at_;
      while (at_ < text_.size() && isdigit(static_cast<unsigned char>(text_[at_]))) at_++;
      if (at_ == digits) return false;
    }
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      const size_t digits = at_;
      while (at_ < text_.size() && isdigit(static_cast<unsigned char>(text_[at_]))) at_++;
      if (at_ == digits) return false;
    }
    return at_ > from;
  }
  bool word(const char *p_word) {
    const size_t n = strlen(p_word);
    // A mismatch leaves the position alone, so value can try the next word and then a number from
    // the same place.
    if (text_.compare(at_, n, p_word) != 0) return false;
    at_ += n;
    return true;
  }
  bool value(json_member &out) {
    const size_t from = at_;
    if (at_ < text_.size() && text_[at_] == '"') {
      out.is_string = true;
      return string(out.value);
    }
    std::vector<std::pair<std::string, json_member>> ignored;
    bool ok = false;
    if (at_ < text_.size() && text_[at_] == '{') {
      // The inner reader works on the same text from the same position, and its end position is
      // copied back. Nested members are checked and dropped; the caller gets the object's text as
      // written.
      json_reader inner(text_);
      inner.at_ = at_;
      ok = inner.nested_object();
      at_ = inner.at_;
    } else if (at_ < text_.size() && text_[at_] == '[') {
      ok = array();
    } else {
      ok = word("true") || word("false") || word("null") || number();
    }
    out.value = text_.substr(from, at_ - from);
    return ok;
  }
  // Like object, but it stops behind the closing brace, since more text may follow a nested
  // object.
  bool nested_object() {
    take('{');
    space();
    if (take('}')) return true;
    for (;;) {
      std::string key;
      json_member member;
      space();
      if (!string(key)) return false;
      space();
      if (!take(':')) return false;
      space();
      if (!value(member)) return false;
      space();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }
  bool array() {
    take('[');
    space();
    if (take(']')) return true;
    for (;;) {
      json_member member;
      space();
      if (!value(member)) return false;
      space();
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  const std::string &text_;
  size_t at_ = 0;
};

}  // namespace

bool parse_json_object(const std::string &text,
                       std::vector<std::pair<std::string, json_member>> &members) {
  // Members are added as they are read, so after a false result the list may hold those before the
  // error.
  members.clear();
  return json_reader(text).object(members);
}

namespace {

constexpr double microscope_background = 400;  // counts of an empty field
constexpr int microscope_spots = 12;
constexpr unsigned microscope_max = 4095;  // 12 bits

struct spot {
  double x, y, radius, peak;
};

}  // namespace

std::vector<bytes> microscope_rows(int width, int height, int sample_bytes,
                                   bool little_endian, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::normal_distribution<double> gauss(0, 1);
  std::vector<spot> spots;
  // Values in braces are drawn from left to right, so the order of random numbers is fixed and a
  // seed gives the same spots again.
  for (int i = 0; i < microscope_spots; i++)
    spots.push_back({unit(random) * width, unit(random) * height, 3 + unit(random) * 30,
                     800 + unit(random) * 3000});
  std::vector<bytes> rows(static_cast<size_t>(height));
  for (int y = 0; y < height; y++) {
    bytes &row = rows[static_cast<size_t>(y)];
    for (int x = 0; x < width; x++) {
      double light = microscope_background;
      for (const spot &s : spots) {
        // Beyond four radii a spot is left out to save time. There it has fallen to exp(-8), about
        // 0.0003 of its peak, so even the brightest, near 3800, would add little more than one
        // count.
        const double dx = x - s.x, dy = y - s.y, reach = 4 * s.radius;
        if (std::fabs(dx) < reach && std::fabs(dy) < reach)
          light += s.peak * std::exp(-(dx * dx + dy * dy) / (2 * s.radius * s.radius));
      }
      // The spread grows with the light: at the background of 400 it is the root of 216, about 15
      // counts.
      const double noisy =
          light + gauss(random) * std::sqrt(light / 2 + 16);  // shot, read
      // A bright spot on the background can pass 4095 and noise can go below 0, so the value is
      // clamped before it becomes unsigned.
      const unsigned value = static_cast<unsigned>(
          std::clamp<long>(std::lround(noisy), 0, static_cast<long>(microscope_max)));
      if (sample_bytes == 1) {
        // Dropping the low four bits fits 12 bits into one byte: 4095 becomes 255 and 0xABC
        // becomes 0xAB. With two bytes 0xABC is stored as BC 0A or 0A BC.
        row += static_cast<char>(value >> 4);
      } else if (little_endian) {
        row += static_cast<char>(value & 0xff);
        row += static_cast<char>(value >> 8);
      } else {
        row += static_cast<char>(value >> 8);
        row += static_cast<char>(value & 0xff);
      }
    }
  }
  return rows;
}

}  // namespace vqtest
