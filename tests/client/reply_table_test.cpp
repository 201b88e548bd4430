// The reply table's lookup: every type, also those a frame's byte cannot
// give, gets the first row that names it, or the rule of the others.
#include <gtest/gtest.h>

#include <string>

#include "vq_reply_rules.h"

namespace {

TEST(ReplyTable, EveryTypeGetsTheFirstRowThatNamesIt) {
  int count = 0;
  const vq_protocol::reply_rule *p_rules = vq_protocol::all_rules(count);
  ASSERT_GT(count, 0);
  for (int type = -300; type <= 300; type++) {
    const vq_protocol::reply_rule *p_expected = nullptr;
    for (int i = count; i-- > 0;)
      if (p_rules[i].type == type) p_expected = &p_rules[i];
    const vq_protocol::reply_rule &rule = vq_protocol::rule_of(type);
    if (p_expected)
      EXPECT_EQ(p_expected, &rule) << type;
    else
      EXPECT_EQ(std::string("unknown reply"), rule.name) << type;
  }
}

}  // namespace
