/*
 * What every table of cases shares: a case's shape (the tree it lays out
 * under /sys/firmware, how it runs the program, and the exact bytes and
 * status it expects), and the fixture that runs a row.  Each table is
 * one INSTANTIATE_TEST_SUITE_P of Tool in the file of its program;
 * harness.cpp runs the rows.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/types.h>

using namespace std::string_literals;

/* Where the node's properties live, below /sys/firmware. */
inline const std::string node_dir = "devicetree/base/firmware/ostrelin";

/*
 * One file or directory under /sys/firmware; a MODE of S_IFLNK makes a
 * symbolic link to DATA, one of S_IFIFO a FIFO.
 */
struct Entry {
	std::string path;
	bool is_dir;
	std::string data;
	mode_t mode;
};
using Tree = std::vector<Entry>;

/* A property of the node. */
Entry prop(const std::string &name, const std::string &value);
/* A property nobody but a privileged caller may read. */
Entry secret(const std::string &name, const std::string &value);
/* A property that is a directory: reading it fails with EISDIR. */
Entry dir_prop(const std::string &name);
/* The node, holding PROPS. */
Tree node(std::vector<Entry> props);
/* Digits 0-9 over and over, N of them, so a cut shows where it fell. */
std::string pattern(size_t n);

inline const std::string version_value = "1.2.3\0"s;
inline const std::string version_line = "1.2.3\n";
inline const std::string log_value = "\n\nU-Boot 2024.01\nDRAM:  1 GiB\n\0"s;
inline const std::string log_text = "U-Boot 2024.01\nDRAM:  1 GiB\n";

enum class Output {
	pipe,        /* a pipe the driver reads */
	dev_full,    /* every write fails with ENOSPC */
	closed,      /* file descriptor 1 is not open */
	broken_pipe, /* a pipe with no reader, SIGPIPE as usual */
	broken_pipe_sigpipe_ignored, /* a pipe with no reader, SIGPIPE ignored */
};

enum class Runner {
	plain,
	unprivileged,      /* a caller without any privilege */
	read_fails,        /* the property read fails with EIO (strace) */
	short_first_write, /* the first write to stdout takes one byte */
};

/* How the process ended: an exit code, or the signal that killed it. */
struct Status {
	bool killed;
	int value;
	bool operator==(const Status &o) const
	{
		return killed == o.killed && value == o.value;
	}
};
std::ostream &operator<<(std::ostream &os, const Status &s);
constexpr Status exited(int code) { return {false, code}; }
constexpr Status killed_by(int sig) { return {true, sig}; }

/* A row of the tables; what a row leaves out is as given here. */
struct Case {
	std::string name{};
	/* nullopt: no argv at all */
	std::optional<std::vector<std::string>> args = std::vector<std::string>{};
	Tree tree{};
	std::string out{};
	std::string err{};
	Status status = exited(0);
	Output output = Output::pipe;
	Runner runner = Runner::plain;
	/* When set, err ends in the C library's text for it and a newline. */
	int error_number = 0;
	/* ostrelin-info-export rather than the tool. */
	bool exports = false;
	/* ostrelin-info-push rather than the tool. */
	bool push = false;
	/* When set, /etc/fw_env.config holds it, with this mode and group. */
	std::optional<std::string> fw_env_config{};
	mode_t fw_env_config_mode = 0644;
	gid_t fw_env_config_group = 0;
};

void PrintTo(const Case &c, std::ostream *os);

/* Runs a row: its program in its tree, its bytes and status compared. */
class Tool : public testing::TestWithParam<Case> {};

/* A row's name as GoogleTest shows it: Table/Tool.PrintsExactBytes/NAME. */
std::string case_name(const testing::TestParamInfo<Case> &info);
