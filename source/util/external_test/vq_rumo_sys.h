/* vq_rumo_sys: a stateful splitter of argument text into delimiter-separated
 * tokens, where a token that begins with a double quote runs to the closing
 * double quote. */
#ifndef VQ_RUMO_SYS_H
#define VQ_RUMO_SYS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The most characters of a text the module holds. */
enum { VQ_TOKEN_TEXT_MAX = 3071 };

/* Hands out the next token. p_buf is a new text to split (its first
 * VQ_TOKEN_TEXT_MAX characters are copied; the caller's text is never changed) or null to
 * go on with the text already held. Only the first character of p_delim counts. *pp_ret
 * receives the token, NUL-terminated inside the module's own copy; it stays valid until
 * the next call with a new text and is never freed. Returns the characters consumed
 * (token, closing quote, trailing run of delimiters), or 0 when no token is left (*pp_ret
 * then points at ""). Not reentrant: one process-wide copy, so callers in several
 * threads, or two interleaved splitting jobs, must not use it at the same time. */
int u_get_string(char *p_buf, char *p_delim, char **pp_ret);

#ifdef __cplusplus
}
#endif

#endif
