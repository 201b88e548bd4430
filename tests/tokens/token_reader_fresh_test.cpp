// The token reader before any text was ever handed over. A program of its
// own, so that no other test has given it a text first.
#include <gtest/gtest.h>

#include "vq_rumo_sys.h"

TEST(TokenReaderFresh, NullBeforeAnyTextReturnsZero) {
  char *p_tok = nullptr;
  EXPECT_EQ(0, u_get_string(nullptr, const_cast<char *>(" "), &p_tok));
  ASSERT_NE(nullptr, p_tok);
  EXPECT_STREQ("", p_tok);
}
