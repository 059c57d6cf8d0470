#ifndef OSTRELIN_EXPORT_SW_VERSIONS_H
#define OSTRELIN_EXPORT_SW_VERSIONS_H

#include <stddef.h>

#include "common/sizes.h"

/* A name that SWUpdate reads whole: 1 to 64 printable ASCII bytes, no blank. */
bool sw_versions_name_ok(const char *name);

/*
 * VERSION (N bytes, no line end) as sw-versions holds it after its '=',
 * into OUT: its length.  SWUpdate would read a version of digits, letters,
 * dots, '-' and '+' as a number, making 2025.04 and 2025.4 the same, so
 * the '=' makes it compare bytes; each printable ASCII byte but the
 * backslash is kept, every other one, a space too, written as \xhh.
 */
size_t sw_versions_form(const char *version, size_t n, char (&out)[sw_versions_form_size]);

/*
 * NAME's line of SWUpdate's sw-versions, "NAME =FORM", from the version
 * line VERSION (N bytes, N > 0) into LINE: its length.
 */
size_t sw_versions_line(const char *name, const char *version, size_t n,
    char (&line)[sw_versions_line_size]);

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
