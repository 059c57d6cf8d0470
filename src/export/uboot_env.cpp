#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/safe_file.h"
#include "export/uboot_env.h"
#include "export/words.h"

static const char config_file[] = "/etc/fw_env.config";

/*
 * The smallest environment holds its CRC, a redundant copy's flag and one
 * byte; U-Boot's are kilobytes, so a megabyte is a line gone wrong.
 */
enum { config_max = 4096, env_min = 6, env_max = 1024 * 1024, number_max = 64 };

/*
 * FIELD as the tools read it, all of it, in BASE as strtoull takes it:
 * the offset in base 0 (decimal, 0x hexadecimal, 0 octal), the size in
 * base 16, with or without 0x, as their sscanf's %lx reads it.  strtoull
 * would take "-1" as the largest number rather than refuse it.
 */
static bool
parse_number(const char *field, size_t len, int base, unsigned long long *value)
{
	char s[number_max + 1];
	if (len > number_max || field[0] == '-')
		return false;
	memcpy(s, field, len);
	s[len] = '\0';
	char *end = nullptr;
	errno = 0;
	*value = strtoull(s, &end, base);
	return errno == 0 && end == s + len;
}

/*
 * "DEVICE OFFSET ENVSIZE" into COPY; the sector fields that may follow
 * matter only to a writer that erases.
 */
static bool
parse_config_line(const char *line, size_t n, uboot_env_copy *copy)
{
	const char *field[3];
	size_t len[3];
	size_t at = 0;
	for (int i = 0; i < 3; i++)
		if (!next_word(line, n, &at, &field[i], &len[i]))
			return false;
	/* pread's offset may be 32 bits wide on a 32-bit system. */
	const unsigned long long off_max = (1ULL << (sizeof(off_t) * CHAR_BIT - 1)) - 1;
	unsigned long long size = 0;
	if (len[0] >= sizeof(copy->device) || !parse_number(field[1], len[1], 0, &copy->offset) ||
	    !parse_number(field[2], len[2], 16, &size) || size < env_min || size > env_max ||
	    copy->offset > off_max - size)
		return false;
	memcpy(copy->device, field[0], len[0]);
	copy->device[len[0]] = '\0';
	copy->size = static_cast<size_t>(size);
	return true;
}

int
uboot_env_parse_config(const char *text, size_t len, uboot_env_copy (&copies)[2])
{
	/*
	 * A NUL is no text: the tools' C strings would end the line there,
	 * and a device's name would end inside its field.
	 */
	if (memchr(text, '\0', len) != nullptr)
		return 0;
	int count = 0;
	for (size_t i = 0; i < len;) {
		const char *line = text + i;
		const char *end = static_cast<const char *>(memchr(line, '\n', len - i));
		const size_t n = end != nullptr ? static_cast<size_t>(end - line) : len - i;
		i += n + 1;
		const char *first = nullptr;
		size_t first_len = 0;
		size_t at = 0;
		if (!next_word(line, n, &at, &first, &first_len) || first[0] == '#')
			continue;
		if (count == 2 || !parse_config_line(line, n, &copies[count]))
			return 0;
		count++;
	}
	/* The tools keep one size for both copies. */
	if (count == 2 && copies[0].size != copies[1].size)
		return 0;
	return count;
}

/*
 * COPY's bytes into BUF.  The device is only read, so a link to it, as
 * under /dev/disk/by-partlabel, is followed; O_NONBLOCK keeps a FIFO
 * from holding the open until it is refused.
 */
static bool
read_copy(const uboot_env_copy *copy, unsigned char *buf)
{
	const int fd = open(copy->device, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd == -1)
		return false;
	struct stat st;
	bool ok = fstat(fd, &st) == 0 &&
	    (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) &&
	    fcntl(fd, F_SETFL, 0) != -1;
	size_t got = 0;
	while (ok && got < copy->size) {
		const ssize_t n = pread(fd, buf + got, copy->size - got,
		    static_cast<off_t>(copy->offset + got));
		if (n == -1 && errno == EINTR)
			continue;
		ok = n > 0;
		if (ok)
			got += static_cast<size_t>(n);
	}
	(void)close(fd);
	return ok;
}

/*
 * zlib's CRC-32, a bit at a time: the environment is read once a run,
 * and a table would be a second copy of what these lines say.
 */
uint32_t
uboot_env_crc32(const unsigned char *b, size_t n)
{
	uint32_t crc = 0xffffffffU;
	for (size_t i = 0; i < n; i++) {
		crc ^= b[i];
		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ (0xedb88320U & (0U - (crc & 1U)));
	}
	return ~crc;
}

static bool
crc_good(const unsigned char *b, size_t size, size_t header)
{
	const uint32_t stored = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
	    static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
	return uboot_env_crc32(b + header, size - header) == stored;
}

/*
 * Which of two good copies U-Boot takes by their flags, 0 or 1: each save
 * gives the copy it writes the other's flag plus one, so the larger is
 * newer but where the count wrapped from 255 to 0.
 */
static int
newer_copy(unsigned char first, unsigned char second)
{
	if (first == 255 && second == 0)
		return 1;
	if (second == 255 && first == 0)
		return 0;
	return second > first ? 1 : 0;
}

bool
uboot_env_choose(const unsigned char *const (&copy)[2], int count, size_t size,
    const char **data, size_t *len)
{
	const size_t header = count == 2 ? 5 : 4;
	const bool good[2] = {crc_good(copy[0], size, header),
		count == 2 && crc_good(copy[1], size, header)};
	if (!good[0] && !good[1])
		return false;
	int pick = good[0] ? 0 : 1;
	if (good[0] && good[1])
		pick = newer_copy(copy[0][4], copy[1][4]);
	*data = reinterpret_cast<const char *>(copy[pick] + header);
	*len = size - header;
	return true;
}

uboot_env_failure
read_uboot_env(const char **data, size_t *len)
{
	static char text[config_max + 1];
	static char error[error_size];
	static uboot_env_copy copies[2];
	static unsigned char bufs[2][env_max];

	/* read_file leaves the open's errno, which tells a file that is not there. */
	errno = 0;
	const long got = read_file(config_file, text, config_max, false, nullptr, error);
	if (got == -1)
		return errno == ENOENT ? uboot_env_none : uboot_env_config;
	const int count = uboot_env_parse_config(text, static_cast<size_t>(got), copies);
	if (count == 0)
		return uboot_env_config;
	for (int i = 0; i < count; i++)
		if (!read_copy(&copies[i], bufs[i]))
			return uboot_env_unreadable;
	const unsigned char *const copy[2] = {bufs[0], bufs[1]};
	return uboot_env_choose(copy, count, copies[0].size, data, len) ? uboot_env_ok :
									   uboot_env_crc;
}

bool
uboot_env_lookup(const char *data, size_t len, const char *name, const char **value,
    size_t *value_len)
{
	const size_t name_len = strlen(name);
	bool found = false;
	/* The variables end at the first empty string, or with the data. */
	for (size_t i = 0; i < len && data[i] != '\0';) {
		const char *end = static_cast<const char *>(memchr(data + i, '\0', len - i));
		const size_t n = end != nullptr ? static_cast<size_t>(end - (data + i)) : len - i;
		/* U-Boot's import lets a later one of a name replace an earlier. */
		if (name_len > 0 && n > name_len && data[i + name_len] == '=' &&
		    memcmp(data + i, name, name_len) == 0) {
			*value = data + i + name_len + 1;
			*value_len = n - name_len - 1;
			found = true;
		}
		i += n + 1;
	}
	return found;
}
