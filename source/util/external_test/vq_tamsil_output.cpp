// The plain writer and the JSON writer.
#include "vq_tamsil_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "vq_image_files.h"
#include "vq_image_stack.h"
#include "vq_program.h"

namespace vq_output {

namespace {

// The replies with a line of their own; every other type is handled below.
const reply_row reply_table[] = {
    {'y', "Okay with session %s\n", print_args::text},
    {'s', "The state is return['%c']: %s\n", print_args::type_text},
    {'E', "Error: %s\n", print_args::text},
    {'g', "return['%c']: %s\n", print_args::type_text},
    {'i', "return['%c']: %s\n", print_args::type_text},
    {'I', "return['%c']: %s\n", print_args::type_text},
    {'S', "return['%c']: %s\n", print_args::type_text},
    {'f', "return['%c']: %s\n", print_args::type_text},
    {'l', "return['%c']: %s\n", print_args::type_text},
    {'x', "return['%c']: %s\n", print_args::type_text},
    {'m', "return['%c']: %s\n", print_args::type_text},
    {'n', "return['%c']: %s\n", print_args::type_text},
    {'p', "return['%c']: %s\n", print_args::type_text},
    {'t', "\nreturn['%c']: %s\n", print_args::type_text},
    {'h', "Got an image header return['%c']: %s!\n", print_args::type_text},
};

constexpr int rows_with_a_line = 9;         // later image rows get one character each
// Counted on the row number, not on the characters printed: rows 10 to 79 give 70 full stops and
// row 80 the newline, then rows 81 to 159 give 79 before the next one.
constexpr int rows_per_line = 80;           // a newline in place of every 80th full stop
// Bounds progress_ when rows keep coming and the receiver never stops to flush.
constexpr size_t progress_held_max = 4096;  // progress characters held at most

// The session's own lines on standard output, and the files saved on
// standard error.
class plain_output final : public output {
 public:
  plain_output(bool echo, bool quiet) : echo_(echo), quiet_(quiet) {}

  void receiver_started() override {
    if (!quiet_) puts("... Datenempfang ");
  }
  void receiver_ended() override {
    if (!quiet_) puts("finished thread 0");
    fflush(stdout);
  }
  void image_saved(const vq_images::saved_image &image) override {
    fprintf(stderr, "%s: saved %simage %s: %d x %d, %s\n", vq_program::program_name,
            image.partial ? "partial " : "", image.path.c_str(), image.width,
            image.height, vq_codec::sample_format_name(image.pixel));
  }

  void stack_saved(const vq_stack::closed_stack &stack) override {
    fprintf(stderr, "%s: saved %sstack %s: %d pages of %d x %d%s\n",
            vq_program::program_name, stack.complete ? "" : "unfinished ",
            stack.path.c_str(), stack.pages, stack.width, stack.height,
            stack.partial > 0
                ? (", " + std::to_string(stack.partial) + " partial").c_str()
                : "");
  }

  void prompt(int) override {
    fputs(prompt_text, stdout);
    fflush(stdout);
  }
  void line_read(std::string_view line) override {
    if (!echo_) return;
    fwrite(line.data(), 1, line.size(), stdout);
    putchar('\n');
    fflush(stdout);
  }
  void help_line(const char *p_line) override { puts(p_line); }
  void console_ended() override {
    if (!quiet_) fputs("finished thread 1\n", stdout);
    fflush(stdout);
  }

  void finished() override {
    if (!quiet_) puts("we are finished!");
    fflush(stdout);
  }

 private:
  const bool echo_;
  const bool quiet_;  // --quiet: none of the session's own chatter
};

// Each reply's line on standard output, as the reply table has it.
class reply_log final : public vq_log::frame_log {
 public:
  explicit reply_log(bool quiet) : quiet_(quiet) {}
  void received(const vq_log::incoming &f) override;
  bool pending() const override { return progress_size_ > 0 || progress_in_stdio_; }
  void flush() override {
    write_progress();
    fflush(stdout);
    progress_in_stdio_ = false;
  }
  void receiving_ended() override { flush(); }

 private:
  void row_progress(int row_ctr);
  void write_progress();

