/* What a peer answers the push, read for its final status. */
#include "check.h"
#include "push/http.h"

extern "C" int
LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
	const int code = answer_status(reinterpret_cast<const char *>(data), size);
	CHECK(code == -1 || code == 0 || (code >= 100 && code <= 999));
	/* An interim answer is never the final one. */
	CHECK(code < 100 || code > 199);
	return 0;
}
