// vq_tamsil_external: interactive console client for the instrument
// controller. One thread prints every frame the controller sends (the reply
// receiver), one reads commands from standard input and sends them (the
// command console); the main thread starts both, waits for the run to end,
// watches the time-outs and the signals, and says how the run ended.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vq_frame_record.h"
#include "vq_ip_util.h"
#include "vq_tamsil_console.h"

using vq_console::now_ms;

// Run state shared by the three threads.
std::atomic<int> pis{-1};      // -1 while running, else the thread that ended
std::atomic<int> wait_out{1};  // 1 while the console waits for a reply
pthread_mutex_t pi_lock;       // guards each thread's last store to pis
int tcp_sockfd = -1;           // receiver reads it, console writes it
char p_remote[60];             // machine-id, cut to 59 characters
struct sockaddr_in adresse;    // where the socket connects
pthread_t thread0, thread1;    // receiver and console

namespace {

constexpr char program_name[] = "vq_tamsil_external";
constexpr int64_t signal_grace_ms = 2000;   // a signal's wait for the controller
constexpr int64_t console_grace_ms = 1000;  // then a write still blocked is cut
constexpr int json_pipe_size = 1 << 20;     // asked for a pipe carrying JSON lines

// ---- Settings from the command line ---------------------------------------

struct settings {
  int port = VQ_SERVER_PORT;
  int64_t timeout_ms = 0;                  // 0: nothing times out
  std::string timeout_text;                // as given, for the messages
  std::vector<std::string> command_lines;  // -c, in order: standard input is not read
  const char *p_trace_path = nullptr;
  bool json = false;
};

settings opts;

// The trace and the JSON lines; with --json the client's own lines stay
// unprinted and standard output carries only the JSON.
vq_record::frame_recorder recorder;
bool connection_up = false;  // frames are recorded only on a connection

bool quiet_output() {
  return recorder.json();
}

// ---- How the run ends -------------------------------------------------------

enum outcome : int { running, lost, timed_out };

std::atomic<int> run_outcome{running};  // the first cause that ended the run
std::atomic<int> stop_signal{0};        // the first SIGINT or SIGTERM
std::atomic<bool> console_cancelled{false};
std::atomic<bool> receiver_done{false};
std::atomic<bool> console_done{false};
std::atomic<int64_t> wait_since_ms{0};  // when the console's wait began
std::atomic<int64_t> last_frame_ms{0};  // when the last frame arrived (with -t)

void set_outcome(outcome why) {
  int expected = running;
  run_outcome.compare_exchange_strong(expected, why);
}

// Wake-up pipes: a byte says "look at the shared words again". One for the
// console, one for the main thread; both ends non-blocking.
int console_wake[2] = {-1, -1};
int main_wake[2] = {-1, -1};

void wake(const int (&pipe_fds)[2]) {
  const char byte = 1;
  ssize_t ignored = write(pipe_fds[1], &byte, 1);  // a full pipe is awake already
  (void)ignored;
}

void set_run_state(int value) {
  pis.store(value);
  wake(main_wake);
}

// The receiver cancels the console: a flag the console checks before each
// blocking call, and a wake-up so that a wait or a read of input ends at once.
void cancel_console() {
  console_cancelled.store(true);
  wake(console_wake);
}

// ---- The reply receiver ---------------------------------------------------

// What a reply does to the console's wait.
enum class wait_effect { unchanged, ends, restarts };
// What a reply prints: its format takes the payload, or the type and the payload.
enum class print_args { text, type_text };

struct reply_row {
  char type;
  bool empty_check;  // "No return parameter!" first when there is no payload
  const char *format;
  print_args args;
  wait_effect wait;
};

// The replies with a line of their own; every other type is handled below.
const reply_row reply_table[] = {
    {'y', true, "Okay with session %s\n", print_args::text, wait_effect::ends},
    {'s', true, "The state is return['%c']: %s\n", print_args::type_text,
     wait_effect::ends},
    {'E', true, "Error: %s\n", print_args::text, wait_effect::ends},
    {'g', true, "return['%c']: %s\n", print_args::type_text, wait_effect::ends},
    {'i', true, "return['%c']: %s\n", print_args::type_text, wait_effect::ends},
    {'I', false, "return['%c']: %s\n", print_args::type_text, wait_effect::restarts},
    {'S', true, "return['%c']: %s\n", print_args::type_text, wait_effect::unchanged},
    {'f', true, "return['%c']: %s\n", print_args::type_text, wait_effect::unchanged},
    {'l', true, "return['%c']: %s\n", print_args::type_text, wait_effect::unchanged},
    {'x', true, "return['%c']: %s\n", print_args::type_text, wait_effect::unchanged},
    {'m', true, "return['%c']: %s\n", print_args::type_text, wait_effect::unchanged},
    {'n', true, "return['%c']: %s\n", print_args::type_text, wait_effect::unchanged},
    {'p', true, "return['%c']: %s\n", print_args::type_text, wait_effect::unchanged},
    {'t', true, "\nreturn['%c']: %s\n", print_args::type_text, wait_effect::unchanged},
    {'h', false, "Got an image header return['%c']: %s!\n", print_args::type_text,
     wait_effect::unchanged},
};

const reply_row *find_row(int stype) {
  for (const reply_row &row : reply_table)
    if (row.type == stype) return &row;
  return nullptr;
}

// Ends the console's wait; a console that was not waiting needs no wake-up.
void end_wait() {
  if (wait_out.exchange(0) == 1) wake(console_wake);
}

void apply_wait(wait_effect effect) {
  if (effect == wait_effect::ends) end_wait();
  if (effect == wait_effect::restarts) wait_out.store(1);
}

void print_row(const reply_row &row, int stype, int len, const char *p_text) {
  if (quiet_output()) return;
  if (row.empty_check && len == 0) puts("No return parameter!");
  if (row.args == print_args::text)
    printf(row.format, p_text);
  else
    printf(row.format, stype, p_text);
}

// Image row progress: the first nine rows get a line each, later rows one
// character, a newline on every eightieth row and a full stop otherwise.
// Returns true when it left characters in the output buffer.
bool print_row_progress(int row_ctr) {
  if (quiet_output()) return false;
  if (row_ctr <= 9) {
    printf("Got image row %d!\n", row_ctr);
    return false;
  }
  const bool newline = row_ctr % 80 == 0;
  putchar(newline ? '\n' : '.');
  return !newline;
}

// A type the table does not name: one line and a pause of a second.
void print_other_reply(int stype, const char *p_text) {
  if (stype == -1) puts("Could not read data elements!");
  if (!quiet_output())
    printf("Got type = 0x%x and str = '%s'\n", static_cast<unsigned>(stype), p_text);
  fflush(stdout);
  sleep(1);
}

// The frames that end the run: type 0 (also no frame at all), Q and 0xFF.
void end_run(int stype, const char *p_text) {
  if (stype == -1) print_other_reply(stype, p_text);
  // Type 0 is also a closed connection, a failed read or a frame cut short
  // before its type byte: unless the operator ended the session, the run was
  // lost. So is a run the controller ends with 0xFF. Only Q is orderly.
  if (stype != 'Q' && pis.load() == -1) set_outcome(lost);
  // No wake-up here: the cancellation that follows wakes the console, so it
  // does not prompt once more in between.
  wait_out.store(0);
  set_run_state(0);
}

// Prints one reply by its type and updates the run state; row_ctr counts
// image rows. Returns true when it left progress characters unflushed.
bool handle_reply(int stype, int len, const char *p_b, int &row_ctr) {
  if (stype == 'R') return print_row_progress(++row_ctr);  // the stream's frame: first
  const char *p_text = p_b ? p_b : "";
  if (const reply_row *p_row = find_row(stype)) {
    print_row(*p_row, stype, len, p_text);
    apply_wait(p_row->wait);
    if (stype == 'h') row_ctr = 0;
  } else if (stype == 'r') {
    if (!quiet_output())
      printf("Got last line of image data return['%c']: %s (row_ctr = %d)\n", stype,
             p_text, row_ctr);
    end_wait();
  } else if (stype == 0 || stype == 'Q' || stype == -1) {
    end_run(stype, p_text);
  } else {
    print_other_reply(stype, p_text);
    end_wait();
  }
  return false;
}

// Flushes progress characters unless the next frame is known to be waiting
// on the socket already; queued tracks a lower bound of the bytes there.
void flush_unless_rows_waiting(size_t &queued) {
  if (queued < VQ_MAX_FRAME_SIZE) {
    int available = 0;
    if (ioctl(tcp_sockfd, FIONREAD, &available) == 0 && available > 0)
      queued = static_cast<size_t>(available);
  }
  if (queued < VQ_MAX_FRAME_SIZE) {
    fflush(stdout);
    recorder.flush();
  }
}

void run_receiver() {
  if (!quiet_output()) puts("... Datenempfang ");
  int row_ctr = 0;
  bool unflushed = false;
  size_t queued = 0;
  while (pis.load() == -1) {
    if (unflushed) flush_unless_rows_waiting(queued);
    int len = 0;
    char *p_b = nullptr;
    vq_frame_seen seen;
    const int stype = vq_tcp_recdata_seen(tcp_sockfd, &len, &p_b, &seen);
    if (opts.timeout_ms > 0) last_frame_ms.store(now_ms());
    if (connection_up) recorder.received(seen, stype, p_b, len);
    const size_t frame_bytes = VQ_HEADER_SIZE + 1u + static_cast<size_t>(len);
    queued = queued > frame_bytes ? queued - frame_bytes : 0;
    unflushed = handle_reply(stype, len, p_b, row_ctr) || recorder.json();
    if (len > 0) free(p_b - 1);
  }
  recorder.flush();
  if (!quiet_output()) puts("finished thread 0");
  fflush(stdout);
  cancel_console();
}

// ---- The console's side ---------------------------------------------------

vq_console::console_context console_setup() {
  vq_console::console_context ctx{};
  ctx.p_wait_out = &wait_out;
  ctx.p_pis = &pis;
  ctx.p_cancelled = &console_cancelled;
  ctx.p_stop_signal = &stop_signal;
  ctx.p_wait_since_ms = &wait_since_ms;
  ctx.wake_fd = console_wake[0];
  ctx.sock = tcp_sockfd;
  ctx.quiet = quiet_output();
  if (!opts.command_lines.empty())
    vq_console::preload_lines(ctx.lines, opts.command_lines);
  if (connection_up && opts.p_trace_path)
    ctx.on_send = [](unsigned char type, const char *p_payload, int length) {
      recorder.sent(type, p_payload, length);
    };
  return ctx;
}

}  // namespace

