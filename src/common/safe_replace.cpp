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
#include <unistd.h>

#include "common/io.h"
#include "common/safe_file.h"
#include "common/safe_walk.h"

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
		if (!split_path(target, next_dir, &base))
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

/*
 * Creates, writes, flushes and renames the new file in DIR, which is held
 * open to read, so that every name is looked up there.
 */
static bool
replace_in_dir(int dir, const char *file, const char *base, const char *text, size_t len,
    char (&error)[error_size])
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
		(void)snprintf(error, sizeof(error), "cannot write %s: %s", file, strerror(errno));
		return false;
	}
	struct stat new_file;
	/*
	 * Flushed before the rename, or a power cut could leave FILE
	 * renamed but empty on file systems that small devices use.
	 */
	if (!write_all(fd, text, len) || fsync(fd) == -1 || fstat(fd, &new_file) == -1) {
		(void)snprintf(error, sizeof(error), "cannot write %s: %s", file, strerror(errno));
		(void)close(fd);
		(void)unlinkat(dir, name, 0);
		return false;
	}
	if (close(fd) == -1) {
		(void)snprintf(error, sizeof(error), "cannot write %s: %s", file, strerror(errno));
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
		(void)snprintf(error, sizeof(error),
		    "%s: another user removed the new file before it was put in place", file);
		return false;
	}
	if (st.st_dev != new_file.st_dev || st.st_ino != new_file.st_ino) {
		(void)snprintf(error, sizeof(error),
		    "%s: another user replaced the new file before it was put in place", file);
		return false;
	}
	if (renameat(dir, name, dir, base) == -1) {
		const int saved_errno = errno;
		if (saved_errno == ENOENT) {
			(void)snprintf(error, sizeof(error),
			    "%s: another user removed the new file before it was put in place", file);
			return false;
		}
		(void)snprintf(error, sizeof(error), "cannot put the new %s in place: %s", file,
		    strerror(saved_errno));
		(void)unlinkat(dir, name, 0);
		return false;
	}
	/* The rename itself is durable only once the directory is. */
	if (fsync(dir) == -1) {
		(void)snprintf(error, sizeof(error), "cannot write %s: %s", file, strerror(errno));
		return false;
	}
	if (fstatat(dir, base, &st, AT_SYMLINK_NOFOLLOW) == -1 || st.st_dev != new_file.st_dev ||
	    st.st_ino != new_file.st_ino) {
		(void)snprintf(error, sizeof(error),
		    "%s: another user replaced the new file before it was put in place", file);
		return false;
	}
	return true;
}

bool
replace_file(const char *file, const char *text, size_t len,
    char (&error)[error_size])
{
	char dir[PATH_MAX];
	const char *base;
	if (!split_path(file, dir, &base)) {
		(void)snprintf(error, sizeof(error), "%s: is a directory", file);
		return false;
	}
	const int path = walk(file, dir, error);
	if (path == -1)
		return false;
	struct stat st;
	if (fstatat(path, base, &st, 0) == 0 && S_ISDIR(st.st_mode)) {
		(void)snprintf(error, sizeof(error), "%s: is a directory", file);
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
			(void)snprintf(error, sizeof(error), "cannot write %s: %s", file, refused);
		else
			(void)snprintf(error, sizeof(error), "%s: %s", file, hard_linked_message);
		(void)close(path);
		return false;
	}
	const int fd = openat(path, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	const int saved_errno = errno;
	(void)close(path);
	if (fd == -1) {
		(void)snprintf(error, sizeof(error), "cannot write %s: %s", file, strerror(saved_errno));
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
	const bool done = replace_in_dir(fd, file, base, text, len, error);
	(void)close(fd);
	(void)sigprocmask(SIG_SETMASK, &before, nullptr);
	return done;
}
