#ifndef OSTRELIN_BOOTLOADER_REPORTS_H
#define OSTRELIN_BOOTLOADER_REPORTS_H

#include <stddef.h>

/*
 * Each report prints one property of the bootloader's device-tree node on
 * standard output and returns; on any failure it prints one line on standard
 * error and ends the process with status 1 itself.  So a report that returns
 * has succeeded, and its caller has no error to handle: the failure reaches
 * whoever started the tool, as the exit status.
 */
void print_bootloader_version();
void print_bootloader_log();

/*
 * The reading behind each report, for the programs that pass the reports
 * on (the exports): the text exactly as the report prints it, or the line
 * that it prints on failure and what it met.  They neither print nor exit.
 */
enum bootloader_failure {
	bootloader_ok,
	bootloader_missing,	/* no node, no property, no device tree */
	bootloader_unreadable,	/* there, but cannot be opened or read */
	bootloader_empty,	/* the property has no bytes */
};

/* A failure's line, without its newline, always fits. */
enum { bootloader_message_size = 256 };

/*
 * The version line into TEXT, its last byte the line end: its count of
 * bytes, or 0 with MESSAGE and *FAILURE set.
 */
size_t read_bootloader_version(char (&text)[128],
    char (&message)[bootloader_message_size], bootloader_failure *failure);

/*
 * The log's text within TEXT, NUL-terminated, or NULL with MESSAGE and
 * *FAILURE set.
 */
const char *read_bootloader_log(char (&text)[4096 + 1],
    char (&message)[bootloader_message_size], bootloader_failure *failure);

#endif
