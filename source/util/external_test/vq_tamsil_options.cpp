// Options of the client, read with getopt_long.
#include "vq_tamsil_options.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vq_command_steps.h"
#include "vq_ip_util.h"

namespace vq_options {

namespace {

// read_all prints this after its own usage line. The text is kept by hand: an option added to
// long_options and to one of the take_ functions needs its lines here too.
const char help_text[] =
    "  -c, --command LINE     run LINE as if typed (repeatable); standard input is not read\n"
    "  -f, --file FILE        run the lines of FILE as if typed, # comments and blank\n"
    "                         lines skipped; standard input is not read\n"
    "                         (in -c and -f, a line that begins with @ is a step:\n"
    "                         @wait TIME, @wait images N, @wait reply TYPE,\n"
    "                         @wait idle TIME, each may end in 'within TIME')\n"
    "  -p, --port PORT        connect to PORT instead of 8086 (1-65535)\n"
    "  -t, --timeout SECONDS  give up on a controller silent this long, or on output\n"
    "                         nobody reads for this long (exit status 4)\n"
    "      --trace FILE       write each frame sent and received to FILE (- for stderr);\n"
    "                         an existing file is refused\n"
    "      --trace-append     with --trace: add this run after an existing trace's lines\n"
    "      --json             print each frame and prompt as a JSON line, and nothing else\n"
    "      --json-binary hex  with --json: image rows and other untyped payloads in hex\n"
    "      --json-binary summary  with --json: no record per image row; one per image\n"
    "                         as it ends (rows, bytes, partial, crc32)\n"
    "      --trace-binary summary  the same in the trace (full: every row, the default)\n"
    "      --echo             print each command line read after its prompt\n"
    "  -q, --quiet            leave out the greeting, the end lines and the report of\n"
    "                         the close that answers q\n"
    "  -e, --stop-on-error    after the controller's first E send no later line: q,\n"
    "                         and exit status 7\n"
    "      --timestamps       begin the client's own lines on standard error, and add\n"
    "                         to each JSON record, the UTC time in ms\n"
    "      --no-edit          no line editing at a terminal\n"
    "      --no-history       keep no history file of the lines typed\n"
    "      --save-images DIR  save each image received in DIR, losslessly\n"
    "      --image-format F   tiff (the default) or png\n"
    "      --pixel FORMAT     how a row's bytes are samples: u8 (default), u16le, u16be\n"
    "      --preview          draw each image at the terminal\n"
    "      --stack FILE       every image of the run as a page of one TIFF stack (ImageJ)\n"
    "      --bigtiff          with --stack: one BigTIFF file, no rollover at 4 GiB\n"
    "      --ome              with --stack: an OME-TIFF, its OME-XML true at every page\n"
    "      --sync SECONDS     with --stack: page data on the disk at least this often\n"
    "                         (default 5; 0: after every page)\n"
    "      --finish-stack FILE  complete a stack that a killed run left, and exit\n"
    "      --bits N           N significant bits (1-16) of each 16-bit sample\n"
    "      --reconnect[=N]    after a lost connection connect again, up to N times a loss\n"
    "                         (no limit without N); a command in flight is not sent again\n"
    "      --reconnect-delay MIN[:MAX]  wait MIN seconds before the first attempt,\n"
    "                         doubling up to MAX (default 0.5:8)\n"
    "      --expect-images N  a run that ends with fewer than N whole images (ended by\n"
    "                         their r) ends with exit status 8\n"
    "      --metrics ADDRESS:PORT  serve the run's metrics (/metrics), a live page (/)\n"
    "                         and its last image over HTTP; a loopback address unless\n"
    "                         --metrics-token is given\n"
    "      --metrics-token FILE  every request must carry the token of FILE's first\n"
    "                         line (Authorization: Bearer TOKEN)\n"
    "  -h, --help             show this help and exit\n"
    "  -V, --version          show the version and exit\n"
    "Exit status: 0 the session ended, 1 no connection, 2 usage, 3 connection lost,\n"
    "4 time-out, 5 output could not be written, 6 a command got no answer or an image\n"
    "was cut after a reconnect, 7 stopped at an E (-e), 8 fewer whole images than\n"
    "--expect-images, 128+N signal N; the first of 128+N, 2, 4, 5, 1, 3, 8, 7, 6 wins.\n";

// These digit limits are checked before the text is converted, so the number can't overflow: nine
// digits reach at most 999999999, which fits an int, and seven digits of seconds stay far inside
// an int64_t as milliseconds. Leading zeros count as digits, so port 008086 is refused.
constexpr size_t max_whole_seconds_digits = 7;
constexpr size_t max_port_digits = 5;
constexpr size_t max_attempt_digits = 9;
constexpr size_t max_image_count_digits = 9;

// Where the reading of the command line ends early, with the exit status.
struct reading_ends {
  int status;
};

// Leaves by exception, so a check deep inside the parsing needs no error path of its own:
// read_options catches it and returns the status.
[[noreturn]] void usage_error(const char *p_argv0) {
  fprintf(stderr, "usage: %s [options] machine-id\n", p_argv0);
  throw reading_ends{exit_usage};
}

// Stricter than atoi, which would take a sign, leading blanks or trailing text. The empty string
// is refused as well.
bool all_digits(const char *p_text) {
  if (*p_text == '\0') return false;
  for (; *p_text; p_text++)
    if (*p_text < '0' || *p_text > '9') return false;
  return true;
}

// port is written before its range is checked, so after false it may hold a bad value such as
// 70000. A caller must then stop or, as parse_endpoint does, pass a local.
bool parse_port(const char *p_text, int &port) {
  if (!all_digits(p_text) || strlen(p_text) > max_port_digits) return false;
  port = atoi(p_text);
  return port >= 1 && port <= 65535;
}

// "0", "0.0", "00": zero written as a decimal.
bool is_zero(const char *p_text) {
  // The text must consist of zeros and dots, hold at least one zero and have at most one dot: "."
  // fails for want of a zero, "0.0.0" because its first and last dots differ. Without a dot both
  // searches give null and compare equal.
  return strspn(p_text, "0.") == strlen(p_text) && strchr(p_text, '0') &&
         strchr(p_text, '.') == strrchr(p_text, '.');
}

// A decimal number of seconds above 0, such as 5 or 0.5, into ms (rounded up
// to whole milliseconds). False when the text is anything else.
bool parse_seconds(const char *p_text, int64_t &ms) {
  // The split is at the first dot. In "1.2.3" the second dot lands in the fraction, where
  // all_digits refuses it.
  const char *p_dot = strchr(p_text, '.');
  std::string whole(p_text, p_dot ? p_dot - p_text : strlen(p_text));
  std::string fraction = p_dot ? p_dot + 1 : "";
  // Either side of the dot may be empty, so "5." and ".5" pass, but a lone "." or an empty text
  // does not.
  if (whole.empty() && fraction.empty()) return false;
  if ((!whole.empty() && !all_digits(whole.c_str())) ||
      (!fraction.empty() && !all_digits(fraction.c_str())) ||
      whole.size() > max_whole_seconds_digits)
    return false;
  // Only digits and one dot get this far, so the forms strtod would also take, such as "1e3",
  // "0x10" or "inf", are already refused.
  const double seconds = strtod(p_text, nullptr);
  // Rounding up keeps a tiny time from becoming 0, which check_combinations reads as no time-out:
  // 0.0001 s is 0.1 ms and becomes 1 ms. A written zero still fails, on the test of seconds below.
  ms = static_cast<int64_t>(std::ceil(seconds * 1000.0));
  return seconds > 0;
}

// MIN or MIN:MAX in seconds for --reconnect-delay; MAX defaults to the
// larger of MIN and 8.
bool parse_delays(const char *p_text, reconnect_policy &policy) {
  const char *p_colon = strchr(p_text, ':');
  const std::string first(
      p_text, p_colon ? static_cast<size_t>(p_colon - p_text) : strlen(p_text));
  int64_t first_ms = 0, last_ms = 0;
  if (!parse_seconds(first.c_str(), first_ms)) return false;
  if (p_colon && !parse_seconds(p_colon + 1, last_ms)) return false;
  // The maximum already in the policy is the default, raised to MIN where MIN is larger. With 8 s
  // there, "2" gives 2000 and 8000 ms, and "20" gives 20000 for both.
  if (!p_colon) last_ms = std::max<int64_t>(first_ms, policy.last_ms);
  // Refuses a range such as 8:2. The policy is changed only after this last test, so a refused
  // text leaves it as it was.
  if (last_ms < first_ms) return false;
  policy.first_ms = first_ms;
  policy.last_ms = last_ms;
  return true;
}

// A scripted line that is a step (its first character is @) must parse; the
// first that waits on the controller without its own deadline is kept, for
// the check that -t gives it one. where names the line in a message.
void check_step(const char *p_argv0, const std::string &where, const std::string &line,
                settings &opts) {
  // Only the very first character counts: a line with a blank before its @ is not checked as a
  // step.
  if (line.empty() || line[0] != vq_steps::step_mark) return;
  vq_steps::step parsed;
  std::string why;
  if (!vq_steps::parse_step(line, parsed, why)) {
    fprintf(stderr, "%s: %s '%s': %s\n", p_argv0, where.c_str(), line.c_str(),
            why.c_str());
    usage_error(p_argv0);
  }
  // A missing deadline can't be refused yet, since -t may still follow on the command line;
  // check_combinations decides once all options are read. An empty step_without_deadline means
  // none was found, so a later step doesn't replace the first.
  if (vq_steps::needs_deadline(parsed) && parsed.within_ms < 0 &&
      opts.step_without_deadline.empty())
    opts.step_without_deadline = where + " '" + line + "'";
}

// A command file's lines, in order, as if typed; a line whose first
// non-blank character is # and a blank line are kept as empty lines, which
// send nothing but count as lines read. A # after a blank outside double
// quotes starts a comment, dropped with the blanks before it.
void read_command_file(const char *p_argv0, const char *p_path, settings &opts) {
  std::vector<std::string> &lines = opts.command_lines;
  // The e in the mode opens the file close-on-exec.
  FILE *p_file = fopen(p_path, "re");
  if (p_file == nullptr) {
    fprintf(stderr, "%s: cannot read the command file '%s': %s\n", p_argv0, p_path,
            strerror(errno));
    throw reading_ends{exit_usage};
  }
  std::string text;
  char chunk[8192];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, p_file)) > 0;) text.append(chunk, n);
  fclose(p_file);
  // Counted apart from lines, which may already hold the lines of earlier -c and -f options, so
  // that a message names the line an editor shows.
  size_t in_file = 0;  // the line's number in the file
  for (size_t at = 0; at < text.size();) {
    // Without a further newline find gives npos, which min turns into the end of the text, so a
    // last line without its newline is still read. A newline at the very end adds no empty line:
    // "a\n" is one line.
    const size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    // \r counts as a blank, so an empty line of a file with CRLF line ends is seen as blank too.
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') line.clear();
    line = vq_steps::strip_comment(line);
    // The emptied lines are pushed as well, keeping one entry for each line of the file.
    lines.push_back(line);
    check_step(p_argv0, std::string(p_path) + " line " + std::to_string(++in_file), line,
               opts);
    at = end + 1;
  }
}

}  // namespace