  const bool quiet_;  // --quiet: no row progress
  // Row progress characters not yet handed to stdout: an array, as a row's
  // character is a store and a count.
  char progress_[progress_held_max] = {};
  size_t progress_size_ = 0;
  bool progress_in_stdio_ = false;  // handed to stdout since its last flush
};

// Progress characters go to stdout in one piece, before anything else the
// receiver prints and before it waits.
void reply_log::write_progress() {
  if (progress_size_ == 0) return;
  fwrite(progress_, 1, progress_size_, stdout);
  progress_size_ = 0;
  progress_in_stdio_ = true;
}

// Image row progress: the first nine rows get a line each, later rows one
// character, a newline on every eightieth row and a full stop otherwise;
// with --quiet none (the header's and the last row's lines stay).
void reply_log::row_progress(int row_ctr) {
  if (quiet_) return;
  if (row_ctr <= rows_with_a_line) {
    write_progress();
    printf("Got image row %d!\n", row_ctr);
    return;
  }
  progress_[progress_size_++] = row_ctr % rows_per_line == 0 ? '\n' : '.';
  if (progress_size_ == progress_held_max) write_progress();
}

void reply_log::received(const vq_log::incoming &f) {
  if (f.type == 'R') return row_progress(f.row_ctr);  // the stream's frame: first
  write_progress();
  const char *p_text = f.p_payload ? f.p_payload : "";
  if (const reply_row *p_row = find_reply_row(f.type)) {
    if (vq_protocol::rule_of(f.type).empty_check && f.len == 0)
      puts("No return parameter!");
    if (p_row->args == print_args::text)
      printf(p_row->format, p_text);
    else
      printf(p_row->format, f.type, p_text);
  } else if (f.type == 'r') {
    printf("Got last line of image data return['%c']: %s (row_ctr = %d)\n", f.type,
           p_text, f.row_ctr);
  } else if (f.type == -1 || (f.type != 0 && f.type != 'Q')) {
    if (f.type == -1) puts("Could not read data elements!");
    printf("Got type = 0x%x and str = '%s'\n", static_cast<unsigned>(f.type), p_text);
  }
}

// JSON lines on their own descriptor for the prompts and the files saved;
// the client's lines stay unprinted.
class json_output final : public output {
 public:
  explicit json_output(vq_record::json_sink &sink) : sink_(sink) {}

  void image_saved(const vq_images::saved_image &image) override {
    sink_.add(
        [&](std::string &out) {
          vq_record::append_image_record(out, image.path, image.width, image.height,
                                         vq_codec::sample_format_name(image.pixel),
                                         image.partial);
        },
        false);
  }

  void stack_saved(const vq_stack::closed_stack &stack) override {
    sink_.add(
        [&](std::string &out) {
          vq_record::append_stack_record(out, stack.path, stack.pages, stack.width,
                                         stack.height, stack.partial);
        },
        false);
  }

  void prompt(int commands_read) override {
    sink_.add(
        [&](std::string &out) { vq_record::append_ready_record(out, commands_read); },
        true);
  }

 private:
  vq_record::json_sink &sink_;
};

// One JSON record per frame and per connection event, and the end record.
class json_log final : public vq_log::frame_log {
 public:
  json_log(vq_record::json_sink &sink, const vq_record::session_clock &clock,
           bool binary_hex, bool binary_summary)
      : sink_(sink), clock_(clock), binary_hex_(binary_hex), summary_(binary_summary) {}

  void received(const vq_log::incoming &f) override {
    if (!summary_) return frame_record(f);
    const vq_protocol::reply_rule &rule =
        f.p_rule ? *f.p_rule : vq_protocol::rule_of(f.type);
    const bool whole =
        f.p_seen->header_bytes == VQ_HEADER_SIZE &&
        static_cast<uint32_t>(f.p_seen->body_bytes) >= f.p_seen->length_field;
    const vq_record::image_part part = vq_log::image_part_of(rule, whole);
    const std::string_view payload(f.p_payload ? f.p_payload : "",
                                   f.p_payload ? static_cast<size_t>(f.len) : 0);
    if (part == vq_record::image_part::row) {
      images_.take(part, payload);
      return;
    }
    if (part != vq_record::image_part::end) summary_record(images_.take(part, payload));
    frame_record(f);
    if (part == vq_record::image_part::end) summary_record(images_.take(part, {}));
  }
  bool pending() const override { return true; }  // the sink says what it holds
  void flush() override { sink_.flush(); }
  void receiving_ended() override {
    if (summary_) summary_record(images_.take(vq_record::image_part::connection_end, {}));
    sink_.flush();
  }

  void send_failed(int command) override {
    sink_.add(
        [&](std::string &out) {
          vq_record::append_send_failed_record(out, clock_.elapsed_us(), command);
        },
        false);
  }

  void sent(const vq_log::outgoing &f) override {
    vq_record::json_frame record{.micros = clock_.elapsed_us(),
                                 .sent = true,
                                 .type = f.type,
                                 .p_payload = f.p_payload,
                                 .length = f.length,
                                 .command = f.command};
    sink_.add_long(
        [&](std::string &out, const vq_record::spill_fn &spill) {
          append_frame_record(out, record, &spill);
        },
        true);
  }

  void connection_up(int number) override {
    sink_.add(
        [&](std::string &out) {
          vq_record::append_connection_record(out, clock_.elapsed_us(), number, true);
        },
        true);
  }
  void connection_lost(int number, const vq_record::loss_facts &loss) override {
    sink_.add(
        [&](std::string &out) {
          vq_record::append_loss_record(out, clock_.elapsed_us(), number, loss);
        },
        true);
  }
  void reconnect_attempted(int attempt, int64_t delay_ms, const char *p_result) override {
    sink_.add(
        [&](std::string &out) {
          vq_record::append_attempt_record(out, clock_.elapsed_us(), attempt, delay_ms,
                                           p_result);
        },
        true);
  }
  void run_ended(const vq_log::run_end &end) override {
    char record[vq_record::end_record_max];
    const size_t size =
        vq_record::write_end_record(record, clock_.elapsed_us(), end.p_how,
                                    end.exit_status, end.signal_number, end.p_counts);
    sink_.add([&](std::string &out) { out.append(record, size); }, true);
  }

