// --stack and --save-images (TIFF) against their same-bytes floor. The
// floor is one process that drains the same stream in 64 KiB reads and, as
// the stream comes, writes as many bytes as the mode's files hold, in the
// mode's own piece size (1 MiB for the stack, a 256 KiB strip for TIFF),
// to a file in the same folder. CPU (user + system, from rusage) per row,
// the fixed cost of a run (an empty image) taken off; rows of 64, 3,069 and
// 65,000 bytes; the client's standard output on a file, a pipe and
// /dev/null; medians of --reps runs (5) taken in turns.
//
//     taskset -c 10-12 build/bench/benchmarks/save_floor_bench [--quick] [--reps N]
//         [--mode "--stack"] [--width 3069]
//
// SAVE_FLOOR_WRAP=PROGRAM runs the client under PROGRAM (a profiler's script).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_streams.h"
#include "test_support.h"

using namespace vqbench;
using namespace std::chrono_literals;

namespace {

constexpr size_t drain_piece = 65536;

// An image of rows rows of width bytes, as the controller streams it.
std::string image_stream(int rows, int width) {
  std::string out =
      vqtest::frame('h', std::to_string(width) + "x" + std::to_string(rows));
  std::string row(static_cast<size_t>(width), '\0');
  for (int r = 0; r < rows; r++) {
    for (int c = 0; c < width; c++)
      row[static_cast<size_t>(c)] = static_cast<char>(r + c);
    out += vqtest::frame('R', row);
  }
  return out + vqtest::frame('r', std::to_string(rows) + " rows");
}

// The floor: drains address:8086, and writes bytes bytes to path in pieces
// of piece as the stream's share of them comes in.
int floor_writer(const char *p_address, const char *p_path, uint64_t bytes,
                 uint64_t stream_bytes, size_t piece) {
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(VQ_SERVER_PORT);
  inet_aton(p_address, &addr.sin_addr);
  if (connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return 1;
  const int out = open(p_path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (out < 0) return 1;
  std::vector<char> in(drain_piece), block(piece, '\1');
  uint64_t drained = 0, written = 0;
  auto write_due = [&](uint64_t due) {
    while (written < due) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, bytes - written));
      if (write(out, block.data(), n) != static_cast<ssize_t>(n)) exit(1);
      written += n;
    }
  };
  for (ssize_t n; (n = read(sock, in.data(), in.size())) > 0;) {
    drained += static_cast<uint64_t>(n);
    const uint64_t share = stream_bytes ? bytes * drained / stream_bytes : bytes;
    write_due(std::min(bytes, share / piece * piece));
  }
  write_due(bytes);
  close(out);
  fputs("end of stream\n", stderr);
  return 0;
}

// Pins the caller (and what it spawns) to the nth CPU of the process's set,
// when the set has at least three.
void pin_to(int nth) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 3)
    return;
  for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; cpu++) {
    if (!CPU_ISSET(cpu, &allowed) || seen++ < nth) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
    return;
  }
}

enum class destination { null, pipe, file };
const char *const destination_names[] = {"/dev/null", "pipe", "file"};

// The bytes of the regular files in dir and its subfolders.
uint64_t bytes_under(const std::string &dir) {
  uint64_t total = 0;
  DIR *p_dir = opendir(dir.c_str());
  for (dirent *p_entry; p_dir && (p_entry = readdir(p_dir));) {
    const std::string name = p_entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info = {};
    if (stat((dir + "/" + name).c_str(), &info) != 0) continue;
    total += S_ISDIR(info.st_mode) ? bytes_under(dir + "/" + name)
                                   : static_cast<uint64_t>(info.st_size);
  }
  if (p_dir) closedir(p_dir);
  return total;
}

struct run_result {
  double cpu_s = 0;
  uint64_t file_bytes = 0;  // what the run left in its folder
};