namespace {

enum long_only_option {
  // Starts above every character value, so that no long-only option can be mistaken for a short
  // option's letter in the switches below.
  trace_option = 256,
  json_option,
  json_binary_option,
  trace_binary_option,
  echo_option,
  save_images_option,
  image_format_option,
  pixel_option,
  preview_option,
  reconnect_option,
  stack_option,
  bigtiff_option,
  ome_option,
  bits_option,
  no_edit_option,
  no_history_option,
  sync_option,
  finish_stack_option,
  timestamps_option,
  reconnect_delay_option,
  expect_images_option,
  trace_append_option,
  metrics_option,
  metrics_token_option
};

// The null flag makes getopt_long return the last field, so a long option with a letter there,
// such as --port, reaches the same case as -p. The entry of zeros marks the table's end and must
// stay last.
const struct option long_options[] = {
    {"command", required_argument, nullptr, 'c'},
    {"file", required_argument, nullptr, 'f'},
    {"trace", required_argument, nullptr, trace_option},
    {"trace-append", no_argument, nullptr, trace_append_option},
    {"json", no_argument, nullptr, json_option},
    {"json-binary", required_argument, nullptr, json_binary_option},
    {"trace-binary", required_argument, nullptr, trace_binary_option},
    {"echo", no_argument, nullptr, echo_option},
    {"quiet", no_argument, nullptr, 'q'},
    {"stop-on-error", no_argument, nullptr, 'e'},
    {"timestamps", no_argument, nullptr, timestamps_option},
    {"no-edit", no_argument, nullptr, no_edit_option},
    {"no-history", no_argument, nullptr, no_history_option},
    {"save-images", required_argument, nullptr, save_images_option},
    {"image-format", required_argument, nullptr, image_format_option},
    {"pixel", required_argument, nullptr, pixel_option},
    {"preview", no_argument, nullptr, preview_option},
    {"reconnect", optional_argument, nullptr, reconnect_option},
    {"reconnect-delay", required_argument, nullptr, reconnect_delay_option},
    {"expect-images", required_argument, nullptr, expect_images_option},
    {"stack", required_argument, nullptr, stack_option},
    {"bigtiff", no_argument, nullptr, bigtiff_option},
    {"ome", no_argument, nullptr, ome_option},
    {"bits", required_argument, nullptr, bits_option},
    {"sync", required_argument, nullptr, sync_option},
    {"finish-stack", required_argument, nullptr, finish_stack_option},
    {"metrics", required_argument, nullptr, metrics_option},
    {"metrics-token", required_argument, nullptr, metrics_token_option},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"port", required_argument, nullptr, 'p'},
    {"timeout", required_argument, nullptr, 't'},
    {nullptr, 0, nullptr, 0}};

