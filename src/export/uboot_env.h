#ifndef OSTRELIN_EXPORT_UBOOT_ENV_H
#define OSTRELIN_EXPORT_UBOOT_ENV_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

/* Why U-Boot's saved environment, which /etc/fw_env.config places, was read or not. */
enum uboot_env_failure {
	uboot_env_ok,
	uboot_env_none,		/* no /etc/fw_env.config: no U-Boot to ask */
	uboot_env_config,	/* the configuration cannot be read, or is wrong */
	uboot_env_unreadable,	/* a copy cannot be opened or read whole */
	uboot_env_crc,		/* no copy has a good CRC */
};

/*
 * The variables of the copy that U-Boot would take, read here rather than
 * by its userland tools, which a device need not have, as *DATA and *LEN,
 * in a buffer of its own that the next call reuses; their bytes are the
 * environment's, NUL-terminated "name=value" strings.
 */
uboot_env_failure read_uboot_env(const char **data, size_t *len);

/* Where a copy of the environment is, as a line of the configuration says. */
struct uboot_env_copy {
	char device[PATH_MAX];
	unsigned long long offset;
	size_t size;
};

/*
 * The copies that the configuration TEXT (LEN bytes) places: their count,
 * 1 or 2, or 0 where it is wrong.
 */
int uboot_env_parse_config(const char *text, size_t len, uboot_env_copy (&copies)[2]);

/* zlib's CRC-32 of B (N bytes), which heads each copy. */
uint32_t uboot_env_crc32(const unsigned char *b, size_t n);

/*
 * Of COUNT copies (1 or 2) of SIZE bytes each in COPY, the variables of the
 * one that U-Boot takes, as *DATA and *LEN, pointing into it; false where
 * no copy has a good CRC.
 */
bool uboot_env_choose(const unsigned char *const (&copy)[2], int count, size_t size,
    const char **data, size_t *len);

/* NAME's value in DATA (LEN bytes) as *VALUE and *VALUE_LEN: false where unset. */
bool uboot_env_lookup(const char *data, size_t len, const char *name, const char **value,
    size_t *value_len);

#endif
