#ifndef OSTRELIN_EXPORT_WORDS_H
#define OSTRELIN_EXPORT_WORDS_H

#include <stddef.h>

/*
 * The words of a line as SWUpdate reads sw-versions and U-Boot's tools
 * read fw_env.config: runs of bytes between blanks (space, \t, \r, \v, \f).
 */

/* The word of LINE (N bytes) after *AT, as *WORD and *LEN, *AT past it: false at the line's end. */
bool next_word(const char *line, size_t n, size_t *at, const char **word, size_t *len);

/* Whether LINE's (N bytes) first word is NAME. */
bool first_word_is(const char *line, size_t n, const char *name);

#endif
