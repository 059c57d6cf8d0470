#ifndef OSTRELIN_FUZZ_CHECK_H
#define OSTRELIN_FUZZ_CHECK_H

/*
 * What every fuzz target shares: a failed claim about a reader's output
 * ends the run as a crash does, so that libFuzzer keeps the input.
 */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

#define CHECK(claim)                                                                  \
	do {                                                                          \
		if (!(claim)) {                                                       \
			(void)fprintf(stderr, "%s:%d: %s does not hold\n", __FILE__, __LINE__, \
			    #claim);                                                  \
			abort();                                                      \
		}                                                                     \
	} while (0)

/*
 * Whether B (N bytes) is UTF-8 as RFC 3629 has it, with no NUL: what the
 * exports promise of every text they make, whatever the firmware wrote.
 */
inline bool
utf8_without_nul(const char *text, size_t n)
{
	const auto *b = reinterpret_cast<const unsigned char *>(text);
	for (size_t i = 0; i < n;) {
		const unsigned char c = b[i];
		size_t len = c >= 0x01 && c <= 0x7f ? 1 : c >= 0xc2 && c <= 0xdf ? 2 :
		    c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
		if (len == 0 || i + len > n)
			return false;
		const unsigned char lo = c == 0xe0 ? 0xa0 : c == 0xf0 ? 0x90 : 0x80;
		const unsigned char hi = c == 0xed ? 0x9f : c == 0xf4 ? 0x8f : 0xbf;
		if (len > 1 && (b[i + 1] < lo || b[i + 1] > hi))
			return false;
		for (size_t k = 2; k < len; k++)
			if (b[i + k] < 0x80 || b[i + k] > 0xbf)
				return false;
		i += len;
	}
	return true;
}

#endif
