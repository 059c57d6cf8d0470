/* The log's text, as the log report shapes it, into the JSON fact. */
#include <string.h>

#include <memory>

#include "check.h"
#include "export/json_fact.h"

extern "C" int
LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
	if (size > log_size - 1)
		return 0;
	/* Exactly the text and its NUL, so that ASan sees a read past them. */
	const std::unique_ptr<char[]> copy(new char[size + 1]);
	char *log = copy.get();
	memcpy(log, data, size);
	log[size] = '\0';
	static char text[export_text_size];
	const size_t len = json_text(text, "1.2.3\n", 6, "", log, "");
	CHECK(len > 0 && len < sizeof(text) && text[len - 1] == '\n');
	CHECK(utf8_without_nul(text, len));
	CHECK(memchr(text, '\n', len) == text + len - 1);
	return 0;
}
