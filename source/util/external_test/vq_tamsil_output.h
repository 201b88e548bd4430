// What vq_tamsil_external prints, one object per output mode: the plain
// writer (the reply table, the image row progress, the prompt and the
// console's and receiver's lines) and the JSON writer (one record per frame
// in either direction, per prompt and for the end). The frame trace is a
// separate observer.
#ifndef VQ_TAMSIL_OUTPUT_H
#define VQ_TAMSIL_OUTPUT_H

#include <cstdint>
#include <memory>
#include <string_view>

#include "vq_ip_util.h"
#include "vq_json_lines.h"
#include "vq_record_writer.h"
#include "vq_reply_rules.h"
#include "vq_tamsil_images.h"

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

// One receive as the receiver handled it.
struct received {
  int type = 0;
  int len = 0;                      // the payload's length
  const char *p_payload = nullptr;  // NUL-terminated, or null without payload
  const vq_frame_seen *p_seen = nullptr;
  int command = 0;  // the command line whose wait was open as it arrived; 0: none
  int row_ctr = 0;  // image rows since the header, this one included
  wait_effect wait = wait_effect::unchanged;        // what it did to the open wait
  const vq_protocol::reply_rule *p_rule = nullptr;  // its type's rule; null: looked up
};

// Thread rules: the receiver's calls come from the receiver thread, the
// console's from the console thread, the rest from the main thread; the two
// workers may call at once.
class output {
 public:
  virtual ~output() = default;
  // Receiver.
  virtual void receiver_started() = 0;
  virtual void frame_received(const received &frame) = 0;
  virtual bool pending() const = 0;  // holds output not yet handed to the system
  virtual void flush() = 0;
  virtual void receiver_ended() = 0;
  virtual void image_saved(const vq_images::saved_image &image) = 0;
  virtual void stack_saved(const vq_stack::closed_stack &stack) = 0;
  // Console.
  // The frame just recorded by frame_sent could not be written.
  virtual void frame_send_failed(int command) = 0;
  virtual void frame_sent(unsigned char type, const char *p_payload, int length,
                          int command) = 0;
  virtual void prompt(int commands_read) = 0;
  virtual void line_read(std::string_view line) = 0;  // the line as read, "" at the end
  virtual void help_line(const char *p_line) = 0;
  virtual void console_ended() = 0;
  // Main thread.
  virtual void finished() = 0;  // the threads are joined
  // Connection number came up again, or was lost (--reconnect).
  virtual void connection_changed(int number, bool up) = 0;
  // Connection number was lost, why, and what it left unanswered
  // (--reconnect); the JSON writer's loss record.
  virtual void connection_lost(int number, const vq_record::loss_facts &loss) {
    connection_changed(number, false);
    (void)loss;
  }
  // An attempt to connect again ended (--reconnect): its number from 1 for
  // each loss, the wait before it, and p_result as append_attempt_record's.
  virtual void reconnect_attempted(int attempt, int64_t delay_ms, const char *p_result) {
    (void)attempt, (void)delay_ms, (void)p_result;
  }
  // The last record, with the run's counts.
  virtual void run_ended(const char *p_how, int exit_status, int signal_number,
                         const vq_record::end_counts *p_counts) = 0;
};

// The plain writer on standard output; echo prints each command line read
// after its prompt. The caller owns the result.
std::unique_ptr<output> make_plain_output(bool echo, bool quiet = false);

// --timestamps: standard error becomes a stream whose every line begins with
// the UTC time in ms and a blank ("2026-12-19T03:12:07.123Z connection ...");
// its bytes go to descriptor 2 as before. False when the system refuses.
// Main thread, before the workers.
bool stamp_standard_error();
// The JSON writer on sink, timed by clock (both outlive it); with binary_hex
// the payload of every received frame whose type carries no text (image rows,
// types the reply table does not name) is payload_hex. The caller owns the
// result.
// With binary_summary (--json-binary summary) no image row has a record:
// each image has one as it ends instead (vq_json_lines.h).
std::unique_ptr<output> make_json_output(vq_record::json_sink &sink,
                                         const vq_record::session_clock &clock,
                                         bool binary_hex = false,
                                         bool binary_summary = false);
// What a frame of the rule is to an image, as the compact records count it:
// whole selects rows (a row cut short is the connection's end).
vq_record::image_part image_part_of(const vq_protocol::reply_rule &rule, bool whole);

}  // namespace vq_output

#endif