// Runs the receiver (arg "0") or the console (arg "1"), then stores the
// thread's number into pis; a cancelled console skips that end step.
int com_process(void *arg) {
  const int iproc = static_cast<const char *>(arg)[0] - '0';
  bool end_step = true;
  if (iproc == 0) run_receiver();
  if (iproc == 1) {
    vq_console::console_context ctx = console_setup();
    end_step = vq_console::run_console(ctx);
  }
  if (end_step) {
    pthread_mutex_lock(&pi_lock);
    pis.store(iproc);
    pthread_mutex_unlock(&pi_lock);
  }
  (iproc == 0 ? receiver_done : console_done).store(true);
  wake(main_wake);
  return 0;
}

namespace {

void *com_process_thread(void *arg) {
  com_process(arg);
  return nullptr;
}

char receiver_role[] = "0";
char console_role[] = "1";

// ---- The main thread's waits ----------------------------------------------

// Sleeps until woken or until the deadline (-1: none), at most one step.
void main_sleep(int64_t deadline) {
  int step = vq_console::poll_step_ms;
  if (deadline >= 0) {
    const int64_t left = deadline - now_ms();
    step = left <= 0 ? 0 : left < step ? static_cast<int>(left) : step;
  }
  struct pollfd p = {main_wake[0], POLLIN, 0};
  poll(&p, 1, step);
  char bytes[64];
  while (read(main_wake[0], bytes, sizeof bytes) > 0) {
  }
}

// Ends a run whose controller went silent: the receiver's read returns as
// after a lost connection and the run ends the same way.
void end_by_timeout(const char *p_awaited) {
  fprintf(stderr, "%s: %s within %s s\n", program_name, p_awaited,
          opts.timeout_text.c_str());
  int expected = running;
  run_outcome.compare_exchange_strong(expected, timed_out);
  shutdown(tcp_sockfd, SHUT_RD);
}

// When the console's wait for a reply fails, or -1 when it cannot.
int64_t reply_deadline() {
  const int64_t since = wait_since_ms.load();
  if (opts.timeout_ms == 0 || wait_out.load() != 1 || since == 0) return -1;
  const int64_t last = last_frame_ms.load();
  return (last > since ? last : since) + opts.timeout_ms;
}

// While the run goes on: wakes as soon as pis changes; ends a wait for a
// reply that outlasts the time-out.
void wait_while_running() {
  while (pis.load() == -1) {
    const int64_t deadline = reply_deadline();
    if (deadline >= 0 && now_ms() >= deadline) {
      end_by_timeout("no reply from the controller");
      break;
    }
    main_sleep(deadline);
  }
}

// After the session ended: the receiver waits for the controller's next
// frame or its close, bounded by the time-out and after a signal.
void wait_for_receiver() {
  const int64_t ended_at = now_ms();
  const bool session_ended = pis.load() == 1;  // not the receiver's own end
  int64_t signalled_at = -1;
  bool cut = false;
  while (!receiver_done.load()) {
    int64_t deadline =
        session_ended && opts.timeout_ms > 0 ? ended_at + opts.timeout_ms : -1;
    if (signalled_at < 0 && stop_signal.load() != 0) signalled_at = now_ms();
    if (signalled_at >= 0 && deadline < 0) deadline = signalled_at + signal_grace_ms;
    if (!cut && deadline >= 0 && now_ms() >= deadline) {
      if (session_ended && opts.timeout_ms > 0)
        end_by_timeout(
            "no frame or close from the controller after the end of the session");
      shutdown(tcp_sockfd, SHUT_RD);
      cut = true;
    }
    main_sleep(cut ? -1 : deadline);
  }
}

// A console that the receiver cancelled ends at once, unless a write it was
// in still blocks; a grace period later that write is cut.
void wait_for_console() {
  const int64_t cut_at = now_ms() + console_grace_ms;
  while (!console_done.load()) {
    if (now_ms() >= cut_at) {
      shutdown(tcp_sockfd, SHUT_WR);
      return;
    }
    main_sleep(cut_at);
  }
}

// SIGINT and SIGTERM reach only the main thread; the first ends the session
// as the end of input does, a second ends the process at once.
void on_stop_signal(int sig) {
  int none = 0;
  if (!stop_signal.compare_exchange_strong(none, sig)) {
    // The second one: its default action, once this handler returns.
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigaction(sig, &default_action, nullptr);
    raise(sig);
    return;
  }
  wake(console_wake);
  wake(main_wake);
}

void block_stop_signals(bool block) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void install_signal_handlers() {
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

// Starts both threads, waits until the run state changes, joins and closes.
int main_srv() {
  block_stop_signals(true);  // the threads start with them blocked
  if (pthread_create(&thread0, nullptr, com_process_thread, receiver_role) != 0 ||
      pthread_create(&thread1, nullptr, com_process_thread, console_role) != 0) {
    puts("cannot make thread");
    fflush(stdout);
    _exit(1);  // a receiver may be running; end the program here
  }
  block_stop_signals(false);
  wait_while_running();
  wait_for_receiver();
  wait_for_console();
  if (pthread_join(thread0, nullptr) != 0 || pthread_join(thread1, nullptr) != 0)
    puts("thread join failed");
  if (!quiet_output()) puts("we are finished!");
  fflush(stdout);
  close(tcp_sockfd);
  return 0;
}

namespace {

// ---- Start-up -----------------------------------------------------------

// Finds the IPv4 address of p_remote: a dotted address as given, a host
// name through the resolver. False when the name does not resolve.
bool resolve_remote(struct in_addr *p_addr) {
  if (inet_aton(p_remote, p_addr) != 0) return true;
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *p_found = nullptr;
  if (getaddrinfo(p_remote, nullptr, &hints, &p_found) != 0 || p_found == nullptr)
    return false;
  *p_addr = reinterpret_cast<struct sockaddr_in *>(p_found->ai_addr)->sin_addr;
  freeaddrinfo(p_found);
  return true;
}

enum class connect_result { connected, failed, abandoned };

// Waits for a connect in progress to finish, within the time-out when one is
// set and until a stop signal.
connect_result finish_connect() {
  const int64_t deadline = opts.timeout_ms > 0 ? now_ms() + opts.timeout_ms : -1;
  while (stop_signal.load() == 0) {
    if (deadline >= 0 && now_ms() >= deadline) {
      fprintf(stderr, "%s: no connection to %s:%d within %s s\n", program_name, p_remote,
              opts.port, opts.timeout_text.c_str());
      set_outcome(timed_out);
      return connect_result::abandoned;
    }
    struct pollfd fds[2] = {{tcp_sockfd, POLLOUT, 0}, {main_wake[0], POLLIN, 0}};
    if (poll(fds, 2, vq_console::poll_step_ms) > 0 && fds[0].revents != 0) {
      int error = 0;
      socklen_t size = sizeof error;
      getsockopt(tcp_sockfd, SOL_SOCKET, SO_ERROR, &error, &size);
      return error == 0 ? connect_result::connected : connect_result::failed;
    }
  }
  return connect_result::abandoned;
}

// Connects tcp_sockfd to adresse without blocking, so that the time-out and
// a signal can end the attempt.
connect_result connect_bounded() {
  const int flags = fcntl(tcp_sockfd, F_GETFL);
  fcntl(tcp_sockfd, F_SETFL, flags | O_NONBLOCK);
  connect_result result = connect_result::connected;
  if (connect(tcp_sockfd, reinterpret_cast<struct sockaddr *>(&adresse),
              sizeof adresse) != 0)
    result = errno == EINPROGRESS ? finish_connect() : connect_result::failed;
  fcntl(tcp_sockfd, F_SETFL, flags);
  return result;
}

// Creates tcp_sockfd and connects it to adresse; false when either fails.
bool connect_controller() {
  tcp_sockfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (tcp_sockfd < 0) {
    puts("Could not open tcp-socket");
    puts("Connect failed!");
    return false;
  }
  if (connect_bounded() != connect_result::connected) {
    // An unconnected socket in place of the failed one (or the one still
    // connecting): every later call fails at once, as after a failed
    // blocking connect ("not connected").
    const int fresh = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fresh >= 0) dup2(fresh, tcp_sockfd);
    if (fresh >= 0) close(fresh);
    puts("Connect failed!");
    return false;
  }
  // A frame goes out in up to three writes; send each at once.
  const int on = 1;
  setsockopt(tcp_sockfd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return true;
}

// Descriptors 0 to 2 closed at start would be taken by the client's own;
// /dev/null in their place makes a closed input read as its end.
void occupy_standard_descriptors() {
  for (int fd = 0; fd <= 2; fd++)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", O_RDWR);
}

bool make_wake_pipes() {
  return pipe2(console_wake, O_NONBLOCK | O_CLOEXEC) == 0 &&
         pipe2(main_wake, O_NONBLOCK | O_CLOEXEC) == 0;
}

// ---- Options ----------------------------------------------------------------

const char help_text[] =
    "  -c, --command LINE     run LINE as if typed (repeatable); standard input is not read\n"
    "  -p, --port PORT        connect to PORT instead of 8086 (1-65535)\n"
    "  -t, --timeout SECONDS  give up on a controller silent this long (exit status 4)\n"
    "      --trace FILE       write each frame sent and received to FILE (- for stderr)\n"
    "      --json             print each frame received as a JSON line, and nothing else\n"
    "  -h, --help             show this help and exit\n"
    "  -V, --version          show the version and exit\n";

[[noreturn]] void usage_error(const char *p_argv0) {
  fprintf(stderr, "usage: %s [options] machine-id\n", p_argv0);
  exit(2);
}

bool all_digits(const char *p_text) {
  if (*p_text == '\0') return false;
  for (; *p_text; p_text++)
    if (*p_text < '0' || *p_text > '9') return false;
  return true;
}

// A decimal number above 0, such as 5 or 0.5, in milliseconds (rounded up).
bool parse_seconds(const char *p_text, int64_t &ms) {
  const char *p_dot = strchr(p_text, '.');
  std::string whole(p_text, p_dot ? p_dot - p_text : strlen(p_text));
  std::string fraction = p_dot ? p_dot + 1 : "";
  if (whole.empty() && fraction.empty()) return false;
  if ((!whole.empty() && !all_digits(whole.c_str())) ||
      (!fraction.empty() && !all_digits(fraction.c_str())) || whole.size() > 7)
    return false;
  const double seconds = strtod(p_text, nullptr);
  ms = static_cast<int64_t>(std::ceil(seconds * 1000.0));
  return seconds > 0;
}

bool parse_port(const char *p_text, int &port) {
  if (!all_digits(p_text) || strlen(p_text) > 5) return false;
  port = atoi(p_text);
  return port >= 1 && port <= 65535;
}

// Reads the options into opts; returns the index of the machine-id.
int parse_options(int argc, char **argv) {
  enum { trace_option = 256, json_option };
  static const struct option long_options[] = {
      {"command", required_argument, nullptr, 'c'},
      {"trace", required_argument, nullptr, trace_option},
      {"json", no_argument, nullptr, json_option},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {"port", required_argument, nullptr, 'p'},
      {"timeout", required_argument, nullptr, 't'},
      {nullptr, 0, nullptr, 0}};
  int option;
  while ((option = getopt_long(argc, argv, "+hVc:p:t:", long_options, nullptr)) != -1) {
    switch (option) {
      case 'h':
        printf("usage: %s [options] machine-id\n%s", argv[0], help_text);
        exit(0);
      case 'c':
        opts.command_lines.push_back(optarg);
        break;
      case trace_option:
        opts.p_trace_path = optarg;
        break;
      case json_option:
        opts.json = true;
        break;
      case 'V':
        printf("%s %s\n", program_name, VQ_VERSION);
        exit(0);
      case 'p':
        if (!parse_port(optarg, opts.port)) {
          fprintf(stderr, "%s: bad port '%s': a number from 1 to 65535\n", argv[0],
                  optarg);
          usage_error(argv[0]);
        }
        break;
      case 't':
        if (!parse_seconds(optarg, opts.timeout_ms)) {
          fprintf(stderr, "%s: bad time-out '%s': seconds above 0, such as 5 or 0.5\n",
                  argv[0], optarg);
          usage_error(argv[0]);
        }
        opts.timeout_text = optarg;
        break;
      default:
        usage_error(argv[0]);
    }
  }
  if (argc - optind != 1) {
    if (argc > optind) fprintf(stderr, "%s: one machine-id, nothing after it\n", argv[0]);
    usage_error(argv[0]);
  }
  return optind;
}

constexpr int exit_no_connection = 1, exit_lost = 3, exit_timeout = 4;

// The exit status: how the run ended.
int exit_status(bool connected) {
  if (const int sig = stop_signal.load()) return 128 + sig;
  if (run_outcome.load() == timed_out) return exit_timeout;
  if (!connected) return exit_no_connection;
  return run_outcome.load() == lost ? exit_lost : 0;
}

// The name of the ending in the last JSON line.
const char *ending_name(int status) {
  if (stop_signal.load() != 0) return "signal";
  if (status == exit_timeout) return "timeout";
  if (status == exit_no_connection) return "no_connection";
  return status == exit_lost ? "lost" : "ended";
}

// Ends the program after the options were read: the last JSON line first.
int finish(int status, const char *p_how) {
  recorder.ended(p_how, status, stop_signal.load());
  return status;
}

// --trace and --json: opens the trace (exit 2 when it cannot), and moves
// standard output's descriptor to the JSON lines, sending whatever else
// the program and its libraries print to standard error instead.
void start_records(const char *p_argv0) {
  std::string error;
  if (opts.p_trace_path && !recorder.open_trace(opts.p_trace_path, error)) {
    fprintf(stderr, "%s: cannot open the trace file '%s': %s\n", p_argv0,
            opts.p_trace_path, error.c_str());
    exit(2);
  }
  if (!opts.json) return;
  const int json_fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (json_fd < 0 || dup2(2, 1) < 0) {
    fprintf(stderr, "%s: cannot set up the JSON output: %s\n", p_argv0, strerror(errno));
    exit(1);
  }
  // A pipe of 1 MiB takes a burst of image rows with fewer wake-ups of both
  // ends; where the system refuses, the pipe stays as it is.
  struct stat out_stat;
  if (fstat(json_fd, &out_stat) == 0 && S_ISFIFO(out_stat.st_mode))
    fcntl(json_fd, F_SETPIPE_SZ, json_pipe_size);
  recorder.write_json_to(json_fd);
}

}  // namespace

int main(int argc, char **argv) {
  occupy_standard_descriptors();
  setvbuf(stdout, nullptr, _IOLBF, 0);  // every line shows at once, also in a pipe
  if (argc <= 1) {
    printf("usage: %s machine-id\n", argc > 0 ? argv[0] : program_name);
    return 2;
  }
  const int id_index = parse_options(argc, argv);
  start_records(argv[0]);
  recorder.start_clock();
  pthread_mutex_init(&pi_lock, nullptr);
  if (!make_wake_pipes()) {
    fprintf(stderr, "%s: cannot make a wake-up pipe: %s\n", program_name,
            strerror(errno));
    return finish(1, "error");
  }
  install_signal_handlers();
  strncpy(p_remote, argv[id_index], sizeof p_remote - 1);
  struct in_addr host;
  if (!resolve_remote(&host)) {
    puts("Error, unknown host");
    return finish(exit_no_connection, "unknown_host");
  }
  adresse.sin_family = AF_INET;
  adresse.sin_port = htons(static_cast<uint16_t>(opts.port));
  adresse.sin_addr = host;
  const bool connected = connect_controller();
  if (connected) recorder.start_clock();
  connection_up = connected;
  main_srv();
  const int status = exit_status(connected);
  if (status == exit_lost)
    fprintf(stderr, "%s: connection to %s:%d lost\n", program_name, p_remote, opts.port);
  return finish(status, ending_name(status));
}
