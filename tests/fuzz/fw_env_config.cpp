/* /etc/fw_env.config's text, as an integrator (or anyone) wrote it. */
#include <string.h>

#include "check.h"
#include "export/uboot_env.h"

extern "C" int
LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
	if (size > 4096)
		return 0;
	static uboot_env_copy copies[2];
	const int count = uboot_env_parse_config(reinterpret_cast<const char *>(data), size, copies);
	CHECK(count >= 0 && count <= 2);
	for (int i = 0; i < count; i++) {
		/* What the reading then opens and reads: a name, and a bounded span. */
		CHECK(memchr(copies[i].device, '\0', sizeof(copies[i].device)) != nullptr);
		CHECK(copies[i].device[0] != '\0');
		CHECK(copies[i].size >= 6 && copies[i].size <= 1024 * 1024);
		CHECK(copies[i].offset <= (1ULL << 63) - 1 - copies[i].size);
	}
	CHECK(count != 2 || copies[0].size == copies[1].size);
	return 0;
}
