/*
 * U-Boot's saved environment: one copy, or two of a redundant one, as
 * the device's bytes hold them, and the metrics made of the one taken.
 * The first byte says how many copies and whether to give each a good
 * CRC, which random bytes would seldom have, so that the variables
 * behind it are reached.
 */
#include <string.h>

#include <memory>

#include "check.h"
#include "export/prometheus.h"
#include "export/uboot_env.h"

extern "C" int
LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
	if (size < 1)
		return 0;
	const int count = (data[0] & 1) != 0 ? 2 : 1;
	const bool fix_crc = (data[0] & 2) != 0;
	const size_t copy_size = (size - 1) / static_cast<size_t>(count);
	if (copy_size < 6 || copy_size > 1024 * 1024)
		return 0;
	/* Each copy in a buffer of its own size, so that ASan sees a read past it. */
	const std::unique_ptr<unsigned char[]> bufs[2] = {
		std::unique_ptr<unsigned char[]>(new unsigned char[copy_size]),
		std::unique_ptr<unsigned char[]>(count == 2 ? new unsigned char[copy_size] : nullptr)};
	const size_t header = count == 2 ? 5 : 4;
	for (int i = 0; i < count; i++) {
		unsigned char *b = bufs[i].get();
		memcpy(b, data + 1 + static_cast<size_t>(i) * copy_size, copy_size);
		if (fix_crc) {
			const uint32_t crc = uboot_env_crc32(b + header, copy_size - header);
			for (int k = 0; k < 4; k++)
				b[k] = static_cast<unsigned char>(crc >> (8 * k));
		}
	}
	const unsigned char *const copy[2] = {bufs[0].get(), bufs[1].get()};
	export_reading r = {};
	r.version = "1.2.3\n";
	r.version_len = 6;
	r.version_failure = bootloader_ok;
	const bool taken = uboot_env_choose(copy, count, copy_size, &r.env, &r.env_len);
	CHECK(taken || !fix_crc);
	if (taken) {
		/* The variables are the taken copy's, all of it after its head. */
		CHECK(r.env_len == copy_size - header);
		const auto *env = reinterpret_cast<const unsigned char *>(r.env);
		CHECK(env == bufs[0].get() + header || (count == 2 && env == bufs[1].get() + header));
	}
	r.env_failure = taken ? uboot_env_ok : uboot_env_crc;
	static char text[export_text_size];
	const size_t len = prometheus_text(text, &r);
	CHECK(len > 0 && len < sizeof(text) && text[len - 1] == '\n');
	CHECK(utf8_without_nul(text, len));
	return 0;
}
