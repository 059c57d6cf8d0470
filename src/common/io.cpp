/*
 * Carries partial writes through to the end, and fills closed descriptors among 0 to 2.
 */
#include <errno.h>

#include <fcntl.h>
#include <unistd.h>

#include "common/io.h"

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

bool
reserve_standard_streams()
{
	// Upwards, as open takes the lowest free number: with 0 and 2 closed, trying 2 first would
	// yield 0.
	for (int fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) == -1 && errno == EBADF &&
		    open("/", O_PATH | O_CLOEXEC) != fd)
			return false;
	return true;
}
