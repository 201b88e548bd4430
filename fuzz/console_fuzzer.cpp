// Arbitrary standard input through the console's line handling: the frames it
// sends must be exactly those of the command-line rule's model.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "command_rule.h"

// The console's helpers have internal linkage; take the program's source in.
#define main vq_tamsil_external_main
#include "vq_tamsil_external.cpp"
#undef main

namespace {

void check(bool ok) {
  if (!ok) abort();
}

// Makes data the whole of standard input.
void set_stdin(const uint8_t *data, size_t size) {
  int fds[2];
  check(pipe(fds) == 0);
  check(write(fds[1], data, size) == static_cast<ssize_t>(size));
  close(fds[1]);
  dup2(fds[0], 0);
  close(fds[0]);
}

// Runs the console's read-and-send loop over standard input, without the
// waits, as the end of input leaves it.
void run_lines() {
  char p_com[line_size];
  stdin_lines = line_reader{};
  pis.store(-1);
  do {
    if (read_command(p_com) != read_result::line) strcpy(p_com, "q");
    handle_line(p_com);
  } while (pis.load() == -1);
}

std::string drain(int fd) {
  std::string out;
  char chunk[65536];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) out.append(chunk, n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);  // prompts and help text
  close(null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 16384) return 0;  // stays within the pipe and socket buffers
  set_stdin(data, size);
  int fds[2];
  check(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  int buffer = 1 << 20;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  tcp_sockfd = fds[0];
  run_lines();
  close(fds[0]);
  std::string expected;
  for (const std::string &f :
       vqtest::frames_for_input(std::string(reinterpret_cast<const char *>(data), size)))
    expected += f;
  check(drain(fds[1]) == expected);
  close(fds[1]);
  return 0;
}