 private:
  void frame_record(const vq_log::incoming &f) {
    vq_record::json_frame record{
        .micros = clock_.elapsed_us(),
        .type = f.type,
        .p_payload = f.p_payload,
        .length = f.len,
        .p_seen = f.p_seen,
        .command = f.command,
        .hex = binary_hex_ && !(f.p_rule ? *f.p_rule : vq_protocol::rule_of(f.type)).text,
        .ends_wait = f.command != 0 && f.wait == wait_effect::ends,
        .holds = f.command != 0 && f.wait == wait_effect::restarts};
    sink_.add_long(
        [&](std::string &out, const vq_record::spill_fn &spill) {
          append_frame_record(out, record, &spill);
        },
        false);
  }
  void summary_record(const vq_record::image_summary *p_image) {
    if (p_image == nullptr) return;
    sink_.add(
        [&](std::string &out) {
          vq_record::append_image_summary_record(out, clock_.elapsed_us(), *p_image);
        },
        false);
  }

  vq_record::json_sink &sink_;
  const vq_record::session_clock &clock_;
  const bool binary_hex_;
  const bool summary_;             // --json-binary summary
  vq_record::image_tally images_;  // with summary_: the image in progress, receiver
};

}  // namespace

// The first matching row wins, so a second row for the same type would never be used. The table
// holds only ASCII letters, so -1 and 0 find no row.
const reply_row *find_reply_row(int type) {
  for (const reply_row &row : reply_table)
    if (row.type == type) return &row;
  return nullptr;
}

namespace {

// Whether the next byte written to standard error begins a line. Guarded by
// the stream's own lock, which stdio holds around each write.
struct stamped_stream {
  bool at_line_start = true;
};

// Called by stdio with whatever its buffer holds, which may be several lines or part of one. Each
// piece up to a newline is copied to out, with a stamp in front only where a line begins. From a
// line start, "a\nb" gets two stamps and leaves at_line_start false, so a following "c\n"
// continues the second line without one.
ssize_t write_stamped(void *p_cookie, const char *p_bytes, size_t size) {
  auto &stream = *static_cast<stamped_stream *>(p_cookie);
  std::string out;
  for (size_t at = 0; at < size;) {
    if (stream.at_line_start) {
      vq_codec::append_iso_utc(out, vq_codec::wall_clock_ms());
      out += ' ';
    }
    // The bytes are not NUL-terminated, so the search is limited to what is left of size.
    const char *p_newline =
        static_cast<const char *>(memchr(p_bytes + at, '\n', size - at));
    // One past the newline, so the newline stays with its line: for "ab\ncd" the first round ends
    // at 3 and the second at 5.
    const size_t end = p_newline ? static_cast<size_t>(p_newline - p_bytes) + 1 : size;
    out.append(p_bytes + at, end - at);
    stream.at_line_start = p_newline != nullptr;
    at = end;
  }
  // write may take fewer bytes than asked, so the loop goes on from where it stopped; a call
  // interrupted by a signal is simply repeated.
  for (size_t done = 0; done < out.size();) {
    const ssize_t n = write(STDERR_FILENO, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done > 0 ? static_cast<ssize_t>(size) : -1;
    done += static_cast<size_t>(n);
  }
  // stdio wants the count of its own bytes that were taken, so the added stamps must not be
  // counted.
  return static_cast<ssize_t>(size);
}

}  // namespace

bool stamp_standard_error() {
  static stamped_stream stream;  // lives as long as standard error
  // Read, seek and close stay null: the stream is only written, and closing it would leave
  // descriptor 2 open.
  cookie_io_functions_t functions = {};
  functions.write = write_stamped;
  FILE *p_stamped = fopencookie(&stream, "w", functions);
  if (p_stamped == nullptr) return false;
  // Text without a newline now stays in the buffer until its line is completed, the buffer fills
  // or the stream is flushed.
  setvbuf(p_stamped, nullptr, _IOLBF, BUFSIZ);  // each line whole, at once
  // The old stream is left open, since closing it would close the descriptor write_stamped writes
  // to. Output written straight to descriptor 2 gets no stamp.
  stderr = p_stamped;
  return true;
}

std::unique_ptr<output> make_plain_output(bool echo, bool quiet) {
  return std::make_unique<plain_output>(echo, quiet);
}

std::unique_ptr<vq_log::frame_log> make_reply_log(bool quiet) {
  return std::make_unique<reply_log>(quiet);
}

std::unique_ptr<output> make_json_output(vq_record::json_sink &sink) {
  return std::make_unique<json_output>(sink);
}

std::unique_ptr<vq_log::frame_log> make_json_log(vq_record::json_sink &sink,
                                                 const vq_record::session_clock &clock,
                                                 bool binary_hex, bool binary_summary) {
  return std::make_unique<json_log>(sink, clock, binary_hex, binary_summary);
}

}  // namespace vq_output
