#ifndef OSTRELIN_EXPORT_PROMETHEUS_H
#define OSTRELIN_EXPORT_PROMETHEUS_H

#include <stddef.h>

#include "bootloader_reports.h"
#include "common/sizes.h"
#include "export/uboot_env.h"

/* What the metrics are made of, read; prometheus_text reads nothing itself. */
struct export_reading {
	/* The version line as the tool prints it, its line end last, or why not. */
	const char *version;
	size_t version_len;
	bootloader_failure version_failure;
	/* The record's bytes (none where there is no record); pending until a boot follows it. */
	const char *record;
	size_t record_len;
	bool pending;
	/* The variables of U-Boot's environment, or why they were not read. */
	uboot_env_failure env_failure;
	const char *env;
	size_t env_len;
};

/*
 * The metrics of R in Prometheus's text format, for node_exporter's
 * textfile collector, into TEXT: their length in bytes.
 */
size_t prometheus_text(char (&text)[export_text_size], const export_reading *r);

#endif
