// Arbitrary text through the simulator's scenario and trace parsers: never a
// crash, a refusal always names a line of the text and a reason, and every
// trace entry read back, written again as a line, reads back the same.
#include <cstdint>
#include <string>
#include <vector>

#include "sim_scripts.h"
#include "test_support.h"
#include "vq_frame_trace.h"

using vqtest::require;

namespace {

int line_count(const std::string &text) {
  int lines = 1;
  for (const char c : text) lines += c == '\n';
  return lines;
}

void check_scenario(const std::string &text) {
  sim::scenario s;
  int line = 0;
  std::string error;
  if (!sim::parse_scenario(text, s, line, error)) {
    require(line >= 1 && line <= line_count(text) && !error.empty());
    return;
  }
  for (const sim::rule &r : s.rules) require(!r.answers.empty());
}

void check_trace(const std::string &text) {
  std::vector<vq_record::trace_entry> entries;
  int line = 0;
  std::string error;
  if (!sim::parse_trace(text, entries, line, error)) {
    require(line >= 1 && line <= line_count(text) && !error.empty());
    return;
  }
  for (const vq_record::trace_entry &e : entries) {
    vq_record::trace_entry again;
    require(vq_record::parse_trace_line(vq_record::format_trace_line(e), again, error));
    require(again.what == e.what && again.sent == e.sent && again.type == e.type &&
            again.payload == e.payload && again.micros == e.micros &&
            again.length_field == e.length_field && again.rows == e.rows &&
            again.bytes == e.bytes && again.crc32 == e.crc32 &&
            again.partial == e.partial);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  check_scenario(text);
  check_trace(text);
  return 0;
}
