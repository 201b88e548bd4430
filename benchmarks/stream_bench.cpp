// Whole-program benchmark: a feeder plays the controller and streams an image
// (an 'h', N 'R' rows of 3,069 bytes, an 'r') to the real client, whose
// standard output goes to /dev/null or to a pipe. Beside it, in the same run,
// a minimal reader takes the same stream with two reads per frame: the floor,
// and the client with --json prints every row as a JSON line. Reports CPU and
// wall time per row of each and their ratios; the fixed cost of a run
// (start-up, the end of the run) is measured with N = 0 and taken off. With
// --images: the client saving the image (--save-images) beside the plain one,
// CPU per row and peak memory. With --big-frame MB: the peak memory of one
// frame of that size in each output mode. With --stack: --stack beside the
// plain client, 1 and 200 pages. With --stack-pages: --stack for 1,000 and
// 100,000 pages of 8 x 8, CPU per page and peak memory. With --widths: rows of 64, 3,069
// and 65,000 bytes through the client (plain, --json, --save-images), the floor and a raw
// drain of 64 KiB reads, with peak memory, and the idle client's. With
// --modes: every record and saving mode paired with plain runs, and plain
// with a raw drain, for three row sizes and three kinds of standard output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_streams.h"
#include "test_support.h"

using namespace vqbench;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr int row_bytes = VQ_MAX_PAYLOAD;

struct sample {
  double cpu_s = 0, wall_s = 0;
  long peak_kb = 0;
  // The write calls the process made and the bytes they wrote (/proc/PID/io).
  double writes = 0, written = 0;
};

std::string image_stream(int rows, int width = row_bytes) {
  std::string out =
      vqtest::frame('h', std::to_string(width) + "x" + std::to_string(rows));
  std::string row(static_cast<size_t>(width), '\0');
  for (int r = 0; r < rows; r++) {
    for (int c = 0; c < width; c++) row[c] = static_cast<char>(r + c);
    out += vqtest::frame('R', row);
  }
  return out + vqtest::frame('r', std::to_string(rows) + " rows");
}

// The floor: connects to address:8086 and reads frames, two reads each, until
// the stream ends; says so on stderr, as the client does. With raw, it only
// drains the stream in 64 KiB reads: the limit of the bytes themselves.
int floor_reader(const char *p_address, bool raw = false) {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(VQ_SERVER_PORT);
  inet_aton(p_address, &addr.sin_addr);
  if (connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return 1;
  static char buffer[1 << 20];
  if (raw) {
    while (read(sock, buffer, 65536) > 0) {
    }
  }
  while (!raw && read_frame_two_reads(sock, buffer, sizeof buffer) > 0) {
  }
  fputs("end of stream\n", stderr);
  return 0;
}

// Pins the calling thread (and what it spawns) to the nth CPU the process may
// run on and the width - 1 after it, when it may run on enough of them: the
// feeder on one, the client on two others, steadies the figures.
void pin_to(int nth, int width = 1) {
  static cpu_set_t allowed;
  static const int count = [] {
    CPU_ZERO(&allowed);
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  }();
  if (count < 4) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; cpu++) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    if (seen >= nth && seen < nth + width) CPU_SET(cpu, &set);
    seen++;
  }
  if (CPU_COUNT(&set) > 0) sched_setaffinity(0, sizeof set, &set);
}