// A value an option refuses: "bad WHAT 'VALUE': EXPECTED", then the usage
// error.
[[noreturn]] void bad_value(const char *p_argv0, const char *p_what, const char *p_value,
                            const char *p_expected) {
  // Ends the reading through usage_error and does not return, so the cases that call it go on only
  // with a value that passed.
  fprintf(stderr, "%s: bad %s '%s': %s\n", p_argv0, p_what, p_value, p_expected);
  usage_error(p_argv0);
}

// The options of the commands and the records: false for any other option.
bool take_record_option(int option, const char *p_argv0, settings &opts) {
  // One of three functions that read_all tries in turn; false hands the option on to the next. The
  // paths kept here point at optarg, that is into argv, and hold only as long as argv does.
  switch (option) {
    case 'c':
      opts.command_lines.push_back(optarg);
      check_step(p_argv0, "-c line " + std::to_string(opts.command_lines.size()), optarg,
                 opts);
      return true;
    case 'f':
      // The file is read at once and appended to the same list as -c, so the lines run in the
      // order in which the options stand on the command line.
      read_command_file(p_argv0, optarg, opts);
      return true;
    case trace_option:
      opts.p_trace_path = optarg;
      return true;
    case trace_append_option:
      opts.trace_append = true;
      return true;
    case json_option:
      opts.json = true;
      return true;
    case json_binary_option:
      if (strcmp(optarg, "hex") != 0 && strcmp(optarg, "auto") != 0 &&
          strcmp(optarg, "summary") != 0)
        bad_value(p_argv0, "--json-binary", optarg, "hex, auto or summary");
      // Both flags are set each time, so the last --json-binary wins: hex followed by auto leaves
      // both false.
      opts.json_binary_hex = strcmp(optarg, "hex") == 0;
      opts.json_binary_summary = strcmp(optarg, "summary") == 0;
      return true;
    case trace_binary_option:
      if (strcmp(optarg, "full") != 0 && strcmp(optarg, "summary") != 0)
        bad_value(p_argv0, "--trace-binary", optarg, "full or summary");
      opts.trace_binary_summary = strcmp(optarg, "summary") == 0;
      return true;
    case echo_option:
      opts.echo = true;
      return true;
    case 'q':
      opts.quiet = true;
      return true;
    case 'e':
      opts.stop_on_error = true;
      return true;
    case timestamps_option:
      opts.timestamps = true;
      return true;
    case no_edit_option:
      opts.no_edit = true;
      return true;
    case no_history_option:
      opts.no_history = true;
      return true;
  }
  return false;
}

