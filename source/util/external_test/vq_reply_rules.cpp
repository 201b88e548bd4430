// The reply table.
#include "vq_reply_rules.h"

#include <cstddef>

namespace vq_protocol {

namespace {

using w = wait_effect;
using o = other_effect;

constexpr reply_rule rules[] = {
    {'y', "session opened", true, true, w::ends, o::none},
    {'s', "state", true, true, w::ends, o::none},
    {'E', "error", true, true, w::ends, o::error},
    {'g', "sensor intensities", true, true, w::ends, o::none},
    {'i', "image", true, true, w::ends, o::none},
    {'I', "busy", false, true, w::restarts, o::none},
    {'S', "synchronized", true, true, w::unchanged, o::none},
    {'f', "reply f", true, true, w::unchanged, o::none},
    {'l', "sensor data", true, true, w::unchanged, o::none},
    {'x', "xy-table position", true, true, w::unchanged, o::none},
    {'m', "measurements", true, true, w::unchanged, o::none},
    {'n', "duty cycle", true, true, w::unchanged, o::none},
    {'p', "pump parameters", true, true, w::unchanged, o::none},
    {'t', "test program output", true, true, w::unchanged, o::none},
    {'h', "image header", false, true, w::unchanged, o::image_header},
    {'R', "image row", false, false, w::unchanged, o::image_row},
    {'r', "last image line", false, true, w::ends, o::image_end},
    {'Q', "end of session", false, false, w::unchanged, o::ends_session},
    {0, "end (type 0)", false, false, w::unchanged, o::ends_run},
    {-1, "end (data elements unreadable)", false, false, w::unchanged,
     o::ends_by_controller},
};

constexpr reply_rule other_types = {0, "unknown reply", false, false, w::ends, o::pause};

}  // namespace

namespace {

// The lowest type a frame's sign-extended type byte gives, and how many.
constexpr int lowest_type = -128;
constexpr int type_count = 256;

// Each type's rule, so that a frame's rule is one load, not a walk of the
// table (the receiver asks once or twice a frame); built as the program is
// compiled, so that no guard of a static is checked at each frame.
struct rule_index {
  const reply_rule *p_rules[type_count] = {};
  constexpr rule_index() {
    for (const reply_rule *&p_rule : p_rules) p_rule = &other_types;
    for (size_t i = sizeof rules / sizeof rules[0]; i-- > 0;)  // the first row wins
      if (rules[i].type >= lowest_type && rules[i].type < lowest_type + type_count)
        p_rules[rules[i].type - lowest_type] = &rules[i];
  }
};

constexpr rule_index rule_by_type;

}  // namespace

const reply_rule &rule_of(int type) {
  if (type < lowest_type || type >= lowest_type + type_count) return other_types;
  return *rule_by_type.p_rules[type - lowest_type];
}

const reply_rule *all_rules(int &count) {
  count = static_cast<int>(sizeof rules / sizeof rules[0]);
  return rules;
}

}  // namespace vq_protocol
