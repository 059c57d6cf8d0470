#ifndef OSTRELIN_PUSH_TOKEN_H
#define OSTRELIN_PUSH_TOKEN_H

#include <stddef.h>

/* The device's token, as its file holds it: one line of printable characters. */
enum { push_token_size = 1024 };

/*
 * The token in TOKEN, the N bytes that one read of its file gave (N is
 * push_token_size where the file may be longer): NUL-terminated there,
 * its line end dropped, and NULL; or what is wrong with it.
 */
const char *push_token(char (&token)[push_token_size], size_t n);

#endif
