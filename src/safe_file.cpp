#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "safe_file.h"

/* As the kernel bounds a lookup's links. */
static const int max_links = 40;
/* statfs's f_type of /proc, whose links (/proc/self/fd/1) are no names. */
static const long proc_magic = 0x9fa0;

static const char hard_linked[] = "refusing a file with more than one link";

/*
 * PATH, a directory's, with NAME: the walk's real path, and a path for
 * messages; false where it does not fit, since a ".." after it would then
 * go back from a path that is not the one walked.
 */
static bool
join(char (&out)[PATH_MAX + NAME_MAX + 2], const char *path, const char *name)
{
	const int n = snprintf(out, sizeof(out), "%s/%s", strcmp(path, "/") == 0 ? "" : path,
	    name);
	return n >= 0 && static_cast<size_t>(n) < sizeof(out);
}

/*
 * Whether the ACL of the file open at FD lets a user other than root or ME
 * write to it, which its mode does not show: a named user's or group's
 * entry, or the owning group's beside them.  Without an ACL, its mode
 * says it all.  One that cannot be read lets anyone, as far as we know.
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

/*
 * Whether a user other than root or ME may write to the file open at FD
 * (its status ST): by its mode, where a group that may is root's alone,
 * or by its ACL.
 */
static bool
others_may_write(int fd, const struct stat *st, uid_t me)
{
	return (st->st_mode & S_IWOTH) != 0 ||
	    ((st->st_mode & S_IWGRP) != 0 && st->st_gid != 0) ||
	    acl_lets_others_write(fd, st, me);
}

/*
 * Whether nobody but root or ME can have put LINK (its own status) in the
 * directory DIR: the directory is theirs and nobody else may write to it,
 * or it is theirs and sticky, as /tmp is, and the link is theirs.
 */
static bool
made_by_us(int dir, const struct stat *link, uid_t me)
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
	char (*why)[safe_file_why_size];
	int fd;
	int links;
	uid_t me;
	char here[PATH_MAX + NAME_MAX + 2];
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
		(void)snprintf(*w->why, sizeof(*w->why), "%s: cannot enter /", w->file);
	return w->fd != -1;
}

/* The next name of the walk into NAME; false for one that is too long. */
static bool
take_name(walk_state *w, char (&name)[NAME_MAX + 1])
{
	const size_t len = strcspn(w->next, "/");
	if (len > NAME_MAX) {
		(void)snprintf(*w->why, sizeof(*w->why), "%s: a name on its way is too long",
		    w->file);
		return false;
	}
	memcpy(name, w->next, len);
	name[len] = '\0';
	w->next += len + (w->next[len] == '/');
	return true;
}

/* The link LINK (its status ST), at AT, if it may be followed: its target
 * goes before the names still to go. */
