// The frame log: what every record of the client's frames is told (the
// trace, the JSON records, the plain reply lines, the run watch's counters,
// the image feed), and the list that tells each log once, in its order, as
// the image assembler tells its sinks. The receiver and the console know no
// record; a log knows no socket.
#ifndef VQ_FRAME_LOG_H
#define VQ_FRAME_LOG_H

#include <cstdint>
#include <memory>
#include <vector>

#include "vq_image_summary.h"
#include "vq_ip_util.h"
#include "vq_json_lines.h"
#include "vq_reply_rules.h"

namespace vq_log {

using vq_protocol::wait_effect;

// One receive as the receiver handled it.
struct incoming {
  int type = 0;
  int len = 0;                            // the payload's length
  const char *p_payload = nullptr;        // NUL-terminated, or null without payload
  const vq_frame_seen *p_seen = nullptr;  // what arrived of the wire; never null
  int command = 0;  // the command line whose wait was open as it arrived; 0: none
  int row_ctr = 0;  // image rows since the header, this one included
  wait_effect wait = wait_effect::unchanged;        // what it did to the open wait
  const vq_protocol::reply_rule *p_rule = nullptr;  // its type's rule; null: looked up
  // When its receive returned (vq_clock::now_us), where the frame is told
  // later than that; 0: as it is told.
  int64_t read_at_us = 0;
};

// One frame the console sends; command 0 is the session's frame.
struct outgoing {
  unsigned char type = 0;
  const char *p_payload = nullptr;
  int length = 0;
  int command = 0;
};

// How the run ended, for the last record; p_how is the ending's JSON name.
struct run_end {
  const char *p_how = "";
  int exit_status = 0;
  int signal_number = 0;
  const vq_record::end_counts *p_counts = nullptr;
};

// A record of the frames. A log overrides the events it records.
// Thread rules: the receiver's events come from the receiver thread, the
// console's from the console thread, at the same time; the rest from the
// main thread while no worker runs.
class frame_log {
 public:
  virtual ~frame_log() = default;
  // Receiver.
  virtual void receiving_started() {}
  virtual void received(const incoming &frame) = 0;
  virtual bool pending() const { return false; }  // holds output not yet handed on
  virtual void flush() {}
  virtual void receiving_ended() {}
  // Console.
  virtual void sent(const outgoing &frame) { (void)frame; }
  // The frame just told to sent() could not be written.
  virtual void send_failed(int command) { (void)command; }
  // The console waits for a typed line, or no longer (a line came, it ended).
  virtual void console_reads(bool waiting) { (void)waiting; }
  // Main thread, between the connections and at the end (--reconnect).
  virtual void connection_up(int number) { (void)number; }  // from 2 on
  virtual void connection_lost(int number, const vq_record::loss_facts &loss) {
    (void)number, (void)loss;
  }
  // An attempt to connect again ended: its number from 1 for each loss, the
  // wait before it, and p_result as append_attempt_record's.
  virtual void reconnect_attempted(int attempt, int64_t delay_ms, const char *p_result) {
    (void)attempt, (void)delay_ms, (void)p_result;
  }
  virtual void run_ended(const run_end &end) { (void)end; }
};

// The logs of a run, in the order they are told of each event; the end of
// receiving goes the other way, so that what a later log keeps (an image
// the end cuts short) is recorded before an earlier one closes its records.
// Thread rules: add() on the main thread before the workers; the events as
// frame_log's.
class frame_logs {
 public:
  void add(std::unique_ptr<frame_log> log) { logs_.push_back(std::move(log)); }
  void receiving_started() const;
  void received(const incoming &frame) const;
  bool pending() const;  // true when any log holds output not yet handed on
  void flush() const;    // every log hands on what it holds
  void receiving_ended() const;
  void sent(const outgoing &frame) const;
  void send_failed(int command) const;
  void console_reads(bool waiting) const;
  void connection_up(int number) const;
  void connection_lost(int number, const vq_record::loss_facts &loss) const;
  void reconnect_attempted(int attempt, int64_t delay_ms, const char *p_result) const;
  void run_ended(const run_end &end) const;
  // A list with no log, for parts run without records. Any thread.
  static const frame_logs &none();

 private:
  template <class Event>
  void each(Event event) const {
    for (const std::unique_ptr<frame_log> &p_log : logs_) event(*p_log);
  }
  std::vector<std::unique_ptr<frame_log>> logs_;
};

// What a frame of the rule is to an image, as the compact records count it:
// whole selects rows (a row cut short is the connection's end).
vq_record::image_part image_part_of(const vq_protocol::reply_rule &rule, bool whole);

}  // namespace vq_log

#endif