// The options of images and stacks: false for any other option.
bool take_image_option(int option, const char *p_argv0, settings &opts) {
  switch (option) {
    case save_images_option:
      opts.p_image_dir = optarg;
      return true;
    case image_format_option:
      if (strcmp(optarg, "tiff") != 0 && strcmp(optarg, "png") != 0)
        bad_value(p_argv0, "image format", optarg, "tiff or png");
      // The name is one of the two by now, so whatever is not png is tiff.
      opts.format = strcmp(optarg, "png") == 0 ? vq_codec::file_format::png
                                               : vq_codec::file_format::tiff;
      return true;
    case pixel_option:
      if (!vq_codec::parse_sample_format(optarg, opts.pixel))
        bad_value(p_argv0, "sample format", optarg, "u8, u16le or u16be");
      return true;
    case preview_option:
      opts.preview = true;
      return true;
    case stack_option:
      opts.p_stack_path = optarg;
      return true;
    case bigtiff_option:
      opts.bigtiff = true;
      return true;
    case ome_option:
      opts.ome = true;
      return true;
    case bits_option:
      // The length is tested before atoi, which keeps a long row of digits from overflowing. It
      // also refuses "016", though its value is in range.
      if (!all_digits(optarg) || strlen(optarg) > 2 || atoi(optarg) < 1 ||
          atoi(optarg) > 16)
        bad_value(p_argv0, "bit count", optarg, "1 to 16");
      opts.bits = atoi(optarg);
      return true;
    case sync_option:
      // Zero is taken here because parse_seconds refuses it. It is a real setting, a sync after
      // every page, while a negative sync_ms stands for an option not given.
      if (is_zero(optarg))
        opts.sync_ms = 0;
      else if (!parse_seconds(optarg, opts.sync_ms))
        bad_value(p_argv0, "--sync", optarg, "seconds, such as 5, 0.5 or 0");
      return true;
    case finish_stack_option:
      opts.p_finish_stack = optarg;
      return true;
  }
  return false;
}

