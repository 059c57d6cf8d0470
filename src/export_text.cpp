#include <stdio.h>
#include <string.h>
#include <time.h>

#include "bootloader_reports.h"
#include "export_text.h"
#include "uboot_env.h"

/* Where an update leaves the version it installed; the build sets it. */
#ifndef OSTRELIN_INSTALLED_RECORD
#error "the build sets OSTRELIN_INSTALLED_RECORD"
#endif

/* The variable of U-Boot's environment that names the copy it boots; the build sets it. */
#ifndef OSTRELIN_BOOTLOADER_COPY_VARIABLE
#error "the build sets OSTRELIN_BOOTLOADER_COPY_VARIABLE"
#endif

/*
 * The texts are built in one fixed buffer: a version of 128 bytes and a
 * log or a record of 4096, each byte written as six at the most (\u001b
 * in JSON), two messages, and U-Boot's copy of at most 64 bytes with its
 * fixed lines, fit in it with room to spare, so nothing is ever cut.
 */
static void
append(char (&text)[export_text_size], size_t *len, const char *s, size_t n)
{
	if (n > sizeof(text) - *len)
		n = sizeof(text) - *len;
	memcpy(text + *len, s, n);
	*len += n;
}

static void
append_string(char (&text)[export_text_size], size_t *len, const char *s)
{
	append(text, len, s, strlen(s));
}

/*
 * The length of the valid UTF-8 sequence at B[I] (RFC 3629: no overlong
 * forms, surrogates or code points above U+10FFFF), or 0.  A NUL is not
 * text either: it would vanish in any reader.
 */
static size_t
sequence(const unsigned char *b, size_t i, size_t n)
{
	const unsigned char c = b[i];
	if (c >= 0x01 && c <= 0x7f)
		return 1;
	size_t len;
	unsigned char lo = 0x80;
	unsigned char hi = 0xbf;
	if (c >= 0xc2 && c <= 0xdf)
		len = 2;
	else if (c >= 0xe0 && c <= 0xef)
		len = 3;
	else if (c >= 0xf0 && c <= 0xf4)
		len = 4;
	else
		return 0;
	if (c == 0xe0)
		lo = 0xa0;
	else if (c == 0xed)
		hi = 0x9f;
	else if (c == 0xf0)
		lo = 0x90;
	else if (c == 0xf4)
		hi = 0x8f;
	if (i + len > n || b[i + 1] < lo || b[i + 1] > hi)
		return 0;
	for (size_t k = 2; k < len; k++)
		if (b[i + k] < 0x80 || b[i + k] > 0xbf)
			return 0;
	return len;
}

/*
 * BYTES as the text of a quoted value: a label's (Prometheus escapes only
 * the backslash, the quote and the newline there) or a JSON string's.
 */
static void
append_quoted(char (&text)[export_text_size], size_t *len, const char *bytes,
    size_t n, bool json)
{
	const auto *b = reinterpret_cast<const unsigned char *>(bytes);
	char escape[8];
	for (size_t i = 0; i < n;) {
		const size_t seq = sequence(b, i, n);
		if (seq == 0) {
			/* The mapped text's own backslash is escaped too. */
			(void)snprintf(escape, sizeof(escape), "\\\\x%02x", b[i]);
			append_string(text, len, escape);
			i++;
			continue;
		}
		if (seq > 1) {
			append(text, len, bytes + i, seq);
			i += seq;
			continue;
		}
		const unsigned char c = b[i++];
		if (c == '\\')
			append_string(text, len, "\\\\");
		else if (c == '"')
			append_string(text, len, "\\\"");
		else if (c == '\n')
			append_string(text, len, "\\n");
		else if (json && c == '\t')
			append_string(text, len, "\\t");
		else if (json && c == '\r')
			append_string(text, len, "\\r");
		else if (json && c < 0x20) {
			(void)snprintf(escape, sizeof(escape), "\\u%04x", c);
			append_string(text, len, escape);
		} else
			append(text, len, bytes + i - 1, 1);
	}
}

/* The version as sw-versions holds it into OUT: its length. */
static size_t
sw_versions_form(const char *version, size_t n, char (&out)[4 * 127 + 1])
{
	size_t len = 0;
	for (size_t i = 0; i < n && len + 4 < sizeof(out); i++) {
		const auto c = static_cast<unsigned char>(version[i]);
		if (c > ' ' && c < 0x7f && c != '\\')
			out[len++] = static_cast<char>(c);
		else
			len += static_cast<size_t>(snprintf(out + len, 5, "\\x%02x", c));
	}
	return len;
}

