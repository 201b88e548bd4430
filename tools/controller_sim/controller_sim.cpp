// controller_sim: a small stand-in for the instrument controller. It listens
// on a loopback address, serves one client at a time and answers each command
// frame the way a plausible instrument would, logging every frame on stderr.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vq_ip_util.h"
#include "vq_rumo_sys.h"

namespace {

const char usage_text[] =
    "usage: controller_sim [--listen ADDR] [--port N] [--rows N] [--width N] [--busy N]\n"
    "                      [--busy-ms N]\n"
    "Plays the instrument controller for vq_tamsil_external over TCP.\n"
    "  --listen ADDR   IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N        TCP port (default 8086)\n"
    "  --rows N        image rows sent for 'i' (default 100)\n"
    "  --width N       bytes per image row, 1 to 3069 (default 64)\n"
    "  --busy N        busy frames sent before a move completes (default 3)\n"
    "  --busy-ms N     milliseconds between busy frames (default 200)\n"
    "  --help          show this text\n"
    "Ends on Ctrl-C.\n";

struct options {
  std::string listen_address = "127.0.0.1";
  int port = VQ_SERVER_PORT;
  int rows = 100;
  int width = 64;
  int busy = 3;
  int busy_ms = 200;
};

volatile sig_atomic_t stop_requested = 0;

void on_signal(int) {
  stop_requested = 1;
}

// Prints a payload for the log: printable bytes as they are, others as \xNN.
std::string printable(const char *p_data, int len) {
  std::string out;
  for (int i = 0; i < len && i < 120; i++) {
    unsigned char c = static_cast<unsigned char>(p_data[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (len > 120) out += "...";
  return out;
}

void log_frame(const char *p_dir, int type, const char *p_data, int len) {
  fprintf(stderr, "controller_sim: %s type '%c' (0x%02x), %d payload bytes \"%s\"\n",
          p_dir, type >= 0x20 && type < 0x7F ? type : '?', type & 0xFF, len,
          printable(p_data, len).c_str());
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
  int conn_;
  const options &opts_;
  unsigned counter_ = 0;
  bool done_ = false;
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
  reply('h', "snap-shot " + std::to_string(width) + "x" + std::to_string(opts_.rows));
  std::string row(static_cast<size_t>(width), '\0');
  for (int r = 0; r < opts_.rows && !stop_requested; r++) {
    for (int c = 0; c < width; c++) row[c] = static_cast<char>((r * 7 + c * 3) & 0xFF);
    log_frame("sends", 'R', row.data(), width);
    vq_tcp_senddata(conn_, width, 'R', row.data());
  }
  reply('r', std::to_string(opts_.rows) + " rows");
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

void session::serve() {
  while (!done_ && !stop_requested) {
    int len = 0;
    char *p_data = nullptr;
    int type = vq_tcp_recdata(conn_, &len, &p_data);
    if (type == 0 && len == 0) break;  // the client left
    log_frame("receives", type, p_data, len);
    answer(type, p_data ? std::string(p_data, static_cast<size_t>(len)) : std::string());
    if (len > 0) free(p_data - 1);
  }
}

bool parse_number(const char *p_text, int low, int high, int &out) {
  char *p_end = nullptr;
  long value = strtol(p_text, &p_end, 10);
  if (p_end == p_text || *p_end != '\0' || value < low || value > high) return false;
  out = static_cast<int>(value);
  return true;
}

// Reads the options; exits with the usage text on --help or a bad option.
options parse_options(int argc, char **argv) {
  options opts;
  for (int i = 1; i < argc; i++) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      fputs(usage_text, stdout);
      exit(0);
    }
    const char *p_value = i + 1 < argc ? argv[++i] : nullptr;
    bool ok = p_value != nullptr;
    if (ok && name == "--listen")
      opts.listen_address = p_value;
    else if (ok && name == "--port")
      ok = parse_number(p_value, 1, 65535, opts.port);
    else if (ok && name == "--rows")
      ok = parse_number(p_value, 0, 10000000, opts.rows);
    else if (ok && name == "--width")
      ok = parse_number(p_value, 1, VQ_MAX_PAYLOAD, opts.width);
    else if (ok && name == "--busy")
      ok = parse_number(p_value, 0, 1000, opts.busy);
    else if (ok && name == "--busy-ms")
      ok = parse_number(p_value, 0, 60000, opts.busy_ms);
    else
      ok = false;
    if (!ok) {
      const bool known = strstr(" --listen --port --rows --width --busy --busy-ms ",
                                (" " + name + " ").c_str()) != nullptr;
      if (!known)
        fprintf(stderr, "controller_sim: unknown option %s\n", name.c_str());
      else if (p_value == nullptr)
        fprintf(stderr, "controller_sim: option %s needs a value\n", name.c_str());
      else
        fprintf(stderr, "controller_sim: bad value for %s: %s\n", name.c_str(), p_value);
      fputs(usage_text, stderr);
      exit(2);
    }
  }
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
