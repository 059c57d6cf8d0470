/*
 * U-Boot's environment as the export reads it against Debian's
 * libubootenv, which SWUpdate and fw_printenv read it with, on the same
 * bytes: both refuse, or both give the same variables.  The input is
 * uboot_env's (its first byte says how many copies and whether each is
 * given a good CRC).  Where libubootenv itself departs from U-Boot, the
 * export follows U-Boot, and the target leaves that case out (below).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libuboot.h>

#include "check.h"
#include "export/uboot_env.h"

/*
 * The copies go to one file, the first at 0, a second after it, as
 * fw_env.config places them, both in a folder of the run's own (in
 * $TMPDIR, which tests/fuzz/run points into what it empties each time),
 * since libubootenv opens them by name.  Its name is the same each run:
 * libFuzzer learns from the strings that the reader compares, and a
 * random one would make each run fuzz other inputs.
 */
static char folder[1024];
static char image[sizeof(folder) + 16];
static char config_file[sizeof(folder) + 16];

static void
remove_files()
{
	(void)unlink(image);
	(void)unlink(config_file);
	(void)rmdir(folder);
}

/*
 * libubootenv 0.3.2 leaks the first value in libuboot_open where an
 * environment holds .flags twice (corpus/uboot_env/flags_twice); that is
 * its fault, not one the export could make, so LSan leaves out what
 * libubootenv allocated and still reports the rest.
 */
extern "C" __attribute__((used)) const char *
__lsan_default_suppressions()
{
	return "leak:libubootenv.so\n";
}

/* Makes PATH hold just the N bytes at B. */
static void
fill(const char *path, const void *b, size_t n)
{
	const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
	CHECK(fd != -1);
	CHECK(write(fd, b, n) == static_cast<ssize_t>(n));
	CHECK(close(fd) == 0);
}

/* How many of the variables in ENV (LEN bytes) are NAME's, as the export reads them. */
static int
entries_named(const char *env, size_t len, const char *name)
{
	const size_t name_len = strlen(name);
	int found = 0;
	for (size_t i = 0; i < len && env[i] != '\0';) {
		const char *end = static_cast<const char *>(memchr(env + i, '\0', len - i));
		const size_t n = end != nullptr ? static_cast<size_t>(end - (env + i)) : len - i;
		if (n > name_len && env[i + name_len] == '=' && memcmp(env + i, name, name_len) == 0)
			found++;
		i += n + 1;
	}
	return found;
}