// The options of the connection: false for any other option.
bool take_connection_option(int option, const char *p_argv0, settings &opts) {
  switch (option) {
    case reconnect_option:
      opts.reconnect = true;
      // getopt_long fills an optional argument only from the form --reconnect=N. In "--reconnect
      // 5" optarg is null and the 5 is left over as the first word after the options.
      if (optarg && (!all_digits(optarg) || strlen(optarg) > max_attempt_digits ||
                     atoi(optarg) < 1))
        bad_value(p_argv0, "attempt count", optarg, "a number from 1 on");
      // 0 stands for no limit; a written 0 can't get here, as the test above asks for at least 1.
      opts.backoff.limit = optarg ? atoi(optarg) : 0;
      return true;
    case reconnect_delay_option:
      if (!parse_delays(optarg, opts.backoff))
        bad_value(p_argv0, "--reconnect-delay", optarg,
                  "MIN[:MAX] seconds, MIN up to MAX, each above 0: a delay of 0 would "
                  "make the attempts in a loop without a pause");
      return true;
    case expect_images_option:
      if (!all_digits(optarg) || strlen(optarg) > max_image_count_digits ||
          atoi(optarg) < 1)
        bad_value(p_argv0, "image count", optarg, "a number from 1 on");
      opts.expected_images = atoi(optarg);
      return true;
    case metrics_option:
      if (!parse_endpoint(optarg, opts.metrics_address, opts.metrics_port))
        bad_value(p_argv0, "--metrics", optarg,
                  "ADDRESS:PORT, a dotted IPv4 address and a port 1-65535");
      return true;
    case metrics_token_option:
      opts.p_metrics_token = optarg;
      return true;
    case 'p':
      if (!parse_port(optarg, opts.port))
        bad_value(p_argv0, "port", optarg, "a number from 1 to 65535");
      return true;
    case 't':
      if (!parse_seconds(optarg, opts.timeout_ms))
        bad_value(p_argv0, "time-out", optarg, "seconds above 0, such as 5 or 0.5");
      // Keeps the time-out as the user wrote it beside its milliseconds; both are later handed to
      // the run's control.
      opts.timeout_text = optarg;
      return true;
  }
  return false;
}

// An option that needs another, and what follows the options: one
// machine-id, none with --finish-stack.
void check_combinations(int argc, char **argv, settings &opts) {
  const char *p_argv0 = argv[0];
  // Returns before the checks of option pairs below, so these don't apply to a plain
  // --finish-stack run.
  if (opts.p_finish_stack && argc == optind) return;  // no machine-id
  // The option string's + stops the reading at the first word that is no option, so an option
  // written after the machine-id is counted here as an extra word and refused.
  if (argc - optind != 1) {
    if (argc > optind) fprintf(stderr, "%s: one machine-id, nothing after it\n", p_argv0);
    usage_error(p_argv0);
  }
  // Does not return, since usage_error throws: the first rule broken is the only one reported, and
  // the lines after a call may rely on its rule.
  const auto refuse = [p_argv0](const char *p_line) {
    fprintf(stderr, "%s: %s\n", p_argv0, p_line);
    usage_error(p_argv0);
  };
  if (opts.bits > 0 && opts.pixel == vq_codec::sample_format::u8)
    refuse("--bits needs 16-bit samples (--pixel u16le or u16be)");
  if (opts.sync_ms >= 0 && !opts.p_stack_path) refuse("--sync goes only with --stack");
  if (opts.trace_append && !opts.p_trace_path)
    refuse("--trace-append goes only with --trace");
  // With --finish-stack and no other word the function has already returned, so a machine-id was
  // given here.
  if (opts.p_finish_stack) refuse("--finish-stack takes no machine-id");
  if (opts.bigtiff && !opts.p_stack_path) refuse("--bigtiff goes only with --stack");
  if (opts.ome && !opts.p_stack_path) refuse("--ome goes only with --stack");
  // A timeout_ms of 0 can only mean that -t was not given, because parse_seconds yields at least 1
  // ms for each time it accepts.
  if (!opts.step_without_deadline.empty() && opts.timeout_ms == 0)
    refuse((opts.step_without_deadline +
            ": a wait on the controller needs a deadline: -t or 'within TIME'")
               .c_str());
  if (opts.p_metrics_token && opts.metrics_address.empty())
    refuse("--metrics-token goes only with --metrics");
  // Beyond the loopback network other machines could reach the metrics, hence the token. The test
  // waits until all options are read, so --metrics and --metrics-token may come in either order.
  if (!opts.metrics_address.empty() && !is_loopback(opts.metrics_address) &&
      !opts.p_metrics_token)
    refuse("--metrics: an address outside 127.0.0.0/8 needs --metrics-token FILE");
  opts.p_machine_id = argv[optind];
}