// One run of the client with options (DIR: the run's folder), or of the
// floor writer writing floor_bytes in pieces of piece.
run_result run_one(const char *p_self, bool client, std::vector<std::string> options,
                   destination out, const std::string &stream, uint64_t floor_bytes,
                   size_t piece) {
  vqtest::temp_dir dir;
  std::string address;
  vqtest::fd_guard listener = vqtest::bind_loopback(address, true, VQ_SERVER_PORT);
  std::vector<std::string> args{p_self,
                                "--floor",
                                address,
                                dir.path() + "/floor",
                                std::to_string(floor_bytes),
                                std::to_string(stream.size()),
                                std::to_string(piece)};
  if (client) {
    args = {VQ_CLIENT_PATH};
    if (const char *p_wrap = getenv("SAVE_FLOOR_WRAP"))  // a profiler before the client
      args.insert(args.begin(), p_wrap);
    for (std::string option : options) {
      if (const size_t at = option.find("DIR"); at != std::string::npos)
        option.replace(at, 3, dir.path());
      args.push_back(option);
    }
    args.push_back(address);
  }
  vqtest::temp_dir out_dir;
  vqtest::spawn_options how{.stdout_null = out == destination::null,
                            .stdout_dropped = out == destination::pipe};
  if (out == destination::file) how.stdout_path = out_dir.path() + "/out";
  pin_to(2);  // the child inherits this CPU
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
  vqtest::write_all(conn.get(), stream);
  conn.reset();
  vqtest::require(child.err().wait_for("\n", 600s));
  child.close_stdin();
  vqtest::require(child.wait_exit(60s) != -1);
  return {child.cpu_seconds(), bytes_under(dir.path())};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct mode {
  const char *name;
  std::vector<std::string> options;
  size_t piece;  // the mode's own write size
};

// Plain's floor is the drain alone: it writes no file.
const mode modes[] = {
    {"plain", {}, 1},
    {"--stack", {"--stack", "DIR/stack.tif"}, 1 << 20},
    {"--save-images tiff", {"--save-images", "DIR"}, 262144},
};

struct shape {
  int width, rows;
};

// One mode at one row shape and destination: the client and its floor in
// turns, each with an empty image for the fixed cost.
void measure(const char *p_self, const mode &m, const shape &s, destination out,
             int reps) {
  const std::string empty = image_stream(0, s.width),
                    full = image_stream(s.rows, s.width);
  const uint64_t empty_bytes =
      run_one(p_self, true, m.options, out, empty, 0, 0).file_bytes;
  const uint64_t full_bytes =
      run_one(p_self, true, m.options, out, full, 0, 0).file_bytes;
  std::vector<double> client, client0, floor, floor0;
  for (int i = 0; i < reps; i++) {
    client0.push_back(run_one(p_self, true, m.options, out, empty, 0, 0).cpu_s);
    client.push_back(run_one(p_self, true, m.options, out, full, 0, 0).cpu_s);
    floor0.push_back(run_one(p_self, false, {}, out, empty, empty_bytes, m.piece).cpu_s);
    floor.push_back(run_one(p_self, false, {}, out, full, full_bytes, m.piece).cpu_s);
  }
  const double c = (median(client) - median(client0)) / s.rows * 1e6;
  const double f = (median(floor) - median(floor0)) / s.rows * 1e6;
  printf("%-20s %-9s %7d %9.3f us %9.3f us %7.2f %12llu\n", m.name,
         destination_names[static_cast<int>(out)], s.width, c, f, c / f,
         static_cast<unsigned long long>(full_bytes));
  fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 7 && strcmp(argv[1], "--floor") == 0)
    return floor_writer(argv[2], argv[3], std::stoull(argv[4]), std::stoull(argv[5]),
                        std::stoul(argv[6]));
  bool quick = false;
  int reps = 5, only_width = 0;
  std::string only_mode;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = std::max(1, atoi(argv[++i]));
    } else if (strcmp(argv[i], "--mode") == 0 && i + 1 < argc) {
      only_mode = argv[++i];
    } else if (strcmp(argv[i], "--width") == 0 && i + 1 < argc) {
      only_width = atoi(argv[++i]);
    } else {
      fprintf(stderr,
              "usage: save_floor_bench [--quick] [--reps N] [--mode NAME] [--width N]\n");
      return 2;
    }
  }
  const std::vector<shape> shapes =
      quick ? std::vector<shape>{{64, 2000}, {VQ_MAX_PAYLOAD, 500}, {65000, 20}}
            : std::vector<shape>{{64, 200000}, {VQ_MAX_PAYLOAD, 20000}, {65000, 2000}};
  printf("%-20s %-9s %7s %12s %12s %7s %12s\n", "mode", "stdout", "row", "cpu/row",
         "floor/row", "ratio", "file bytes");
  for (const mode &m : modes)
    for (const shape &s : shapes)
      if ((only_mode.empty() || only_mode == m.name) &&
          (!only_width || only_width == s.width))
        for (destination out : {destination::file, destination::pipe, destination::null})
          measure(argv[0], m, s, out, reps);
  return 0;
}