extern "C" int
LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
	if (size < 1)
		return 0;
	if (folder[0] == '\0') {
		const char *tmp = getenv("TMPDIR");
		if (tmp == nullptr || tmp[0] == '\0') {
			(void)fprintf(stderr, "TMPDIR must name a folder of this run's own, as tests/fuzz/run sets it\n");
			abort();
		}
		CHECK(snprintf(folder, sizeof(folder), "%s/uboot-env", tmp) < static_cast<int>(sizeof(folder)));
		CHECK(mkdir(folder, 0700) == 0);
		(void)snprintf(image, sizeof(image), "%s/env.img", folder);
		(void)snprintf(config_file, sizeof(config_file), "%s/fw_env.config", folder);
		CHECK(atexit(remove_files) == 0);
	}
	const int count = (data[0] & 1) != 0 ? 2 : 1;
	const size_t copy_size = (size - 1) / static_cast<size_t>(count);
	if (copy_size < 6 || copy_size > 64 * 1024)
		return 0;
	const size_t header = count == 2 ? 5 : 4;
	const std::unique_ptr<unsigned char[]> bytes(new unsigned char[copy_size * 2]);
	for (int i = 0; i < count; i++) {
		unsigned char *b = bytes.get() + static_cast<size_t>(i) * copy_size;
		memcpy(b, data + 1 + static_cast<size_t>(i) * copy_size, copy_size);
		if ((data[0] & 2) != 0) {
			const uint32_t crc = uboot_env_crc32(b + header, copy_size - header);
			for (int k = 0; k < 4; k++)
				b[k] = static_cast<unsigned char>(crc >> (8 * k));
		}
	}
	/*
	 * Of two good copies, libubootenv 0.3.2 takes only a second that is
	 * the first's next (its flag one more, 0 after 255) and refuses the
	 * rest, where U-Boot takes the one with the larger flag, or the first
	 * of equal ones: the export does as U-Boot does, and those pairs are
	 * not compared.
	 */
	if (count == 2) {
		bool good[2];
		for (int i = 0; i < 2; i++) {
			const unsigned char *b = bytes.get() + static_cast<size_t>(i) * copy_size;
			const uint32_t stored = static_cast<uint32_t>(b[0]) |
			    static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
			    static_cast<uint32_t>(b[3]) << 24;
			good[i] = uboot_env_crc32(b + header, copy_size - header) == stored;
		}
		if (good[0] && good[1] &&
		    static_cast<unsigned char>(bytes[4] + 1) != bytes[copy_size + 4])
			return 0;
	}

	/*
	 * libubootenv 0.3.2 reads past its buffer where a copy's variables
	 * do not end with an empty string, as every save writes them (ASan
	 * finds a heap overflow in libuboot_set_env's strdup where the last
	 * one has no NUL, and its answer otherwise depends on what lies
	 * beyond), where U-Boot and the export end them with the copy: such
	 * copies are not compared.
	 */
	for (int i = 0; i < count; i++) {
		const unsigned char *b = bytes.get() + static_cast<size_t>(i) * copy_size + header;
		const size_t n = copy_size - header;
		bool ended = false;
		for (size_t k = 0; k + 1 < n && !ended; k++)
			ended = b[k] == '\0' && b[k + 1] == '\0';
		if (!ended && !(n > 0 && b[0] == '\0'))
			return 0;
	}

	fill(image, bytes.get(), copy_size * static_cast<size_t>(count));

	const unsigned char *const copy[2] = {bytes.get(), bytes.get() + copy_size};
	const char *env = nullptr;
	size_t env_len = 0;
	const bool ours = uboot_env_choose(copy, count, copy_size, &env, &env_len);

	/* Their configuration as fw_env.config says it, read as the export reads it too. */
	char config[2 * (sizeof(image) + 48)];
	int n = snprintf(config, sizeof(config), "%s 0x0 0x%zx\n", image, copy_size);
	if (count == 2)
		n += snprintf(config + n, sizeof(config) - static_cast<size_t>(n), "%s 0x%zx 0x%zx\n",
		    image, copy_size, copy_size);
	uboot_env_copy copies[2];
	CHECK(uboot_env_parse_config(config, static_cast<size_t>(n), copies) == count);
	fill(config_file, config, static_cast<size_t>(n));
	struct uboot_ctx *ctx = nullptr;
	CHECK(libuboot_initialize(&ctx, nullptr) == 0);
	CHECK(libuboot_read_config(ctx, config_file) == 0);
	const bool theirs = libuboot_open(ctx) == 0;
	CHECK(ours == theirs);
	if (ours) {
		/*
		 * Each of theirs is ours, with the same value: but for a name
		 * that is there more than once, where U-Boot's import takes the
		 * last and the export does too, and the empty name, which the
		 * export never asks for.
		 */
		for (void *e = libuboot_iterator(ctx, nullptr); e != nullptr; e = libuboot_iterator(ctx, e)) {
			const char *name = libuboot_getname(e);
			const char *value = libuboot_getvalue(e);
			if (name[0] == '\0' || entries_named(env, env_len, name) != 1)
				continue;
			const char *mine = nullptr;
			size_t mine_len = 0;
			CHECK(uboot_env_lookup(env, env_len, name, &mine, &mine_len));
			CHECK(mine_len == strlen(value) && memcmp(mine, value, mine_len) == 0);
		}
	}
	libuboot_close(ctx);
	libuboot_exit(ctx);
	return 0;
}
