#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "common/safe_walk.h"

/* statfs's f_type of /proc, whose links (/proc/self/fd/1) are no names. */
static const long proc_magic = 0x9fa0;

const char hard_linked_message[] = "refusing a file with more than one link";

/*
 * PATH, a directory's, with NAME: the walk's real path, and a path for
 * messages; false where it does not fit, since a ".." after it would then
 * go back from a path that is not the one walked.
 */
static bool
join(char (&out)[walk_path_size], const char *path, const char *name)
{
	const int n = snprintf(out, sizeof(out), "%s/%s", strcmp(path, "/") == 0 ? "" : path,
	    name);
	return n >= 0 && static_cast<size_t>(n) < sizeof(out);
}

/*
 * Whether the ACL of the file open at FD lets a user other than root or ME
 * write to it, which its mode does not show: a named user's or group's
 * entry, or the owning group's beside them.  Without an ACL, its mode
 * says it all.  One that cannot be read is taken to let anyone write.
 */
static bool
acl_lets_others_write(int fd, const struct stat *st, uid_t me)
{
	/* The kernel's own layout: a version, then entries of 8 bytes. */
	unsigned char acl[4 + 8 * 64];
	const ssize_t n = fgetxattr(fd, "system.posix_acl_access", acl, sizeof(acl));
	if (n == -1)
		return !(errno == ENODATA || errno == ENOTSUP);
	if (n < 4 || (n - 4) % 8 != 0)
		return true;
	uint16_t mask = 07;
	for (ssize_t i = 4; i < n; i += 8) {
		uint16_t tag;
		uint16_t perm;
		memcpy(&tag, acl + i, 2);
		memcpy(&perm, acl + i + 2, 2);
		if (tag == 0x10)
			mask = perm;
	}
	for (ssize_t i = 4; i < n; i += 8) {
		uint16_t tag;
		uint16_t perm;
		uint32_t id;
		memcpy(&tag, acl + i, 2);
		memcpy(&perm, acl + i + 2, 2);
		memcpy(&id, acl + i + 4, 4);
		const bool writes = (perm & mask & 02) != 0;
		if (tag == 0x02 && writes && id != 0 && id != me)
			return true;
		if (tag == 0x04 && writes && st->st_gid != 0)
			return true;
		if (tag == 0x08 && writes && id != 0)
			return true;
		if (tag == 0x20 && (perm & 02) != 0)
			return true;
	}
	return false;
}

bool
others_may_write(int fd, const struct stat *st, uid_t me)
{
	return (st->st_mode & S_IWOTH) != 0 ||
	    ((st->st_mode & S_IWGRP) != 0 && st->st_gid != 0) ||
	    acl_lets_others_write(fd, st, me);
}

bool
made_by_root_or_me(int dir, const struct stat *link, uid_t me)
{
	struct stat st;
	if (fstat(dir, &st) == -1 || (st.st_uid != 0 && st.st_uid != me))
		return false;
	/* DIR is held with O_PATH, whose ACL cannot be read through it. */
	const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	const bool others = fd == -1 || others_may_write(fd, &st, me);
	if (fd != -1)
		(void)close(fd);
	if (!others)
		return true;
	/*
	 * Anyone may make a second name of a link of root's where the kernel
	 * lets them link what is not theirs (fs.protected_hardlinks=0).
	 */
	return (st.st_mode & S_ISVTX) != 0 && (link->st_uid == 0 || link->st_uid == me) &&
	    link->st_nlink == 1;
}

/*
 * Where a walk has got to: the directory held (O_PATH, so that one that may
 * only be searched is passed too), its real path for messages, and the
 * names still to go, into which a link's target is put.
 */
struct walk_state {
	const char *file;
	char (*error)[error_size];
	int fd;
	int links;
	uid_t me;
	char here[walk_path_size];
	char rest[2 * PATH_MAX];
	char *next;
};

static const int walk_flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

static bool
walk_from_root(walk_state *w)
{
	if (w->fd != -1)
		(void)close(w->fd);
	w->fd = open("/", walk_flags | O_DIRECTORY);
	(void)snprintf(w->here, sizeof(w->here), "/");
	if (w->fd == -1)
		(void)snprintf(*w->error, sizeof(*w->error), "%s: cannot enter /", w->file);
	return w->fd != -1;
}

/* The next name of the walk into NAME; false for one that is too long. */
static bool
take_name(walk_state *w, char (&name)[NAME_MAX + 1])
{
	const size_t len = strcspn(w->next, "/");
	if (len > NAME_MAX) {
		(void)snprintf(*w->error, sizeof(*w->error), "%s: a name on its way is too long",
		    w->file);
		return false;
	}
	memcpy(name, w->next, len);
	name[len] = '\0';
	w->next += len + (w->next[len] == '/');
	return true;
}

