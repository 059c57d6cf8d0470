/*
 * The record that an update leaves (its first line the version it
 * installed), beside a version that booted, into the metrics.
 */
#include <string.h>

#include <initializer_list>

#include "check.h"
#include "export/prometheus.h"

extern "C" int
LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
	if (size > record_size - 1)
		return 0;
	const auto *record = reinterpret_cast<const char *>(data);
	static char text[export_text_size];
	for (const bool pending : {false, true}) {
		export_reading r = {};
		r.version = "2025.04-ostrelin-2\n";
		r.version_len = strlen(r.version);
		r.version_failure = bootloader_ok;
		r.record = record;
		r.record_len = size;
		r.pending = pending;
		r.env_failure = uboot_env_none;
		const size_t len = prometheus_text(text, &r);
		CHECK(len > 0 && len < sizeof(text) && text[len - 1] == '\n');
		CHECK(utf8_without_nul(text, len));
	}
	return 0;
}
