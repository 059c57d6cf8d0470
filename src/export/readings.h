#ifndef OSTRELIN_EXPORT_READINGS_H
#define OSTRELIN_EXPORT_READINGS_H

#include <stddef.h>

#include "bootloader_reports.h"
#include "common/sizes.h"

/* The export's texts from what this device holds: the I/O that feeds the readers of bytes. */

/*
 * The metrics into TEXT: their length in bytes, or -1 with ERROR set.  Where
 * the last update left its record (OSTRELIN_INSTALLED_RECORD: the version
 * it installed, on the first line, as sw-versions holds it, its '=' there
 * or not; 4096 bytes at the most), they also say that version and whether
 * it is the one that booted; a record that is there but cannot be read is
 * a failure.
 */
long make_prometheus_text(char (&text)[export_text_size], char (&error)[error_size]);

/* The JSON fact into TEXT: its length in bytes. */
size_t make_json_text(char (&text)[export_text_size]);

/*
 * NAME's sw-versions line from the version that booted into LINE: its
 * length, or 0 with MESSAGE set, the line that the tool prints on failure.
 */
size_t make_sw_versions_line(const char *name, char (&line)[sw_versions_line_size],
    char (&message)[bootloader_message_size]);

#endif
