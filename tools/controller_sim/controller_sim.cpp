// controller_sim: a small stand-in for the instrument controller. It listens
// on a loopback address, serves one client at a time and answers each command
// frame the way a plausible instrument would, logging every frame on stderr.
// A scenario file overrides answers and injects faults; a frame trace can be
// replayed instead.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sim_scripts.h"
#include "vq_frame_trace.h"
#include "vq_ip_util.h"
#include "vq_rumo_sys.h"

namespace {

const char usage_text[] =
    "usage: controller_sim [--listen ADDR] [--port N] [--rows N] [--width N] [--busy N]\n"
    "                      [--busy-ms N] [--scenario FILE | --replay TRACE [--speed X]]\n"
    "Plays the instrument controller for vq_tamsil_external over TCP.\n"
    "  --listen ADDR   IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N        TCP port (default 8086)\n"
    "  --rows N        image rows sent for 'i' (default 100)\n"
    "  --width N       bytes per image row, 1 to 3069 (default 64)\n"
    "  --busy N        busy frames sent before a move completes (default 3)\n"
    "  --busy-ms N     milliseconds between busy frames (default 200)\n"
    "  --scenario FILE answer and misbehave as the rules in FILE say\n"
    "  --replay TRACE  play the controller's side of a trace of vq_tamsil_external\n"
    "  --speed X       replay X times as fast (default 1; 0: no pauses)\n"
    "  --help          show this text\n"
    "Ends on Ctrl-C.\n";

struct options {
  std::string listen_address = "127.0.0.1";
  int port = VQ_SERVER_PORT;
  int rows = 100;
  int width = 64;
  int busy = 3;
  int busy_ms = 200;
  sim::scenario rules;                         // empty: the built-in answers
  std::vector<vq_record::trace_entry> replay;  // with replaying set
  bool replaying = false;
  double speed = 1;
};

volatile sig_atomic_t stop_requested = 0;

void on_signal(int) {
  stop_requested = 1;
}

constexpr int logged_payload_max = 120;  // bytes of a payload the log shows

// A payload for the log, in the trace's escapes; the quote that ends it in
// the log line is escaped too (\x22), so the text reads back exactly.
std::string printable(const char *p_data, int len) {
  const int shown = len < logged_payload_max ? len : logged_payload_max;
  std::string out;
  for (const char c : vq_record::trace_escape(std::string_view(p_data, shown)))
    out += c == '"' ? std::string("\\x22") : std::string(1, c);
  if (len > logged_payload_max) out += "...";
  return out;
}

void log_frame(const char *p_dir, int type, const char *p_data, int len) {
  fprintf(stderr, "controller_sim: %s type '%c' (0x%02x), %d payload bytes \"%s\"\n",
          p_dir, type >= 0x20 && type < 0x7F ? type : '?', type & 0xFF, len,
          printable(p_data, len).c_str());
}

// Sleeps ms milliseconds, in slices, so that Ctrl-C ends a long pause.
void sleep_ms(uint64_t ms) {
  while (ms > 0 && !stop_requested) {
    const uint64_t slice = ms < 100 ? ms : 100;
    struct timespec pause = {0, static_cast<long>(slice) * 1000000L};
    nanosleep(&pause, nullptr);
    ms -= slice;
  }
}

// One frame as bytes: the length field, the type, the payload.
std::string frame_bytes(unsigned char type, const std::string &payload) {
  const uint32_t field = htonl(static_cast<uint32_t>(payload.size()) + 1u);
  std::string out(reinterpret_cast<const char *>(&field), sizeof field);
  out.push_back(static_cast<char>(type));
  return out + payload;
}

bool write_bytes(int conn, const char *p_bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = send(conn, p_bytes, count, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p_bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// Sends an image of the test pattern through emit: its header h, height rows
// R of width samples, and r; false once emit fails or on Ctrl-C.
bool send_test_image(const std::function<bool(unsigned char, const std::string &)> &emit,
                     int width, int height, sim::sample_format format,
                     const std::string &format_name) {
  if (!emit('h', "snap-shot " + std::to_string(width) + "x" + std::to_string(height) +
                     (format == sim::sample_format::u8 ? "" : " " + format_name)))
    return false;
  for (int y = 0; y < height; y++)
    if (stop_requested || !emit('R', sim::test_pattern_row(width, height, y, format)))
      return false;
  return emit('r', std::to_string(height) + " rows");
}

// Plays the steps of one scenario answer on a connection. The faults that
// change how the next frame goes out (cut, split, together) hold until it has.
class answer_player {
 public:
  explicit answer_player(int conn) : conn_(conn) {}
  // False when the connection is to be closed; stalled() says a stall began.
  bool play(const std::vector<sim::step> &steps);
  bool stalled() const { return stalled_; }

 private:
  bool play_step(const sim::step &s);
  bool emit(unsigned char type, const std::string &payload);
  bool emit_bytes(const std::string &bytes);
  bool write_out(const std::string &bytes);
  int conn_;
  bool stalled_ = false;
  int64_t cut_after_ = -1;  // bytes of the next write, then close
  uint64_t split_bytes_ = 0, split_ms_ = 0;
  uint64_t together_left_ = 0;
  std::string batch_;
};

bool answer_player::play(const std::vector<sim::step> &steps) {
  for (const sim::step &s : steps) {
    if (stop_requested) return false;
    if (!play_step(s)) return false;
    if (stalled_) break;
  }
  if (!batch_.empty()) return write_out(std::exchange(batch_, std::string()));
  return true;
}

bool answer_player::play_step(const sim::step &s) {
  using kind = sim::step::kind;
  switch (s.what) {
    case kind::send:
      return emit(s.type, s.text);
    case kind::delay:
      sleep_ms(s.number);
      return true;
    case kind::close:
      fprintf(stderr, "controller_sim: closes the connection\n");
      return false;
    case kind::stall:
      fprintf(stderr, "controller_sim: stalls: no more answers on this connection\n");
      stalled_ = true;
      return true;
    case kind::cut:
      cut_after_ = static_cast<int64_t>(s.number);
      return true;
    case kind::raw_length: {
      const uint32_t field = htonl(static_cast<uint32_t>(s.number));
      fprintf(stderr, "controller_sim: sends the length field 0x%08llx and %zu bytes\n",
              static_cast<unsigned long long>(s.number), s.text.size());
      return emit_bytes(std::string(reinterpret_cast<const char *>(&field), 4) + s.text);
    }
    case kind::split:
      split_bytes_ = s.number;
      split_ms_ = s.number2;
      return true;
    case kind::together:
      together_left_ = s.number;
      return true;
    case kind::flood:
      for (uint64_t i = 0; i < s.number; i++)
        if (stop_requested || !emit(s.type, s.text)) return false;
      return true;
    case kind::busy:
      for (uint64_t waited = 0; waited < s.number; waited += s.number2) {
        if (stop_requested || !emit('I', s.text)) return false;
        sleep_ms(s.number2);
      }
      return true;
    case kind::image: {
      sim::sample_format format = sim::sample_format::u8;
      vq_codec::parse_sample_format(s.text, format);
      return send_test_image(
          [this](unsigned char type, const std::string &payload) {
            return emit(type, payload);
          },
          static_cast<int>(s.number), static_cast<int>(s.number2), format, s.text);
    }
  }
  return true;
}

bool answer_player::emit(unsigned char type, const std::string &payload) {
  log_frame("sends", type, payload.data(), static_cast<int>(payload.size()));
  return emit_bytes(frame_bytes(type, payload));
}

bool answer_player::emit_bytes(const std::string &bytes) {
  if (together_left_ == 0) return write_out(bytes);
  batch_ += bytes;
  if (--together_left_ > 0) return true;
  return write_out(std::exchange(batch_, std::string()));
}

// One frame (or a batch) out, cut or split when a step asked for it.
bool answer_player::write_out(const std::string &bytes) {
  if (cut_after_ >= 0) {
    const size_t keep = std::min(bytes.size(), static_cast<size_t>(cut_after_));
    fprintf(stderr, "controller_sim: cuts the frame after %zu of its %zu bytes\n", keep,
            bytes.size());
    write_bytes(conn_, bytes.data(), keep);
    return false;
  }
  if (split_bytes_ == 0) return write_bytes(conn_, bytes.data(), bytes.size());
  for (size_t at = 0; at < bytes.size(); at += split_bytes_) {
    if (at > 0) sleep_ms(split_ms_);
    const size_t piece = std::min<size_t>(split_bytes_, bytes.size() - at);
    if (!write_bytes(conn_, bytes.data() + at, piece)) return false;
  }
  split_bytes_ = 0;
  return true;
}

class session {
 public:
  session(int conn, const options &opts) : conn_(conn), opts_(opts) {}
  // Answers frames until the client leaves or asks to end, or Ctrl-C.
  void serve();

 private:
  void reply(char type, const std::string &text);
  void answer(int type, const std::string &args);
  void open_session(const std::string &args);
  void send_image();
  void move(const std::string &what, const std::string &args);
  void sensor_values(const std::string &args);
  void by_scenario(int type, const std::string &args);
  bool replay_controller_frames();
  void replay_command(int type, const std::string &args);
  int conn_;
  const options &opts_;
  unsigned counter_ = 0;
  bool done_ = false;
  bool stalled_ = false;
  std::map<const sim::rule *, size_t> matches_;  // per connection
  size_t replay_at_ = 0;                         // the next trace entry
  int64_t replay_clock_us_ = 0;                  // the time of the last one played
};

void session::reply(char type, const std::string &text) {
  log_frame("sends", type, text.data(), static_cast<int>(text.size()));
  vq_tcp_senddata(conn_, static_cast<int>(text.size()), static_cast<unsigned char>(type),
                  text.empty() ? nullptr : const_cast<char *>(text.data()));
}

void session::open_session(const std::string &args) {
  char *p_name = nullptr;
  std::vector<char> text(args.begin(), args.end());
  text.push_back('\0');
  if (u_get_string(text.data(), const_cast<char *>(" "), &p_name) == 0)
    reply('E', "o needs a session name");
  else
    reply('y', p_name);
}

void session::send_image() {
  const int width = opts_.width < 1                ? 1
                    : opts_.width > VQ_MAX_PAYLOAD ? VQ_MAX_PAYLOAD
                                                   : opts_.width;
  send_test_image(
      [this](unsigned char type, const std::string &payload) {
        reply(static_cast<char>(type), payload);
        return true;
      },
      width, opts_.rows, sim::sample_format::u8, "u8");
}

void session::move(const std::string &what, const std::string &args) {
  for (int i = 1; i <= opts_.busy && !stop_requested; i++) {
    reply('I',
          what + " busy (" + std::to_string(i) + "/" + std::to_string(opts_.busy) + ")");
    usleep(static_cast<useconds_t>(opts_.busy_ms) * 1000);
  }
  if (what == "xy-table") reply('x', "xy-table position " + args);
  reply('s', what + " at " + (args.empty() ? std::string("home") : args));
}

void session::sensor_values(const std::string &args) {
  std::string pins = args.empty() ? "1 2 3 4" : args;
  std::string text;
  char *p_pin = nullptr;
  std::vector<char> copy(pins.begin(), pins.end());
  copy.push_back('\0');
  for (int n = u_get_string(copy.data(), const_cast<char *>(" "), &p_pin); n > 0;
       n = u_get_string(nullptr, const_cast<char *>(" "), &p_pin)) {
    unsigned value =
        (static_cast<unsigned>(atoi(p_pin)) * 7919u + ++counter_ * 131u) % 1024u;
    text += (text.empty() ? "" : ", ") + std::string(p_pin) + "=" + std::to_string(value);
  }
  reply('g', text);
}

void session::answer(int type, const std::string &args) {
  const std::string letter(1, static_cast<char>(type));
  switch (type) {
    case 'o':
      return open_session(args);
    case 's':
      return reply('s', "session open, light sources off, camera idle, pumps stopped");
    case 'g':
      return sensor_values(args);
    case 'i':
      return send_image();
    case 'x':
      return move("xy-table", args);
    case 'y':
      return move("xy-table and z-stage", args);
    case 'z':
      return move("z-stage", args);
    case 'e':
      return;  // the console does not wait for an answer
    case 'q':
      done_ = true;
      return;
    case 'Q':
      reply('Q', "");
      done_ = true;
      return;
    case 'd':
      for (int pin = 1; pin <= 4; pin++)
        reply('l', "pin " + std::to_string(pin) + ": potential z");
      return reply('s', "4 pins");
    case 'l':
      reply('l', "sensor " + args + ": 12 readings, last 517");
      return reply('s', "done");
    case 'm':
      reply('m', "measurement fluorescence: sensors 1 2");
      return reply('s', "1 measurement");
    case 'S':
      reply('S', "synchronized to " + args);
      return reply('s', "synchronized");
    case 't':
      reply('t', "test program " + args + " ran");
      return reply('s', "done");
    case 'a':
    case 'C':
    case 'c':
    case 'n':
    case 'p':
    case 'T':
    case 'u':
    case 'v':
      return reply('s', letter + " done" + (args.empty() ? "" : ": " + args));
    case 'B':
    case 'E':
    case 'G':
    case 'L':
    case 'r':
      return reply('E', "command '" + letter + "' is not yet implemented");
    default:
      return reply('E', "unknown command '" + letter + "'");
  }
}

// A command the scenario answers, or the built-in answer when no rule matches.
void session::by_scenario(int type, const std::string &args) {
  const auto type_byte = static_cast<unsigned char>(type);
  const sim::rule *p_rule = sim::find_rule(opts_.rules, type_byte, args);
  if (p_rule == nullptr) return answer(type, args);
  const size_t match = matches_[p_rule]++;
  const size_t last = p_rule->answers.size() - 1;
  answer_player player(conn_);
  if (!player.play(p_rule->answers[match < last ? match : last])) done_ = true;
  stalled_ = player.stalled();
  if (type == 'q' || type == 'Q') done_ = true;
}

// Sends the trace's controller frames up to its next client frame, with the
// recorded gaps scaled by the speed. False once the trace closed the
// connection.
bool session::replay_controller_frames() {
  const std::vector<vq_record::trace_entry> &trace = opts_.replay;
  using kind = vq_record::trace_entry::kind;
  for (; replay_at_ < trace.size() && !trace[replay_at_].sent; replay_at_++) {
    const vq_record::trace_entry &e = trace[replay_at_];
    const int64_t gap_us = e.micros - replay_clock_us_;
    replay_clock_us_ = e.micros;
    if (gap_us > 0 && opts_.speed > 0)
      sleep_ms(static_cast<uint64_t>(std::llround(gap_us / opts_.speed / 1000.0)));
    if (stop_requested || e.what == kind::closed) return false;
    std::string bytes = e.payload;
    if (e.what == kind::frame) {
      log_frame("sends", e.type, e.payload.data(), static_cast<int>(e.payload.size()));
      bytes = frame_bytes(e.type, e.payload);
    }
    if (e.what == kind::bad_length) {
      const uint32_t field = htonl(e.length_field);
      bytes.assign(reinterpret_cast<const char *>(&field), sizeof field);
    }
    if (!write_bytes(conn_, bytes.data(), bytes.size()) || e.what == kind::cut)
      return false;
  }
  return true;
}

// Checks a command against the trace's next client frame, then plays the
// controller's answer from the trace.
void session::replay_command(int type, const std::string &args) {
  const std::vector<vq_record::trace_entry> &trace = opts_.replay;
  const std::string got =
      vq_record::trace_frame_text(static_cast<unsigned char>(type), args);
  if (replay_at_ >= trace.size()) {
    fprintf(stderr, "controller_sim: replay: the trace has ended; received > %s\n",
            got.c_str());
    return;
  }
  const vq_record::trace_entry &expected = trace[replay_at_++];
  const std::string wanted = vq_record::trace_frame_text(expected.type, expected.payload);
  if (wanted != got)
    fprintf(stderr, "controller_sim: replay: expected > %s, received > %s\n",
            wanted.c_str(), got.c_str());
  replay_clock_us_ = expected.micros;
  if (!replay_controller_frames()) done_ = true;
}

void session::serve() {
  if (opts_.replaying && !replay_controller_frames()) return;
  while (!done_ && !stop_requested) {
    int len = 0;
    char *p_data = nullptr;
    int type = vq_tcp_recdata(conn_, &len, &p_data);
    if (type == 0 && len == 0) break;  // the client left
    log_frame("receives", type, p_data, len);
    const std::string args =
        p_data ? std::string(p_data, static_cast<size_t>(len)) : std::string();
    if (len > 0) free(p_data - 1);
    if (opts_.replaying)
      replay_command(type, args);
    else if (!stalled_)
      by_scenario(type, args);
  }
}

bool parse_number(const char *p_text, int low, int high, int &out) {
  char *p_end = nullptr;
  errno = 0;
  long value = strtol(p_text, &p_end, 10);
  if (p_end == p_text || *p_end != '\0' || errno != 0 || value < low || value > high)
    return false;
  out = static_cast<int>(value);
  return true;
}

// A replay speed: a decimal number, 0 or above.
bool parse_speed(const char *p_text, double &speed) {
  char *p_end = nullptr;
  speed = strtod(p_text, &p_end);
  return p_end != p_text && *p_end == '\0' && std::isfinite(speed) && speed >= 0 &&
         strspn(p_text, "0123456789.") == strlen(p_text);
}

[[noreturn]] void usage_error(const char *p_message, const char *p_detail) {
  if (p_message) fprintf(stderr, "controller_sim: %s%s\n", p_message, p_detail);
  fputs(usage_text, stderr);
  exit(2);
}

// The whole of a file, or an exit with status 2 when it cannot be read.
std::string read_whole_file(const char *p_path) {
  const int fd = open(p_path, O_RDONLY | O_CLOEXEC);
  std::string text;
  char chunk[65536];
  ssize_t got = fd < 0 ? -1 : 0;
  while (fd >= 0 && (got = read(fd, chunk, sizeof chunk)) > 0)
    text.append(chunk, static_cast<size_t>(got));
  const int error = errno;
  if (fd >= 0) close(fd);
  if (got < 0) {
    fprintf(stderr, "controller_sim: cannot read %s: %s\n", p_path, strerror(error));
    exit(2);
  }
  return text;
}

[[noreturn]] void file_error(const char *p_path, int line, const std::string &error) {
  fprintf(stderr, "controller_sim: %s:%d: %s\n", p_path, line, error.c_str());
  exit(2);
}

void load_scenario(const char *p_path, options &opts) {
  int line = 0;
  std::string error;
  if (!sim::parse_scenario(read_whole_file(p_path), opts.rules, line, error))
    file_error(p_path, line, error);
}

void load_replay(const char *p_path, options &opts) {
  int line = 0;
  std::string error;
  if (!sim::parse_trace(read_whole_file(p_path), opts.replay, line, error))
    file_error(p_path, line, error);
  opts.replaying = true;
}

// Reads the options; exits with the usage text on --help or a bad option.
options parse_options(int argc, char **argv) {
  enum {
    listen_opt = 256,
    port_opt,
    rows_opt,
    width_opt,
    busy_opt,
    busy_ms_opt,
    scenario_opt,
    replay_opt,
    speed_opt
  };
  static const struct option long_options[] = {
      {"listen", required_argument, nullptr, listen_opt},
      {"port", required_argument, nullptr, port_opt},
      {"rows", required_argument, nullptr, rows_opt},
      {"width", required_argument, nullptr, width_opt},
      {"busy", required_argument, nullptr, busy_opt},
      {"busy-ms", required_argument, nullptr, busy_ms_opt},
      {"scenario", required_argument, nullptr, scenario_opt},
      {"replay", required_argument, nullptr, replay_opt},
      {"speed", required_argument, nullptr, speed_opt},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  options opts;
  const char *p_scenario = nullptr, *p_replay = nullptr;
  int option, index = 0;
  while ((option = getopt_long(argc, argv, "h", long_options, &index)) != -1) {
    bool ok = true;
    switch (option) {
      case 'h':
        fputs(usage_text, stdout);
        exit(0);
      case listen_opt:
        opts.listen_address = optarg;
        break;
      case port_opt:
        ok = parse_number(optarg, 1, 65535, opts.port);
        break;
      case rows_opt:
        ok = parse_number(optarg, 0, 10000000, opts.rows);
        break;
      case width_opt:
        ok = parse_number(optarg, 1, VQ_MAX_PAYLOAD, opts.width);
        break;
      case busy_opt:
        ok = parse_number(optarg, 0, 1000, opts.busy);
        break;
      case busy_ms_opt:
        ok = parse_number(optarg, 0, 60000, opts.busy_ms);
        break;
      case scenario_opt:
        p_scenario = optarg;
        break;
      case replay_opt:
        p_replay = optarg;
        break;
      case speed_opt:
        ok = parse_speed(optarg, opts.speed);
        break;
      default:
        usage_error(nullptr, "");
    }
    if (!ok)
      usage_error(
          ("bad value for --" + std::string(long_options[index].name) + ": ").c_str(),
          optarg);
  }
  if (optind < argc) usage_error("unexpected argument ", argv[optind]);
  if (p_scenario && p_replay)
    usage_error("--scenario and --replay exclude each other", "");
  if (p_scenario) load_scenario(p_scenario, opts);
  if (p_replay) load_replay(p_replay, opts);
  return opts;
}

int listen_socket(const options &opts) {
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(opts.port));
  if (inet_aton(opts.listen_address.c_str(), &addr.sin_addr) == 0) {
    fprintf(stderr, "controller_sim: not an IPv4 address: %s\n",
            opts.listen_address.c_str());
    exit(2);
  }
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(sock, 8) != 0) {
    fprintf(stderr, "controller_sim: cannot listen on %s:%d: %s\n",
            opts.listen_address.c_str(), opts.port, strerror(errno));
    exit(1);
  }
  return sock;
}

}  // namespace

int main(int argc, char **argv) {
  const options opts = parse_options(argc, argv);
  // The framing library reports failed writes on standard output; this
  // program's diagnostics all go to standard error.
  dup2(2, 1);
  struct sigaction action = {};
  action.sa_handler = on_signal;  // no SA_RESTART: blocked calls return
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  const int listener = listen_socket(opts);
  fprintf(stderr, "controller_sim: listening on %s:%d\n", opts.listen_address.c_str(),
          opts.port);
  while (!stop_requested) {
    int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    const int on = 1;
    setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fprintf(stderr, "controller_sim: client connected\n");
    session(conn, opts).serve();
    close(conn);
    fprintf(stderr, "controller_sim: client gone\n");
  }
  close(listener);
  fprintf(stderr, "controller_sim: stopped\n");
  return 0;
}
