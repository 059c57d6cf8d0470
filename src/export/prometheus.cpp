#include <stdio.h>
#include <string.h>

#include "export/prometheus.h"
#include "export/sw_versions.h"
#include "export/text.h"

/* The variable of U-Boot's environment that names the copy it boots; the build sets it. */
#ifndef OSTRELIN_BOOTLOADER_COPY_VARIABLE
#error "the build sets OSTRELIN_BOOTLOADER_COPY_VARIABLE"
#endif

/* A metric's HELP and TYPE lines; every metric here is a gauge. */
static void
append_header(char (&text)[export_text_size], size_t *len, const char *name, const char *help)
{
	append_string(text, len, "# HELP ");
	append_string(text, len, name);
	append_string(text, len, " ");
	append_string(text, len, help);
	append_string(text, len, "\n# TYPE ");
	append_string(text, len, name);
	append_string(text, len, " gauge\n");
}

/* A series, its labels written in SERIES, whose value is 1 or 0. */
static void
append_gauge(char (&text)[export_text_size], size_t *len, const char *series, bool on)
{
	append_string(text, len, series);
	append_string(text, len, on ? " 1\n" : " 0\n");
}

/* A series that is always 1 and says VALUE (N bytes) in its one label. */
static void
append_info(char (&text)[export_text_size], size_t *len, const char *name, const char *label,
    const char *value, size_t n)
{
	append_string(text, len, name);
	append_string(text, len, "{");
	append_string(text, len, label);
	append_string(text, len, "=\"");
	append_quoted(text, len, value, n, false);
	append_string(text, len, "\"} 1\n");
}

/*
 * What the last update installed and, once a boot has followed it,
 * whether that is what booted.
 */
static void
append_installed(char (&text)[export_text_size], size_t *len, const char *installed,
    size_t installed_len, bool pending, const char *version, size_t n)
{
	char booted[sw_versions_form_size];
	const size_t booted_len = version != nullptr ? sw_versions_form(version, n, booted) : 0;
	const bool same = version != nullptr && booted_len == installed_len &&
	    memcmp(booted, installed, installed_len) == 0;
	append_header(text, len, "ostrelin_bootloader_installed_info",
	    "The bootloader's version that the last update installed, as its record gives it; always 1.");
	append_info(text, len, "ostrelin_bootloader_installed_info", "version", installed,
	    installed_len);
	if (pending)
		return;
	append_header(text, len, "ostrelin_bootloader_installed_booted",
	    "Whether the bootloader's version that booted is the one that the last update installed (1) or not (0).");
	append_gauge(text, len, "ostrelin_bootloader_installed_booted", same);
}

/* VALUE (N bytes) as U-Boot's counts are: 1 to 9 digits, which an int holds. */
static bool
parse_count(const char *value, size_t n, int *count)
{
	if (n == 0 || n > 9)
		return false;
	*count = 0;
	for (size_t i = 0; i < n; i++) {
		if (value[i] < '0' || value[i] > '9')
			return false;
		*count = *count * 10 + (value[i] - '0');
	}
	return true;
}

/* NAME's value in DATA as a count: false where it is unset or no count. */
static bool
env_count(const char *data, size_t len, const char *name, int *count)
{
	const char *value = nullptr;
	size_t n = 0;
	return uboot_env_lookup(data, len, name, &value, &n) && parse_count(value, n, count);
}

/*
 * What U-Boot's environment says of the copy it boots and of an update on
 * trial; nothing at all on a device whose userland has no U-Boot tools'
 * configuration.
 */
