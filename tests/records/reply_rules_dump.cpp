// Prints the client's reply table, a line per type: the type code (0-255),
// the wait effect, the other effect and the name, tab-separated; the test of
// the Python and Lua tables reads it.
#include <cstdio>

#include "vq_reply_rules.h"

int main() {
  using vq_protocol::other_effect;
  using vq_protocol::wait_effect;
  int count = 0;
  const vq_protocol::reply_rule *p_rules = vq_protocol::all_rules(count);
  for (int i = 0; i < count; i++) {
    const vq_protocol::reply_rule &r = p_rules[i];
    const char *wait = r.wait == wait_effect::ends       ? "ends"
                       : r.wait == wait_effect::restarts ? "restarts"
                                                         : "unchanged";
    const char *other = vq_protocol::ends_run(r) ? "ends_run" : "none";
    printf("%d\t%s\t%s\t%s\n", r.type & 0xff, wait, other, r.name);
  }
  return 0;
}