/*
 * Whether the time T is since this boot began: a record made since has had
 * no boot yet to take its update.  A board whose clock is set after the
 * boot reckons its boot from the clock as it is now, so a record of the
 * last boot seems newer only until the clock is set.
 */
static bool
since_boot(const struct timespec *t)
{
	struct timespec now;
	struct timespec up;
	if (clock_gettime(CLOCK_REALTIME, &now) == -1 || clock_gettime(CLOCK_BOOTTIME, &up) == -1)
		return false;
	return t->tv_sec > now.tv_sec - up.tv_sec;
}

/*
 * What the last update installed and, once a boot has followed it,
 * whether that is what booted.
 */
static void
append_installed(char (&text)[export_text_size], size_t *len, const char *installed,
    size_t installed_len, bool pending, const char *version, size_t n)
{
	char booted[4 * 127 + 1];
	const size_t booted_len = version != nullptr ? sw_versions_form(version, n, booted) : 0;
	const bool same = version != nullptr && booted_len == installed_len &&
	    memcmp(booted, installed, installed_len) == 0;
	append_string(text, len,
	    "# HELP ostrelin_bootloader_installed_info The bootloader's version that the last update installed, as its record gives it; always 1.\n"
	    "# TYPE ostrelin_bootloader_installed_info gauge\n"
	    "ostrelin_bootloader_installed_info{version=\"");
	append_quoted(text, len, installed, installed_len, false);
	append_string(text, len, "\"} 1\n");
	if (pending)
		return;
	append_string(text, len,
	    "# HELP ostrelin_bootloader_installed_booted Whether the bootloader's version that booted is the one that the last update installed (1) or not (0).\n"
	    "# TYPE ostrelin_bootloader_installed_booted gauge\n");
	append_string(text, len, same ? "ostrelin_bootloader_installed_booted 1\n" :
					"ostrelin_bootloader_installed_booted 0\n");
}