void read_all(int argc, char **argv, settings &opts) {
  // Set before the loop, so that -p replaces it.
  opts.port = VQ_SERVER_PORT;
  optind = 0;  // getopt starts afresh, also on a second reading
  int option;
  while ((option = getopt_long(argc, argv, "+hVqec:f:p:t:", long_options, nullptr)) !=
         -1) {
    // Options act in the order written: a wrong option before -h ends with the usage error, while
    // anything after -h is not looked at. The throw also skips check_combinations, so no
    // machine-id is needed.
    if (option == 'h') {
      printf("usage: %s [options] machine-id\n%s", argv[0], help_text);
      throw reading_ends{0};
    }
    if (option == 'V') {
      printf("%s %s\n", program_name, VQ_VERSION);
      throw reading_ends{0};
    }
    // For an unknown option or a missing argument getopt_long prints its own message and returns
    // '?', which none of the three functions takes, so it ends in the usage error.
    if (!take_record_option(option, argv[0], opts) &&
        !take_image_option(option, argv[0], opts) &&
        !take_connection_option(option, argv[0], opts))
      usage_error(argv[0]);
  }
  check_combinations(argc, argv, opts);
}

}  // namespace

bool parse_endpoint(const char *p_text, std::string &address, int &port) {
  const std::string text = p_text;
  const size_t colon = text.rfind(':');
  in_addr parsed;
  if (colon == std::string::npos ||
      inet_pton(AF_INET, text.substr(0, colon).c_str(), &parsed) != 1)
    return false;
  int value = 0;
  if (!parse_port(text.c_str() + colon + 1, value)) return false;
  address = text.substr(0, colon);
  port = value;
  return true;
}

bool is_loopback(const std::string &address) {
  in_addr parsed;
  return inet_pton(AF_INET, address.c_str(), &parsed) == 1 &&
         (ntohl(parsed.s_addr) >> 24) == 127;
}

// Attempts count from 1. With 500 and 8000 ms the waits are 500, 1000, 2000, 4000, 8000 and then
// 8000 for each later attempt. Doubling stops once the maximum is reached, so a large attempt
// number can't overflow; min trims an overshoot, as from 3000 to 6000 to 12000, which becomes
// 8000.
int64_t reconnect_policy::delay_ms(int attempt) const {
  int64_t wait = first_ms;
  for (int n = 1; n < attempt && wait < last_ms; n++) wait *= 2;
  return std::min(wait, last_ms);
}

// The result points into p_path and allocates nothing, so it lives as long as that text. A path
// that ends in a slash gives an empty name.
const char *base_name(const char *p_path) {
  const char *p_slash = strrchr(p_path, '/');
  return p_slash ? p_slash + 1 : p_path;
}

// Returns -1 when the run may go on, 0 after help or version, and the usage status after an error.
// In the last two cases opts may be partly filled, since the options before the stop have already
// been stored.
int read_options(int argc, char **argv, settings &opts) {
  try {
    read_all(argc, argv, opts);
  } catch (const reading_ends &end) {
    // Brings out the help or version text now, before the caller acts on the status.
    fflush(stdout);
    return end.status;
  }
  return -1;
}

}  // namespace vq_options