static bool
follow(walk_state *w, int link, const struct stat *st, const char *at)
{
	if (!made_by_us(w->fd, st, w->me)) {
		(void)snprintf(*w->why, sizeof(*w->why),
		    "%s: refusing to follow %s, a symbolic link that another user could have made",
		    w->file, at);
		return false;
	}
	if (++w->links > max_links) {
		(void)snprintf(*w->why, sizeof(*w->why), "%s: too many symbolic links on its way",
		    w->file);
		return false;
	}
	char target[PATH_MAX + 1];
	/* The link's own bytes, a newline at its end too. */
	const ssize_t n = readlinkat(link, "", target, sizeof(target));
	if (n <= 0 || (size_t)n >= sizeof(target)) {
		(void)snprintf(*w->why, sizeof(*w->why), "%s: cannot read the link %s: %s", w->file,
		    at, n == -1 ? strerror(errno) : "too long");
		return false;
	}
	target[n] = '\0';
	char joined[sizeof(w->rest)];
	if ((size_t)snprintf(joined, sizeof(joined), "%s/%s", target, w->next) >= sizeof(joined)) {
		(void)snprintf(*w->why, sizeof(*w->why), "%s: its path is too long", w->file);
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
	char at[PATH_MAX + NAME_MAX + 2];
	if (!join(at, w->here, name)) {
		(void)snprintf(*w->why, sizeof(*w->why), "%s: its path is too long", w->file);
		return false;
	}
	/* Whatever is there now is what is looked at and entered. */
	const int fd = openat(w->fd, name, walk_flags);
	struct stat st;
	if (fd == -1 || fstat(fd, &st) == -1) {
		(void)snprintf(*w->why, sizeof(*w->why),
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
		(void)snprintf(*w->why, sizeof(*w->why), "%s: %s is not a directory", w->file, at);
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

/*
 * The directory DIR as a descriptor to look names up in, or -1 with WHY
 * set.  A relative DIR starts from the current directory's real path.
 */
static int
walk(const char *file, const char *dir, char (&why)[safe_file_why_size],
    char (*here)[PATH_MAX + NAME_MAX + 2] = nullptr)
{
	static walk_state w;
	w.file = file;
	w.why = &why;
	w.fd = -1;
	w.links = 0;
	w.me = geteuid();
	char cwd[PATH_MAX] = "";
	if (dir[0] != '/' && getcwd(cwd, sizeof(cwd)) == nullptr) {
		(void)snprintf(why, sizeof(why), "%s: cannot tell the current directory: %s", file,
		    strerror(errno));
		return -1;
	}
	if ((size_t)snprintf(w.rest, sizeof(w.rest), "%s/%s", cwd, dir) >= sizeof(w.rest)) {
		(void)snprintf(why, sizeof(why), "%s: its path is too long", file);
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

/*
 * FILE's directory and its last name, as the shell would split them; false
 * for a FILE that can only name a directory.
 */
static bool
split(const char *file, char (&dir)[PATH_MAX], const char **base)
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

/* Whether the directory held at DIR is in /proc, whose links lead to open files. */
static bool
in_proc(int dir)
{
	struct statfs fs;
	return fstatfs(dir, &fs) == -1 || fs.f_type == proc_magic;
}

/*
 * Whether the link NAME in DIR leads, through however many links, to a
 * regular file or to nothing: one that a file may take the place of, as
 * rename does.  A link to a device, a FIFO or a directory, or one that
 * goes through /proc (/dev/stdout), names what another program reads or
 * writes.
 */
static bool
links_to_a_file(int dir, const char *name)
{
	int at = openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
	char hop[PATH_MAX];
	(void)snprintf(hop, sizeof(hop), "%s", name);
	bool ok = false;
	for (int links = 0; at != -1 && links <= max_links; links++) {
		struct stat st;
		if (fstatat(at, hop, &st, AT_SYMLINK_NOFOLLOW) == -1) {
			ok = errno == ENOENT;
			break;
		}
		if (!S_ISLNK(st.st_mode) || in_proc(at)) {
			ok = S_ISREG(st.st_mode);
			break;
		}
		char target[PATH_MAX];
		const ssize_t n = readlinkat(at, hop, target, sizeof(target) - 1);
		if (n <= 0)
			break;
		target[n] = '\0';
		char next_dir[PATH_MAX];
		const char *base;
		if (!split(target, next_dir, &base))
			break;
		const int next = openat(at, next_dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
		ok = next == -1 && errno == ENOENT;
		(void)close(at);
		at = next;
		(void)snprintf(hop, sizeof(hop), "%s", base);
	}
	if (at != -1)
		(void)close(at);
	return ok;
}

/* The new file's name ends in six of these. */
static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

/* A name for the new file, which others should not guess. */
static void
new_name(char (&name)[NAME_MAX + 1], const char *base)
{
	unsigned char random[6];
	if (getrandom(random, sizeof(random), GRND_NONBLOCK) != (ssize_t)sizeof(random)) {
		/* Early in a boot the kernel may have no entropy yet. */
		struct timespec now;
		(void)clock_gettime(CLOCK_MONOTONIC, &now);
		uint64_t x = (uint64_t)now.tv_nsec ^ ((uint64_t)getpid() << 32);
		for (unsigned char &r : random) {
			x = x * 6364136223846793005ULL + 1442695040888963407ULL;
			r = (unsigned char)(x >> 56);
		}
	}
	char suffix[7];
	for (size_t i = 0; i < 6; i++)
		suffix[i] = letters[random[i] % (sizeof(letters) - 1)];
	suffix[6] = '\0';
	(void)snprintf(name, sizeof(name), ".%s.%s", base, suffix);
}

/*
 * A run that was killed may have left its new file; the names start with a
 * dot and do not end in .prom, so node_exporter never reads them.  Only a
 * name that new_name could have made, of a file of the caller's own, is
 * one: anything else there is somebody else's.
 */
static void
remove_leftovers(int dir, const char *base)
{
	const int fd = dup(dir);
	DIR *d = fd == -1 ? nullptr : fdopendir(fd);
	if (d == nullptr) {
		if (fd != -1)
			(void)close(fd);
		return;
	}
	const size_t len = strlen(base);
	for (struct dirent *e; (e = readdir(d)) != nullptr;) {
		const char *n = e->d_name;
		struct stat st;
		if (strlen(n) == len + 8 && n[0] == '.' && strncmp(n + 1, base, len) == 0 &&
		    n[len + 1] == '.' && strspn(n + len + 2, letters) == 6 &&
		    fstatat(dir, n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
		    st.st_uid == geteuid())
			(void)unlinkat(dir, n, 0);
	}
	(void)closedir(d);
}

bool
write_all(int fd, const char *text, size_t len)
{
	while (len > 0) {
		const ssize_t w = write(fd, text, len);
		if (w == -1) {
			if (errno == EINTR)
				continue;
			return false;
		}
		text += w;
		len -= (size_t)w;
	}
	return true;
}

/*
 * Creates, writes, flushes and renames the new file in DIR, which is held
 * open to read, so that every name is looked up there.
 */
static bool
replace_in(int dir, const char *file, const char *base, const char *text, size_t len,
    char (&why)[safe_file_why_size])
{
	char name[NAME_MAX + 1];
	int fd = -1;
	for (int tries = 0; fd == -1 && tries < 100; tries++) {
		new_name(name, base);
		/* Never a link, never what was there: a file of our own. */
		fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
		    0644);
		if (fd == -1 && errno != EEXIST)
			break;
	}
	if (fd == -1) {
		(void)snprintf(why, sizeof(why), "cannot write %s: %s", file, strerror(errno));
		return false;
	}
	struct stat ours;
	/*
	 * Flushed before the rename, or a power cut could leave FILE
	 * renamed but empty on file systems that small devices use.
	 */
	if (!write_all(fd, text, len) || fsync(fd) == -1 || fstat(fd, &ours) == -1) {
		(void)snprintf(why, sizeof(why), "cannot write %s: %s", file, strerror(errno));
		(void)close(fd);
		(void)unlinkat(dir, name, 0);
		return false;
	}
	if (close(fd) == -1) {
		(void)snprintf(why, sizeof(why), "cannot write %s: %s", file, strerror(errno));
		(void)unlinkat(dir, name, 0);
		return false;
	}
	/*
	 * Another user who may write here can move the new file aside and put
	 * something else under its name; that is caught before the rename,
	 * and after it, where the swap came in between.
	 */
	struct stat st;
	if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == -1) {
		(void)snprintf(why, sizeof(why),
		    "%s: another user removed the new file before it was put in place", file);
		return false;
	}
	if (st.st_dev != ours.st_dev || st.st_ino != ours.st_ino) {
		(void)snprintf(why, sizeof(why),
		    "%s: another user replaced the new file before it was put in place", file);
		return false;
	}
	if (renameat(dir, name, dir, base) == -1) {
		const int error = errno;
		if (error == ENOENT) {
			(void)snprintf(why, sizeof(why),
			    "%s: another user removed the new file before it was put in place", file);
			return false;
		}
		(void)snprintf(why, sizeof(why), "cannot put the new %s in place: %s", file,
		    strerror(error));
		(void)unlinkat(dir, name, 0);
		return false;
	}
	/* The rename itself is durable only once the directory is. */
	if (fsync(dir) == -1) {
		(void)snprintf(why, sizeof(why), "cannot write %s: %s", file, strerror(errno));
		return false;
	}
	if (fstatat(dir, base, &st, AT_SYMLINK_NOFOLLOW) == -1 || st.st_dev != ours.st_dev ||
	    st.st_ino != ours.st_ino) {
		(void)snprintf(why, sizeof(why),
		    "%s: another user replaced the new file before it was put in place", file);
		return false;
	}
	return true;
}

bool
replace_file(const char *file, const char *text, size_t len,
    char (&why)[safe_file_why_size])
{
	char dir[PATH_MAX];
	const char *base;
	if (!split(file, dir, &base)) {
		(void)snprintf(why, sizeof(why), "%s: is a directory", file);
		return false;
	}
	const int path = walk(file, dir, why);
	if (path == -1)
		return false;
	struct stat st;
	if (fstatat(path, base, &st, 0) == 0 && S_ISDIR(st.st_mode)) {
		(void)snprintf(why, sizeof(why), "%s: is a directory", file);
		(void)close(path);
		return false;
	}
	/*
	 * Only a regular file is replaced, as rename's users (install,
	 * logrotate) replace only those: a device, a FIFO, a socket or a
	 * link left there (such as /dev/stdout) is another program's way in
	 * or out, which a file in its place would break until the next boot.
	 */
	const bool there = fstatat(path, base, &st, AT_SYMLINK_NOFOLLOW) == 0;
	const char *refused = !there                 ? nullptr :
	    S_ISLNK(st.st_mode)                      ? (links_to_a_file(path, base) ? nullptr :
							  "it links to what is not a regular file") :
	    !S_ISREG(st.st_mode)                     ? "it is not a regular file" :
						       nullptr;
	if (refused != nullptr || (there && S_ISREG(st.st_mode) && st.st_nlink > 1)) {
		if (refused != nullptr)
			(void)snprintf(why, sizeof(why), "cannot write %s: %s", file, refused);
		else
			(void)snprintf(why, sizeof(why), "%s: %s", file, hard_linked);
		(void)close(path);
		return false;
	}
	const int fd = openat(path, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	const int error = errno;
	(void)close(path);
	if (fd == -1) {
		(void)snprintf(why, sizeof(why), "cannot write %s: %s", file, strerror(error));
		return false;
	}
	remove_leftovers(fd, base);

	/*
	 * A signal that would end the process waits while the new file
	 * exists, so that it never stays behind.
	 */
	sigset_t ending;
	sigset_t before;
	(void)sigemptyset(&ending);
	(void)sigaddset(&ending, SIGHUP);
	(void)sigaddset(&ending, SIGINT);
	(void)sigaddset(&ending, SIGTERM);
	(void)sigprocmask(SIG_BLOCK, &ending, &before);
	(void)umask(022);
	const bool done = replace_in(fd, file, base, text, len, why);
	(void)close(fd);
	(void)sigprocmask(SIG_SETMASK, &before, nullptr);
	return done;
}

void
follow_last_link(const char *file, char (&path)[PATH_MAX])
{
	(void)snprintf(path, sizeof(path), "%s", file);
	for (int links = 0; links < max_links; links++) {
		char dir[PATH_MAX];
		const char *base;
		char why[safe_file_why_size];
		char here[PATH_MAX + NAME_MAX + 2];
		if (!split(path, dir, &base))
			return;
		const int fd = walk(path, dir, why, &here);
		if (fd == -1)
			return;
		struct stat st;
		char target[PATH_MAX];
		ssize_t n = -1;
		if (fstatat(fd, base, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
		    !in_proc(fd) && made_by_us(fd, &st, geteuid()))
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
open_file(const char *file, char (&why)[safe_file_why_size])
{
	char dir[PATH_MAX];
	const char *base;
	if (!split(file, dir, &base)) {
		(void)snprintf(why, sizeof(why), "%s: is a directory", file);
		return -1;
	}
	const int path = walk(file, dir, why);
	if (path == -1)
		return -1;
	const int fd = openat(path, base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	const int error = errno;
	(void)close(path);
	struct stat st;
	if (fd == -1) {
		/* A socket, or a device with no driver, cannot be opened at all. */
		(void)snprintf(why, sizeof(why), "cannot read %s: %s", file,
		    error == ELOOP ? "it is a symbolic link" :
		    error == ENXIO ? "it is not a regular file" :
				     strerror(error));
		/* The caller may tell a file that is not there from others. */
		errno = error;
		return -1;
	}
	if (fstat(fd, &st) == -1 || !S_ISREG(st.st_mode)) {
		(void)snprintf(why, sizeof(why), "cannot read %s: it is not a regular file", file);
		(void)close(fd);
		return -1;
	}
	/*
	 * Where the kernel lets anyone link a file that they cannot read
	 * (fs.protected_hardlinks=0), a second name may be another user's way
	 * to a file of root's; and a file of another user's is theirs to swap.
	 */
	/* And one that another user may write is theirs to change. */
	const char *refused = st.st_nlink > 1 ? hard_linked :
	    st.st_uid != 0 && st.st_uid != geteuid() ? "refusing a file that another user owns" :
	    others_may_write(fd, &st, geteuid())    ? "refusing a file that another user may write" :
						      nullptr;
	if (refused != nullptr) {
		(void)snprintf(why, sizeof(why), "cannot read %s: %s", file, refused);
		(void)close(fd);
		return -1;
	}
	return fd;
}

long
read_file(const char *file, char *buf, size_t max, bool missing_ok,
    struct timespec *changed, char (&why)[safe_file_why_size])
{
	const int fd = open_file(file, why);
	if (fd == -1)
		return missing_ok && errno == ENOENT ? 0 : -1;
	struct stat st;
	if (changed != nullptr && fstat(fd, &st) == 0)
		*changed = st.st_mtim;
	size_t got = 0;
	int error = 0;
	for (;;) {
		/* One byte more than may be, to tell a longer file. */
		const ssize_t n = read(fd, buf + got, max + 1 - got);
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1) {
			error = errno;
			break;
		}
		got += static_cast<size_t>(n);
		if (n == 0 || got > max)
			break;
	}
	(void)close(fd);
	if (error != 0) {
		(void)snprintf(why, sizeof(why), "cannot read %s: %s", file, strerror(error));
		return -1;
	}
	if (got > max) {
		(void)snprintf(why, sizeof(why), "%s: longer than %zu bytes", file, max);
		return -1;
	}
	return static_cast<long>(got);
}

bool
hold_standard_streams()
{
	for (int fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) == -1 && errno == EBADF &&
		    open("/", O_PATH | O_CLOEXEC) != fd)
			return false;
	return true;
}
