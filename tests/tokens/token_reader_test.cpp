// The token reader: the worked results as one table, then its state rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "named_cases.h"
#include "vq_rumo_sys.h"

namespace {

struct token {
  std::string text;
  // Characters from the start of the token's text to where the next scan begins: the text, a
  // closing quote and the delimiters after it, but no leading delimiters and no opening quote. So
  // "a b" in quotes followed by two blanks gives 3 + 1 + 2 = 6. 0 marks the end, which is how an
  // empty quoted token (1) differs from it.
  int result;
  bool operator==(const token &) const = default;
};

std::ostream &operator<<(std::ostream &os, const token &t) {
  return os << '"' << t.text << "\" " << t.result;
}

// Splits text completely: every call until the result is 0, that one included.
std::vector<token> split(const std::string &text, const char *p_delim = " ") {
  std::vector<token> out;
  char *p_tok = nullptr;
  // Only this call hands over the text; the later ones pass null to go on in the reader's held
  // copy.
  int result =
      u_get_string(const_cast<char *>(text.c_str()), const_cast<char *>(p_delim), &p_tok);
  // The bound ends the loop even if the reader never returns 0, so such a fault shows as a
  // mismatch instead of a hang.
  for (int calls = 0; calls <= 4000; calls++) {
    // The text is copied into a string here, before the next call can change what p_tok points to.
    out.push_back({p_tok, result});
    if (result == 0) break;
    result = u_get_string(nullptr, const_cast<char *>(p_delim), &p_tok);
  }
  return out;
}

struct split_case {
  const char *name;
  std::string text;
  // Only its first character separates tokens; an empty string means that nothing but quotes does.
  const char *p_delim;
  std::vector<token> tokens;  // the last one is the empty token with 0
};

using vqtest::PrintTo;

class SplitText : public testing::TestWithParam<split_case> {};

TEST_P(SplitText, YieldsTokensAndResults) {
  // Comparing whole lists also catches a missing, extra or repeated token, and an end that comes
  // early or late.
  EXPECT_EQ(GetParam().tokens, split(GetParam().text, GetParam().p_delim));
}

// A quote opens a quoted token only at a token's start: x"y stays one word, 3 characters and a
// blank giving 4. Without a closing quote the token runs to the end of the text, and nothing is
// counted for the quote.
INSTANTIATE_TEST_SUITE_P(
    WorkedResults, SplitText,
    testing::Values(
        split_case{"SessionMessage",
                   "my_session \"my comment\"",
                   " ",
                   {{"my_session", 11}, {"my comment", 11}, {"", 0}}},
        split_case{"RunsOfBlanks", "  ab  cd  ", " ", {{"ab", 4}, {"cd", 4}, {"", 0}}},
        split_case{"OneWord", "ab", " ", {{"ab", 2}, {"", 0}}},
        split_case{
            "MissingClosingQuote", "a \"b c", " ", {{"a", 2}, {"b c", 3}, {"", 0}}},
        split_case{"QuoteInsideWord", "x\"y z", " ", {{"x\"y", 4}, {"z", 1}, {"", 0}}},
        split_case{"WordRightAfterQuote",
                   "\"a b\"c d",
                   " ",
                   {{"a b", 4}, {"c", 2}, {"d", 1}, {"", 0}}},
        split_case{"EmptyQuotes", "\"\"", " ", {{"", 1}, {"", 0}}},
        split_case{"TwoQuotedTokens",
                   "\"a b\"  \"c d\"",
                   " ",
                   {{"a b", 6}, {"c d", 4}, {"", 0}}},
        split_case{"OneBlank", " ", " ", {{"", 0}}},
        split_case{"EmptyText", "", " ", {{"", 0}}},
        split_case{"CommaRun", "a,,b", ",", {{"a", 3}, {"b", 1}, {"", 0}}}),
    vqtest::by_name);

// With the quote as delimiter it loses its quoting role, so the two after b count as a run: 1 + 2
// = 3. An opening quote with nothing behind it yields the end, not an empty token.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, SplitText,
    testing::Values(
        split_case{"OnlyDelimiters", ",,,", ",", {{"", 0}}},
        split_case{"OnlyFirstDelimiterCharCounts",
                   "a b,c",
                   ", ",
                   {{"a b", 4}, {"c", 1}, {"", 0}}},
        split_case{"QuoteAsDelimiter",
                   "a\"b\"\"c",
                   "\"",
                   {{"a", 2}, {"b", 3}, {"c", 1}, {"", 0}}},
        split_case{"QuoteAtEnd", "a \"", " ", {{"a", 2}, {"", 0}}},
        split_case{"LoneQuote", "\"", " ", {{"", 0}}},
        split_case{"EmptyDelimiter", "\"a b\"c d", "", {{"a b", 4}, {"c d", 3}, {"", 0}}},
        split_case{"TabsAreNotBlanks", "a\tb c", " ", {{"a\tb", 4}, {"c", 1}, {"", 0}}}),
    vqtest::by_name);

