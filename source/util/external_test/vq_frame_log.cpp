// The list of frame logs: each event to every log once.
#include "vq_frame_log.h"

namespace vq_log {

// The events below that go through each() reach the logs in the order of add(), one after another
// in the calling thread, so a slow log holds up those after it.
void frame_logs::receiving_started() const {
  each([](frame_log &log) { log.receiving_started(); });
}

void frame_logs::received(const incoming &frame) const {
  each([&](frame_log &log) { log.received(frame); });
}

// Stops at the first log that still holds output, so the logs after it are not asked; an empty
// list gives false.
bool frame_logs::pending() const {
  for (const std::unique_ptr<frame_log> &p_log : logs_)
    if (p_log->pending()) return true;
  return false;
}

void frame_logs::flush() const {
  each([](frame_log &log) { log.flush(); });
}

void frame_logs::receiving_ended() const {
  // Walks the list from its end, which each() cannot do since it goes forward.
  for (auto at = logs_.rbegin(); at != logs_.rend(); ++at) (*at)->receiving_ended();
}

void frame_logs::sent(const outgoing &frame) const {
  each([&](frame_log &log) { log.sent(frame); });
}

void frame_logs::send_failed(int command) const {
  each([&](frame_log &log) { log.send_failed(command); });
}

void frame_logs::console_reads(bool waiting) const {
  each([&](frame_log &log) { log.console_reads(waiting); });
}

void frame_logs::connection_up(int number) const {
  each([&](frame_log &log) { log.connection_up(number); });
}

void frame_logs::connection_lost(int number, const vq_record::loss_facts &loss) const {
  each([&](frame_log &log) { log.connection_lost(number, loss); });
}

void frame_logs::reconnect_attempted(int attempt, int64_t delay_ms,
                                     const char *p_result) const {
  each([&](frame_log &log) { log.reconnect_attempted(attempt, delay_ms, p_result); });
}

void frame_logs::run_ended(const run_end &end) const {
  each([&](frame_log &log) { log.run_ended(end); });
}

const frame_logs &frame_logs::none() {
  // Built on the first call, which the language makes safe between threads; being const, it offers
  // no add() and so stays empty.
  static const frame_logs empty;  // never changed
  return empty;
}

vq_record::image_part image_part_of(const vq_protocol::reply_rule &rule, bool whole) {
  using o = vq_protocol::other_effect;
  using part = vq_record::image_part;
  // Tested first, so a rule that ends the run counts as connection_end whatever its other effect.
  // With whole false, an image_row gives connection_end too, while an image_header still gives
  // header.
  if (vq_protocol::ends_run(rule) || (rule.other == o::image_row && !whole))
    return part::connection_end;
  if (rule.other == o::image_header) return part::header;
  if (rule.other == o::image_row) return part::row;
  if (rule.other == o::image_end) return part::end;
  return part::other;
}

}  // namespace vq_log
