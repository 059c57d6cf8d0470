/*
 * ostrelin-info-export's lines of U-Boot's environment, as
 * /etc/fw_env.config places it: which copy is taken, how its variables
 * are found, and what the configuration, the device and the CRC may
 * refuse.
 */
#include "exposition.h"
#include "harness.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <sys/stat.h>

namespace {

/* zlib's CRC-32, which U-Boot keeps at the head of each copy of its environment. */
constexpr uint32_t
crc32(std::string_view bytes)
{
	uint32_t crc = 0xffffffffU;
	for (const char c : bytes) {
		crc ^= static_cast<unsigned char>(c);
		for (int k = 0; k < 8; k++)
			crc = (crc & 1U) != 0 ? (crc >> 1) ^ 0xedb88320U : crc >> 1;
	}
	return ~crc;
}
/* The check value that every CRC-32 of this kind gives. */
static_assert(crc32("123456789") == 0xcbf43926U);

/*
 * A copy of U-Boot's environment, SIZE bytes: the CRC, little-endian, of
 * what follows, a redundant copy's FLAG, then VARS and NULs to the end.
 */
std::string
uboot_copy(const std::string &vars, size_t size = 256, std::optional<unsigned char> flag = {})
{
	std::string data = vars;
	data.resize(size - 4 - (flag ? 1 : 0), '\0');
	if (flag)
		data.insert(data.begin(), static_cast<char>(*flag));
	const uint32_t crc = crc32(std::string_view(data).substr(flag ? 1 : 0));
	std::string head;
	for (int i = 0; i < 4; i++)
		head += static_cast<char>((crc >> (8 * i)) & 0xffU);
	return head + data;
}

std::string
bad_crc(std::string copy)
{
	copy[0] = static_cast<char>(copy[0] ^ 1);
	return copy;
}

/* What the export must say of U-Boot's environment: why it was not read, or what it read. */
struct Uboot {
	std::string reason{};
	std::optional<std::string> copy{}; /* as its label must appear */
	bool trial = false;
	std::optional<std::string> boots{};
	bool rolled_back = false;
};

std::string
uboot_metrics(const Uboot &u)
{
	std::string s;
	auto gauge = [&s](const std::string &name, const std::string &samples) {
		s += metric_header(name) + samples;
	};
	gauge("ostrelin_bootloader_env_success",
	    "ostrelin_bootloader_env_success "s + (u.reason.empty() ? "1" : "0") + "\n");
	std::string reasons;
	for (const std::string &r : metric_reasons("ostrelin_bootloader_env_failure"))
		reasons += "ostrelin_bootloader_env_failure{reason=\"" + r + "\"} " +
		    (u.reason == r ? "1" : "0") + "\n";
	gauge("ostrelin_bootloader_env_failure", reasons);
	if (!u.reason.empty())
		return s;
	if (u.copy)
		gauge("ostrelin_bootloader_copy_info",
		    "ostrelin_bootloader_copy_info{copy=\"" + *u.copy + "\"} 1\n");
	gauge("ostrelin_bootloader_update_trial",
	    "ostrelin_bootloader_update_trial "s + (u.trial ? "1" : "0") + "\n");
	if (u.boots)
		gauge("ostrelin_bootloader_update_trial_boots",
		    "ostrelin_bootloader_update_trial_boots " + *u.boots + "\n");
	gauge("ostrelin_bootloader_update_rolled_back",
	    "ostrelin_bootloader_update_rolled_back "s + (u.rolled_back ? "1" : "0") + "\n");
	return s;
}

/*
 * U-Boot's environment as /etc/fw_env.config places it, in a file under
 * /sys/firmware: which copy is taken, how its variables are found, and
 * what the configuration, the device and the CRC may refuse.  The
 * version is read in every case, so that the lines follow the others.
 */
std::vector<Case>
uboot_env_cases()
{
	const std::string env = "/sys/firmware/uboot.env";
	const std::string at_0 = env + " 0 100\n";
	const std::string pair = env + " 0 100\n" + env + " 256 100\n";
	const std::string copy_a = "bootloader_copy=a\0"s;
	const std::string copy_b = "bootloader_copy=b\0"s;
	const Uboot a{.copy = "a"};
	const Uboot b{.copy = "b"};
	const Uboot none{};
	const Uboot config{.reason = "config"};
	const Uboot crc{.reason = "crc"};
	const Uboot unreadable{.reason = "unreadable"};
	const auto file = [&](const std::string &bytes) {
		return Entry{"uboot.env", false, bytes, 0644};
	};
	/* Each row: a name, the configuration, the device's bytes, and what they must give. */
	const std::vector<std::tuple<std::string, std::string, std::string, Uboot>> rows = {
		/*
		 * The offset skips a copy that would also pass; each base of
		 * strtoull for it, and the size in hexadecimal, with or without 0x.
		 */
		{"single", "# U-Boot's\n\n" + env + " 0x100 100\n",
		    uboot_copy(copy_b) + uboot_copy(copy_a), a},
		{"single_octal_offset", env + " 0400 0x100\n", uboot_copy(copy_b) + uboot_copy(copy_a), a},
		{"single_bad_crc", at_0, bad_crc(uboot_copy(copy_a)), crc},
		/* A single copy's CRC covers byte 4, a redundant one's starts after it. */
		{"single_read_as_redundant", pair, uboot_copy(copy_a) + uboot_copy(copy_b), crc},
		{"redundant_first_newer", pair, uboot_copy(copy_a, 256, 5) + uboot_copy(copy_b, 256, 4), a},
		{"redundant_second_newer", pair, uboot_copy(copy_a, 256, 4) + uboot_copy(copy_b, 256, 5), b},
		{"redundant_second_wrapped", pair,
		    uboot_copy(copy_a, 256, 255) + uboot_copy(copy_b, 256, 0), b},
		{"redundant_first_wrapped", pair,
		    uboot_copy(copy_a, 256, 0) + uboot_copy(copy_b, 256, 255), a},
		{"redundant_equal_flags", pair, uboot_copy(copy_a, 256, 7) + uboot_copy(copy_b, 256, 7), a},
		{"redundant_newer_bad_crc", pair,
		    uboot_copy(copy_a, 256, 4) + bad_crc(uboot_copy(copy_b, 256, 5)), a},
		{"redundant_first_bad_crc", pair,
		    bad_crc(uboot_copy(copy_a, 256, 5)) + uboot_copy(copy_b, 256, 4), b},
		{"redundant_both_bad_crc", pair,
		    bad_crc(uboot_copy(copy_a, 256, 5)) + bad_crc(uboot_copy(copy_b, 256, 4)), crc},
		/* Two devices, the second one's copy at its start. */
		{"redundant_two_devices", env + " 0 100\n/sys/firmware/second 0 100\n",
		    uboot_copy(copy_a, 256, 1), b},
		/* What follows the copy on the device is not its value's. */
		{"last_without_nul", env + " 0 18\n", uboot_copy("bootloader_copy=abcd", 24) + "ef\0"s,
		    {.copy = "abcd"}},
		{"full_to_its_size", env + " 0 0x19\n", uboot_copy("bootloader_copy=abcd\0"s, 25) + "x"s,
		    {.copy = "abcd"}},
		{"ends_at_empty_string", at_0, uboot_copy("x=1\0\0"s + copy_a), none},
		{"name_a_prefix", at_0,
		    uboot_copy("bootcount_max=9\0xbootcount=8\0bootcount\0bootcount=2\0"s +
			"bootloader_copy_old=z\0"s + copy_a + "bootloader_copy_new=y\0"s),
		    {.copy = "a", .boots = "2"}},
		{"later_replaces_earlier", at_0, uboot_copy(copy_b + copy_a), a},
		{"no_variables", at_0, uboot_copy(""), none},
		/* 256 is 0x256 bytes to the tools, more than the device holds. */
		{"size_decimal_is_hex", env + " 0 256\n", uboot_copy(copy_a), unreadable},
		{"size_upper_case", env + " 0 0X1A\n", uboot_copy(copy_a, 26), a},
		{"size_not_hex", env + " 0 10g\n", uboot_copy(copy_a), config},
		{"smallest", env + " 0 6\n", uboot_copy("", 6), none},
		{"smallest_redundant", env + " 0 6\n" + env + " 6 6\n",
		    uboot_copy("", 6, 1) + uboot_copy("", 6, 2), none},
		{"largest", env + " 0 100000\n", uboot_copy(copy_a, 1048576), a},
		{"blanks_crlf_and_extra_fields", " \t# x\r\n\t" + env + "\t0\t100 0x10000 2 more\r\n",
		    uboot_copy(copy_a), a},
		/* The configuration. */
		{"config_empty", "", uboot_copy(copy_a), config},
		{"config_only_comments", "# " + at_0 + "\n   \n", uboot_copy(copy_a), config},
		{"config_three_lines", pair + env + " 512 100\n", uboot_copy(copy_a), config},
		{"config_no_size", env + " 0\n", uboot_copy(copy_a), config},
		{"config_offset_not_a_number", env + " 0x0z 100\n", uboot_copy(copy_a), config},
		{"config_bare_0x", env + " 0x 100\n", uboot_copy(copy_a), config},
		{"config_size_not_a_number", env + " 0 100k\n", uboot_copy(copy_a), config},
		{"config_negative_offset", env + " -256 100\n", uboot_copy(copy_a), config},
		{"config_offset_out_of_range", env + " 99999999999999999999 100\n", uboot_copy(copy_a), config},
		{"config_size_too_small", env + " 0 5\n", uboot_copy(copy_a), config},
		{"config_size_too_large", env + " 0 100001\n", uboot_copy(copy_a), config},
		{"config_sizes_differ", env + " 0 100\n" + env + " 256 200\n", uboot_copy(copy_a), config},
		/* Found by the fuzz target: a device's name cut short by a NUL in its field. */
		{"config_nul_in_device", env + "\0x 0 100\n"s, uboot_copy(copy_a), config},
		{"config_nul_after_line", at_0 + "\0"s, uboot_copy(copy_a), config},
		/* The device. */
		{"device_missing", "/sys/firmware/none 0 100\n", uboot_copy(copy_a), unreadable},
		{"device_too_short", env + " 1 100\n", uboot_copy(copy_a), unreadable},
		{"device_directory", "/sys/firmware 0 100\n", uboot_copy(copy_a), unreadable},
		{"device_fifo", "/sys/firmware/fifo 0 100\n", uboot_copy(copy_a), unreadable},
		{"device_by_link", "/sys/firmware/by-partlabel/uboot-env 0 100\n", uboot_copy(copy_a), a},
		/* The update on trial, and U-Boot's giving up on it. */
		{"on_trial", at_0,
		    uboot_copy(copy_a + "upgrade_available=1\0bootcount=1\0bootlimit=3\0"s),
		    {.copy = "a", .trial = true, .boots = "1"}},
		{"on_trial_past_limit", at_0,
		    uboot_copy("upgrade_available=1\0bootcount=4\0bootlimit=3\0"s),
		    {.trial = true, .boots = "4"}},
		{"rolled_back", at_0,
		    uboot_copy(copy_b + "upgrade_available=0\0bootcount=4\0bootlimit=3\0"s),
		    {.copy = "b", .boots = "4", .rolled_back = true}},
		{"rolled_back_no_upgrade_variable", at_0, uboot_copy("bootcount=10\0bootlimit=9\0"s),
		    {.boots = "10", .rolled_back = true}},
		{"at_limit", at_0, uboot_copy("upgrade_available=0\0bootcount=3\0bootlimit=3\0"s),
		    {.boots = "3"}},
		{"no_limit", at_0, uboot_copy("upgrade_available=0\0bootcount=4\0"s), {.boots = "4"}},
		/* U-Boot's limit of 0 is none: it never falls back. */
		{"limit_zero", at_0, uboot_copy("upgrade_available=0\0bootcount=4\0bootlimit=0\0"s),
		    {.boots = "4"}},
		{"limit_not_a_number", at_0,
		    uboot_copy("upgrade_available=0\0bootcount=4\0bootlimit=3x\0"s), {.boots = "4"}},
		{"largest_count", at_0, uboot_copy("bootcount=999999999\0bootlimit=1\0"s),
		    {.boots = "999999999", .rolled_back = true}},
		{"leading_zeros", at_0, uboot_copy("bootcount=007\0bootlimit=0010\0"s), {.boots = "7"}},
		{"trial_not_exactly_1", at_0, uboot_copy("upgrade_available=1 \0bootcount=2\0"s),
		    {.boots = "2"}},
		{"trial_empty", at_0, uboot_copy("upgrade_available=\0"s), none},
		/* The copy's label. */
		{"copy_escaped", at_0, uboot_copy("bootloader_copy=a\"b\\c\nd\xff\0"s),
		    {.copy = "a\\\"b\\\\c\\nd\\\\xff"}},
		{"copy_empty", at_0, uboot_copy("bootloader_copy=\0"s), {.copy = ""}},
		{"copy_64_bytes", at_0, uboot_copy("bootloader_copy=" + pattern(64) + "\0"s),
		    {.copy = pattern(64)}},
		{"copy_65_bytes", at_0, uboot_copy("bootloader_copy=" + pattern(65) + "\0"s), none},
	};
	std::vector<Case> cases;
	for (const auto &[name, conf, bytes, says] : rows) {
		Tree tree = node({prop("version", version_value), file(bytes)});
		tree.push_back({"second", false, uboot_copy(copy_b, 256, 2), 0644});
		tree.push_back({"fifo", false, "", S_IFIFO | 0644});
		tree.push_back({"by-partlabel/uboot-env", false, "../uboot.env", S_IFLNK | 0777});
		cases.push_back({.name = name, .args = {{"prometheus"}}, .tree = tree,
		    .out = metrics("1.2.3") + uboot_metrics(says), .exports = true,
		    .fw_env_config = conf});
	}
	const std::vector<std::tuple<std::string, std::string, Uboot>> counts = {
		{"plus", "+4", none}, {"hex", "0x4", none}, {"blank", " 4", none}, {"empty", "", none},
		{"ten_digits", "1234567890", none}, {"nine_digits", "123456789", {.boots = "123456789"}},
	};
	for (const auto &[name, count, says] : counts)
		cases.push_back({.name = "bootcount_" + name, .args = {{"prometheus"}},
		    .tree = node({prop("version", version_value),
			file(uboot_copy("bootlimit=1\0bootcount="s + count + "\0"s))}),
		    .out = metrics("1.2.3") +
			uboot_metrics({.boots = says.boots, .rolled_back = says.boots.has_value()}),
		    .exports = true, .fw_env_config = at_0});
	/*
	 * A configuration that another user may write points root's export
	 * at an image of theirs; a group that may is root's alone.
	 */
	for (const auto &[name, mode, group, says] :
	    {std::tuple{"config_others_may_write", 0646, 0, config},
		std::tuple{"config_root_group_may_write", 0664, 0, a},
		std::tuple{"config_other_group_may_write", 0664, 1, config},
		std::tuple{"config_other_group_may_read", 0644, 1, a}})
		cases.push_back({.name = name, .args = {{"prometheus"}},
		    .tree = node({prop("version", version_value), file(uboot_copy(copy_a))}),
		    .out = metrics("1.2.3") + uboot_metrics(says), .exports = true,
		    .fw_env_config = at_0, .fw_env_config_mode = static_cast<mode_t>(mode),
		    .fw_env_config_group = static_cast<gid_t>(group)});
	/* A device without U-Boot's tools has no configuration, and no lines of it. */
	cases.push_back({.name = "no_config", .args = {{"prometheus"}},
	    .tree = node({prop("version", version_value), file(uboot_copy(copy_a))}),
	    .out = metrics("1.2.3"), .exports = true});
	/* The configuration's bound, 4096 bytes. */
	const std::string padding(4096 - at_0.size() - 1, ' ');
	for (const auto &[name, extra, says] : {std::tuple{"config_4096_bytes", "", a},
		 std::tuple{"config_longer_than_4096", " ", config}})
		cases.push_back({.name = name, .args = {{"prometheus"}},
		    .tree = node({prop("version", version_value), file(uboot_copy(copy_a))}),
		    .out = metrics("1.2.3") + uboot_metrics(says), .exports = true,
		    .fw_env_config = at_0 + padding + extra + "\n"});
	return cases;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(UbootEnv, Tool, testing::ValuesIn(uboot_env_cases()), case_name);
