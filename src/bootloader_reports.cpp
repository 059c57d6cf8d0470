#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fcntl.h>
#include <unistd.h>

#include "bootloader_reports.h"

/*
 * The user is told only that the property is not there; the exports still
 * tell a node that is absent from one that they may not open.
 */
static bootloader_failure
open_failure()
{
	return errno == ENOENT || errno == ENOTDIR ? bootloader_missing :
						     bootloader_unreadable;
}

/*
 * Each report reads its own property, written out on its own: they differ
 * in their buffers and in how they shape the text, and each opens its file
 * read-only with no other flag, since no program here starts another while
 * it holds the descriptor.  The descriptor is closed on every path, for the
 * exports, which go on after a failed reading.
 */
size_t
read_bootloader_version(char (&text)[128],
    char (&message)[bootloader_message_size], bootloader_failure *failure)
{
	const int fd = open("/sys/firmware/devicetree/base/firmware/ostrelin/version", O_RDONLY);
	if (fd == -1) {
		*failure = open_failure();
		(void)snprintf(message, sizeof(message), "Unable to retrieve bootloader version.");
		return 0;
	}
	/* A version longer than the buffer is cut, not an error. */
	const ssize_t n = read(fd, text, sizeof(text));
	const int error = errno;
	(void)close(fd);
	if (n <= 0) {
		*failure = n == 0 ? bootloader_empty : bootloader_unreadable;
		(void)snprintf(message, sizeof(message),
		    "Failed to read bootloader version from device tree: %s",
		    n == 0 ? "No data" : strerror(error));
		return 0;
	}
	*failure = bootloader_ok;

	/*
	 * A device-tree string ends in NUL, and that last byte becomes the
	 * line end, so the output has exactly as many bytes as were read.
	 */
	text[n - 1] = '\n';
	return static_cast<size_t>(n);
}

void
print_bootloader_version()
{
	char buf[128];
	char message[bootloader_message_size];
	bootloader_failure failure;

	const size_t n = read_bootloader_version(buf, message, &failure);
	if (n == 0) {
		(void)fprintf(stderr, "%s\n", message);
		exit(1);
	}

	/*
	 * One raw write keeps inner NULs and skips stdio, but a short write
	 * must not lose the tail and a failed one must not pass for success.
	 */
	const char *p = buf;
	size_t left = n;
	while (left > 0) {
		const ssize_t w = write(STDOUT_FILENO, p, left);
		if (w == -1) {
			(void)fprintf(stderr,
			    "Failed to write bootloader version: %s\n",
			    strerror(errno));
			exit(1);
		}
		p += w;
		left -= static_cast<size_t>(w);
	}
}

const char *
read_bootloader_log(char (&text)[4096 + 1],
    char (&message)[bootloader_message_size], bootloader_failure *failure)
{
	const int fd = open("/sys/firmware/devicetree/base/firmware/ostrelin/log", O_RDONLY);
	if (fd == -1) {
		*failure = open_failure();
		(void)snprintf(message, sizeof(message), "Unable to retrieve bootloader log.");
		return nullptr;
	}
	/* The spare byte is for the NUL that ends the text. */
	const ssize_t n = read(fd, text, sizeof(text) - 1);
	const int error = errno;
	(void)close(fd);
	if (n <= 0) {
		*failure = n == 0 ? bootloader_empty : bootloader_unreadable;
		(void)snprintf(message, sizeof(message),
		    "Failed to read bootloader log from device tree: %s",
		    n == 0 ? "No data" : strerror(error));
		return nullptr;
	}
	*failure = bootloader_ok;
	text[n] = '\0';

	/*
	 * Bootloaders often start their log with blank lines; only line
	 * feeds are dropped, so a CR or an indent still shows.
	 */
	const char *start = text;
	while (*start == '\n')
		start++;
	return start;
}

void
print_bootloader_log()
{
	char buf[4096 + 1];
	char message[bootloader_message_size];
	bootloader_failure failure;

	const char *text = read_bootloader_log(buf, message, &failure);
	if (text == nullptr) {
		(void)fprintf(stderr, "%s\n", message);
		exit(1);
	}

	/*
	 * The text ends at its first NUL.  The flush is done here rather than
	 * at exit so that a full disk or a closed output is reported.
	 */
	if (fputs(text, stdout) == EOF || fflush(stdout) == EOF) {
		(void)fprintf(stderr, "Failed to write bootloader log: %s\n",
		    strerror(errno));
		exit(1);
	}
}
