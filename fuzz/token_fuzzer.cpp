// Splits arbitrary text with an arbitrary delimiter (the first input byte)
// until the token reader returns 0, and checks its invariants: tokens lie in
// the module's copy in order, the results add up to no more than the copy,
// the end token sits at the end of the copy, and there are never more calls
// than characters.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test_support.h"
#include "vq_rumo_sys.h"

using vqtest::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  char delim[2] = {static_cast<char>(data[0]), '\0'};
  std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  char *p_base = nullptr;
  u_get_string(const_cast<char *>(""), delim, &p_base);  // the start of the copy
  const size_t copied = strnlen(text.c_str(), VQ_TOKEN_TEXT_MAX);

  char *p_tok = nullptr;
  int result = u_get_string(text.data(), delim, &p_tok);
  size_t total = 0, calls = 1;
  const char *p_last = p_base;
  while (result != 0) {
    require(result > 0 && calls <= copied);
    require(p_tok >= p_last && p_tok + strlen(p_tok) <= p_base + copied);
    total += static_cast<size_t>(result);
    p_last = p_tok;
    result = u_get_string(nullptr, delim, &p_tok);
    calls++;
  }
  require(total <= copied);
  require(p_tok == p_base + copied && *p_tok == '\0');
  require(memcmp(text.data(), data + 1, size - 1) ==
          0);  // the caller's text is untouched
  return 0;
}