/* Along the link LINK (its status ST) at AT, where it may be followed: its target goes first. */
static bool
follow(walk_state *w, int link, const struct stat *st, const char *at)
{
	if (!made_by_root_or_me(w->fd, st, w->me)) {
		(void)snprintf(*w->error, sizeof(*w->error),
		    "%s: refusing to follow %s, a symbolic link that another user could have made",
		    w->file, at);
		return false;
	}
	if (++w->links > max_links) {
		(void)snprintf(*w->error, sizeof(*w->error), "%s: too many symbolic links on its way",
		    w->file);
		return false;
	}
	char target[PATH_MAX + 1];
	/* The link's own bytes, a newline at its end too. */
	const ssize_t n = readlinkat(link, "", target, sizeof(target));
	if (n <= 0 || (size_t)n >= sizeof(target)) {
		(void)snprintf(*w->error, sizeof(*w->error), "%s: cannot read the link %s: %s", w->file,
		    at, n == -1 ? strerror(errno) : "too long");
		return false;
	}
	target[n] = '\0';
	char joined[sizeof(w->rest)];
	if ((size_t)snprintf(joined, sizeof(joined), "%s/%s", target, w->next) >= sizeof(joined)) {
		(void)snprintf(*w->error, sizeof(*w->error), "%s: its path is too long", w->file);
		return false;
	}
	memcpy(w->rest, joined, sizeof(w->rest));
	w->next = w->rest;
	return target[0] != '/' || walk_from_root(w);
}

/* One name further: into a directory, or along a link that may be followed. */
static bool
step(walk_state *w, const char *name)
{
	char at[walk_path_size];
	if (!join(at, w->here, name)) {
		(void)snprintf(*w->error, sizeof(*w->error), "%s: its path is too long", w->file);
		return false;
	}
	/* Whatever is there now is what is looked at and entered. */
	const int fd = openat(w->fd, name, walk_flags);
	struct stat st;
	if (fd == -1 || fstat(fd, &st) == -1) {
		(void)snprintf(*w->error, sizeof(*w->error),
		    errno == ENOENT ? "%s: %s does not exist" : "%s: cannot enter %s", w->file, at);
		if (fd != -1)
			(void)close(fd);
		return false;
	}
	if (S_ISLNK(st.st_mode)) {
		const bool followed = follow(w, fd, &st, at);
		(void)close(fd);
		return followed;
	}
	if (!S_ISDIR(st.st_mode)) {
		(void)snprintf(*w->error, sizeof(*w->error), "%s: %s is not a directory", w->file, at);
		(void)close(fd);
		return false;
	}
	(void)close(w->fd);
	w->fd = fd;
	if (strcmp(name, "..") != 0) {
		memcpy(w->here, at, sizeof(w->here));
		return true;
	}
	char *slash = strrchr(w->here, '/');
	slash[slash == w->here ? 1 : 0] = '\0';
	return true;
}

int
walk(const char *file, const char *dir, char (&error)[error_size],
    char (*here)[walk_path_size])
{
	static walk_state w;
	w.file = file;
	w.error = &error;
	w.fd = -1;
	w.links = 0;
	w.me = geteuid();
	char cwd[PATH_MAX] = "";
	if (dir[0] != '/' && getcwd(cwd, sizeof(cwd)) == nullptr) {
		(void)snprintf(error, sizeof(error), "%s: cannot tell the current directory: %s", file,
		    strerror(errno));
		return -1;
	}
	if ((size_t)snprintf(w.rest, sizeof(w.rest), "%s/%s", cwd, dir) >= sizeof(w.rest)) {
		(void)snprintf(error, sizeof(error), "%s: its path is too long", file);
		return -1;
	}
	w.next = w.rest;
	if (!walk_from_root(&w))
		return -1;
	while (*w.next != '\0') {
		char name[NAME_MAX + 1];
		if (!take_name(&w, name)) {
			(void)close(w.fd);
			return -1;
		}
		if (name[0] == '\0' || strcmp(name, ".") == 0)
			continue;
		if (!step(&w, name)) {
			(void)close(w.fd);
			return -1;
		}
	}
	if (here != nullptr)
		memcpy(*here, w.here, sizeof(*here));
	return w.fd;
}

bool
split_path(const char *file, char (&dir)[PATH_MAX], const char **base)
{
	const char *slash = strrchr(file, '/');
	*base = slash == nullptr ? file : slash + 1;
	if (**base == '\0' || strcmp(*base, ".") == 0 || strcmp(*base, "..") == 0)
		return false;
	if (slash == nullptr)
		(void)snprintf(dir, sizeof(dir), ".");
	else if (slash == file)
		(void)snprintf(dir, sizeof(dir), "/");
	else
		(void)snprintf(dir, sizeof(dir), "%.*s", (int)(slash - file), file);
	return true;
}

bool
in_proc(int dir)
{
	struct statfs fs;
	return fstatfs(dir, &fs) == -1 || fs.f_type == proc_magic;
}