/* VALUE (N bytes) as U-Boot's counts are: 1 to 9 digits, which an int holds. */
static bool
decimal(const char *value, size_t n, int *count)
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
	return uboot_env_lookup(data, len, name, &value, &n) && decimal(value, n, count);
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
	append_string(text, len,
	    "# HELP ostrelin_bootloader_env_success Whether U-Boot's environment, where /etc/fw_env.config places it, was read with a good CRC (1) or not (0).\n"
	    "# TYPE ostrelin_bootloader_env_success gauge\n");
	append_string(text, len, failure == uboot_env_ok ? "ostrelin_bootloader_env_success 1\n" :
							  "ostrelin_bootloader_env_success 0\n");
	append_string(text, len,
	    "# HELP ostrelin_bootloader_env_failure Why U-Boot's environment was not read: 1 for the reason it met, 0 for the others.\n"
	    "# TYPE ostrelin_bootloader_env_failure gauge\n");
	append_string(text, len, failure == uboot_env_config ?
		"ostrelin_bootloader_env_failure{reason=\"config\"} 1\n" :
		"ostrelin_bootloader_env_failure{reason=\"config\"} 0\n");
	append_string(text, len, failure == uboot_env_crc ?
		"ostrelin_bootloader_env_failure{reason=\"crc\"} 1\n" :
		"ostrelin_bootloader_env_failure{reason=\"crc\"} 0\n");
	append_string(text, len, failure == uboot_env_unreadable ?
		"ostrelin_bootloader_env_failure{reason=\"unreadable\"} 1\n" :
		"ostrelin_bootloader_env_failure{reason=\"unreadable\"} 0\n");
	if (failure != uboot_env_ok)
		return;

	const char *copy = nullptr;
	size_t copy_len = 0;
	/*
	 * A copy is named by a letter or a number; a longer value names none,
	 * and would only bloat the series and the buffer that holds it.
	 */
	if (uboot_env_lookup(data, data_len, OSTRELIN_BOOTLOADER_COPY_VARIABLE, &copy, &copy_len) &&
	    copy_len <= 64) {
		append_string(text, len,
		    "# HELP ostrelin_bootloader_copy_info The copy of the bootloader that U-Boot's environment selects, the value of its variable " OSTRELIN_BOOTLOADER_COPY_VARIABLE "; always 1.\n"
		    "# TYPE ostrelin_bootloader_copy_info gauge\n"
		    "ostrelin_bootloader_copy_info{copy=\"");
		append_quoted(text, len, copy, copy_len, false);
		append_string(text, len, "\"} 1\n");
	}
	const char *upgrade = nullptr;
	size_t upgrade_len = 0;
	const bool trial = uboot_env_lookup(data, data_len, "upgrade_available", &upgrade,
			       &upgrade_len) && upgrade_len == 1 && upgrade[0] == '1';
	append_string(text, len,
	    "# HELP ostrelin_bootloader_update_trial Whether an update of the bootloader is on trial: installed and not yet confirmed, U-Boot's upgrade_available.\n"
	    "# TYPE ostrelin_bootloader_update_trial gauge\n");
	append_string(text, len, trial ? "ostrelin_bootloader_update_trial 1\n" :
					 "ostrelin_bootloader_update_trial 0\n");
	int boots = 0;
	const bool counted = env_count(data, data_len, "bootcount", &boots);
	if (counted) {
		char line[64];
		(void)snprintf(line, sizeof(line), "ostrelin_bootloader_update_trial_boots %d\n", boots);
		append_string(text, len,
		    "# HELP ostrelin_bootloader_update_trial_boots The boots that U-Boot counted of the update on trial, its bootcount.\n"
		    "# TYPE ostrelin_bootloader_update_trial_boots gauge\n");
		append_string(text, len, line);
	}
	/*
	 * The count outlives the trial until the next update starts again
	 * from 0.  A limit of 0 is U-Boot's for none: it never falls back.
	 */
	int limit = 0;
	const bool rolled_back = !trial && counted &&
	    env_count(data, data_len, "bootlimit", &limit) && limit > 0 && boots > limit;
	append_string(text, len,
	    "# HELP ostrelin_bootloader_update_rolled_back Whether U-Boot gave up on an update of the bootloader and booted the other copy (1) or not (0): its bootcount went past its bootlimit.\n"
	    "# TYPE ostrelin_bootloader_update_rolled_back gauge\n");
	append_string(text, len, rolled_back ? "ostrelin_bootloader_update_rolled_back 1\n" :
					       "ostrelin_bootloader_update_rolled_back 0\n");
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
		append_string(text, &len,
		    "# HELP ostrelin_bootloader_info The bootloader's version, as ostrelin-info reports it; always 1.\n"
		    "# TYPE ostrelin_bootloader_info gauge\n"
		    "ostrelin_bootloader_info{version=\"");
		/* The label has no line end. */
		append_quoted(text, &len, version, n - 1, false);
		append_string(text, &len, "\"} 1\n");
	}
	append_string(text, &len,
	    "# HELP ostrelin_bootloader_version_success Whether ostrelin-info reported the bootloader's version (1) or not (0).\n"
	    "# TYPE ostrelin_bootloader_version_success gauge\n");
	append_string(text, &len, failure == bootloader_ok ?
		"ostrelin_bootloader_version_success 1\n" :
		"ostrelin_bootloader_version_success 0\n");
	/* Every reason each time, so that every state has the same series. */
	append_string(text, &len,
	    "# HELP ostrelin_bootloader_version_failure Why ostrelin-info did not report the bootloader's version: 1 for the reason it met, 0 for the others.\n"
	    "# TYPE ostrelin_bootloader_version_failure gauge\n");
	append_string(text, &len, failure == bootloader_empty ?
		"ostrelin_bootloader_version_failure{reason=\"empty\"} 1\n" :
		"ostrelin_bootloader_version_failure{reason=\"empty\"} 0\n");
	append_string(text, &len, failure == bootloader_missing ?
		"ostrelin_bootloader_version_failure{reason=\"missing\"} 1\n" :
		"ostrelin_bootloader_version_failure{reason=\"missing\"} 0\n");
	append_string(text, &len, failure == bootloader_unreadable ?
		"ostrelin_bootloader_version_failure{reason=\"unreadable\"} 1\n" :
		"ostrelin_bootloader_version_failure{reason=\"unreadable\"} 0\n");
	if (installed != nullptr)
		append_installed(text, &len, installed, installed_len, r->pending,
		    failure == bootloader_ok ? version : nullptr, n > 0 ? n - 1 : 0);
	append_uboot_env(text, &len, r->env_failure, r->env, r->env_len);
	return len;
}

