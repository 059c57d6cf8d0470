/* The push's token file, as one read of it gives it. */
#include <string.h>

#include "check.h"
#include "push/token.h"

extern "C" int
LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
	if (size > push_token_size)
		return 0;
	char token[push_token_size];
	memcpy(token, data, size);
	if (push_token(token, size) != nullptr)
		return 0;
	/* What goes into the request's head: one word of printable ASCII. */
	const size_t n = strlen(token);
	CHECK(n > 0 && n < size + 1);
	for (size_t i = 0; i < n; i++)
		CHECK(static_cast<unsigned char>(token[i]) > ' ' && token[i] != 0x7f);
	return 0;
}
