// Scenario files and frame traces, parsed for the simulator.
#include "sim_scripts.h"

#include <algorithm>
#include <cstring>

#include "vq_ip_util.h"
#include "vq_record_codec.h"

namespace sim {

namespace {

// Turns scenario text into rules with answers made of steps, picks the rule for a client's frame,
// reads recorded traces and draws the rows of a test image. Scenario text goes line by line
// through the tokenizer, then either opens a rule or adds to the newest answer of the newest rule,
// so the order of lines decides where a step lands. A table describes each step's arguments, and
// one routine checks them all against it. Parsing stops at the first bad line with its number and
// a reason. Counts that depend on later steps are checked once all lines are in.
constexpr uint64_t longest_ms = 3600000;        // an hour: any delay or duration
constexpr uint64_t most_frames = 10000000;      // of one flood
constexpr size_t most_raw_bytes = 1u << 20;     // behind a raw length field
constexpr uint64_t largest_field = 0xffffffff;  // a length field's four bytes
constexpr uint64_t most_rows = 1000000;         // of one image

// A word of the file for a message, in quotes: printable ASCII as it is, any
// other byte (such as a byte-order mark) as \xHH, so none stays invisible.
std::string quoted(const std::string &text) {
  std::string out = "'";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      out.push_back(c);
    } else {
      out += "\\x";
      vq_codec::append_hex_byte(out, byte);
    }
  }
  return out + "'";
}

// The quoted flag outlives the quotes because keywords, types and numbers must be bare while texts
// must be quoted: "when" in quotes does not open a rule.
struct token {
  std::string text;  // a quoted token's bytes, escapes undone
  bool quoted = false;
};

// Undoes one escape at text[at] (the backslash); false when it is not one.
bool take_escape(std::string_view text, size_t &at, std::string &out) {
  // A backslash at the very end of the line gives a zero code. That needs its own test below,
  // since strchr also finds the terminating zero and would take it for a match.
  const char code = at + 1 < text.size() ? text[at + 1] : '\0';
  const char *p_simple = strchr("\\\"nrt", code);
  if (code != '\0' && p_simple != nullptr) {
    // The two strings run in parallel: n stands at index 2 of the codes, and index 2 of the
    // results is the line feed.
    out.push_back("\\\"\n\r\t"[p_simple - "\\\"nrt"]);
    at += 2;
    return true;
  }
  if (code != 'x' || at + 3 >= text.size() || vq_codec::hex_value(text[at + 2]) < 0 ||
      vq_codec::hex_value(text[at + 3]) < 0)
    return false;
  // Two hex digits make one byte: \x41 gives 4 * 16 + 1 = 65, the letter A. Zero bytes can be
  // written this way too.
  out.push_back(static_cast<char>(vq_codec::hex_value(text[at + 2]) * 16 +
                                  vq_codec::hex_value(text[at + 3])));
  at += 4;
  return true;
}

// Splits a line into words and double-quoted texts; a # outside a text
// starts a comment.
bool tokenize(std::string_view line, std::vector<token> &out, std::string &error) {
  size_t at = 0;
  while (at < line.size()) {
    const char c = line[at];
    if (c == ' ' || c == '\t' || c == '\r') {
      at++;
    } else if (c == '#') {
      break;
    } else if (c == '"') {
      token t{.text = "", .quoted = true};
      // Starts behind the opening quote. take_escape moves the position itself, so an escaped
      // quote is consumed there and does not end the text.
      for (at++; at < line.size() && line[at] != '"';) {
        if (line[at] != '\\') {
          t.text.push_back(line[at++]);
        } else if (!take_escape(line, at, t.text)) {
          error = "bad text: unknown escape";
          return false;
        }
      }
      if (at >= line.size()) {
        error = "bad text: no closing quote";
        return false;
      }
      at++;
      out.push_back(t);
    } else {
      // A bare word also ends at a quote or a #, with no blank needed: T"hi" gives the word T and
      // the text hi. A type of # or a double quote therefore has to be written as \x23 or \x22.
      const size_t end = line.find_first_of(" \t\r\"#", at);
      const size_t stop = end == std::string_view::npos ? line.size() : end;
      out.push_back({.text = std::string(line.substr(at, stop - at)), .quoted = false});
      at = stop;
    }
  }
  return true;
}

