#ifndef OSTRELIN_SIZES_H
#define OSTRELIN_SIZES_H

/* The buffer bounds that the export and the push share, each said once. */

/* The version line as the tool reads it, and the log with its NUL. */
enum { version_size = 128, log_size = 4096 + 1 };

/* One line of failure, without its newline: it may name two paths of PATH_MAX. */
enum { error_size = 2 * 4096 + 256 };

/*
 * The longest text of the export, its last newline included: a version of
 * 128 bytes and a log or a record of 4096, each byte six at the most
 * (\u001b in JSON), two messages and U-Boot's copy of 64 bytes fit with
 * room to spare, so nothing is ever cut.
 */
enum { export_text_size = 32768 };

/* An update's record: its first line is the version that it installed. */
enum { record_size = 4096 + 1 };

/* A version as sw-versions holds it: each of its 127 bytes at most as \xhh. */
enum { sw_versions_form_size = 4 * 127 + 1 };

/* "NAME =VERSION\n" with the longest name that SWUpdate reads whole. */
enum {
	sw_versions_name_max = 64,
	sw_versions_line_size = sw_versions_name_max + 2 + sw_versions_form_size,
};

/* The longest sw-versions file that is merged. */
enum { sw_versions_file_size = 16384 };

#endif
