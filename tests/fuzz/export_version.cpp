/*
 * The version property's bytes, as one read of at most 128 gives them,
 * into every text that the exports make of them: the metrics, the JSON
 * fact and SWUpdate's sw-versions line.
 */
#include <string.h>

#include <memory>

#include "check.h"
#include "export/json_fact.h"
#include "export/prometheus.h"
#include "export/sw_versions.h"

extern "C" int
LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
	if (size == 0 || size > version_size)
		return 0;
	/*
	 * The tool's own shaping: the last byte read becomes the line end.
	 * A buffer of exactly those bytes, so that ASan sees a read past them.
	 */
	const std::unique_ptr<char[]> copy(new char[size]);
	char *version = copy.get();
	memcpy(version, data, size);
	version[size - 1] = '\n';

	static char text[export_text_size];
	export_reading r = {};
	r.version = version;
	r.version_len = size;
	r.version_failure = bootloader_ok;
	r.env_failure = uboot_env_none;
	const size_t len = prometheus_text(text, &r);
	CHECK(len > 0 && len < sizeof(text) && text[len - 1] == '\n');
	CHECK(utf8_without_nul(text, len));
	/* One label, whatever the bytes: no line end of theirs gets through. */
	CHECK(memchr(text, '{', len) != nullptr);

	const size_t json = json_text(text, version, size, "", nullptr, "no log");
	CHECK(json > 0 && json < sizeof(text) && text[json - 1] == '\n');
	CHECK(utf8_without_nul(text, json));
	CHECK(memchr(text, '\n', json) == text + json - 1);

	char line[sw_versions_line_size];
	const size_t n = sw_versions_line("bootloader", version, size, line);
	CHECK(n > 0 && n < sizeof(line) && line[n - 1] == '\n');
	/* One word after the name, printable ASCII, which SWUpdate reads whole. */
	for (size_t i = strlen("bootloader "); i + 1 < n; i++)
		CHECK(line[i] > ' ' && line[i] < 0x7f);
	return 0;
}
