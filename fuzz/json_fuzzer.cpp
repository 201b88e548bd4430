// The JSON writer: any frame, sent or received, whole or cut, gives one line
// that a strict parser takes as one object, and its payload comes back by
// the rule: "payload" when the bytes are valid UTF-8 (and hex was not asked
// for), "payload_hex" otherwise. The string escaper alone keeps the same rule.
#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"
#include "vq_json_lines.h"

using vqtest::require;

namespace {

std::string from_hex(const std::string &hex) {
  std::string out;
  require(hex.size() % 2 == 0);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const std::string digits = hex.substr(i, 2);
    require(digits.find_first_not_of("0123456789abcdef") == std::string::npos);
    out += static_cast<char>(std::stoi(digits, nullptr, 16));
  }
  return out;
}

const vqtest::json_member *member(
    const std::vector<std::pair<std::string, vqtest::json_member>> &members,
    const char *p_name) {
  for (const auto &[name, value] : members)
    if (name == p_name) return &value;
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const int type = static_cast<signed char>(data[0]);
  const uint8_t flags = data[1];
  const std::string payload(reinterpret_cast<const char *>(data) + 3, size - 3);
  vq_frame_seen seen{};
  seen.header_bytes = VQ_HEADER_SIZE;
  seen.length_field =
      static_cast<unsigned>(payload.size()) + 1u + (flags & 0x20 ? data[2] : 0);
  seen.body_bytes = static_cast<int>(payload.size()) + 1;
  vq_record::json_frame f{.micros = data[2],
                          .sent = (flags & 1) != 0,
                          .type = type,
                          .p_payload = payload.empty() ? nullptr : payload.data(),
                          .length = static_cast<int>(payload.size()),
                          .p_seen = (flags & 1) ? nullptr : &seen,
                          .command = flags & 2 ? data[2] : 0,
                          .hex = (flags & 4) != 0,
                          .ends_wait = (flags & 8) != 0,
                          .holds = (flags & 16) != 0};
  std::string line;
  vq_record::spill_fn spill = [&line](std::string &out) {
    line += out;
    out.clear();
  };
  std::string rest;
  if (!vq_record::append_frame_record(rest, f, (flags & 0x40) ? &spill : nullptr))
    return 0;
  line += rest;
  require(!line.empty() && line.back() == '\n');
  line.pop_back();
  require(line.find('\n') == std::string::npos);  // one line
  std::vector<std::pair<std::string, vqtest::json_member>> members;
  require(vqtest::parse_json_object(line, members));
  const bool text = !f.hex && vqtest::valid_utf8(payload);
  const vqtest::json_member *p_text = member(members, "payload");
  const vqtest::json_member *p_hex = member(members, "payload_hex");
  if (text) {
    require(p_text && p_text->is_string && p_text->value == payload && !p_hex);
  } else {
    require(p_hex && p_hex->is_string && from_hex(p_hex->value) == payload && !p_text);
  }
  // The escaper alone: the same rule, and what it writes parses back.
  std::string quoted;
  const bool escaped = vq_record::append_json_string(quoted, payload);
  require(escaped == vqtest::valid_utf8(payload));
  if (escaped) {
    require(vqtest::parse_json_object("{\"p\":" + quoted + "}", members));
    require(members.size() == 1 && members[0].second.value == payload);
  }
  return 0;
}