// The peak resident size of a live process, in KiB (its own memory since it
// started running its program, unlike the rusage figure of a spawned child).
long peak_rss_kb(pid_t pid) {
  FILE *p_status = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  long kb = 0;
  char line[256];
  while (p_status != nullptr && fgets(line, sizeof line, p_status) != nullptr)
    if (sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  if (p_status != nullptr) fclose(p_status);
  return kb;
}

// The write calls a process made and the bytes they wrote, from
// /proc/PID/io (readable until the process is reaped).
void read_write_counts(pid_t pid, sample &s) {
  FILE *p_io = fopen(("/proc/" + std::to_string(pid) + "/io").c_str(), "r");
  char line[256];
  long long value = 0;
  while (p_io != nullptr && fgets(line, sizeof line, p_io) != nullptr) {
    if (sscanf(line, "wchar: %lld", &value) == 1) s.written = double(value);
    if (sscanf(line, "syscw: %lld", &value) == 1) s.writes = double(value);
  }
  if (p_io != nullptr) fclose(p_io);
}

// Waits (up to limit) until the child has ended, without reaping it: its
// /proc entry stays for read_write_counts.
bool wait_ended_unreaped(pid_t pid, std::chrono::seconds limit) {
  const auto end = clock_type::now() + limit;
  while (clock_type::now() < end) {
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
      return false;
    if (info.si_pid == pid) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// The client streamed to: VQ_BENCH_CLIENT where set (another build, to set
// two side by side in one sitting), else this tree's.
const char *client_path() {
  const char *p_other = getenv("VQ_BENCH_CLIENT");
  return p_other && *p_other ? p_other : VQ_CLIENT_PATH;
}

enum class reader { client, json_client, image_client, floor, raw_drain };

// Where a run's standard output goes: /dev/null, a pipe that is read, a file.
enum class destination { null, pipe, file };

// One run of the client with options before the address (or of the floor
// reader, with client false): streams to it and times it.
sample run_to(const char *p_self, bool client, std::vector<std::string> options,
              destination out, const std::string &stream, bool raw = false) {
  std::string address;
  vqtest::fd_guard listener = vqtest::bind_loopback(address, true, VQ_SERVER_PORT);
  std::vector<std::string> args{p_self, raw ? "--raw-drain" : "--floor-reader", address};
  if (client) {
    args = {client_path()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(address);
  }
  vqtest::temp_dir out_dir;
  vqtest::spawn_options how{.stdout_null = out == destination::null,
                            .stdout_dropped = out == destination::pipe};
  if (out == destination::file) how.stdout_path = out_dir.path() + "/out";
  pin_to(2, 2);  // the child inherits these CPUs
  vqtest::child_process child(args, how);
  pin_to(1);
  vqtest::fd_guard conn(accept(listener.get(), nullptr, nullptr));
  listener.reset();
  if (client) {  // the open-session frame, then the command that asks for the image
    child.write_stdin("i\n");
    char opening[64];
    vqtest::require(read_exact(conn.get(), opening, 28) &&
                    read_exact(conn.get(), opening, 5));
  }
  // The high-water mark, read while the child lives: the last reading is
  // its peak, should it end before the stream's end is seen.
  std::atomic<long> peak_kb{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      if (const long kb = peak_rss_kb(child.pid()); kb > 0) peak_kb.store(kb);
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto start = clock_type::now();
  vqtest::write_all(conn.get(), stream);
  conn.reset();
  vqtest::require(child.err().wait_for("\n", 600s));  // the end of the stream was read
  const auto end = clock_type::now();
  if (const long kb = peak_rss_kb(child.pid()); kb > 0) peak_kb.store(kb);
  sampling.store(false);
  sampler.join();
  child.close_stdin();
  sample s;
  if (wait_ended_unreaped(child.pid(), 60s)) read_write_counts(child.pid(), s);
  vqtest::require(child.wait_exit(60s) != -1);
  s.cpu_s = child.cpu_seconds();
  s.wall_s = std::chrono::duration<double>(end - start).count();
  s.peak_kb = peak_kb;
  return s;
}

sample run_with(const char *p_self, bool client, std::vector<std::string> options,
                bool to_pipe, const std::string &stream, bool raw = false) {
  return run_to(p_self, client, std::move(options),
                to_pipe ? destination::pipe : destination::null, stream, raw);
}

// One run: starts the client (or the floor reader), streams to it and times it.
sample run_once(const char *p_self, reader who, bool to_pipe, const std::string &stream) {
  vqtest::temp_dir images;  // emptied and removed after the run
  std::vector<std::string> options;
  if (who == reader::json_client) options = {"--json"};
  if (who == reader::image_client) options = {"--save-images", images.path()};
  const bool client = who != reader::floor && who != reader::raw_drain;
  return run_with(p_self, client, options, to_pipe, stream, who == reader::raw_drain);
}

sample median(std::vector<sample> runs) {
  auto mid = [&](auto field) {
    std::vector<double> v;
    for (auto &r : runs) v.push_back(field(r));
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  sample m;
  m.cpu_s = mid([](const sample &s) { return s.cpu_s; });
  m.wall_s = mid([](const sample &s) { return s.wall_s; });
  m.peak_kb = static_cast<long>(mid([](const sample &s) { return double(s.peak_kb); }));
  return m;
}

struct samples {
  sample client, json, floor;
};

// The medians of reps runs of the client, the client with --json and the
// floor, taken in turns so that all see the same machine.
samples measure(int reps, const char *p_self, bool to_pipe, const std::string &stream) {
  std::vector<sample> clients, jsons, floors;
  for (int i = 0; i < reps; i++) {
    clients.push_back(run_once(p_self, reader::client, to_pipe, stream));
    jsons.push_back(run_once(p_self, reader::json_client, to_pipe, stream));
    floors.push_back(run_once(p_self, reader::floor, to_pipe, stream));
  }
  return {median(clients), median(jsons), median(floors)};
}

// The client saving an image of rows rows beside the plain client: CPU per
// row (the fixed cost taken off through an empty image) and peak memory.
void measure_images(int reps, const char *p_self, const std::vector<int> &row_counts) {
  printf("%-8s %14s %14s %7s %10s %10s\n", "rows", "plain cpu/row", "saving cpu/row",
         "ratio", "plain KiB", "saving KiB");
  const std::string empty = image_stream(0);
  std::vector<sample> plain0, saving0;
  for (int i = 0; i < reps; i++) {
    plain0.push_back(run_once(p_self, reader::client, false, empty));
    saving0.push_back(run_once(p_self, reader::image_client, false, empty));
  }
  for (int rows : row_counts) {
    const std::string stream = image_stream(rows);
    std::vector<sample> plain, saving;
    for (int i = 0; i < reps; i++) {
      plain.push_back(run_once(p_self, reader::client, false, stream));
      saving.push_back(run_once(p_self, reader::image_client, false, stream));
    }
    const sample p = median(plain), p0 = median(plain0), s = median(saving),
                 s0 = median(saving0);
    const double p_cpu = (p.cpu_s - p0.cpu_s) / rows * 1e6;
    const double s_cpu = (s.cpu_s - s0.cpu_s) / rows * 1e6;
    printf("%-8d %11.3f us %11.3f us %7.2f %10ld %10ld\n", rows, p_cpu, s_cpu,
           s_cpu / p_cpu, p.peak_kb, s.peak_kb);
    fflush(stdout);
  }
}

// Images of side x side u16 samples, as the client's stream.
std::string u16_images(int images, int side = 512) {
  std::string out;
  std::string row(2 * static_cast<size_t>(side), '\0');
  const std::string size = std::to_string(side) + "x" + std::to_string(side);
  for (int i = 0; i < images; i++) {
    out += vqtest::frame('h', size + " u16le");
    for (int r = 0; r < side; r++) {
      for (size_t c = 0; c < row.size(); c++) row[c] = static_cast<char>(r + c + i);
      out += vqtest::frame('R', row);
    }
    out += vqtest::frame('r', std::to_string(side) + " rows");
  }
  return out;
}

// The client with --stack (its default --sync, and --sync 0: every page on
// the disk) beside the plain one: CPU per row (the fixed cost taken off
// through an empty stream) and peak memory, for 1 and 200 pages of 512 x 512
// and 1,000 pages of 128 x 128 (quick: fewer).
void measure_stack(int reps, const char *p_self, bool quick) {
  printf("%-6s %-5s %14s %14s %7s %14s %7s %10s %10s %10s\n", "pages", "side",
         "plain cpu/row", "stack cpu/row", "ratio", "sync0 cpu/row", "ratio", "plain KiB",
         "stack KiB", "sync0 KiB");
  auto stacked = [&](const std::string &stream, bool every_page) {
    vqtest::temp_dir dir;
    std::vector<std::string> options = {"--pixel", "u16le", "--stack",
                                        dir.path() + "/s.tif"};
    if (every_page) options.insert(options.end(), {"--sync", "0"});
    return run_with(p_self, true, options, false, stream);
  };
  struct shape {
    int pages, side;
  };
  const std::vector<shape> shapes =
      quick ? std::vector<shape>{{1, 512}, {20, 128}}
            : std::vector<shape>{{1, 512}, {200, 512}, {1000, 128}};
  for (const shape &sh : shapes) {
    const std::string empty = u16_images(0, sh.side),
                      stream = u16_images(sh.pages, sh.side);
    std::vector<sample> plain0, stack0, sync0, plain, stack, sync;
    for (int i = 0; i < reps; i++) {
      plain0.push_back(run_with(p_self, true, {"--pixel", "u16le"}, false, empty));
      stack0.push_back(stacked(empty, false));
      sync0.push_back(stacked(empty, true));
      plain.push_back(run_with(p_self, true, {"--pixel", "u16le"}, false, stream));
      stack.push_back(stacked(stream, false));
      sync.push_back(stacked(stream, true));
    }
    const int rows = sh.pages * sh.side;
    const auto per_row = [rows](const std::vector<sample> &full,
                                const std::vector<sample> &base) {
      return (median(full).cpu_s - median(base).cpu_s) / rows * 1e6;
    };
    const double p_cpu = per_row(plain, plain0), s_cpu = per_row(stack, stack0),
                 y_cpu = per_row(sync, sync0);
    printf("%-6d %-5d %11.3f us %11.3f us %7.2f %11.3f us %7.2f %10ld %10ld %10ld\n",
           sh.pages, sh.side, p_cpu, s_cpu, s_cpu / p_cpu, y_cpu, y_cpu / p_cpu,
           median(plain).peak_kb, median(stack).peak_kb, median(sync).peak_kb);
    fflush(stdout);
  }
}

// Pages of 8 x 8 u8 samples, as the client's stream.
std::string small_pages(int pages) {
  std::string out;
  for (int i = 0; i < pages; i++) {
    out += vqtest::frame('h', "8x8 page " + std::to_string(i));
    for (int r = 0; r < 8; r++)
      out += vqtest::frame('R', std::string(8, static_cast<char>(r + i)));
    out += vqtest::frame('r', "8 rows");
  }
  return out;
}

// The client with --stack for 1,000 and 100,000 pages of 8 x 8 (quick: 100
// and 2,000): CPU per page (the fixed cost taken off through an empty
// stream) and peak memory, which must not grow with the count of pages.
void measure_stack_pages(int reps, const char *p_self, bool quick) {
  printf("%-8s %14s %10s\n", "pages", "stack cpu/page", "stack KiB");
  auto stacked = [&](const std::string &stream) {
    vqtest::temp_dir dir;
    return run_with(p_self, true, {"--stack", dir.path() + "/s.tif"}, false, stream);
  };
  std::vector<sample> base;
  for (int i = 0; i < reps; i++) base.push_back(stacked(small_pages(0)));
  for (const int pages :
       quick ? std::vector<int>{100, 2000} : std::vector<int>{1000, 100000}) {
    const std::string stream = small_pages(pages);
    std::vector<sample> runs;
    for (int i = 0; i < reps; i++) runs.push_back(stacked(stream));
    printf("%-8d %11.3f us %10ld\n", pages,
           (median(runs).cpu_s - median(base).cpu_s) / pages * 1e6, median(runs).peak_kb);
    fflush(stdout);
  }
}

// Rows of 64 (small frames), 3,069 (the largest legal frame) and 65,000
// bytes, with the row counts given for each.
struct row_shape {
  int width, rows;
};
std::vector<row_shape> three_widths(const std::array<int, 3> &rows) {
  return {{64, rows[0]}, {VQ_MAX_PAYLOAD, rows[1]}, {65000, rows[2]}};
}

// Rows of three widths through every reader, in turns: CPU per row with the
// fixed cost (an empty image) taken off, and the peak memory of each client.
void measure_widths(int reps, const char *p_self, bool quick) {
  const std::vector<row_shape> shapes =
      quick ? three_widths({2000, 500, 20}) : three_widths({100000, 20000, 1000});
  const reader readers[] = {reader::client, reader::floor, reader::raw_drain,
                            reader::json_client, reader::image_client};
  const char *names[] = {"client", "two-reads", "raw drain", "--json", "--save-images"};
  printf("%-6s %-7s", "width", "rows");
  for (const char *p_name : names) printf(" %13s", p_name);
  printf(" %9s %9s %11s %10s %10s\n", "c/2reads", "c/raw", "client KiB", "json KiB",
         "save KiB");
  long idle_kb = 0;
  for (const row_shape &sh : shapes) {
    const std::string empty = image_stream(0, sh.width);
    const std::string stream = image_stream(sh.rows, sh.width);
    std::vector<std::vector<sample>> base(5), full(5);
    for (int i = 0; i < reps; i++)
      for (int k = 0; k < 5; k++) {
        base[k].push_back(run_once(p_self, readers[k], false, empty));
        full[k].push_back(run_once(p_self, readers[k], false, stream));
      }
    double cpu[5];
    long peak[5];
    idle_kb = median(base[0]).peak_kb;  // the client with an empty image
    for (int k = 0; k < 5; k++) {
      cpu[k] = (median(full[k]).cpu_s - median(base[k]).cpu_s) / sh.rows * 1e6;
      peak[k] = median(full[k]).peak_kb;
    }
    printf("%-6d %-7d", sh.width, sh.rows);
    for (double c : cpu) printf(" %10.3f us", c);
    printf(" %9.2f %9.2f %11ld %10ld %10ld\n", cpu[0] / cpu[1], cpu[0] / cpu[2], peak[0],
           peak[3], peak[4]);
    fflush(stdout);
  }
  printf("idle client (an empty image): peak %ld KiB\n", idle_kb);
}

struct mode {
  const char *name;
  std::vector<std::string> options;  // "DIR" stands for the run's own folder
  bool to_stdout;                    // its bytes go to standard output, not to files
};

const mode modes[] = {
    {"--trace FILE", {"--trace", "DIR/trace"}, false},
    {"--json", {"--json"}, true},
    {"--json-binary hex", {"--json", "--json-binary", "hex"}, true},
    {"--stack", {"--stack", "DIR/stack.tif"}, false},
    {"--save-images tiff", {"--save-images", "DIR"}, false},
    {"--save-images png", {"--save-images", "DIR", "--image-format", "png"}, false},
};

// A mode's client run into a folder of its own, removed after it.
sample run_mode(const char *p_self, const std::vector<std::string> &options,
                destination out, const std::string &stream) {
  vqtest::temp_dir dir;
  std::vector<std::string> given;
  for (std::string option : options) {
    if (const size_t at = option.find("DIR"); at != std::string::npos)
      option.replace(at, 3, dir.path());
    given.push_back(option);
  }
  return run_to(p_self, true, given, out, stream);
}

// The floor's writer: writes bytes bytes in write calls of piece bytes (the
// last one shorter) to path, or to standard output for "-"; nothing else.
int floor_writer(long long bytes, long long piece, const char *p_path) {
  const int fd = strcmp(p_path, "-") == 0
                     ? STDOUT_FILENO
                     : open(p_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || piece <= 0) return 1;
  const std::string buffer(static_cast<size_t>(piece), 'x');
  while (bytes > 0) {
    const ssize_t n =
        write(fd, buffer.data(), static_cast<size_t>(std::min(bytes, piece)));
    if (n <= 0) return 1;
    bytes -= n;
  }
  return 0;
}

// One run of the floor's writer to out (to_stdout) or to a file of a folder
// of its own: its CPU from its rusage, as the client's.
sample run_writer(const char *p_self, long long bytes, long long piece, bool to_stdout,
                  destination out) {
  vqtest::temp_dir dir;
  const std::string path = to_stdout ? "-" : dir.path() + "/written";
  vqtest::spawn_options how{.stdout_null = !to_stdout || out == destination::null,
                            .stdout_dropped = to_stdout && out == destination::pipe};
  if (to_stdout && out == destination::file) how.stdout_path = dir.path() + "/out";
  pin_to(2, 2);
  vqtest::child_process child(
      {p_self, "--floor-writer", std::to_string(bytes), std::to_string(piece), path},
      how);
  pin_to(1);
  child.close_stdin();
  vqtest::require(child.wait_exit(600s) == 0);
  sample s;
  s.cpu_s = child.cpu_seconds();
  return s;
}

struct ratio_range {
  double median = 0, low = 0, high = 0;
};

ratio_range range_of(std::vector<double> ratios) {
  std::sort(ratios.begin(), ratios.end());
  return {ratios[ratios.size() / 2], ratios.front(), ratios.back()};
}

// The median and range of the pairs' ratios of CPU per row, each with the
// median fixed cost of its kind taken off.
ratio_range pair_ratios(const std::vector<sample> &over, const std::vector<sample> &over0,
                        const std::vector<sample> &under,
                        const std::vector<sample> &under0) {
  const double over_fixed = median(over0).cpu_s, under_fixed = median(under0).cpu_s;
  std::vector<double> ratios;
  for (size_t i = 0; i < over.size(); i++)
    ratios.push_back((over[i].cpu_s - over_fixed) / (under[i].cpu_s - under_fixed));
  return range_of(ratios);
}

// Runs the jobs in the order of a round: the first one is the round's nth,
// so that no job always runs just after the same other one.
void run_rotated(int round, const std::vector<std::function<void()>> &jobs) {
  for (size_t k = 0; k < jobs.size(); k++)
    jobs[(k + static_cast<size_t>(round)) % jobs.size()]();
}

// What one mode did in one round, and its floor.
struct mode_round {
  sample empty, full, plain, writer;
};

// Every record and saving mode against its same-bytes floor and against
// the plain client, and the plain client against a raw drain: the ratios of
// CPU per row (medians of reps rotated rounds, with their range), for rows
// of 64, 3,069 and 65,000 bytes and standard output on /dev/null, a pipe
// that is read and a file. A mode's floor is the raw drain of the same
// stream plus a writer that writes as many bytes as the mode wrote, in write
// calls of the mode's mean size (both from the mode's run of the round), to
// the same target: standard output's for the JSON modes, a file for the
// others. Only modes whose name contains only, outputs named to and rows of
// only_width bytes (all: empty, 0).
void measure_modes(int reps, const char *p_self, bool quick, const std::string &only,
                   const std::string &to, int only_width) {
  const std::vector<row_shape> shapes =
      quick ? three_widths({5000, 500, 20}) : three_widths({200000, 20000, 2000});
  const std::pair<destination, const char *> outs[] = {{destination::null, "/dev/null"},
                                                       {destination::pipe, "pipe"},
                                                       {destination::file, "file"}};
  printf(
      "| stdout | row bytes | mode | CPU/row | floor/row | / floor (range) | / plain "
      "(range) | writes/row | bytes/row |\n|---|---|---|---|---|---|---|---|---|\n");
  for (const auto &[out, out_name] : outs) {
    if (!to.empty() && to != out_name && !(to == "null" && out == destination::null))
      continue;
    for (const row_shape &sh : shapes) {
      if (only_width > 0 && sh.width != only_width) continue;
      const std::string empty = image_stream(0, sh.width);
      const std::string stream = image_stream(sh.rows, sh.width);
      std::vector<sample> plain0(reps), plain(reps), raw0(reps), raw(reps);
      for (int i = 0; i < reps; i++)
        run_rotated(i, {[&] { plain0[i] = run_to(p_self, true, {}, out, empty); },
                        [&] { raw0[i] = run_to(p_self, false, {}, out, empty, true); },
                        [&] { plain[i] = run_to(p_self, true, {}, out, stream); },
                        [&] { raw[i] = run_to(p_self, false, {}, out, stream, true); }});
      const auto per_row = [&](double cpu_s) { return cpu_s / sh.rows * 1e6; };
      const double raw_fixed = median(raw0).cpu_s;
      const ratio_range drain = pair_ratios(plain, plain0, raw, raw0);
      printf(
          "| %s | %d | plain (/ raw drain) | %.3f us | %.3f us | %.2f (%.2f-%.2f) | | | "
          "|\n",
          out_name, sh.width, per_row(median(plain).cpu_s - median(plain0).cpu_s),
          per_row(median(raw).cpu_s - raw_fixed), drain.median, drain.low, drain.high);
      fflush(stdout);
      for (const mode &m : modes) {
        if (std::string(m.name).find(only) == std::string::npos) continue;
        std::vector<mode_round> rounds(reps);
        std::vector<sample> writer0(reps);
        for (int i = 0; i < reps; i++) {
          mode_round &r = rounds[i];
          run_rotated(i,
                      {[&] { r.empty = run_mode(p_self, m.options, out, empty); },
                       [&] { r.full = run_mode(p_self, m.options, out, stream); },
                       [&] { r.plain = run_to(p_self, true, {}, out, stream); },
                       [&] { writer0[i] = run_writer(p_self, 0, 1, m.to_stdout, out); }});
          const double writes = std::max(1.0, r.full.writes - r.empty.writes);
          const double bytes = std::max(0.0, r.full.written - r.empty.written);
          r.writer = run_writer(p_self, static_cast<long long>(bytes),
                                std::max(1LL, static_cast<long long>(bytes / writes)),
                                m.to_stdout, out);
        }
        std::vector<double> over_floor, over_plain, mode_cpu, floor_cpu, writes, bytes;
        const double fixed = [&] {
          std::vector<sample> e;
          for (const mode_round &r : rounds) e.push_back(r.empty);
          return median(e).cpu_s;
        }();
        const double writer_fixed = median(writer0).cpu_s,
                     plain_fixed = median(plain0).cpu_s;
        for (int i = 0; i < reps; i++) {
          const mode_round &r = rounds[i];
          const double cpu = r.full.cpu_s - fixed;
          const double floor_s = raw[i].cpu_s - raw_fixed + r.writer.cpu_s - writer_fixed;
          mode_cpu.push_back(cpu);
          floor_cpu.push_back(floor_s);
          over_floor.push_back(cpu / floor_s);
          over_plain.push_back(cpu / (r.plain.cpu_s - plain_fixed));
          writes.push_back((r.full.writes - r.empty.writes) / sh.rows);
          bytes.push_back((r.full.written - r.empty.written) / sh.rows);
        }
        const ratio_range f = range_of(over_floor), p = range_of(over_plain);
        printf(
            "| %s | %d | %s | %.3f us | %.3f us | %.2f (%.2f-%.2f) | %.2f (%.2f-%.2f) "
            "| %.3f | %.0f |\n",
            out_name, sh.width, m.name, per_row(range_of(mode_cpu).median),
            per_row(range_of(floor_cpu).median), f.median, f.low, f.high, p.median, p.low,
            p.high, range_of(writes).median, range_of(bytes).median);
        fflush(stdout);
      }
    }
  }
}

// Start-up of a client: the wall and CPU time of `--version`, and the peak
// memory of a client that connects and takes an empty image (idle).
void measure_start(int reps, const char *p_client, const char *p_label) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < reps; i++) {
    const auto start = clock_type::now();
    vqtest::child_process child({p_client, "--version"}, {.stdout_null = true});
    child.close_stdin();
    vqtest::require(child.wait_exit(10s) == 0);
    wall.push_back(std::chrono::duration<double>(clock_type::now() - start).count());
    cpu.push_back(child.cpu_seconds());
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  printf("%-28s start-up wall %7.3f ms  cpu %7.3f ms (medians of %d)\n", p_label,
         wall[wall.size() / 2] * 1e3, cpu[cpu.size() / 2] * 1e3, reps);
}

// Peak memory of the client taking one frame of megabytes MB (text, then
// bytes that are not UTF-8), in each output mode: each mode should cost the
// frame's own size and a constant.
void measure_big_frame(const char *p_self, int megabytes) {
  printf("%-10s %-8s %12s %12s\n", "frame", "payload", "mode", "peak KiB");
  const size_t size = static_cast<size_t>(megabytes) << 20;
  for (const bool text : {true, false}) {
    std::string payload(size, 'a');
    if (!text)
      for (size_t i = 0; i < size; i++) payload[i] = static_cast<char>(0x80 | (i & 0x3f));
    const std::string stream = vqtest::frame('g', payload);
    payload.clear();
    payload.shrink_to_fit();
    const std::pair<const char *, std::vector<std::string>> modes[] = {
        {"plain", {}}, {"--json", {"--json"}}, {"--trace", {"--trace", "/dev/null"}}};
    for (const auto &[name, options] : modes) {
      const sample s = run_with(p_self, true, options, false, stream);
      printf("%-10s %-8s %12s %12ld\n", (std::to_string(megabytes) + " MB").c_str(),
             text ? "text" : "binary", name, s.peak_kb);
      fflush(stdout);
    }
  }
}

}  // namespace

// Asks the server at host:port for /metrics every interval until stop, as a
// Prometheus scrape would; counts the answers.
void scrape_every(std::chrono::milliseconds interval, const std::string &host, int port,
                  std::atomic<bool> &stop, std::atomic<int> &scrapes) {
  while (!stop.load()) {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_aton(host.c_str(), &addr.sin_addr);
    if (connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
      const char request[] = "GET /metrics HTTP/1.0\r\n\r\n";
      vqtest::write_all(sock, request);
      char buffer[8192];
      while (read(sock, buffer, sizeof buffer) > 0) {
      }
      scrapes++;
    }
    close(sock);
    const auto next = clock_type::now() + interval;
    while (!stop.load() && clock_type::now() < next) std::this_thread::sleep_for(1ms);
  }
}

// A free port on a loopback address, let go for the client to take.
int free_metrics_port(std::string &host) {
  vqtest::fd_guard held = vqtest::bind_loopback(host, false, 0);
  struct sockaddr_in a = {};
  socklen_t size = sizeof a;
  getsockname(held.get(), reinterpret_cast<sockaddr *>(&a), &size);
  return ntohs(a.sin_port);
}

// Images of 256 rows of width bytes, rows rows in all.
std::string lapse_stream(int rows, int width) {
  std::string out;
  for (int done = 0; done < rows; done += 256)
    out += image_stream(std::min(256, rows - done), width);
  return out;
}

// --metrics with a scraper beside the plain client, runs taking turns: CPU
// per row (the whole process: receiver, console, ticker and server threads),
// the fixed cost of a run (an empty stream) taken off, for 64-byte and
// 3,069-byte rows. A run lasts well under a second, so the scraper asks every
// 10 ms by default (--scrape-ms): a hundred times as often as a 1 s scrape. Then the peak
// memory of a 10-hour-equivalent lapse (36,000 images, one a second)
// against 100 images.
void measure_metrics(int reps, const char *p_self, bool quick,
                     std::chrono::milliseconds scrape_interval) {
  struct shape {
    int rows, width;
  };
  const shape shapes[] = {{quick ? 400000 : 2000000, 64},
                          {quick ? 40000 : 200000, row_bytes}};
  printf("%-10s %10s %14s %14s %8s %8s\n", "row bytes", "rows", "plain us/row",
         "metrics us/row", "ratio", "scrapes");
  const auto served_run = [&](const std::string &stream, int &scrapes_total) {
    std::string host;
    const int port = free_metrics_port(host);
    std::atomic<bool> stop{false};
    std::atomic<int> scrapes{0};
    std::thread scraper(
        [&] { scrape_every(scrape_interval, host, port, stop, scrapes); });
    const sample s = run_with(
        p_self, true, {"--metrics", host + ":" + std::to_string(port)}, false, stream);
    stop.store(true);
    scraper.join();
    scrapes_total += scrapes.load();
    return s;
  };
  for (const shape &sh : shapes) {
    const std::string stream = lapse_stream(sh.rows, sh.width);
    const std::string empty = image_stream(0, sh.width);
    std::vector<sample> plain, served, plain0, served0;
    int scrapes_total = 0, scrapes_empty = 0;
    for (int r = 0; r < reps; r++) {
      plain0.push_back(run_with(p_self, true, {}, false, empty));
      served0.push_back(served_run(empty, scrapes_empty));
      plain.push_back(run_with(p_self, true, {}, false, stream));
      served.push_back(served_run(stream, scrapes_total));
    }
    const double p = (median(plain).cpu_s - median(plain0).cpu_s) * 1e6 / sh.rows;
    const double m = (median(served).cpu_s - median(served0).cpu_s) * 1e6 / sh.rows;
    printf("%-10d %10d %14.4f %14.4f %8.3f %8d\n", sh.width, sh.rows, p, m, m / p,
           scrapes_total);
  }
  for (const int images : {100, 36000}) {
    std::string stream;
    const std::string row(64, '\x55');
    for (int i = 0; i < images; i++) {
      stream += vqtest::frame('h', "64x64");
      for (int y = 0; y < 64; y++) stream += vqtest::frame('R', row);
      stream += vqtest::frame('r', "64 rows");
    }
    std::string host;
    const int port = free_metrics_port(host);
    const sample s = run_with(
        p_self, true, {"--metrics", host + ":" + std::to_string(port)}, false, stream);
    printf("--metrics, %6d images of 64 x 64: peak %ld KiB\n", images, s.peak_kb);
  }
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "--floor-reader") == 0) return floor_reader(argv[2]);
  if (argc == 3 && strcmp(argv[1], "--raw-drain") == 0)
    return floor_reader(argv[2], true);
  if (argc == 5 && strcmp(argv[1], "--floor-writer") == 0)
    return floor_writer(atoll(argv[2]), atoll(argv[3]), argv[4]);
  std::string only, to;  // --modes: only modes whose name holds this; only this output
  int only_width = 0;    // --modes: only rows of this many bytes
  std::vector<int> row_counts = {1000, 10000, 100000};
  int reps = 5;
  bool images = false;
  int big_frame_mb = 0;
  bool stack = false, stack_pages = false;
  bool widths = false, start = false, quick = false, modes_table = false, metrics = false;
  int scrape_ms = 10;  // --metrics: the scraper's interval
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--quick") == 0) {
      row_counts = {1000};
      reps = 3;
      quick = true;
    } else if (strcmp(argv[i], "--widths") == 0) {
      widths = true;
    } else if (strcmp(argv[i], "--metrics") == 0) {
      metrics = true;
    } else if (strcmp(argv[i], "--scrape-ms") == 0 && i + 1 < argc) {
      scrape_ms = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--modes") == 0) {
      modes_table = true;
    } else if (strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (strcmp(argv[i], "--to") == 0 && i + 1 < argc) {
      to = argv[++i];
    } else if (strcmp(argv[i], "--row") == 0 && i + 1 < argc) {
      only_width = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--start") == 0) {
      start = true;
    } else if (strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--images") == 0) {
      images = true;
    } else if (strcmp(argv[i], "--stack") == 0) {
      stack = true;
    } else if (strcmp(argv[i], "--stack-pages") == 0) {
      stack_pages = true;
    } else if (strcmp(argv[i], "--big-frame") == 0 && i + 1 < argc) {
      big_frame_mb = atoi(argv[++i]);
    } else {
      fprintf(
          stderr,
          "usage: stream_bench [--quick] [--reps N] [--images] [--stack] [--big-frame MB]\n"
          "                    [--widths] [--start] [--modes [--only NAME] [--to null|pipe|file] [--row BYTES]]\n"
          "                    [--stack-pages]\n"
          "                    [--metrics] [--scrape-ms MS]\n");
      return 2;
    }
  }
  if (metrics) {
    measure_metrics(reps, argv[0], quick, std::chrono::milliseconds(scrape_ms));
    return 0;
  }
  if (modes_table) {
    measure_modes(reps, argv[0], quick, only, to, only_width);
    return 0;
  }
  if (widths) {
    measure_widths(reps, argv[0], quick);
    return 0;
  }
  if (start) {
    measure_start(reps * 20, VQ_CLIENT_PATH, "client (image libraries)");
    measure_start(reps * 20, VQ_CLIENT_NO_IMAGES_PATH, "client without them");
    measure_start(reps * 20, VQ_CLIENT_PATH, "client (image libraries)");
    measure_start(reps * 20, VQ_CLIENT_NO_IMAGES_PATH, "client without them");
    return 0;
  }
  if (stack) {
    measure_stack(reps, argv[0], quick);
    return 0;
  }
  if (stack_pages) {
    measure_stack_pages(reps, argv[0], quick);
    return 0;
  }
  if (big_frame_mb > 0) {
    measure_big_frame(argv[0], big_frame_mb);
    return 0;
  }
  if (images) {
    measure_images(reps, argv[0],
                   row_counts.size() == 1 ? row_counts : std::vector<int>{20000});
    return 0;
  }
  const std::string empty = image_stream(0);
  printf("%-8s %-9s %14s %14s %7s %15s %15s %7s %10s %14s %10s\n", "rows", "stdout",
         "client cpu/row", "floor cpu/row", "ratio", "client wall/row", "floor wall/row",
         "ratio", "client KiB", "--json cpu/row", "json/plain");
  for (bool to_pipe : {false, true}) {
    const samples base = measure(reps * 2, argv[0], to_pipe, empty);
    for (int rows : row_counts) {
      const std::string stream = image_stream(rows);
      const samples got =
          measure(rows < 100000 ? reps * 3 : reps, argv[0], to_pipe, stream);
      auto per_row = [rows](const sample &s, const sample &s0, double sample::*field) {
        return (s.*field - s0.*field) / rows * 1e6;
      };
      const double c_cpu = per_row(got.client, base.client, &sample::cpu_s);
      const double f_cpu = per_row(got.floor, base.floor, &sample::cpu_s);
      const double j_cpu = per_row(got.json, base.json, &sample::cpu_s);
      const double c_wall = per_row(got.client, base.client, &sample::wall_s);
      const double f_wall = per_row(got.floor, base.floor, &sample::wall_s);
      printf(
          "%-8d %-9s %11.3f us %11.3f us %7.2f %12.3f us %12.3f us %7.2f %10ld %11.3f us "
          "%10.2f\n",
          rows, to_pipe ? "pipe" : "/dev/null", c_cpu, f_cpu, c_cpu / f_cpu, c_wall,
          f_wall, c_wall / f_wall, got.client.peak_kb, j_cpu, j_cpu / c_cpu);
      fflush(stdout);
    }
  }
  return 0;
}