TEST(TokenReader, CutsLongTextTo3071Characters) {
  const std::string exact(VQ_TOKEN_TEXT_MAX, 'a');
  EXPECT_EQ((std::vector<token>{{exact, VQ_TOKEN_TEXT_MAX}, {"", 0}}), split(exact));
  // The excess is dropped, not returned as a further token.
  EXPECT_EQ((std::vector<token>{{exact, VQ_TOKEN_TEXT_MAX}, {"", 0}}),
            split(exact + "bcd"));
  // A quoted token cut off by the limit runs to the end of the copy.
  const int quoted_part = VQ_TOKEN_TEXT_MAX - 3;  // after w, a blank and the quote
  // The copy holds 3 + 3068 characters, so the closing quote and tail are lost and the result is
  // the bare text length.
  const std::string quoted = "w \"" + std::string(4000, 'q') + "\" tail";
  EXPECT_EQ((std::vector<token>{
                {"w", 2}, {std::string(quoted_part, 'q'), quoted_part}, {"", 0}}),
            split(quoted));
}

TEST(TokenReader, LeavesTheCallersTextUnchanged) {
  // A writable array, so that a write by the reader would show up in the comparison.
  char text[] = "\"a b\" c";
  char *p_tok = nullptr;
  u_get_string(text, const_cast<char *>(" "), &p_tok);
  u_get_string(nullptr, const_cast<char *>(" "), &p_tok);
  EXPECT_STREQ("\"a b\" c", text);
}

TEST(TokenReader, KeepsReturningZeroAtTheEnd) {
  char *p_tok = nullptr;
  // Reads up to and including the first 0; the calls below go on from that state.
  split("one two");
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(0, u_get_string(nullptr, const_cast<char *>(" "), &p_tok));
    EXPECT_STREQ("", p_tok);
  }
}

TEST(TokenReader, NewTextStartsOverMidway) {
  char *p_tok = nullptr;
  // Leaves b and c unread; neither may appear in the next split.
  u_get_string(const_cast<char *>("a b c"), const_cast<char *>(" "), &p_tok);
  EXPECT_EQ(std::vector<token>({{"x", 2}, {"y", 1}, {"", 0}}), split("x y"));
}

// A token of the held copy handed back as the new text is copied safely.
TEST(TokenReader, AcceptsItsOwnTokenAsNewText) {
  char *p_tok = nullptr;
  u_get_string(const_cast<char *>("skip \"c d\" e"), const_cast<char *>(" "), &p_tok);
  u_get_string(nullptr, const_cast<char *>(" "), &p_tok);
  // p_tok is both the source, inside the held copy, and the output. The new text is c d without
  // its quotes, so c and the blank give 2.
  EXPECT_EQ(2, u_get_string(p_tok, const_cast<char *>(" "), &p_tok));
  EXPECT_STREQ("c", p_tok);
}

}  // namespace
