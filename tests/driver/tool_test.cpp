/*
 * ostrelin-info's cases: which report its arguments select, what it makes
 * of each shape of a property, how it fails to read one, and what it does
 * when its output fails.
 */
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

namespace {

/*
 * Every argument list but exactly "-l" selects the version report; the
 * node holds both properties, so the output shows which report ran.
 */
std::vector<Case>
argument_cases()
{
	const Tree both = node({prop("version", version_value),
	    prop("log", log_value)});
	using Args = std::vector<std::string>;
	const std::vector<std::pair<std::string, Args>> version_args = {
	    {"none", {}},
	    {"capital_L", {"-L"}},
	    {"extra_letter", {"-ll"}},
	    {"double_dash", {"--l"}},
	    {"trailing_blank", {"-l "}},
	    {"leading_blank", {" -l"}},
	    {"no_dash", {"l"}},
	    {"empty", {""}},
	    {"help", {"--help"}},
	    {"dash_l_twice", {"-l", "-l"}},
	    {"dash_l_then_other", {"-l", "x"}},
	    {"other_then_dash_l", {"x", "-l"}},
	};
	std::vector<Case> cases;
	for (const auto &[name, args] : version_args)
		cases.push_back({.name = name, .args = args, .tree = both,
		    .out = version_line});
	cases.push_back({.name = "dash_l", .args = Args{"-l"}, .tree = both,
	    .out = log_text});
	/* The kernel gives a program started with no argv an empty argv[0]. */
	cases.push_back({.name = "no_argv", .args = std::nullopt, .tree = both,
	    .out = version_line});
	return cases;
}

/* A property's value and the exact output it gives. */
struct Shape {
	std::string name;
	std::string value;
	std::string out;
};

std::vector<Case>
shape_cases(const std::string &property, const std::vector<std::string> &args,
    const std::vector<Shape> &shapes)
{
	std::vector<Case> cases;
	for (const Shape &s : shapes)
		cases.push_back({.name = s.name, .args = args,
		    .tree = node({prop(property, s.value)}), .out = s.out});
	return cases;
}

std::vector<Case>
version_cases()
{
	return shape_cases("version", {}, {
		{"typical", version_value, version_line},
		{"single_nul", "\0"s, "\n"},
		{"chars_127_and_nul", pattern(127) + "\0"s, pattern(127) + "\n"},
		{"chars_128_and_nul", pattern(128) + "\0"s, pattern(127) + "\n"},
		{"longer_than_128", pattern(1000) + "\0"s, pattern(127) + "\n"},
		/* The last byte becomes the newline, whatever it was. */
		{"no_terminator", "1.2.3", "1.2.\n"},
		{"inner_nuls", "2024.01\0rc1\0"s, "2024.01\0rc1\n"s},
		{"newline_before_nul", "1.2.3\n\0"s, "1.2.3\n\n"},
	});
}

std::vector<Case>
log_cases()
{
	return shape_cases("log", {"-l"}, {
		{"typical", log_value, log_text},
		{"leading_newlines", "\n\nline\n\0"s, "line\n"},
		{"only_newlines", "\n\n\n\0"s, ""},
		{"first_nul", "\0hidden\n\0"s, ""},
		{"cr_lf", "\r\nline\r\n\0"s, "\r\nline\r\n"},
		{"blank_first", " \nline\n\0"s, " \nline\n"},
		{"tab_first", "\t\nline\n\0"s, "\t\nline\n"},
		{"inner_nul", "one\n\0two\n\0"s, "one\n"},
		{"trailing_and_empty_lines", "a\n\n\nb\n\n\0"s, "a\n\n\nb\n\n"},
		{"no_terminator", "abc", "abc"},
		{"longer_than_4096", pattern(5000) + "\0"s, pattern(4096)},
		{"exactly_4096", pattern(4096), pattern(4096)},
		{"leading_newlines_longer_than_4096", "\n\n" + pattern(5000),
		    pattern(4094)},
	});
}

/* What differs between the two reports in the failure and output cases. */
struct Report {
	std::string name;
	std::vector<std::string> args;
	std::string value; /* a typical property value */
	std::string out;   /* and what the tool prints for it */
};
const std::vector<Report> reports = {
	{"version", {}, version_value, version_line},
	{"log", {"-l"}, log_value, log_text},
};

/* The same failures, met by each report with its own words. */
std::vector<Case>
failure_cases()
{
	std::vector<Case> cases;
	for (const Report &r : reports) {
		const std::string other = r.name == "version" ? "log" : "version";
		const std::string unable = "Unable to retrieve bootloader " +
		    r.name + ".\n";
		const std::string failed = "Failed to read bootloader " + r.name +
		    " from device tree: ";
		const std::vector<Case> rows = {
			{.name = "no_devicetree", .err = unable},
			{.name = "no_node",
			    .tree = {{"devicetree/base", true, "", 0755}},
			    .err = unable},
			{.name = "no_property",
			    .tree = node({prop(other, r.value)}), .err = unable},
			{.name = "empty_property",
			    .tree = node({prop(r.name, "")}),
			    .err = failed + "No data\n"},
			{.name = "directory", .tree = node({dir_prop(r.name)}),
			    .err = failed, .error_number = EISDIR},
			{.name = "unreadable",
			    .tree = node({secret(r.name, r.value)}),
			    .err = unable, .runner = Runner::unprivileged},
			{.name = "read_error", .tree = node({prop(r.name, r.value)}),
			    .err = failed, .runner = Runner::read_fails,
			    .error_number = EIO},
		};
		for (Case c : rows) {
			c.name = r.name + "_" + c.name;
			c.args = r.args;
			c.status = exited(1);
			cases.push_back(c);
		}
	}
	return cases;
}

/* Output that fails is a failure, not a success that printed nothing. */
std::vector<Case>
output_cases()
{
	std::vector<Case> cases;
	for (const Report &r : reports) {
		const std::string failed = "Failed to write bootloader " + r.name +
		    ": ";
		const std::vector<Case> rows = {
			{.name = "dev_full", .err = failed, .status = exited(1),
			    .output = Output::dev_full, .error_number = ENOSPC},
			{.name = "closed_stdout", .err = failed,
			    .status = exited(1), .output = Output::closed,
			    .error_number = EBADF},
			{.name = "broken_pipe_sigpipe_ignored", .err = failed,
			    .status = exited(1),
			    .output = Output::broken_pipe_sigpipe_ignored,
			    .error_number = EPIPE},
			/* As for any filter, a closed pipe ends it silently. */
			{.name = "broken_pipe", .status = killed_by(SIGPIPE),
			    .output = Output::broken_pipe},
			/* A write cut short is finished, not reported. */
			{.name = "short_first_write", .out = r.out,
			    .runner = Runner::short_first_write},
		};
		for (Case c : rows) {
			c.name = r.name + "_" + c.name;
			c.args = r.args;
			c.tree = node({prop(r.name, r.value)});
			cases.push_back(c);
		}
	}
	/* Nothing to print is no failure, wherever the output goes. */
	cases.push_back({.name = "log_nothing_to_print_dev_full",
	    .args = std::vector<std::string>{"-l"},
	    .tree = node({prop("log", "\n\n\0"s)}),
	    .output = Output::dev_full});
	return cases;
}


} // namespace

INSTANTIATE_TEST_SUITE_P(Arguments, Tool, testing::ValuesIn(argument_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Version, Tool, testing::ValuesIn(version_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Log, Tool, testing::ValuesIn(log_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Failure, Tool, testing::ValuesIn(failure_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Output, Tool, testing::ValuesIn(output_cases()), case_name);
