#ifndef OSTRELIN_EXPORT_TEXT_H
#define OSTRELIN_EXPORT_TEXT_H

#include <stddef.h>

#include "common/sizes.h"

/* S (N bytes) at *LEN in TEXT, *LEN past it; export_text_size leaves nothing to cut. */
void append(char (&text)[export_text_size], size_t *len, const char *s, size_t n);

void append_string(char (&text)[export_text_size], size_t *len, const char *s);

/*
 * BYTES as the text of a quoted value: a Prometheus label's, which escapes
 * only the backslash, the quote and the newline, or a JSON string's.  Both
 * are UTF-8: each byte that is not part of valid UTF-8, and each NUL,
 * becomes the text \xhh.
 */
void append_quoted(char (&text)[export_text_size], size_t *len, const char *bytes, size_t n,
    bool json);

#endif
