/*
 * Fills one fixed buffer piece by piece, with *LEN as the cursor that the calls share. The other
 * writers go through append, so its bound covers them too. append_quoted asks utf8_length about
 * each position, then copies the sequence, escapes it or spells out the bad byte.
 */
#include <stdio.h>
#include <string.h>

#include "export/text.h"

void
append(char (&text)[export_text_size], size_t *len, const char *s, size_t n)
{
	// *LEN must not exceed the buffer, or the subtraction wraps; this cut keeps it so. No NUL is
	// added.
	if (n > sizeof(text) - *len)
		n = sizeof(text) - *len;
	memcpy(text + *len, s, n);
	*len += n;
}

void
append_string(char (&text)[export_text_size], size_t *len, const char *s)
{
	append(text, len, s, strlen(s));
}

/*
 * The length of the valid UTF-8 sequence at B[I] (RFC 3629: no overlong
 * forms, surrogates or code points above U+10FFFF), or 0.  A NUL is not
 * text either: it would vanish in any reader.
 */
static size_t
utf8_length(const unsigned char *b, size_t i, size_t n)
{
	const unsigned char c = b[i];
	if (c >= 0x01 && c <= 0x7f)
		return 1;
	size_t len;
	unsigned char lo = 0x80;
	unsigned char hi = 0xbf;
	if (c >= 0xc2 && c <= 0xdf)
		len = 2;
	else if (c >= 0xe0 && c <= 0xef)
		len = 3;
	else if (c >= 0xf0 && c <= 0xf4)
		len = 4;
	else
		return 0;
	// Some lead bytes narrow the second byte's range: e0 80 would be overlong, ed a0 a surrogate,
	// f4 90 above U+10FFFF.
	if (c == 0xe0)
		lo = 0xa0;
	else if (c == 0xed)
		hi = 0x9f;
	else if (c == 0xf0)
		lo = 0x90;
	else if (c == 0xf4)
		hi = 0x8f;
	// The length is tested first, so that a sequence cut short is not read past the end.
	if (i + len > n || b[i + 1] < lo || b[i + 1] > hi)
		return 0;
	for (size_t k = 2; k < len; k++)
		if (b[i + k] < 0x80 || b[i + k] > 0xbf)
			return 0;
	return len;
}

void
append_quoted(char (&text)[export_text_size], size_t *len, const char *bytes, size_t n,
    bool json)
{
	const auto *b = reinterpret_cast<const unsigned char *>(bytes);
	char escape[8];
	for (size_t i = 0; i < n;) {
		const size_t seq = utf8_length(b, i, n);
		if (seq == 0) {
			/* The mapped text's own backslash is escaped too. */
			(void)snprintf(escape, sizeof(escape), "\\\\x%02x", b[i]);
			append_string(text, len, escape);
			// Only the bad byte is passed, so e2 41 gives \\xe2 and then A.
			i++;
			continue;
		}
		if (seq > 1) {
			append(text, len, bytes + i, seq);
			i += seq;
			continue;
		}
		const unsigned char c = b[i++];
		if (c == '\\')
			append_string(text, len, "\\\\");
		else if (c == '"')
			append_string(text, len, "\\\"");
		else if (c == '\n')
			append_string(text, len, "\\n");
		else if (json && c == '\t')
			append_string(text, len, "\\t");
		else if (json && c == '\r')
			append_string(text, len, "\\r");
		else if (json && c < 0x20) {
			(void)snprintf(escape, sizeof(escape), "\\u%04x", c);
			append_string(text, len, escape);
		} else
			append(text, len, bytes + i - 1, 1);
	}
}
