#ifndef OSTRELIN_COMMON_SAFE_WALK_H
#define OSTRELIN_COMMON_SAFE_WALK_H

#include <limits.h>

#include <sys/stat.h>
#include <sys/types.h>

#include "common/sizes.h"

/*
 * The walk behind safe_file.h's reading and replacing, and its trust rules:
 * who may have made a link or may write to a file, by owner, mode and ACL.
 */

/* As the kernel bounds a lookup's links. */
static const int max_links = 40;

/* The message for a file with a second name, which reading and replacing both refuse. */
extern const char hard_linked_message[];

/* A directory's path with one name more, as the walk and its messages keep it. */
enum { walk_path_size = PATH_MAX + NAME_MAX + 2 };

/*
 * Whether a user other than root or ME may write to the file open at FD
 * (its status ST): by its mode, where a group that may is root's alone,
 * or by its ACL.
 */
bool others_may_write(int fd, const struct stat *st, uid_t me);

/*
 * Whether nobody but root or ME can have put LINK (its own status) in the
 * directory DIR: the directory is theirs and nobody else may write to it,
 * or it is theirs and sticky, as /tmp is, and the link is theirs.
 */
bool made_by_root_or_me(int dir, const struct stat *link, uid_t me);

/*
 * The directory DIR as a descriptor to look names up in, or -1 with ERROR
 * set, which names FILE; its real path into *HERE if not NULL.  A relative
 * DIR starts from the current directory's real path.
 */
int walk(const char *file, const char *dir, char (&error)[error_size],
    char (*here)[walk_path_size] = nullptr);

/*
 * FILE's directory and its last name, as the shell would split them; false
 * for a FILE that can only name a directory.
 */
bool split_path(const char *file, char (&dir)[PATH_MAX], const char **base);

/* Whether the directory held at DIR is in /proc, whose links lead to open files. */
bool in_proc(int dir);

#endif
