#ifndef OSTRELIN_UBOOT_ENV_H
#define OSTRELIN_UBOOT_ENV_H

#include <stddef.h>

/*
 * U-Boot's saved environment, found where its userland tools find it, by
 * /etc/fw_env.config, and read here alone: nothing of the userland runs.
 */
enum uboot_env_failure {
	uboot_env_ok,
	uboot_env_none,		/* no /etc/fw_env.config: no U-Boot to ask */
	uboot_env_config,	/* the configuration cannot be read, or is wrong */
	uboot_env_unreadable,	/* a copy cannot be opened or read whole */
	uboot_env_crc,		/* no copy has a good CRC */
};

/*
 * The variables of the copy that U-Boot would take, as *DATA and *LEN,
 * in a buffer of its own that the next call reuses; their bytes are the
 * environment's, NUL-terminated "name=value" strings.
 */
uboot_env_failure read_uboot_env(const char **data, size_t *len);

/* NAME's value in DATA (LEN bytes) as *VALUE and *VALUE_LEN: false where unset. */
bool uboot_env_lookup(const char *data, size_t len, const char *name, const char **value,
    size_t *value_len);

#endif
