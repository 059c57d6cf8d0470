#include <time.h>

#include "bootloader_reports.h"
#include "common/safe_file.h"
#include "export/json_fact.h"
#include "export/prometheus.h"
#include "export/readings.h"
#include "export/sw_versions.h"
#include "export/uboot_env.h"

/* Where an update leaves the version it installed; the build sets it. */
#ifndef OSTRELIN_INSTALLED_RECORD
#error "the build sets OSTRELIN_INSTALLED_RECORD"
#endif

/*
 * Whether the time T is since this boot began: a record made since has had
 * no boot yet to take its update.  A board whose clock is set after the
 * boot reckons its boot from the clock as it is now, so a record of the
 * last boot seems newer only until the clock is set.
 */
static bool
changed_since_boot(const struct timespec *t)
{
	struct timespec now;
	struct timespec up;
	if (clock_gettime(CLOCK_REALTIME, &now) == -1 || clock_gettime(CLOCK_BOOTTIME, &up) == -1)
		return false;
	return t->tv_sec > now.tv_sec - up.tv_sec;
}

long
make_prometheus_text(char (&text)[export_text_size], char (&error)[error_size])
{
	char record[record_size];
	struct timespec changed = {};
	const long got = read_file(OSTRELIN_INSTALLED_RECORD, record, sizeof(record) - 1, true,
	    &changed, error);
	if (got == -1)
		return -1;
	char version[version_size];
	char message[bootloader_message_size];
	export_reading r = {};
	r.version = version;
	r.version_len = read_bootloader_version(version, message, &r.version_failure);
	r.record = record;
	r.record_len = static_cast<size_t>(got);
	r.pending = changed_since_boot(&changed);
	r.env_failure = read_uboot_env(&r.env, &r.env_len);
	return static_cast<long>(prometheus_text(text, &r));
}

size_t
make_json_text(char (&text)[export_text_size])
{
	char version[version_size];
	char log[log_size];
	char version_message[bootloader_message_size];
	char log_message[bootloader_message_size];
	bootloader_failure failure;
	const size_t n = read_bootloader_version(version, version_message, &failure);
	const char *l = read_bootloader_log(log, log_message, &failure);
	return json_text(text, version, n, version_message, l, log_message);
}

size_t
make_sw_versions_line(const char *name, char (&line)[sw_versions_line_size],
    char (&message)[bootloader_message_size])
{
	char version[version_size];
	bootloader_failure failure;
	const size_t n = read_bootloader_version(version, message, &failure);
	return n == 0 ? 0 : sw_versions_line(name, version, n, line);
}