static void
append_uboot_env(char (&text)[export_text_size], size_t *len, uboot_env_failure failure,
    const char *data, size_t data_len)
{
	if (failure == uboot_env_none)
		return;
	append_header(text, len, "ostrelin_bootloader_env_success",
	    "Whether U-Boot's environment, where /etc/fw_env.config places it, was read with a good CRC (1) or not (0).");
	append_gauge(text, len, "ostrelin_bootloader_env_success", failure == uboot_env_ok);
	append_header(text, len, "ostrelin_bootloader_env_failure",
	    "Why U-Boot's environment was not read: 1 for the reason it met, 0 for the others.");
	append_gauge(text, len, "ostrelin_bootloader_env_failure{reason=\"config\"}",
	    failure == uboot_env_config);
	append_gauge(text, len, "ostrelin_bootloader_env_failure{reason=\"crc\"}",
	    failure == uboot_env_crc);
	append_gauge(text, len, "ostrelin_bootloader_env_failure{reason=\"unreadable\"}",
	    failure == uboot_env_unreadable);
	if (failure != uboot_env_ok)
		return;

	const char *copy = nullptr;
	size_t copy_len = 0;
	/* A copy is named by a letter or a number; a longer value would only bloat the series. */
	if (uboot_env_lookup(data, data_len, OSTRELIN_BOOTLOADER_COPY_VARIABLE, &copy, &copy_len) &&
	    copy_len <= 64) {
		append_header(text, len, "ostrelin_bootloader_copy_info",
		    "The copy of the bootloader that U-Boot's environment selects, the value of its variable " OSTRELIN_BOOTLOADER_COPY_VARIABLE "; always 1.");
		append_info(text, len, "ostrelin_bootloader_copy_info", "copy", copy, copy_len);
	}
	const char *upgrade = nullptr;
	size_t upgrade_len = 0;
	const bool trial = uboot_env_lookup(data, data_len, "upgrade_available", &upgrade,
			       &upgrade_len) && upgrade_len == 1 && upgrade[0] == '1';
	append_header(text, len, "ostrelin_bootloader_update_trial",
	    "Whether an update of the bootloader is on trial: installed and not yet confirmed, U-Boot's upgrade_available.");
	append_gauge(text, len, "ostrelin_bootloader_update_trial", trial);
	int boots = 0;
	const bool counted = env_count(data, data_len, "bootcount", &boots);
	if (counted) {
		char line[64];
		(void)snprintf(line, sizeof(line), "ostrelin_bootloader_update_trial_boots %d\n", boots);
		append_header(text, len, "ostrelin_bootloader_update_trial_boots",
		    "The boots that U-Boot counted of the update on trial, its bootcount.");
		append_string(text, len, line);
	}
	/*
	 * The count outlives the trial until the next update starts again
	 * from 0.  A limit of 0 is U-Boot's for none: it never falls back.
	 */
	int limit = 0;
	const bool rolled_back = !trial && counted &&
	    env_count(data, data_len, "bootlimit", &limit) && limit > 0 && boots > limit;
	append_header(text, len, "ostrelin_bootloader_update_rolled_back",
	    "Whether U-Boot gave up on an update of the bootloader and booted the other copy (1) or not (0): its bootcount went past its bootlimit.");
	append_gauge(text, len, "ostrelin_bootloader_update_rolled_back", rolled_back);
}

size_t
prometheus_text(char (&text)[export_text_size], const export_reading *r)
{
	/* The record's first line, where an update left one. */
	const char *installed = r->record != nullptr && r->record_len > 0 ? r->record : nullptr;
	size_t installed_len = 0;
	if (installed != nullptr) {
		const char *end = static_cast<const char *>(memchr(installed, '\n', r->record_len));
		installed_len = end != nullptr ? static_cast<size_t>(end - installed) : r->record_len;
		/* Records made before sw-versions' form had its '=' have none. */
		if (installed_len > 0 && installed[0] == '=') {
			installed++;
			installed_len--;
		}
	}

	const bootloader_failure failure = r->version_failure;
	const char *version = r->version;
	const size_t n = r->version_len;
	size_t len = 0;
	if (failure == bootloader_ok) {
		append_header(text, &len, "ostrelin_bootloader_info",
		    "The bootloader's version, as ostrelin-info reports it; always 1.");
		/* The label has no line end. */
		append_info(text, &len, "ostrelin_bootloader_info", "version", version, n - 1);
	}
	append_header(text, &len, "ostrelin_bootloader_version_success",
	    "Whether ostrelin-info reported the bootloader's version (1) or not (0).");
	append_gauge(text, &len, "ostrelin_bootloader_version_success", failure == bootloader_ok);
	/* Every reason each time, so that every state has the same series. */
	append_header(text, &len, "ostrelin_bootloader_version_failure",
	    "Why ostrelin-info did not report the bootloader's version: 1 for the reason it met, 0 for the others.");
	append_gauge(text, &len, "ostrelin_bootloader_version_failure{reason=\"empty\"}",
	    failure == bootloader_empty);
	append_gauge(text, &len, "ostrelin_bootloader_version_failure{reason=\"missing\"}",
	    failure == bootloader_missing);
	append_gauge(text, &len, "ostrelin_bootloader_version_failure{reason=\"unreadable\"}",
	    failure == bootloader_unreadable);
	if (installed != nullptr)
		append_installed(text, &len, installed, installed_len, r->pending,
		    failure == bootloader_ok ? version : nullptr, n > 0 ? n - 1 : 0);
	append_uboot_env(text, &len, r->env_failure, r->env, r->env_len);
	return len;
}
