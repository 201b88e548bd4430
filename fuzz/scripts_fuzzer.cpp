// Arbitrary text through the simulator's scenario and trace parsers: never a
// crash, a refusal always names a line of the text and a reason, and every
// trace entry read back writes the same entry again.
#include <cstdint>
#include <string>
#include <vector>

#include "sim_scripts.h"
#include "test_support.h"
#include "vq_frame_record.h"

using vqtest::require;

namespace {

int line_count(const std::string &text) {
  int lines = 1;
  for (const char c : text) lines += c == '\n';
  return lines;
}

// The trace line an entry stands for, written with the record's escapes.
std::string line_of(const vq_record::trace_entry &e) {
  using kind = vq_record::trace_entry::kind;
  char stamp[40];
  snprintf(stamp, sizeof stamp, "%lld.%06lld ",
           static_cast<long long>(e.micros / 1000000),
           static_cast<long long>(e.micros % 1000000));
  std::string line = std::string(stamp) + (e.sent ? "> " : "< ");
  if (e.what == kind::closed) return line + "closed";
  if (e.what == kind::cut)
    return line + "cut " + std::to_string(e.payload.size()) + " " +
           vq_record::trace_escape(e.payload);
  if (e.what == kind::bad_length) {
    char field[16];
    snprintf(field, sizeof field, "0x%08x", e.length_field);
    return line + "bad-length " + field;
  }
  line += vq_record::trace_type(e.type) + " " + std::to_string(e.payload.size());
  return e.payload.empty() ? line : line + " " + vq_record::trace_escape(e.payload);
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
    require(vq_record::parse_trace_line(line_of(e), again, error));
    require(again.what == e.what && again.sent == e.sent && again.type == e.type &&
            again.payload == e.payload && again.micros == e.micros &&
            again.length_field == e.length_field);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  check_scenario(text);
  check_trace(text);
  return 0;
}
