// vq_tamsil_external: interactive console client for the instrument
// controller. One thread prints every frame the controller sends (the reply
// receiver), one reads commands from standard input and sends them (the
// command console); the main thread starts both and waits for the run to end.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vq_ip_util.h"

namespace {

constexpr int server_port = 8086;
constexpr int line_size = 3072;         // command line buffer, NUL included
constexpr int poll_step_ms = 100;       // every wait polls in these steps
constexpr size_t biggest_frame = 3074;  // header plus the largest legal body

}  // namespace

// Run state shared by the three threads.
std::atomic<int> pis{-1};      // -1 while running, else the thread that ended
std::atomic<int> wait_out{1};  // 1 while the console waits for a reply
pthread_mutex_t pi_lock;       // guards each thread's last store to pis
int tcp_sockfd = -1;           // receiver reads it, console writes it
char p_remote[60];             // machine-id, cut to 59 characters
struct sockaddr_in adresse;    // where the socket connects
pthread_t thread0, thread1;    // receiver and console

namespace {

// ---- Cancelling the console -----------------------------------------------
// The receiver cancels the console by raising a flag and writing to a pipe
// the console polls on, so a blocked read of standard input or a sleep ends
// at once. The console checks the flag before each blocking call, as a
// deferred cancellation would, and then ends without its end step.

std::atomic<bool> console_cancelled{false};
int cancel_pipe[2] = {-1, -1};

void cancel_console() {
  console_cancelled.store(true);
  if (cancel_pipe[1] >= 0) {
    const char wake = 1;
    ssize_t ignored = write(cancel_pipe[1], &wake, 1);
    (void)ignored;
  }
  // Ends a socket write that a controller no longer reading would block.
  if (tcp_sockfd >= 0) shutdown(tcp_sockfd, SHUT_WR);
}

bool cancel_point() {
  return console_cancelled.load();
}

// Waits up to timeout_ms for fd to become readable (fd -1: just waits).
// Returns 1 when fd is readable, 0 on time-out, -1 when cancelled.
int console_wait(int fd, int timeout_ms) {
  struct pollfd fds[2] = {{cancel_pipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
  for (;;) {
    if (cancel_point()) return -1;
    int n = poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
    if (cancel_point()) return -1;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fd >= 0 ? 1 : 0;  // let the read itself report the failure
    if (n == 0) return 0;
    return fds[1].revents != 0 ? 1 : 0;
  }
}

// One 100 ms step of the console. False when the console was cancelled.
bool console_sleep() {
  return console_wait(-1, poll_step_ms) == 0;
}

// Prints text with the console's cancellation point in front.
bool console_print(const char *p_text) {
  if (cancel_point()) return false;
  fputs(p_text, stdout);
  fflush(stdout);
  return true;
}

// ---- Reading command lines ------------------------------------------------
// Lines are read from descriptor 0 through a buffer of our own, so that the
// read can be polled together with the cancel pipe. Each piece is what fgets
// with a line_size buffer would give: up to the newline, at most 3071 bytes.

struct line_reader {
  char bytes[8192];
  size_t start = 0, end = 0;
  bool at_eof = false;
};

line_reader stdin_lines;

enum class read_result { line, end_of_input, cancelled };

// Moves the next piece out of the buffer into p_com, NUL-terminated; false
// when the buffer holds no newline yet and no full piece (at the end of the
// input, what is left is a piece).
bool take_piece(line_reader &r, char *p_com) {
  const size_t held = r.end - r.start;
  const size_t limit = held < line_size - 1 ? held : line_size - 1;
  const char *p_from = r.bytes + r.start;
  const void *p_nl = memchr(p_from, '\n', limit);
  size_t take = p_nl ? static_cast<const char *>(p_nl) - p_from + 1 : limit;
  if (!p_nl && take < line_size - 1 && !r.at_eof) return false;
  if (take == 0) return false;
  memcpy(p_com, p_from, take);
  p_com[take] = '\0';
  r.start += take;
  return true;
}

// Fills the buffer from descriptor 0; false once input ended or failed.
bool refill(line_reader &r) {
  if (r.start > 0) {
    memmove(r.bytes, r.bytes + r.start, r.end - r.start);
    r.end -= r.start;
    r.start = 0;
  }
  ssize_t got;
  do got = read(0, r.bytes + r.end, sizeof r.bytes - r.end);
  while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  r.end += static_cast<size_t>(got);
  return true;
}

// Reads the next command piece into p_com, waiting for input as needed.
read_result read_command(char *p_com) {
  line_reader &r = stdin_lines;
  for (;;) {
    if (cancel_point()) return read_result::cancelled;
    if (take_piece(r, p_com)) return read_result::line;
    if (r.at_eof) return read_result::end_of_input;
    int ready = console_wait(0, -1);
    if (ready < 0) return read_result::cancelled;
    if (ready > 0 && !refill(r)) r.at_eof = true;
  }
}

// ---- The command console --------------------------------------------------

const char *const help_lines[] = {
    "a {light source name} {intensity [0..63]}: Set AOTF or light-source intensity!",
    "B {cycle_type} {cycle_name} [{position}]: Begin a predefined cycle (not yet implemented)!",
    "C {name} {exposure time, camera gain etc.}: Define camera parameters!",
    "c : Close the current session!",
    "d : List all available pins (electrodes) with some of the relevant information!",
    "E {cycle-type} {name of running cycle} [ end ]: End a predefined running cycle (not yet implemented)!",
    "e {pin-ID} {-, +, z}: Apply a certain potential to an electrode!",
    "g {[pin-ID] }: Get intensity values from a certain sensors!",
    "G {cycle-type} {name of cycle}: Get status of a cycle (not yet implemented)!",
    "i : Get a single image (snap-shot)!",
    "L {list-type}: Extract a list of names of this type (not yet implemented)!",
    "l {sensor-ID}: List all data from a certain sensor!",
    "m : Show all defined measurements! (returns sensors)",
    "n {norm, active, ref} {value}: Define norm-duty, active-duty or ref. cycle in 1/10ms!",
    "o {session-name} : Open a session!",
    "p {dia, unit, flow} {value}: Define pump-paramters (dia in [mm], unit [vol/time], flow [unit]!",
    "q : Abort!",
    "r [{since, after} {time, counter}]: Get a full report on actions taken (not yet implemented)!",
    "S {cycle-type} {name}: Synchronize to an existing event or cycle!",
    "s : Get the current state of the system!",
    "T {name-of controller} {temperature in \u00b0C}: Set a certain temperature!",
    "t {name of program + parameters} : Execute a test program (not yet implemented)!",
    "u {action} {pump-nr}: Control the pumps (start, stop etc.)",
    "v : Update design-window.",
    "x {controller-name} {nr. axes} {coordinate}: Move the xy-table to a certain position",
    "y {position-name} : Move the xy-table and zStage to a certain predefined position",
    "z {controller-name} {height} : Move the zStage to a certain height [um]",
};

bool print_help() {
  for (const char *p_line : help_lines) {
    if (cancel_point()) return false;
    puts(p_line);
  }
  fflush(stdout);
  return true;
}

// Sends one command line as a frame: the first character is the type, the
// text from the third character on the payload; the second is never sent.
bool send_command(char *p_com, int len) {
  const char first = p_com[0];
  wait_out.store(first == 'e' || first == 'q' || first == 'Q' ? 0 : 1);
  if (cancel_point()) return false;
  if (len >= 3)
    vq_tcp_senddata(tcp_sockfd, len - 2, static_cast<unsigned char>(first), p_com + 2);
  else
    vq_tcp_senddata(tcp_sockfd, 0, static_cast<unsigned char>(first), nullptr);
  return true;
}

// Handles one command line; false when the console was cancelled.
bool handle_line(char *p_com) {
  int len = static_cast<int>(strlen(p_com));
  if (len > 0 && p_com[len - 1] == '\n') p_com[--len] = '\0';
  if (toupper(static_cast<unsigned char>(p_com[0])) == 'H') return print_help();
  if (len >= 1 && !send_command(p_com, len)) return false;
  if (p_com[0] == 'q') pis.store(1);
  return true;
}

// Opens the session, then turns command lines into frames until q, the end
// of input or the end of the run. False when it was cancelled.
bool run_console() {
  char p_buf[line_size];
  char p_com[line_size];
  snprintf(p_buf, sizeof p_buf, "%s \"%s\"", "my_session", "my comment");
  if (cancel_point()) return false;
  vq_tcp_senddata(tcp_sockfd, static_cast<int>(strlen(p_buf)), 'o', p_buf);
  if (!console_sleep()) return false;
  wait_out.store(-1);
  do {
    while (wait_out.load() == 1)
      if (!console_sleep()) return false;
    if (!console_print("Command : ")) return false;
    read_result got = read_command(p_com);
    if (got == read_result::cancelled) return false;
    if (got == read_result::end_of_input) strcpy(p_com, "q");  // same as q
    if (!handle_line(p_com)) return false;
  } while (pis.load() == -1);
  return console_print("finished thread 1\n");
}

// ---- The reply receiver ---------------------------------------------------

// Image row progress: the first nine rows get a line each, later rows one
// character, a newline on every eightieth row and a full stop otherwise.
// Returns true when it left characters in the output buffer.
bool print_row_progress(int row_ctr) {
  if (row_ctr <= 9) {
    printf("Got image row %d!\n", row_ctr);
    return false;
  }
  const bool newline = row_ctr % 80 == 0;
  putchar(newline ? '\n' : '.');
  return !newline;
}

// True when stype is one of the letters in p_types.
bool is_one_of(int stype, const char *p_types) {
  return stype > 0 && strchr(p_types, stype) != nullptr;
}

// Prints a reply that ends the console's wait.
void print_final_reply(int stype, const char *p_text) {
  if (stype == 'y')
    printf("Okay with session %s\n", p_text);
  else if (stype == 's')
    printf("The state is return['%c']: %s\n", stype, p_text);
  else if (stype == 'E')
    printf("Error: %s\n", p_text);
  else
    printf("return['%c']: %s\n", stype, p_text);
}

// A type the table does not name: one line and a pause of a second.
void print_other_reply(int stype, const char *p_text) {
  if (stype == -1) puts("Could not read data elements!");
  printf("Got type = 0x%x and str = '%s'\n", static_cast<unsigned>(stype), p_text);
  fflush(stdout);
  sleep(1);
}

// Prints one reply by its type and updates the run state; row_ctr counts
// image rows. Returns true when it left progress characters unflushed.
bool handle_reply(int stype, int len, const char *p_b, int &row_ctr) {
  const char *p_text = p_b ? p_b : "";
  const bool ends_wait = is_one_of(stype, "ysEgi");
  const bool keeps_wait = is_one_of(stype, "Sflxmnpt");
  if ((ends_wait || keeps_wait) && len == 0) puts("No return parameter!");
  if (ends_wait) {
    print_final_reply(stype, p_text);
    wait_out.store(0);
  } else if (keeps_wait) {
    printf(stype == 't' ? "\nreturn['%c']: %s\n" : "return['%c']: %s\n", stype, p_text);
  } else if (stype == 'R') {
    return print_row_progress(++row_ctr);
  } else if (stype == 'h') {
    printf("Got an image header return['%c']: %s!\n", stype, p_text);
    row_ctr = 0;
  } else if (stype == 'I') {
    printf("return['%c']: %s\n", stype, p_text);
    wait_out.store(1);
  } else if (stype == 'r') {
    printf("Got last line of image data return['%c']: %s (row_ctr = %d)\n", stype, p_text,
           row_ctr);
    wait_out.store(0);
  } else {
    if (stype != 0 && stype != 'Q') print_other_reply(stype, p_text);
    wait_out.store(0);
    if (stype == 0 || stype == 'Q' || stype == -1) pis.store(0);
  }
  return false;
}

// Flushes progress characters unless the next frame is known to be waiting
// on the socket already; queued tracks a lower bound of the bytes there.
void flush_unless_rows_waiting(size_t &queued) {
  if (queued < biggest_frame) {
    int available = 0;
    if (ioctl(tcp_sockfd, FIONREAD, &available) == 0 && available > 0)
      queued = static_cast<size_t>(available);
  }
  if (queued < biggest_frame) fflush(stdout);
}

void run_receiver() {
  puts("... Datenempfang ");
  int row_ctr = 0;
  bool unflushed = false;
  size_t queued = 0;
  while (pis.load() == -1) {
    if (unflushed) flush_unless_rows_waiting(queued);
    int len = 0;
    char *p_b = nullptr;
    const int stype = vq_tcp_recdata(tcp_sockfd, &len, &p_b);
    const size_t frame_bytes = 4u + static_cast<size_t>(len) + 1u;
    queued = queued > frame_bytes ? queued - frame_bytes : 0;
    unflushed = handle_reply(stype, len, p_b, row_ctr);
    if (len > 0) free(p_b - 1);
  }
  puts("finished thread 0");
  fflush(stdout);
  cancel_console();
}

}  // namespace

// Runs the receiver (arg "0") or the console (arg "1"), then stores the
// thread's number into pis; a cancelled console skips that end step.
int com_process(void *arg) {
  const int iproc = static_cast<const char *>(arg)[0] - '0';
  if (iproc == 0) run_receiver();
  if (iproc == 1 && !run_console()) return 0;
  pthread_mutex_lock(&pi_lock);
  pis.store(iproc);
  pthread_mutex_unlock(&pi_lock);
  return 0;
}

namespace {

void *com_process_thread(void *arg) {
  com_process(arg);
  return nullptr;
}

char receiver_role[] = "0";
char console_role[] = "1";

}  // namespace

// Starts both threads, waits until the run state changes, joins and closes.
int main_srv() {
  if (pthread_create(&thread0, nullptr, com_process_thread, receiver_role) != 0 ||
      pthread_create(&thread1, nullptr, com_process_thread, console_role) != 0) {
    puts("cannot make thread");
    fflush(stdout);
    _exit(1);  // a receiver may be running; end the program here
  }
  while (pis.load() == -1) usleep(poll_step_ms * 1000);
  if (pthread_join(thread0, nullptr) != 0 || pthread_join(thread1, nullptr) != 0)
    puts("thread join failed");
  puts("we are finished!");
  fflush(stdout);
  close(tcp_sockfd);
  return 0;
}

namespace {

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

// Creates tcp_sockfd and connects it to adresse; false when either fails.
bool connect_controller() {
  tcp_sockfd = socket(AF_INET, SOCK_STREAM, 0);
  if (tcp_sockfd < 0) puts("Could not open tcp-socket");
  if (connect(tcp_sockfd, reinterpret_cast<struct sockaddr *>(&adresse),
              sizeof adresse) != 0) {
    puts("Connect failed!");
    return false;
  }
  // A frame goes out in up to three writes; send each at once.
  const int on = 1;
  setsockopt(tcp_sockfd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return tcp_sockfd >= 0;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);  // every line shows at once, also in a pipe
  if (argc <= 1) {
    printf("usage: %s machine-id\n", argc > 0 ? argv[0] : "vq_tamsil_external");
    return 2;
  }
  pthread_mutex_init(&pi_lock, nullptr);
  if (pipe(cancel_pipe) != 0) cancel_pipe[0] = cancel_pipe[1] = -1;
  strncpy(p_remote, argv[1], sizeof p_remote - 1);
  struct in_addr host;
  if (!resolve_remote(&host)) {
    puts("Error, unknown host");
    return 1;
  }
  adresse.sin_family = AF_INET;
  adresse.sin_port = htons(server_port);
  adresse.sin_addr = host;
  const bool connected = connect_controller();
  main_srv();
  return connected ? 0 : 1;
}
