/*
 * ostrelin-info-export's cases: its mapping of every byte and of the
 * sequences that are and are not UTF-8, in the Prometheus format and in
 * JSON, and what it says when a report fails or its output does.
 */
#include "exposition.h"
#include "harness.h"

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

/*
 * What the export must make of each byte that stands alone (not part of a
 * longer UTF-8 sequence), as its manual page says, in a label value and
 * in a JSON string: valid UTF-8 kept, but for each format's escapes; any
 * other byte, and NUL, the text \xhh, whose backslash is escaped in turn.
 */
struct Alone {
	const char *label;
	const char *json;
};
const Alone alone[256] = {
	/* 00 */ {"\\\\x00", "\\\\x00"}, {"\x01", "\\u0001"}, {"\x02", "\\u0002"}, {"\x03", "\\u0003"},
	/* 04 */ {"\x04", "\\u0004"}, {"\x05", "\\u0005"}, {"\x06", "\\u0006"}, {"\x07", "\\u0007"},
	/* 08 */ {"\x08", "\\u0008"}, {"\x09", "\\t"}, {"\\n", "\\n"}, {"\x0b", "\\u000b"},
	/* 0c */ {"\x0c", "\\u000c"}, {"\x0d", "\\r"}, {"\x0e", "\\u000e"}, {"\x0f", "\\u000f"},
	/* 10 */ {"\x10", "\\u0010"}, {"\x11", "\\u0011"}, {"\x12", "\\u0012"}, {"\x13", "\\u0013"},
	/* 14 */ {"\x14", "\\u0014"}, {"\x15", "\\u0015"}, {"\x16", "\\u0016"}, {"\x17", "\\u0017"},
	/* 18 */ {"\x18", "\\u0018"}, {"\x19", "\\u0019"}, {"\x1a", "\\u001a"}, {"\x1b", "\\u001b"},
	/* 1c */ {"\x1c", "\\u001c"}, {"\x1d", "\\u001d"}, {"\x1e", "\\u001e"}, {"\x1f", "\\u001f"},
	/* 20 */ {" ", " "}, {"!", "!"}, {"\\\"", "\\\""}, {"#", "#"},
	/* 24 */ {"$", "$"}, {"%", "%"}, {"&", "&"}, {"'", "'"},
	/* 28 */ {"(", "("}, {")", ")"}, {"*", "*"}, {"+", "+"},
	/* 2c */ {",", ","}, {"-", "-"}, {".", "."}, {"/", "/"},
	/* 30 */ {"0", "0"}, {"1", "1"}, {"2", "2"}, {"3", "3"},
	/* 34 */ {"4", "4"}, {"5", "5"}, {"6", "6"}, {"7", "7"},
	/* 38 */ {"8", "8"}, {"9", "9"}, {":", ":"}, {";", ";"},
	/* 3c */ {"<", "<"}, {"=", "="}, {">", ">"}, {"?", "?"},
	/* 40 */ {"@", "@"}, {"A", "A"}, {"B", "B"}, {"C", "C"},
	/* 44 */ {"D", "D"}, {"E", "E"}, {"F", "F"}, {"G", "G"},
	/* 48 */ {"H", "H"}, {"I", "I"}, {"J", "J"}, {"K", "K"},
	/* 4c */ {"L", "L"}, {"M", "M"}, {"N", "N"}, {"O", "O"},
	/* 50 */ {"P", "P"}, {"Q", "Q"}, {"R", "R"}, {"S", "S"},
	/* 54 */ {"T", "T"}, {"U", "U"}, {"V", "V"}, {"W", "W"},
	/* 58 */ {"X", "X"}, {"Y", "Y"}, {"Z", "Z"}, {"[", "["},
	/* 5c */ {"\\\\", "\\\\"}, {"]", "]"}, {"^", "^"}, {"_", "_"},
	/* 60 */ {"`", "`"}, {"a", "a"}, {"b", "b"}, {"c", "c"},
	/* 64 */ {"d", "d"}, {"e", "e"}, {"f", "f"}, {"g", "g"},
	/* 68 */ {"h", "h"}, {"i", "i"}, {"j", "j"}, {"k", "k"},
	/* 6c */ {"l", "l"}, {"m", "m"}, {"n", "n"}, {"o", "o"},
	/* 70 */ {"p", "p"}, {"q", "q"}, {"r", "r"}, {"s", "s"},
	/* 74 */ {"t", "t"}, {"u", "u"}, {"v", "v"}, {"w", "w"},
	/* 78 */ {"x", "x"}, {"y", "y"}, {"z", "z"}, {"{", "{"},
	/* 7c */ {"|", "|"}, {"}", "}"}, {"~", "~"}, {"\x7f", "\x7f"},
	/* 80 */ {"\\\\x80", "\\\\x80"}, {"\\\\x81", "\\\\x81"}, {"\\\\x82", "\\\\x82"}, {"\\\\x83", "\\\\x83"},
	/* 84 */ {"\\\\x84", "\\\\x84"}, {"\\\\x85", "\\\\x85"}, {"\\\\x86", "\\\\x86"}, {"\\\\x87", "\\\\x87"},
	/* 88 */ {"\\\\x88", "\\\\x88"}, {"\\\\x89", "\\\\x89"}, {"\\\\x8a", "\\\\x8a"}, {"\\\\x8b", "\\\\x8b"},
	/* 8c */ {"\\\\x8c", "\\\\x8c"}, {"\\\\x8d", "\\\\x8d"}, {"\\\\x8e", "\\\\x8e"}, {"\\\\x8f", "\\\\x8f"},
	/* 90 */ {"\\\\x90", "\\\\x90"}, {"\\\\x91", "\\\\x91"}, {"\\\\x92", "\\\\x92"}, {"\\\\x93", "\\\\x93"},
	/* 94 */ {"\\\\x94", "\\\\x94"}, {"\\\\x95", "\\\\x95"}, {"\\\\x96", "\\\\x96"}, {"\\\\x97", "\\\\x97"},
	/* 98 */ {"\\\\x98", "\\\\x98"}, {"\\\\x99", "\\\\x99"}, {"\\\\x9a", "\\\\x9a"}, {"\\\\x9b", "\\\\x9b"},
	/* 9c */ {"\\\\x9c", "\\\\x9c"}, {"\\\\x9d", "\\\\x9d"}, {"\\\\x9e", "\\\\x9e"}, {"\\\\x9f", "\\\\x9f"},
	/* a0 */ {"\\\\xa0", "\\\\xa0"}, {"\\\\xa1", "\\\\xa1"}, {"\\\\xa2", "\\\\xa2"}, {"\\\\xa3", "\\\\xa3"},
	/* a4 */ {"\\\\xa4", "\\\\xa4"}, {"\\\\xa5", "\\\\xa5"}, {"\\\\xa6", "\\\\xa6"}, {"\\\\xa7", "\\\\xa7"},
	/* a8 */ {"\\\\xa8", "\\\\xa8"}, {"\\\\xa9", "\\\\xa9"}, {"\\\\xaa", "\\\\xaa"}, {"\\\\xab", "\\\\xab"},
	/* ac */ {"\\\\xac", "\\\\xac"}, {"\\\\xad", "\\\\xad"}, {"\\\\xae", "\\\\xae"}, {"\\\\xaf", "\\\\xaf"},
	/* b0 */ {"\\\\xb0", "\\\\xb0"}, {"\\\\xb1", "\\\\xb1"}, {"\\\\xb2", "\\\\xb2"}, {"\\\\xb3", "\\\\xb3"},
	/* b4 */ {"\\\\xb4", "\\\\xb4"}, {"\\\\xb5", "\\\\xb5"}, {"\\\\xb6", "\\\\xb6"}, {"\\\\xb7", "\\\\xb7"},
	/* b8 */ {"\\\\xb8", "\\\\xb8"}, {"\\\\xb9", "\\\\xb9"}, {"\\\\xba", "\\\\xba"}, {"\\\\xbb", "\\\\xbb"},
	/* bc */ {"\\\\xbc", "\\\\xbc"}, {"\\\\xbd", "\\\\xbd"}, {"\\\\xbe", "\\\\xbe"}, {"\\\\xbf", "\\\\xbf"},
	/* c0 */ {"\\\\xc0", "\\\\xc0"}, {"\\\\xc1", "\\\\xc1"}, {"\\\\xc2", "\\\\xc2"}, {"\\\\xc3", "\\\\xc3"},
	/* c4 */ {"\\\\xc4", "\\\\xc4"}, {"\\\\xc5", "\\\\xc5"}, {"\\\\xc6", "\\\\xc6"}, {"\\\\xc7", "\\\\xc7"},
	/* c8 */ {"\\\\xc8", "\\\\xc8"}, {"\\\\xc9", "\\\\xc9"}, {"\\\\xca", "\\\\xca"}, {"\\\\xcb", "\\\\xcb"},
	/* cc */ {"\\\\xcc", "\\\\xcc"}, {"\\\\xcd", "\\\\xcd"}, {"\\\\xce", "\\\\xce"}, {"\\\\xcf", "\\\\xcf"},
	/* d0 */ {"\\\\xd0", "\\\\xd0"}, {"\\\\xd1", "\\\\xd1"}, {"\\\\xd2", "\\\\xd2"}, {"\\\\xd3", "\\\\xd3"},
	/* d4 */ {"\\\\xd4", "\\\\xd4"}, {"\\\\xd5", "\\\\xd5"}, {"\\\\xd6", "\\\\xd6"}, {"\\\\xd7", "\\\\xd7"},
	/* d8 */ {"\\\\xd8", "\\\\xd8"}, {"\\\\xd9", "\\\\xd9"}, {"\\\\xda", "\\\\xda"}, {"\\\\xdb", "\\\\xdb"},
	/* dc */ {"\\\\xdc", "\\\\xdc"}, {"\\\\xdd", "\\\\xdd"}, {"\\\\xde", "\\\\xde"}, {"\\\\xdf", "\\\\xdf"},
	/* e0 */ {"\\\\xe0", "\\\\xe0"}, {"\\\\xe1", "\\\\xe1"}, {"\\\\xe2", "\\\\xe2"}, {"\\\\xe3", "\\\\xe3"},
	/* e4 */ {"\\\\xe4", "\\\\xe4"}, {"\\\\xe5", "\\\\xe5"}, {"\\\\xe6", "\\\\xe6"}, {"\\\\xe7", "\\\\xe7"},
	/* e8 */ {"\\\\xe8", "\\\\xe8"}, {"\\\\xe9", "\\\\xe9"}, {"\\\\xea", "\\\\xea"}, {"\\\\xeb", "\\\\xeb"},
	/* ec */ {"\\\\xec", "\\\\xec"}, {"\\\\xed", "\\\\xed"}, {"\\\\xee", "\\\\xee"}, {"\\\\xef", "\\\\xef"},
	/* f0 */ {"\\\\xf0", "\\\\xf0"}, {"\\\\xf1", "\\\\xf1"}, {"\\\\xf2", "\\\\xf2"}, {"\\\\xf3", "\\\\xf3"},
	/* f4 */ {"\\\\xf4", "\\\\xf4"}, {"\\\\xf5", "\\\\xf5"}, {"\\\\xf6", "\\\\xf6"}, {"\\\\xf7", "\\\\xf7"},
	/* f8 */ {"\\\\xf8", "\\\\xf8"}, {"\\\\xf9", "\\\\xf9"}, {"\\\\xfa", "\\\\xfa"}, {"\\\\xfb", "\\\\xfb"},
	/* fc */ {"\\\\xfc", "\\\\xfc"}, {"\\\\xfd", "\\\\xfd"}, {"\\\\xfe", "\\\\xfe"}, {"\\\\xff", "\\\\xff"},
};

