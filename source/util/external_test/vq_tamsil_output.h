// What vq_tamsil_external prints, one object per output mode: the plain
// writer (the prompt, the console's and receiver's own lines, the files
// saved) and the JSON writer (a record per prompt and per file saved); and
// the frame log of each mode: the reply table's lines with the image row
// progress, or one JSON record per frame in either direction, per
// connection event and for the end.
#ifndef VQ_TAMSIL_OUTPUT_H
#define VQ_TAMSIL_OUTPUT_H

#include <cstdint>
#include <memory>
#include <string_view>

#include "vq_frame_log.h"
#include "vq_record_writer.h"
#include "vq_reply_rules.h"

namespace vq_images {
struct saved_image;  // vq_image_files.h
}
namespace vq_stack {
struct closed_stack;  // vq_image_stack.h
}

namespace vq_output {

using vq_protocol::wait_effect;
constexpr char prompt_text[] = "Command : ";  // the console's prompt
// What a reply prints: its format takes the payload, or the type and the payload.
enum class print_args { text, type_text };

// The line of a reply type with a line of its own; what the reply does is
// the protocol's rule (vq_reply_rules.h).
struct reply_row {
  char type;
  const char *format;
  print_args args;
};

// The row of a reply type, or null for the types handled by code (R, r, the
// ends, the others). The table is static: safe in any thread.
const reply_row *find_reply_row(int type);
// What a reply of the type does to an open wait: the protocol's rule.
inline wait_effect effect_of(int type) {
  return vq_protocol::rule_of(type).wait;
}

// Thread rules: the receiver's calls come from the receiver thread, the
// console's from the console thread, the rest from the main thread; the two
// workers may call at once. The frames themselves go to the frame logs
// (vq_frame_log.h); a writer overrides the lines it prints.
class output {
 public:
  virtual ~output() = default;
  // Receiver.
  virtual void receiver_started() {}
  virtual void receiver_ended() {}  // after the frame logs were told
  virtual void image_saved(const vq_images::saved_image &image) = 0;
  virtual void stack_saved(const vq_stack::closed_stack &stack) = 0;
  // Console.
  virtual void prompt(int commands_read) = 0;
  virtual void line_read(std::string_view line) { (void)line; }  // "" at the end
  virtual void help_line(const char *p_line) { (void)p_line; }
  virtual void console_ended() {}
  // Main thread.
  virtual void finished() {}  // the threads are joined
};

// The plain writer on standard output; echo prints each command line read
// after its prompt. The caller owns the result.
std::unique_ptr<output> make_plain_output(bool echo, bool quiet = false);
// The plain frame log: each reply's line by the reply table, the image row
// progress (none with quiet). The caller owns the result.
std::unique_ptr<vq_log::frame_log> make_reply_log(bool quiet = false);

// --timestamps: standard error becomes a stream whose every line begins with
// the UTC time in ms and a blank ("2026-12-19T03:12:07.123Z connection ...");
// its bytes go to descriptor 2 as before. False when the system refuses.
// Main thread, before the workers.
bool stamp_standard_error();
// The JSON writer on sink (which outlives it). The caller owns the result.
std::unique_ptr<output> make_json_output(vq_record::json_sink &sink);
// The JSON frame log on sink, timed by clock (both outlive it); with
// binary_hex the payload of every received frame whose type carries no
// text (image rows, types the reply table does not name) is payload_hex.
// With binary_summary (--json-binary summary) no image row has a record:
// each image has one as it ends instead (vq_json_lines.h). The caller owns
// the result.
std::unique_ptr<vq_log::frame_log> make_json_log(vq_record::json_sink &sink,
                                                 const vq_record::session_clock &clock,
                                                 bool binary_hex = false,
                                                 bool binary_summary = false);

}  // namespace vq_output

#endif
