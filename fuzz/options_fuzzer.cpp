// The option parser: any argv (the input cut at each NUL) either gives
// settings whose machine-id is the last argument, or ends with --help's or
// --version's 0 or a usage error; it never crashes. Command files are looked
// for in an empty folder, so that no argument reads a file of the machine.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"
#include "vq_tamsil_options.h"

using vqtest::require;

namespace {

constexpr size_t most_arguments = 24;

// An empty folder of the fuzzer's own, made once.
const char *empty_folder() {
  static char dir[] = "/tmp/vq_options_fuzz_XXXXXX";
  static const bool made = mkdtemp(dir) != nullptr;
  require(made);
  return dir;
}

// The working folder is the empty one while it lives, then the one before.
class in_empty_folder {
 public:
  in_empty_folder() : before_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    require(before_ >= 0 && chdir(empty_folder()) == 0);
  }
  ~in_empty_folder() {
    require(fchdir(before_) == 0);
    close(before_);
  }

 private:
  int before_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> args = {"vq_tamsil_external"};
  std::string arg;
  for (size_t i = 0; i < size; i++) {
    if (data[i] != 0) {
      arg += static_cast<char>(data[i]);
      continue;
    }
    args.push_back(arg);
    arg.clear();
  }
  args.push_back(arg);
  if (args.size() > most_arguments) return 0;
  for (const std::string &a : args)
    if (a.find('/') != std::string::npos) return 0;  // no path out of the folder
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  vq_options::settings opts;
  in_empty_folder folder;
  const int status =
      vq_options::read_options(static_cast<int>(args.size()), argv.data(), opts);
  require(status == -1 || status == 0 || status == vq_options::exit_usage);
  if (status == -1) {
    require(opts.p_machine_id == argv[args.size() - 1]);
    require(opts.port >= 1 && opts.port <= 65535);
    require(opts.timeout_ms >= 0);
    require(opts.bits >= 0 && opts.bits <= 16);
    require(!opts.bigtiff || opts.p_stack_path);
  }
  return 0;
}