bool parse_type(const token &t, unsigned char &type, std::string &error) {
  const std::string &s = t.text;
  // A bare backslash is refused because it begins the \xHH form handled next.
  if (!t.quoted && s.size() == 1 && s[0] > ' ' && s[0] <= '~' && s[0] != '\\') {
    type = static_cast<unsigned char>(s[0]);
    return true;
  }
  if (!t.quoted && s.size() == 4 && s[0] == '\\' && s[1] == 'x' &&
      vq_codec::hex_value(s[2]) >= 0 && vq_codec::hex_value(s[3]) >= 0) {
    type = static_cast<unsigned char>(vq_codec::hex_value(s[2]) * 16 +
                                      vq_codec::hex_value(s[3]));
    return true;
  }
  error = "bad type " + quoted(s) + ": one character or \\xHH";
  return false;
}

// A decimal number, or with "0x" a hexadecimal one, from low to high.
bool parse_number(const token &t, uint64_t low, uint64_t high, uint64_t &value,
                  std::string &error) {
  const std::string &s = t.text;
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  const size_t digits_from = hex ? 2 : 0;
  // At most ten digits, leading zeros included. Even ten hexadecimal digits stay below 2^40, so
  // the sum cannot overflow before the range check.
  bool ok = !t.quoted && s.size() > digits_from && s.size() - digits_from <= 10;
  value = 0;
  for (size_t i = digits_from; ok && i < s.size(); i++) {
    const int d =
        hex ? vq_codec::hex_value(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
    ok = d >= 0;
    value = value * (hex ? 16 : 10) + static_cast<uint64_t>(d < 0 ? 0 : d);
  }
  if (!ok) {
    error = "bad number " + quoted(s);
    return false;
  }
  if (value < low || value > high) {
    error = quoted(s) + " is out of range (" + std::to_string(low) + " to " +
            std::to_string(high) + ")";
    return false;
  }
  return true;
}

// The limit applies to the bytes after escapes are undone: \x41 counts as one, not four.
bool parse_text(const token &t, size_t most, std::string &text, std::string &error) {
  if (!t.quoted) {
    error = "bad text '" + t.text + "': a double-quoted text expected";
    return false;
  }
  if (t.text.size() > most) {
    error = "text of " + std::to_string(t.text.size()) + " bytes: at most " +
            std::to_string(most);
    return false;
  }
  text = t.text;
  return true;
}

// The shape of a step's arguments: N a number, T a type, X an optional text,
// F an optional sample format, B an optional bits=N, R the optional word reset,
// W an optional fault name.
struct step_form {
  const char *name;
  step::kind what;
  const char *args;
  uint64_t low1, high1, low2, high2;  // the numbers' ranges
  const char *usage;
};

// The letters are matched to the arguments from left to right, and the ranges go to the first and
// second N. For "split 100 50", 100 is checked from 1 to VQ_MAX_FRAME_SIZE and 50 from 0 to
// longest_ms. Optional letters stand last in each form, as parse_step stops at the first one that
// has no argument. A form with a single N leaves the second range at zeros.
const step_form step_forms[] = {
    {"send", step::kind::send, "TX", 0, 0, 0, 0, "send TYPE [\"TEXT\"]"},
    {"delay", step::kind::delay, "N", 0, longest_ms, 0, 0, "delay MS"},
    {"close", step::kind::close, "", 0, 0, 0, 0, "close"},
    {"stall", step::kind::stall, "", 0, 0, 0, 0, "stall"},
    {"cut", step::kind::cut, "N", 0, VQ_MAX_FRAME_SIZE, 0, 0, "cut BYTES"},
    {"length", step::kind::raw_length, "NX", 0, largest_field, 0, 0,
     "length VALUE [\"BYTES\"]"},
    {"split", step::kind::split, "NN", 1, VQ_MAX_FRAME_SIZE, 0, longest_ms,
     "split BYTES MS"},
    {"together", step::kind::together, "N", 2, 1000, 0, 0, "together FRAMES"},
    {"flood", step::kind::flood, "NTX", 1, most_frames, 0, 0,
     "flood FRAMES TYPE [\"TEXT\"]"},
    {"busy", step::kind::busy, "NNX", 0, longest_ms, 1, longest_ms,
     "busy MS EVERY_MS [\"TEXT\"]"},
    {"image", step::kind::image, "NNFB", 1, VQ_MAX_PAYLOAD, 1, most_rows,
     "image WIDTH HEIGHT [u8|u16le|u16be [bits=N]]"},
    {"timelapse", step::kind::timelapse, "NN", 1, most_frames, 0, longest_ms,
     "timelapse IMAGES EVERY_MS"},
    {"outage", step::kind::outage, "NR", 0, longest_ms, 0, 0, "outage MS [reset]"},
    {"latency", step::kind::latency, "NN", 0, longest_ms, 0, longest_ms,
     "latency MS JITTER_MS"},
    {"bandwidth", step::kind::bandwidth, "N", 1, most_frames, 0, 0, "bandwidth BYTES"},
    {"reset-after", step::kind::reset_after, "N", 1, most_frames, 0, 0,
     "reset-after FRAMES"},
    {"close-after", step::kind::close_after, "N", 1, most_frames, 0, 0,
     "close-after FRAMES"},
    {"slow-close", step::kind::slow_close, "N", 0, longest_ms, 0, 0, "slow-close MS"},
    {"fault-rate", step::kind::fault_rate, "NW", 0, 100, 0, 0,
     "fault-rate PERCENT [cut|reset|delay]"},
};

// Null for an unknown name and also for "next", which is no step; parse_line tells the two apart.
const step_form *find_form(const std::string &name) {
  for (const step_form &form : step_forms)
    if (name == form.name) return &form;
  return nullptr;
}

// "bits=N", N from 1 to 16.
bool parse_bits(const token &t, int &bits, std::string &error) {
  uint64_t value = 0;
  std::string_view text = t.text;
  // Drops the five characters of "bits=". The minimum keeps a shorter token from removing more
  // than it has, which is undefined for a string_view; the prefix itself is tested next.
  text.remove_prefix(std::min<size_t>(5, text.size()));
  if (t.quoted || t.text.rfind("bits=", 0) != 0 ||
      !vq_codec::take_number(text, value, 2) || !text.empty() || value < 1 ||
      value > 16) {
    error = quoted(t.text) + " is no bits=N (N from 1 to 16)";
    return false;
  }
  bits = static_cast<int>(value);
  return true;
}

// Only the name is kept in the step; the parsed format serves as the check.
bool parse_format(const token &t, std::string &name, std::string &error) {
  sample_format format;
  if (t.quoted || !vq_codec::parse_sample_format(t.text, format)) {
    error = quoted(t.text) + " is no sample format (u8, u16le, u16be)";
    return false;
  }
  name = t.text;
  return true;
}

// An image step's row must fit in one frame.
bool image_fits(step &s, std::string &error) {
  // Fills in u8 when the step named no format, so later users of the step find a name there. The
  // width limit depends on it: a format with two bytes a sample allows half as many samples as u8.
  sample_format format = sample_format::u8;
  if (s.text.empty()) s.text = "u8";
  // The result needs no test: the name is either the default or one parse_format has accepted.
  vq_codec::parse_sample_format(s.text, format);
  const uint64_t most = VQ_MAX_PAYLOAD / vq_codec::sample_bytes(format);
  if (s.number <= most) return true;
  error = "rows of " + std::to_string(s.number) + " " + s.text +
          " samples do not fit in a frame: at most " + std::to_string(most);
  return false;
}

// Fills a step from the tokens after its name, as its form says.
bool parse_step(const step_form &form, const std::vector<token> &args, step &out,
                std::string &error) {
  // Clears whatever the step held, its line number included, so the caller sets the line after
  // this call.
  out = step{};
  out.what = form.what;
  size_t at = 0;
  int numbers = 0;
  for (const char *p = form.args; *p; p++) {
    // Running out of arguments at an optional letter ends the step normally. "image 640 480" fills
    // both numbers and stops at F; bits=N can only follow a format, since B comes after F.
    if ((*p == 'X' || *p == 'F' || *p == 'R' || *p == 'B' || *p == 'W') &&
        at == args.size())
      break;  // optional
    if (at == args.size()) {
      error = "usage: " + std::string(form.usage);
      return false;
    }
    const token &t = args[at++];
    const size_t most_text =
        form.what == step::kind::raw_length ? most_raw_bytes : size_t{VQ_MAX_PAYLOAD};
    bool ok = true;
    if (*p == 'T') ok = parse_type(t, out.type, error);
    if (*p == 'X') ok = parse_text(t, most_text, out.text, error);
    if (*p == 'F') ok = parse_format(t, out.text, error);
    if (*p == 'R' && (t.quoted || t.text != "reset")) {
      error = "usage: " + std::string(form.usage);
      ok = false;
    }
    if (*p == 'R' && ok) out.text = "reset";
    if (*p == 'B') ok = parse_bits(t, out.bits, error);
    if (*p == 'W' &&
        (t.quoted || (t.text != "cut" && t.text != "reset" && t.text != "delay"))) {
      error = "usage: " + std::string(form.usage);
      ok = false;
    }
    if (*p == 'W' && ok) out.text = t.text;
    // The counter moves only on an N, as the left side is tested first. The first number goes to
    // number and a second one to number2, whatever letters stand between them.
    if (*p == 'N' && numbers++ == 0)
      ok = parse_number(t, form.low1, form.high1, out.number, error);
    else if (*p == 'N')
      ok = parse_number(t, form.low2, form.high2, out.number2, error);
    if (!ok) return false;
  }
  // Arguments beyond the form's last letter are an error, not ignored.
  if (at != args.size()) {
    error = "usage: " + std::string(form.usage);
    return false;
  }
  return form.what != step::kind::image || image_fits(out, error);
}

// "when TYPE", "when TYPE is TEXT", "when TYPE starts TEXT" or "when TYPE
// has TEXT", each maybe followed by "per connection".
bool parse_when(std::vector<token> args, rule &out, std::string &error) {
  // Takes its own copy of the arguments because it cuts the last two off. "when Q is "x" per
  // connection" has five after "when"; three remain, and the checks below see the same shape as
  // without the suffix.
  const char *p_usage =
      "usage: when TYPE [is \"TEXT\" | starts \"TEXT\" | has \"TEXT\"] [per connection]";
  if (args.size() >= 3 && !args[args.size() - 2].quoted && !args.back().quoted &&
      args[args.size() - 2].text == "per" && args.back().text == "connection") {
    out.per_connection = true;
    args.resize(args.size() - 2);
  }
  if (args.size() != 1 && args.size() != 3) {
    error = p_usage;
    return false;
  }
  if (!parse_type(args[0], out.type, error)) return false;
  // A type alone leaves how and text as the rule came in.
  if (args.size() == 1) return true;
  const token &how = args[1];
  if (how.quoted || (how.text != "is" && how.text != "starts" && how.text != "has")) {
    error = p_usage;
    return false;
  }
  // The word was checked just above, so the last case can only be "has".
  out.how = how.text == "is"       ? rule::match::exact
            : how.text == "starts" ? rule::match::prefix
                                   : rule::match::word;
  return parse_text(args[2], VQ_MAX_PAYLOAD, out.text, error);
}

// One line of a scenario into the rules so far.
bool parse_line(std::string_view line, int number, scenario &out, std::string &error) {
  std::vector<token> tokens;
  if (!tokenize(line, tokens, error)) return false;
  // A blank line or one with only a comment has no tokens and is accepted.
  if (tokens.empty()) return true;
  const token &head = tokens.front();
  const std::vector<token> args(tokens.begin() + 1, tokens.end());
  if (!head.quoted && head.text == "when") {
    rule r;
    r.line = number;
    // A rule starts with one empty answer, so steps that follow "when" directly have a place to
    // go. The back() calls further down rely on each rule having at least one.
    r.answers.emplace_back();
    if (!parse_when(args, r, error)) return false;
    out.rules.push_back(r);
    return true;
  }
  const step_form *p_form = head.quoted ? nullptr : find_form(head.text);
  // Past this test a null form can only mean "next".
  if (p_form == nullptr && (head.quoted || head.text != "next")) {
    error = "unknown step " + quoted(head.text);
    return false;
  }
  // Steps and "next" both need a rule to belong to; this also keeps back() from being called on an
  // empty list.
  if (out.rules.empty()) {
    error = quoted(head.text) + " before the first 'when'";
    return false;
  }
  if (p_form == nullptr) {  // next
    if (!args.empty()) {
      error = "usage: next";
      return false;
    }
    // Later steps go into this new answer until another "next" or "when".
    out.rules.back().answers.emplace_back();
    return true;
  }
  step s;
  if (!parse_step(*p_form, args, s, error)) return false;
  // Set after parse_step, which resets the step; check_together reports this line.
  s.line = number;
  out.rules.back().answers.back().push_back(s);
  return true;
}

// Calls take(line, number) for each line of text; stops at the first false.
template <class Take>
bool for_each_line(std::string_view text, int &error_line, Take take) {
  // Lines count from 1, empty ones included, so a reported number matches an editor's. A line feed
  // at the end of the text does not produce a further empty line.
  int number = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!take(line, ++number)) {
      error_line = number;
      return false;
    }
  }
  return true;
}

