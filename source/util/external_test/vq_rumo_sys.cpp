// Stateful tokenizer with double-quoted tokens.
#include "vq_rumo_sys.h"

#include <cstring>

namespace {

constexpr int copy_size = VQ_TOKEN_TEXT_MAX + 1;  // the text and a NUL

char p_ret[copy_size];  // the held text; tokens are cut out of it in place
int i_get;              // where the next call begins
int max_get;            // length of the held text

// Replaces the held text by the first copy_size - 1 characters of p_buf,
// NUL-filled behind. memmove, since p_buf may be a token of the old copy.
void hold_text(const char *p_buf) {
  const size_t n = strnlen(p_buf, copy_size - 1);
  memmove(p_ret, p_buf, n);
  memset(p_ret + n, 0, copy_size - n);
  i_get = 0;
  max_get = static_cast<int>(n);
}

// Moves i_get past a run of c, at most up to max_get.
void skip_run(char c) {
  while (i_get < max_get && p_ret[i_get] == c) i_get++;
}

// Overwrites the run of c at i_get with NULs, leaving i_get behind it.
void cut_run(char c) {
  while (i_get < max_get && p_ret[i_get] == c) p_ret[i_get++] = '\0';
}

}  // namespace

extern "C" int u_get_string(char *p_buf, char *p_delim, char **pp_ret) {
  char terminator = p_delim[0];
  if (p_buf != nullptr) hold_text(p_buf);
  skip_run(p_delim[0]);
  if (p_ret[i_get] == '"') {
    i_get++;
    terminator = '"';
  }
  const int old_i = i_get;
  if (old_i < max_get) {
    while (i_get < max_get && p_ret[i_get] != terminator) i_get++;
    if (p_ret[i_get] == '"') {
      p_ret[i_get++] = '\0';
      terminator = p_delim[0];
    }
    cut_run(terminator);
  }
  *pp_ret = &p_ret[old_i];
  return i_get - old_i;
}
