#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/safe_file.h"
#include "common/safe_walk.h"

void
follow_last_link(const char *file, char (&path)[PATH_MAX])
{
	(void)snprintf(path, sizeof(path), "%s", file);
	for (int links = 0; links < max_links; links++) {
		char dir[PATH_MAX];
		const char *base;
		char error[error_size];
		char here[walk_path_size];
		if (!split_path(path, dir, &base))
			return;
		const int fd = walk(path, dir, error, &here);
		if (fd == -1)
			return;
		struct stat st;
		char target[PATH_MAX];
		ssize_t n = -1;
		if (fstatat(fd, base, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
		    !in_proc(fd) && made_by_root_or_me(fd, &st, geteuid()))
			n = readlinkat(fd, base, target, sizeof(target));
		(void)close(fd);
		if (n <= 0 || (size_t)n >= sizeof(target))
			return;
		target[n] = '\0';
		char next[PATH_MAX];
		const int len = target[0] == '/' ?
		    snprintf(next, sizeof(next), "%s", target) :
		    snprintf(next, sizeof(next), "%s/%s", strcmp(here, "/") == 0 ? "" : here, target);
		if (len < 0 || (size_t)len >= sizeof(next))
			return;
		memcpy(path, next, sizeof(path));
	}
}

int
open_file(const char *file, char (&error)[error_size])
{
	char dir[PATH_MAX];
	const char *base;
	if (!split_path(file, dir, &base)) {
		(void)snprintf(error, sizeof(error), "%s: is a directory", file);
		return -1;
	}
	const int path = walk(file, dir, error);
	if (path == -1)
		return -1;
	const int fd = openat(path, base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	const int saved_errno = errno;
	(void)close(path);
	struct stat st;
	if (fd == -1) {
		/* A socket, or a device with no driver, cannot be opened at all. */
		(void)snprintf(error, sizeof(error), "cannot read %s: %s", file,
		    saved_errno == ELOOP ? "it is a symbolic link" :
		    saved_errno == ENXIO ? "it is not a regular file" :
				     strerror(saved_errno));
		/* The caller may tell a file that is not there from others. */
		errno = saved_errno;
		return -1;
	}
	if (fstat(fd, &st) == -1 || !S_ISREG(st.st_mode)) {
		(void)snprintf(error, sizeof(error), "cannot read %s: it is not a regular file", file);
		(void)close(fd);
		return -1;
	}
	/*
	 * Where the kernel lets anyone link a file that they cannot read
	 * (fs.protected_hardlinks=0), a second name may be another user's way
	 * to a file of root's; a file of another user's is theirs to swap, and
	 * one that another user may write is theirs to change.
	 */
	const char *refused = st.st_nlink > 1 ? hard_linked_message :
	    st.st_uid != 0 && st.st_uid != geteuid() ? "refusing a file that another user owns" :
	    others_may_write(fd, &st, geteuid())    ? "refusing a file that another user may write" :
						      nullptr;
	if (refused != nullptr) {
		(void)snprintf(error, sizeof(error), "cannot read %s: %s", file, refused);
		(void)close(fd);
		return -1;
	}
	return fd;
}

long
read_file(const char *file, char *buf, size_t max, bool missing_ok,
    struct timespec *changed, char (&error)[error_size])
{
	const int fd = open_file(file, error);
	if (fd == -1)
		return missing_ok && errno == ENOENT ? 0 : -1;
	struct stat st;
	if (changed != nullptr && fstat(fd, &st) == 0)
		*changed = st.st_mtim;
	size_t got = 0;
	int saved_errno = 0;
	for (;;) {
		/* One byte more than may be, to tell a longer file. */
		const ssize_t n = read(fd, buf + got, max + 1 - got);
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1) {
			saved_errno = errno;
			break;
		}
		got += static_cast<size_t>(n);
		if (n == 0 || got > max)
			break;
	}
	(void)close(fd);
	if (saved_errno != 0) {
		(void)snprintf(error, sizeof(error), "cannot read %s: %s", file, strerror(saved_errno));
		return -1;
	}
	if (got > max) {
		(void)snprintf(error, sizeof(error), "%s: longer than %zu bytes", file, max);
		return -1;
	}
	return static_cast<long>(got);
}