// The pattern's value at (x, y), from 0 to 1.
double pattern_value(int x, int y, int width, int height) {
  // A border of full value, one pixel wide on small images and two otherwise, frames a diagonal
  // gradient from top left to bottom right. Inside a centred disc, a third of the shorter side in
  // radius, the gradient is inverted. At (40, 20) of a 100 by 50 image the gradient is 60 / 148,
  // about 0.41; the point lies in the disc, so the value is about 0.59.
  const int border = width < 8 || height < 8 ? 1 : 2;
  if (x < border || y < border || x >= width - border || y >= height - border) return 1;
  const double gradient =
      width + height <= 2
          ? 0
          : static_cast<double>(x + y) / static_cast<double>(width + height - 2);
  const double dx = x - (width - 1) / 2.0, dy = y - (height - 1) / 2.0;
  const double radius = (width < height ? width : height) / 3.0;
  return dx * dx + dy * dy <= radius * radius ? 1 - gradient : gradient;
}

// The frames a step sends.
uint64_t frames_of(const step &s) {
  switch (s.what) {
    case step::kind::send:
    case step::kind::raw_length:
      return 1;
    case step::kind::flood:
      return s.number;
    case step::kind::busy:
      // Rounds up: 1000 ms with a frame each 300 ms gives (1000 + 299) / 300 = 4. The form's lower
      // bound of 1 for the interval keeps this from dividing by zero.
      return (s.number + s.number2 - 1) / s.number2;
    case step::kind::image:
      // One frame for each row and two more.
      return s.number2 + 2;
    default:
      return 0;
  }
}

