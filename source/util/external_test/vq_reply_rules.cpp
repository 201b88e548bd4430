// The reply table.
#include "vq_reply_rules.h"

namespace vq_protocol {

namespace {

using w = wait_effect;
using o = other_effect;

const reply_rule rules[] = {
    {'y', "session opened", true, w::ends, o::none},
    {'s', "state", true, w::ends, o::none},
    {'E', "error", true, w::ends, o::none},
    {'g', "sensor intensities", true, w::ends, o::none},
    {'i', "image", true, w::ends, o::none},
    {'I', "busy", false, w::restarts, o::none},
    {'S', "synchronized", true, w::unchanged, o::none},
    {'f', "reply f", true, w::unchanged, o::none},
    {'l', "sensor data", true, w::unchanged, o::none},
    {'x', "xy-table position", true, w::unchanged, o::none},
    {'m', "measurements", true, w::unchanged, o::none},
    {'n', "duty cycle", true, w::unchanged, o::none},
    {'p', "pump parameters", true, w::unchanged, o::none},
    {'t', "test program output", true, w::unchanged, o::none},
    {'h', "image header", false, w::unchanged, o::image_header},
    {'R', "image row", false, w::unchanged, o::image_row},
    {'r', "last image line", false, w::ends, o::none},
    {'Q', "end of session", false, w::unchanged, o::ends_run},
    {0, "end (type 0)", false, w::unchanged, o::ends_run},
    {-1, "end (data elements unreadable)", false, w::unchanged, o::ends_run},
};

const reply_rule other_types = {0, "unknown reply", false, w::ends, o::pause};

}  // namespace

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
