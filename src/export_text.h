#ifndef OSTRELIN_EXPORT_TEXT_H
#define OSTRELIN_EXPORT_TEXT_H

#include <stddef.h>

#include "bootloader_reports.h"
#include "safe_file.h"
#include "uboot_env.h"

/*
 * What the bootloader's reports say, as the engines that look after fleets
 * read it: metrics in Prometheus's text format, for node_exporter's
 * textfile collector, or one JSON object, for an Ansible local fact.  Both
 * are UTF-8: each byte that is not part of valid UTF-8, and each NUL,
 * becomes the text \xhh.  Each reads the device's properties itself.
 */

/* The longest text of either format, its last newline included. */
enum { export_text_size = 32768 };

/*
 * The metrics into TEXT: their length in bytes, or -1 with WHY set.  Where
 * the last update left its record (OSTRELIN_INSTALLED_RECORD: the version
 * it installed, on the first line, as sw-versions holds it, its '=' there
 * or not; 4096 bytes at the most), they also say that version and whether it is the one that
 * booted; a record that is there but cannot be read is a failure.
 */
long make_prometheus_text(char (&text)[export_text_size], char (&why)[safe_file_why_size]);

/* The object, on one line, into TEXT: its length in bytes. */
size_t make_json_text(char (&text)[export_text_size]);

/* What the texts are made of, read; they read nothing themselves. */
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

/* The metrics of R into TEXT: their length in bytes. */
size_t prometheus_text(char (&text)[export_text_size], const export_reading *r);

/*
 * The object into TEXT from the version line (N bytes, 0 where it failed,
 * with its message) and the log's text (NULL where it failed, with its).
 */
size_t json_text(char (&text)[export_text_size], const char *version, size_t n,
    const char *version_message, const char *log, const char *log_message);

/*
 * SWUpdate's sw-versions file: a line "name version" for each part of
 * the device, which install-if-different and install-if-higher compare a
 * bundle's versions with.  SWUpdate takes a version up to its first blank
 * and reads one of digits, letters, dots, '-' and '+' as a number or a
 * semantic version, which would make 2025.04 and 2025.4, or two builds
 * that differ after a '+', the same; any other byte makes it compare the
 * text byte by byte.  So the version as the tool prints it (without its
 * line end) is written after an '=', which no such version has, keeping
 * each printable ASCII byte but the backslash; every other byte, a space
 * too, becomes the text \xhh.
 */

/* A name that SWUpdate reads whole: 1 to 64 printable ASCII bytes, no blank. */
bool sw_versions_name_ok(const char *name);

/* "NAME =VERSION\n", the longest line. */
enum { sw_versions_line_size = 64 + 2 + 4 * 127 + 1 };

/*
 * NAME's line from the version that booted into LINE: its length, or 0
 * with MESSAGE set, the line that the tool prints on failure.
 */
size_t make_sw_versions_line(const char *name, char (&line)[sw_versions_line_size],
    char (&message)[bootloader_message_size]);

/* NAME's line from the version line VERSION (N bytes, N > 0) into LINE: its length. */
size_t sw_versions_line(const char *name, const char *version, size_t n,
    char (&line)[sw_versions_line_size]);

/* The longest sw-versions file that is merged. */
enum { sw_versions_file_size = 16384 };

/*
 * OLD, the text of a sw-versions file (OLD_LEN bytes), with LINE in place
 * of NAME's first line and NAME's other lines gone (SWUpdate would skip an
 * image whose version any of them gives), or at its end where it had
 * none; every other line is kept as it was, a last one that had no line
 * end given one.  With no LINE (LINE_LEN 0), NAME's lines are only
 * removed, and the rest is as it was.  Its length in TEXT.
 */
size_t merge_sw_versions(const char *old, size_t old_len, const char *name,
    const char *line, size_t line_len, char (&text)[export_text_size]);

#endif
