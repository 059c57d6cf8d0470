#ifndef OSTRELIN_COMMON_SAFE_FILE_H
#define OSTRELIN_COMMON_SAFE_FILE_H

#include <limits.h>
#include <stddef.h>
#include <time.h>

#include "common/sizes.h"

/*
 * Files that root reads or replaces by name where other users may own or
 * write to a directory on the way: each name is looked up in the directory
 * held open before it, and a link is followed only where nobody but root
 * or the caller could have made it (safe_walk.h).  On failure each gives
 * false or -1 with one line in ERROR, without its newline, naming FILE.
 */

/*
 * Puts TEXT in place of FILE: a new file beside it, created (never opened)
 * and written whole, flushed to the device, then renamed over FILE, and the
 * directory flushed too.  FILE is left as it was when anything fails, and a
 * FILE with more than one link is refused.
 */
bool replace_file(const char *file, const char *text, size_t len,
    char (&error)[error_size]);

/*
 * The file that FILE names once a symbolic link at its last name is
 * followed, into PATH, where nobody but root or the caller could have made
 * the link (as for a link on the way), as often as the kernel would; FILE
 * itself where it is no such link.  So a file kept elsewhere, as on a
 * read-only root, is read and replaced where it is, and the link stays.
 * Any other link is left for the reading to refuse.
 */
void follow_last_link(const char *file, char (&path)[PATH_MAX]);

/*
 * FILE, a regular file of root's or the caller's with no other link,
 * opened to read; its last name may be no symbolic link.
 */
int open_file(const char *file, char (&error)[error_size]);

/*
 * Up to MAX bytes of FILE (opened as open_file does) into BUF, and its
 * time of last change into *CHANGED if not NULL: their count, or -1 when
 * FILE cannot be read or is longer.  A file that is not there reads as
 * empty where MISSING_OK.
 */
long read_file(const char *file, char *buf, size_t max, bool missing_ok,
    struct timespec *changed, char (&error)[error_size]);

#endif
