#ifndef OSTRELIN_EXPORT_TEXT_H
#define OSTRELIN_EXPORT_TEXT_H

#include <stddef.h>

/*
 * What the bootloader's reports say, as the engines that look after fleets
 * read it: metrics in Prometheus's text format, for node_exporter's
 * textfile collector, or one JSON object, for an Ansible local fact.  Both
 * are UTF-8: each byte that is not part of valid UTF-8, and each NUL,
 * becomes the text \xhh.  Each reads the device's properties itself.
 */

/* The longest text of either format, its last newline included. */
enum { export_text_size = 32768 };

/* The metrics into TEXT: their length in bytes. */
size_t make_prometheus_text(char (&text)[export_text_size]);

/* The object, on one line, into TEXT: its length in bytes. */
size_t make_json_text(char (&text)[export_text_size]);

#endif
