// The stack writer alone, page after page: the CPU each page costs at the
// start of a long lapse and at its end, today's --stack against --ome, so
// that a cost that grows with the pages shows. Pages are small (the
// metadata's share is then largest) and never synced (the disk's cost is
// stream_bench --stack's).
// Usage: stack_bench [PAGES] [SIDE]  (defaults 10000 and 64, u8 samples)
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vq_image_stack.h"

namespace {

constexpr int block = 1000;  // pages a figure is taken over

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Writes pages pages of side x side; returns the CPU µs a page of each block.
std::vector<double> run(const std::string &dir, bool ome, int pages, int side,
                        long long &file_bytes) {
  const std::string path = dir + (ome ? "/ome.tif" : "/today.tif");
  std::vector<double> per_page;
  const std::string row(static_cast<size_t>(side), '\x55');
  {
    vq_stack::stack_writer writer({.path = path, .sync_seconds = 1e9, .ome = ome},
                                  [](const vq_stack::closed_stack &) {});
    double started = cpu_seconds();
    for (int n = 0; n < pages; n++) {
      writer.begin_page(
          {.text = "snap-shot", .ms = n * 100.0, .wall_ms = 1798765432100 + n * 100});
      for (int y = 0; y < side; y++) writer.row(row);
      writer.end_page(false);
      if ((n + 1) % block == 0) {
        const double now = cpu_seconds();
        per_page.push_back((now - started) * 1e6 / block);
        started = now;
      }
    }
  }
  struct stat info {};
  stat(path.c_str(), &info);
  file_bytes = info.st_size;
  unlink(path.c_str());
  unlink(vq_stack::sidecar_name(path).c_str());
  return per_page;
}

}  // namespace

int main(int argc, char **argv) {
  const int pages = argc > 1 ? atoi(argv[1]) : 10000;
  const int side = argc > 2 ? atoi(argv[2]) : 64;
  char dir[] = "/tmp/stack_bench_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  printf("| writer | pages 1-%d | %d-%d | %d-%d | file |\n|---|---|---|---|---|\n", block,
         pages / 2 - block + 1, pages / 2, pages - block + 1, pages);
  for (const bool ome : {false, true}) {
    long long bytes = 0;
    const std::vector<double> us = run(dir, ome, pages, side, bytes);
    if (us.empty()) return 1;
    printf("| %s | %.2f µs | %.2f µs | %.2f µs | %lld bytes |\n",
           ome ? "--ome" : "--stack", us.front(), us[us.size() / 2 - 1], us.back(),
           bytes);
  }
  rmdir(dir);
  return 0;
}
