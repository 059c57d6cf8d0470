/* The push's URL, from its command line. */
#include <string.h>

#include <memory>

#include "check.h"
#include "push/url.h"

extern "C" int
LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
	if (size > 4096 || memchr(data, '\0', size) != nullptr)
		return 0;
	/* Exactly the URL and its NUL, as the command line holds it. */
	const std::unique_ptr<char[]> copy(new char[size + 1]);
	char *url = copy.get();
	memcpy(url, data, size);
	url[size] = '\0';
	push_target t = {};
	static char error[error_size];
	if (!split_url(url, &t, error))
		return 0;
	/* What the request and the lookup take from it. */
	CHECK(t.host[0] != '\0' && memchr(t.host, '\0', sizeof(t.host)) != nullptr);
	CHECK(t.port[0] != '\0' && memchr(t.port, '\0', sizeof(t.port)) != nullptr);
	CHECK(t.path != nullptr && t.path[0] == '/');
	CHECK(strchr(t.host, '@') == nullptr);
	for (const char *c = url; *c != '\0'; c++)
		CHECK(static_cast<unsigned char>(*c) > ' ' && *c != 0x7f);
	return 0;
}
