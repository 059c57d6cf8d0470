/*
 * Splits a counted line at blanks without copying, the caller's offset carrying the scan from one
 * word to the next.
 */
#include <string.h>

#include "export/words.h"

static bool
is_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool
next_word(const char *line, size_t n, size_t *at, const char **word, size_t *len)
{
	size_t i = *at;
	while (i < n && is_blank(line[i]))
		i++;
	const size_t start = i;
	while (i < n && !is_blank(line[i]))
		i++;
	*at = i;
	*word = line + start;
	*len = i - start;
	return *len > 0;
}

bool
first_word_is(const char *line, size_t n, const char *name)
{
	size_t at = 0;
	const char *word = nullptr;
	size_t len = 0;
	(void)next_word(line, n, &at, &word, &len);
	// The length test keeps "boot" from matching "bootcount" and bounds memcmp.
	return len == strlen(name) && memcmp(word, name, len) == 0;
}
