#ifndef OSTRELIN_EXPORT_JSON_FACT_H
#define OSTRELIN_EXPORT_JSON_FACT_H

#include <stddef.h>

#include "common/sizes.h"

/*
 * The Ansible local fact, one JSON object on one line, into TEXT from the
 * version line (N bytes, 0 where it failed, with its message) and the
 * log's text (NULL where it failed, with its): its length in bytes.
 */
size_t json_text(char (&text)[export_text_size], const char *version, size_t n,
    const char *version_message, const char *log, const char *log_message);

#endif
