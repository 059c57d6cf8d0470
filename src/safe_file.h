#ifndef OSTRELIN_SAFE_FILE_H
#define OSTRELIN_SAFE_FILE_H

#include <limits.h>
#include <stddef.h>
#include <time.h>

/*
 * Files that root writes or reads by name in directories that other users
 * may own or write to.  Each name is looked up in a directory that is held
 * open, one at a time from the root, and a symbolic link is followed only
 * where nobody but root or the caller could have made it: in a directory of
 * theirs that no other user may write to (by its mode or by its ACL; a
 * group that may is root's alone), or, in a sticky directory of theirs such
 * as /tmp, a link of theirs.
 *
 * On failure each gives false or -1 with one line, without its newline,
 * in WHY, which names FILE.
 */
enum { safe_file_why_size = 2 * 4096 + 256 };

/*
 * Puts TEXT in place of FILE: a new file beside it, created (never opened)
 * and written whole, flushed to the device, then renamed over FILE, and the
 * directory flushed too.  FILE is left as it was when anything fails, and a
 * FILE with more than one link is refused.
 */
bool replace_file(const char *file, const char *text, size_t len,
    char (&why)[safe_file_why_size]);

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
int open_file(const char *file, char (&why)[safe_file_why_size]);

/*
 * Up to MAX bytes of FILE (opened as open_file does) into BUF, and its
 * time of last change into *CHANGED if not NULL: their count, or -1 when
 * FILE cannot be read or is longer.  A file that is not there reads as
 * empty where MISSING_OK.
 */
long read_file(const char *file, char *buf, size_t max, bool missing_ok,
    struct timespec *changed, char (&why)[safe_file_why_size]);

/* All of TEXT to FD, however many writes it takes; false with errno set. */
bool write_all(int fd, const char *text, size_t len);

/*
 * Gives each standard stream that is closed a descriptor that every write
 * fails on, as on a closed one, so that no file of ours can take its place
 * and have a message land in it; false when none can be had.
 */
bool hold_standard_streams();

#endif
