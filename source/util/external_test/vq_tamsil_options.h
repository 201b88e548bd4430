// The command line of vq_tamsil_external: options in the GNU manner, then
// one machine-id.
#ifndef VQ_TAMSIL_OPTIONS_H
#define VQ_TAMSIL_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "vq_program.h"
#include "vq_record_codec.h"

namespace vq_options {

using vq_program::program_name;
constexpr int exit_usage = 2;  // a bad command line

// When to try again after a lost connection (--reconnect, --reconnect-delay):
// the wait before attempt n (from 1) is first_ms doubled n - 1 times, at most
// last_ms; limit attempts a loss, 0: without limit. A pure rule: no state,
// safe in any thread.
struct reconnect_policy {
  int64_t first_ms = 500;
  int64_t last_ms = 8000;
  int limit = 0;
  int64_t delay_ms(int attempt) const;
  bool tries(int attempt) const { return limit == 0 || attempt <= limit; }
};

// What the command line asked for.
struct settings {
  int port = 0;                            // the controller's port
  int64_t timeout_ms = 0;                  // -t; 0: none (run_control holds it)
  std::string timeout_text;                // as given, for the messages
  std::vector<std::string> command_lines;  // -c, -f, in order: standard input is not read
  std::string step_without_deadline;       // the first step that waits on -t, named
  const char *p_trace_path = nullptr;      // --trace, or null
  bool trace_append = false;               // --trace-append: after an existing trace
  bool json = false;                       // --json
  bool json_binary_hex = false;            // --json-binary hex
  bool json_binary_summary = false;        // --json-binary summary
  bool trace_binary_summary = false;       // --trace-binary summary
  bool echo = false;                       // --echo
  bool quiet = false;                      // -q, --quiet: none of the session's chatter
  bool stop_on_error = false;              // -e, --stop-on-error
  bool timestamps = false;                 // --timestamps
  bool no_edit = false;                    // --no-edit: no line editing at a terminal
  bool no_history = false;                 // --no-history: no history file
  const char *p_image_dir = nullptr;       // --save-images, or null
  vq_codec::file_format format = vq_codec::file_format::tiff;   // --image-format
  vq_codec::sample_format pixel = vq_codec::sample_format::u8;  // --pixel
  bool preview = false;                                         // --preview
  const char *p_stack_path = nullptr;                           // --stack FILE, or null
  bool bigtiff = false;                                         // --bigtiff
  bool ome = false;  // --ome: an OME-TIFF stack
  int64_t sync_ms =
      -1;  // --sync: page data on the disk this often; 0: each page; -1: not given
  const char *p_finish_stack = nullptr;  // --finish-stack FILE: only that, no machine-id
  int bits = 0;                          // --bits N, 0: all bits of a sample
  bool reconnect = false;                // --reconnect: a lost connection is made again
  reconnect_policy backoff;              // --reconnect=N and --reconnect-delay MIN[:MAX]
  int expected_images = 0;               // --expect-images N, 0: not given
  std::string metrics_address;           // --metrics ADDRESS:PORT; empty: no server
  int metrics_port = 0;
  const char *p_metrics_token = nullptr;  // --metrics-token FILE, or null
  const char *p_machine_id = nullptr;     // the one argument after the options
};

// The last part of a path, what follows its last '/': the name the client's
// lines begin with however it was started. Points into path. No state.
const char *base_name(const char *p_path);
// Reads "ADDRESS:PORT" (a dotted IPv4 address, a port 1-65535) into address
// and port; false otherwise. Any thread.
bool parse_endpoint(const char *p_text, std::string &address, int &port);
// True for an address in 127.0.0.0/8. Any thread.
bool is_loopback(const std::string &address);

// Reads argv (argc above 1) into opts: -1 when opts holds the settings;
// 0 after --help or --version, their text printed and flushed; exit_usage
// after a usage error, its reason and the usage line printed on standard
// error. Ends nothing. Main thread; any number of times.
int read_options(int argc, char **argv, settings &opts);

}  // namespace vq_options

#endif
