/*
 * A sw-versions file as SWUpdate or another package left it, merged with
 * the bootloader's line, and with none (a version that cannot be read).
 */
#include <string.h>

#include <initializer_list>

#include "check.h"
#include "export/sw_versions.h"

/* The lines of TEXT (N bytes) whose first word is NAME. */
static int
lines_named(const char *text, size_t n, const char *name)
{
	int found = 0;
	for (size_t i = 0; i < n;) {
		const char *end = static_cast<const char *>(memchr(text + i, '\n', n - i));
		const size_t len = end != nullptr ? static_cast<size_t>(end - (text + i)) : n - i;
		size_t k = i;
		while (k < i + len && (text[k] == ' ' || text[k] == '\t' || text[k] == '\r' ||
			   text[k] == '\v' || text[k] == '\f'))
			k++;
		const size_t start = k;
		while (k < i + len && !(text[k] == ' ' || text[k] == '\t' || text[k] == '\r' ||
			   text[k] == '\v' || text[k] == '\f'))
			k++;
		if (k - start == strlen(name) && memcmp(text + start, name, k - start) == 0)
			found++;
		i += len + 1;
	}
	return found;
}

extern "C" int
LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
	if (size > sw_versions_file_size)
		return 0;
	const char *old = reinterpret_cast<const char *>(data);
	static const char line[] = "bootloader =2025.04-ostrelin-2\n";
	static char once[export_text_size];
	static char twice[export_text_size];
	for (const size_t line_len : {strlen(line), static_cast<size_t>(0)}) {
		const size_t n = merge_sw_versions(old, size, "bootloader", line, line_len, once);
		CHECK(n <= size + line_len + 1);
		CHECK(lines_named(once, n, "bootloader") == (line_len > 0 ? 1 : 0));
		/* At the next boot the same version writes nothing new. */
		const size_t again = merge_sw_versions(once, n, "bootloader", line, line_len, twice);
		CHECK(again == n && memcmp(once, twice, n) == 0);
	}
	return 0;
}
