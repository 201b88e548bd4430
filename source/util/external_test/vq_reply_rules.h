// The reply rule of the protocol, once: for each reply type its name, whether
// a missing payload is reported, what it does to the console's wait and what
// else it does to the run. The output formats the lines; the receiver, the
// JSON records, the Python package and the dissector follow this table (a
// test holds the Python and Lua copies to it). No state; safe in any thread.
#ifndef VQ_REPLY_RULES_H
#define VQ_REPLY_RULES_H

namespace vq_protocol {

// What a reply does to the console's wait for the reply to a command.
enum class wait_effect { unchanged, ends, restarts };
// What else it does.
enum class other_effect {
  none,
  ends_run,            // 0 (also no frame at all): lost, unless the operator had ended it
  ends_session,        // Q: the controller ends the session, an orderly end
  ends_by_controller,  // 0xFF: the receiver pauses 1 s; the run is lost, not reconnected
  error,               // E: with --stop-on-error the session ends
  image_header,        // h: the row count starts again
  image_row,           // R: the row count grows, a progress mark
  image_end,           // r: the image is complete
  pause,               // a type the table does not name: the receiver pauses 1 s
};

struct reply_rule {
  int type;          // sign-extended, as the framing routine gives it
  const char *name;  // for people: "state", "image row"
  bool empty_check;  // "No return parameter!" first when there is no payload
  bool text;         // its payload is text (JSON: payload, also with --json-binary hex)
  wait_effect wait;
  other_effect other;
};

// The rule of a type; a type the table does not name gets the rule of the
// others (its name "unknown reply": ends the wait, pauses).
const reply_rule &rule_of(int type);
// Whether a reply of the rule ends the receiver's run (0, Q, 0xFF).
inline bool ends_run(const reply_rule &rule) {
  return rule.other == other_effect::ends_run ||
         rule.other == other_effect::ends_session ||
         rule.other == other_effect::ends_by_controller;
}
// Every named rule, in the table's order; count gets how many.
const reply_rule *all_rules(int &count);

}  // namespace vq_protocol

#endif