// Each "together N" has N frames after it in its answer. False with the
// line and the reason when one has not.
bool check_together(const scenario &s, int &error_line, std::string &error) {
  for (const rule &r : s.rules)
    for (const std::vector<step> &answer : r.answers)
      for (size_t i = 0; i < answer.size(); i++) {
        if (answer[i].what != step::kind::together) continue;
        uint64_t after = 0;
        // Counts to the end of this answer only, as gathering does not reach into the next one.
        // "together 3" followed by two sends counts 2 and fails; followed by an image of one row
        // it counts 3 and passes.
        for (size_t j = i + 1; j < answer.size(); j++) after += frames_of(answer[j]);
        if (after >= answer[i].number) continue;
        error_line = answer[i].line;
        error = "together " + std::to_string(answer[i].number) +
                " needs as many frames after it in its answer; " + std::to_string(after) +
                " follow";
        return false;
      }
  return true;
}

// Text without a UTF-8 byte-order mark at its start.
std::string_view without_mark(std::string_view text) {
  constexpr std::string_view mark = "\xef\xbb\xbf";
  // On a text shorter than the mark substr gives what there is, which then compares unequal.
  return text.substr(0, mark.size()) == mark ? text.substr(mark.size()) : text;
}

}  // namespace

std::string test_pattern_row(int width, int height, int y, sample_format format,
                             int bits) {
  std::string row;
  row.reserve(static_cast<size_t>(width) * vq_codec::sample_bytes(format));
  // The value that stands for full brightness. For 16-bit formats bits sets it, so 12 gives 4095,
  // and 0 means the whole range; u8 ignores bits.
  const double largest = format == sample_format::u8 ? 255
                         : bits > 0                  ? (1u << bits) - 1
                                                     : 65535;
  for (int x = 0; x < width; x++) {
    // Adding 0.5 rounds to the nearest whole value instead of cutting off: half of 255 is 127.5
    // and becomes 128.
    const auto value =
        static_cast<unsigned>(pattern_value(x, y, width, height) * largest + 0.5);
    if (format == sample_format::u8) row.push_back(static_cast<char>(value));
    // Low byte first here, high byte first for u16be: 4095 is written as ff 0f or as 0f ff.
    if (format == sample_format::u16le) row += {char(value & 0xff), char(value >> 8)};
    if (format == sample_format::u16be) row += {char(value >> 8), char(value & 0xff)};
  }
  return row;
}