/* BYTES as the export must write them in a JSON string, each byte alone. */
std::string
json_bytes(const std::string &bytes)
{
	std::string s;
	for (const char c : bytes)
		s += alone[static_cast<unsigned char>(c)].json;
	return s;
}

/* One report's two keys: TEXT (as it must appear) and a null error, or the error. */
std::string
json_report(const std::string &name, const std::optional<std::string> &text,
    const std::string &error = "")
{
	if (text)
		return "\"" + name + "\": \"" + *text + "\", \"" + name + "_error\": null";
	return "\"" + name + "\": null, \"" + name + "_error\": \"" + error + "\"";
}

std::string
fact(const std::string &version, const std::string &log)
{
	return "{" + version + ", " + log + "}\n";
}

/*
 * The export's mapping of bytes, exactly: every byte alone in the version
 * (where NUL is kept) and in the log (where NUL ends the text), the
 * sequences that are and are not UTF-8, and the longest texts.
 */
std::vector<Case>
export_text_cases()
{
	std::vector<Case> cases;
	const auto both = [](const std::string &version, const std::string &log) {
		return node({prop("version", version), prop("log", log)});
	};
	for (int i = 0; i < 256; i++) {
		const auto b = static_cast<unsigned char>(i);
		char name[32];
		(void)std::snprintf(name, sizeof(name), "byte_%02x", b);
		const std::string version = "v"s + static_cast<char>(b) + "\0"s;
		const std::string log = "l"s + static_cast<char>(b) + "\0"s;
		/* "x"s + ... appends: GCC 12 warns wrongly of the insert that "x" + ... makes. */
		const std::string log_json = b == 0 ? "l"s : "l"s + alone[b].json;
		cases.push_back({.name = "prometheus_"s + name, .args = {{"prometheus"}},
		    .tree = both(version, log), .out = metrics("v"s + alone[b].label),
		    .exports = true});
		cases.push_back({.name = "json_"s + name, .args = {{"json"}},
		    .tree = both(version, log),
		    .out = fact(json_report("version", "v"s + alone[b].json),
			json_report("log", log_json)),
		    .exports = true});
	}
	/* Each row: a name, the bytes, and the label they must give. */
	const std::vector<std::tuple<std::string, std::string, std::string>> sequences = {
		{"two_bytes", "\xc3\xa9", "\xc3\xa9"},
		{"three_bytes", "\xe2\x82\xac", "\xe2\x82\xac"},
		{"four_bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
		{"first_of_three_bytes", "\xe0\xa0\x80", "\xe0\xa0\x80"},
		{"last_before_surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
		{"last_of_three_bytes", "\xef\xbf\xbf", "\xef\xbf\xbf"},
		{"last_code_point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
		{"overlong_two", "\xc0\xaf", "\\\\xc0\\\\xaf"},
		{"overlong_three", "\xe0\x80\xaf", "\\\\xe0\\\\x80\\\\xaf"},
		{"overlong_four", "\xf0\x80\x80\xaf", "\\\\xf0\\\\x80\\\\x80\\\\xaf"},
		{"surrogate", "\xed\xa0\x80", "\\\\xed\\\\xa0\\\\x80"},
		{"above_10ffff", "\xf4\x90\x80\x80", "\\\\xf4\\\\x90\\\\x80\\\\x80"},
		{"cut_short", "\xe2\x82", "\\\\xe2\\\\x82"},
		{"cut_by_ascii", "\xe2\x82x", "\\\\xe2\\\\x82x"},
		{"continuation_alone", "\x80\xbf", "\\\\x80\\\\xbf"},
		{"valid_after_invalid", "\xff\xc3\xa9", "\\\\xff\xc3\xa9"},
		{"mapped_text_itself", "\\x80", "\\\\x80"},
	};
	for (const auto &[name, bytes, label] : sequences)
		cases.push_back({.name = "prometheus_" + name, .args = {{"prometheus"}},
		    .tree = both(bytes + "\0"s, log_value), .out = metrics(label),
		    .exports = true});
	/* A character cut by the version's 128 bytes is no character. */
	cases.push_back({.name = "prometheus_character_cut_at_128", .args = {{"prometheus"}},
	    .tree = both(pattern(126) + "\xc3\xa9\0"s, log_value),
	    .out = metrics(pattern(126) + "\\\\xc3"), .exports = true});
	/* The longest texts: each of the log's 4096 bytes six bytes long. */
	std::string escapes;
	for (int i = 0; i < 4096; i++)
		escapes += "\\u001b";
	cases.push_back({.name = "json_longest_log", .args = {{"json"}},
	    .tree = both("\x1b"s + "\0"s, std::string(5000, '\x1b')),
	    .out = fact(json_report("version", "\\u001b"), json_report("log", escapes)),
	    .exports = true});
	std::string every;
	for (int i = 0; i < 4096; i++)
		every += static_cast<char>(1 + i % 255);
	cases.push_back({.name = "json_every_byte_log", .args = {{"json"}},
	    .tree = both(version_value, "\n\n" + every),
	    .out = fact(json_report("version", "1.2.3"), json_report("log", json_bytes(every.substr(0, 4094)))),
	    .exports = true});
	return cases;
}

/* What the export says when a report fails, and when its output does. */
std::vector<Case>
export_failure_cases()
{
	const Tree typical = node({prop("version", version_value), prop("log", log_value)});
	const std::string unable_version = "Unable to retrieve bootloader version.";
	const std::string unable_log = "Unable to retrieve bootloader log.";
	const std::string version_json = json_report("version", "1.2.3");
	const std::string log_json = json_report("log", "U-Boot 2024.01\\nDRAM:  1 GiB\\n");
	using Args = std::vector<std::string>;
	return {
		{.name = "prometheus_typical", .args = Args{"prometheus"}, .tree = typical,
		    .out = metrics("1.2.3"), .exports = true},
		{.name = "json_typical", .args = Args{"json"}, .tree = typical,
		    .out = fact(version_json, log_json), .exports = true},
		{.name = "prometheus_no_node", .args = Args{"prometheus"},
		    .out = metrics(std::nullopt, "missing"), .exports = true},
		{.name = "json_no_node", .args = Args{"json"},
		    .out = fact(json_report("version", std::nullopt, unable_version),
			json_report("log", std::nullopt, unable_log)),
		    .exports = true},
		{.name = "prometheus_empty", .args = Args{"prometheus"},
		    .tree = node({prop("version", ""), prop("log", "")}),
		    .out = metrics(std::nullopt, "empty"), .exports = true},
		{.name = "json_empty", .args = Args{"json"},
		    .tree = node({prop("version", ""), prop("log", "")}),
		    .out = fact(json_report("version", std::nullopt,
				    "Failed to read bootloader version from device tree: No data"),
			json_report("log", std::nullopt,
			    "Failed to read bootloader log from device tree: No data")),
		    .exports = true},
		/* One that may not be opened is there, but unreadable. */
		{.name = "prometheus_unreadable", .args = Args{"prometheus"},
		    .tree = node({secret("version", version_value)}),
		    .out = metrics(std::nullopt, "unreadable"), .runner = Runner::unprivileged,
		    .exports = true},
		{.name = "dev_full", .args = Args{"prometheus"}, .tree = typical,
		    .err = "ostrelin-info-export: cannot write standard output\n",
		    .status = exited(1), .output = Output::dev_full, .exports = true},
		{.name = "closed_stdout", .args = Args{"json"}, .tree = typical,
		    .err = "ostrelin-info-export: cannot write standard output\n",
		    .status = exited(1), .output = Output::closed, .exports = true},
		{.name = "broken_pipe", .args = Args{"prometheus"}, .tree = typical,
		    .status = killed_by(SIGPIPE), .output = Output::broken_pipe, .exports = true},
		{.name = "short_first_write", .args = Args{"prometheus"}, .tree = typical,
		    .out = metrics("1.2.3"), .runner = Runner::short_first_write, .exports = true},
		{.name = "usage", .args = Args{"yaml"},
		    .err = "usage: ostrelin-info-export prometheus|json [FILE]\n"
			   "       ostrelin-info-export sw-versions FILE [NAME]\n",
		    .status = exited(2), .exports = true},
	};
}

} // namespace

INSTANTIATE_TEST_SUITE_P(ExportText, Tool, testing::ValuesIn(export_text_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Export, Tool, testing::ValuesIn(export_failure_cases()), case_name);
