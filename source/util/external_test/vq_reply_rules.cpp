// The reply table.
#include "vq_reply_rules.h"

namespace vq_protocol {

namespace {

using w = wait_effect;
using o = other_effect;

// Types match exactly and case counts: 'i' ends the wait, 'I' restarts it. An image leaves the
// wait alone through 'h' and each 'R', and 'r' ends it. Byte 0xFF must arrive sign-extended as -1;
// passed as 255 it would get the rule for unknown types.
const reply_rule rules[] = {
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

// The 0 here is not matched against; a real type 0 is found in the table first. Ending the wait
// keeps an unknown reply from leaving the console waiting.
const reply_rule other_types = {0, "unknown reply", false, false, w::ends, o::pause};

}  // namespace

// The result refers to a static constant, so it stays valid and need not be checked for absence.
const reply_rule &rule_of(int type) {
  for (const reply_rule &rule : rules)
    if (rule.type == type) return rule;
  return other_types;
}

const reply_rule *all_rules(int &count) {
  count = static_cast<int>(sizeof rules / sizeof rules[0]);
  return rules;
}

}  // namespace vq_protocol
