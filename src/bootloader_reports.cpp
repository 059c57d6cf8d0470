#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fcntl.h>
#include <unistd.h>

#include "bootloader_reports.h"

void
print_bootloader_version()
{
	char buf[128];

	/* The reason is left out: to the user every cause means "not there". */
	const int fd = open("/sys/firmware/devicetree/base/firmware/ostrelin/version",
	    O_RDONLY);
	if (fd == -1) {
		(void)fputs("Unable to retrieve bootloader version.\n", stderr);
		exit(1);
	}

	/* A version longer than the buffer is cut, not an error. */
	const ssize_t n = read(fd, buf, sizeof(buf));
	if (n == -1) {
		(void)fprintf(stderr,
		    "Failed to read bootloader version from device tree: %s\n",
		    strerror(errno));
		exit(1);
	}
	if (n == 0) {
		(void)fprintf(stderr,
		    "Failed to read bootloader version from device tree: %s\n",
		    "No data");
		exit(1);
	}
	(void)close(fd);

	/*
	 * A device-tree string ends in NUL, and that last byte becomes the
	 * line end, so the output has exactly as many bytes as were read.
	 */
	buf[n - 1] = '\n';

	/*
	 * One raw write keeps inner NULs and skips stdio, but a short write
	 * must not lose the tail and a failed one must not pass for success.
	 */
	const char *p = buf;
	auto left = static_cast<size_t>(n);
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

void
print_bootloader_log()
{
	/* One spare byte so the text can always be NUL-terminated. */
	char buf[4096 + 1];

	const int fd = open("/sys/firmware/devicetree/base/firmware/ostrelin/log",
	    O_RDONLY);
	if (fd == -1) {
		(void)fputs("Unable to retrieve bootloader log.\n", stderr);
		exit(1);
	}

	const ssize_t n = read(fd, buf, sizeof(buf) - 1);
	if (n == -1) {
		(void)fprintf(stderr,
		    "Failed to read bootloader log from device tree: %s\n",
		    strerror(errno));
		exit(1);
	}
	if (n == 0) {
		(void)fprintf(stderr,
		    "Failed to read bootloader log from device tree: %s\n",
		    "No data");
		exit(1);
	}
	(void)close(fd);
	buf[n] = '\0';

	/*
	 * Bootloaders often start their log with blank lines; only line
	 * feeds are dropped, so a CR or an indent still shows.
	 */
	const char *text = buf;
	while (*text == '\n')
		text++;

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