bool parse_scenario(std::string_view text, scenario &out, int &error_line,
                    std::string &error) {
  // Starts from an empty scenario. When a line fails, the rules read before it stay in out, so the
  // result is complete only on true. The check of "together" runs only after all lines parsed,
  // since it looks at steps that follow.
  out = scenario{};
  return for_each_line(without_mark(text), error_line,
                       [&](std::string_view line, int number) {
                         return parse_line(line, number, out, error);
                       }) &&
         check_together(out, error_line, error);
}

// True when one of the blank-separated words of text is word.
bool has_word(std::string_view text, std::string_view word) {
  for (size_t at = 0; at <= text.size();) {
    // The last word has no blank after it, so its end is clamped to the size of the text; the step
    // past it then ends the loop.
    const size_t end = std::min(text.find(' ', at), text.size());
    if (text.substr(at, end - at) == word) return true;
    at = end + 1;
  }
  return false;
}

// The first match in file order wins, so a rule for a type alone hides later rules for that type.
// The pointer leads into s and holds only while its rules stay unchanged; null means that no rule
// fits.
const rule *find_rule(const scenario &s, unsigned char type, std::string_view payload) {
  for (const rule &r : s.rules) {
    if (r.type != type) continue;
    if (r.how == rule::match::any) return &r;
    if (r.how == rule::match::exact && payload == r.text) return &r;
    // A payload shorter than the rule's text gives a shorter piece and does not match.
    if (r.how == rule::match::prefix && payload.substr(0, r.text.size()) == r.text)
      return &r;
    if (r.how == rule::match::word && has_word(payload, r.text)) return &r;
  }
  return nullptr;
}

bool parse_trace(std::string_view text, std::vector<vq_record::trace_entry> &out,
                 int &error_line, std::string &error) {
  out.clear();
  return for_each_line(without_mark(text), error_line, [&](std::string_view line, int) {
    // Empty lines are skipped but still counted. Entries read before a bad line stay in out.
    if (line.empty()) return true;
    vq_record::trace_entry entry;
    if (!vq_record::parse_trace_line(line, entry, error)) return false;
    out.push_back(entry);
    return true;
  });
}

}  // namespace sim