long
make_prometheus_text(char (&text)[export_text_size], char (&why)[safe_file_why_size])
{
	char record[4096 + 1];
	struct timespec changed = {};
	const long got = read_file(OSTRELIN_INSTALLED_RECORD, record, sizeof(record) - 1, true,
	    &changed, why);
	if (got == -1)
		return -1;
	char version[128];
	char message[bootloader_message_size];
	export_reading r = {};
	r.version = version;
	r.version_len = read_bootloader_version(version, message, &r.version_failure);
	r.record = record;
	r.record_len = static_cast<size_t>(got);
	r.pending = since_boot(&changed);
	r.env_failure = read_uboot_env(&r.env, &r.env_len);
	return static_cast<long>(prometheus_text(text, &r));
}

bool
sw_versions_name_ok(const char *name)
{
	const size_t n = strlen(name);
	if (n == 0 || n > 64)
		return false;
	for (size_t i = 0; i < n; i++)
		if (name[i] <= ' ' || name[i] >= 0x7f)
			return false;
	return true;
}

size_t
make_sw_versions_line(const char *name, char (&line)[sw_versions_line_size],
    char (&message)[bootloader_message_size])
{
	char version[128];
	bootloader_failure failure;
	const size_t n = read_bootloader_version(version, message, &failure);
	return n == 0 ? 0 : sw_versions_line(name, version, n, line);
}

size_t
sw_versions_line(const char *name, const char *version, size_t n,
    char (&line)[sw_versions_line_size])
{
	char form[4 * 127 + 1];
	const size_t form_len = sw_versions_form(version, n - 1, form);
	return static_cast<size_t>(snprintf(line, sizeof(line), "%s =%.*s\n", name,
	    static_cast<int>(form_len), form));
}

/* The blanks that SWUpdate's reading skips between words. */
static bool
blank(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

/* Whether LINE's first word, as SWUpdate reads it, is NAME. */
static bool
names(const char *line, size_t n, const char *name)
{
	size_t i = 0;
	while (i < n && blank(line[i]))
		i++;
	const size_t start = i;
	while (i < n && !blank(line[i]))
		i++;
	return i - start == strlen(name) && memcmp(line + start, name, i - start) == 0;
}

size_t
merge_sw_versions(const char *old, size_t old_len, const char *name, const char *line,
    size_t line_len, char (&text)[export_text_size])
{
	size_t len = 0;
	bool placed = false;
	for (size_t i = 0; i < old_len;) {
		const char *end = static_cast<const char *>(memchr(old + i, '\n', old_len - i));
		const size_t n = end != nullptr ? static_cast<size_t>(end - (old + i)) : old_len - i;
		if (!names(old + i, n, name)) {
			append(text, &len, old + i, n);
			/* A last line keeps its lack of a line end where nothing follows. */
			if (end != nullptr || line_len > 0)
				append_string(text, &len, "\n");
		} else if (!placed) {
			append(text, &len, line, line_len);
			placed = true;
		}
		i += n + 1;
	}
	if (!placed)
		append(text, &len, line, line_len);
	return len;
}

/* One report's two keys: its text and a null error, or the reverse. */
static void
append_report(char (&text)[export_text_size], size_t *len, const char *name,
    const char *report, size_t n, const char *message)
{
	char key[32];
	(void)snprintf(key, sizeof(key), "\"%s\": ", name);
	append_string(text, len, key);
	if (report != nullptr) {
		append_string(text, len, "\"");
		append_quoted(text, len, report, n, true);
		(void)snprintf(key, sizeof(key), "\", \"%s_error\": null", name);
		append_string(text, len, key);
		return;
	}
	(void)snprintf(key, sizeof(key), "null, \"%s_error\": \"", name);
	append_string(text, len, key);
	append_quoted(text, len, message, strlen(message), true);
	append_string(text, len, "\"");
}

size_t
json_text(char (&text)[export_text_size], const char *version, size_t n,
    const char *version_message, const char *log, const char *log_message)
{
	size_t len = 0;
	append_string(text, &len, "{");
	/* The version loses the line end that the tool gives it. */
	append_report(text, &len, "version", n > 0 ? version : nullptr, n > 0 ? n - 1 : 0,
	    version_message);
	append_string(text, &len, ", ");
	append_report(text, &len, "log", log, log != nullptr ? strlen(log) : 0, log_message);
	append_string(text, &len, "}\n");
	return len;
}

size_t
make_json_text(char (&text)[export_text_size])
{
	char version[128];
	char log[4096 + 1];
	char version_message[bootloader_message_size];
	char log_message[bootloader_message_size];
	bootloader_failure failure;
	const size_t n = read_bootloader_version(version, version_message, &failure);
	const char *l = read_bootloader_log(log, log_message, &failure);
	return json_text(text, version, n, version_message, l, log_message);
}
