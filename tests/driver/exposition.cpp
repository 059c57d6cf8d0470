/*
 * Builds the expected export text from the lines of one golden file, which is loaded on first use
 * and then shared by every lookup. metrics() joins the header lines and reasons found there with
 * sample values it works out from its arguments. A lookup that finds nothing ends the process with
 * status 2.
 */
#include "exposition.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

/*
 * The file's lines, read once.  The cases are made before any of them
 * runs, so a file that cannot be read ends the driver, and the listing of
 * its cases with it, saying why.
 */
const std::vector<std::string> &
golden()
{
	static const std::vector<std::string> lines = [] {
		std::ifstream in(OSTRELIN_METRICS_GOLDEN);
		std::vector<std::string> read;
		for (std::string line; std::getline(in, line);)
			read.push_back(line);
		// A file that fails to open sets no end-of-file flag, so this catches it as well as a read
		// that stops early.
		if (!in.eof() || read.empty()) {
			std::fprintf(stderr, "cannot read %s\n", OSTRELIN_METRICS_GOLDEN);
			std::exit(2);
		}
		return read;
	}();
	return lines;
}

[[noreturn]] void
not_there(const std::string &what, const std::string &name)
{
	std::fprintf(stderr, "%s has no %s for %s\n", OSTRELIN_METRICS_GOLDEN, what.c_str(),
	    name.c_str());
	std::exit(2);
}

} // namespace

std::string
metric_header(const std::string &name)
{
	std::string header;
	for (const char *kind : {"# HELP ", "# TYPE "}) {
		// The closing space keeps a name from matching a longer one that begins with it.
		const std::string head = kind + name + " ";
		std::string found;
		for (const std::string &line : golden())
			if (line.rfind(head, 0) == 0)
				found = line + "\n";
		if (found.empty())
			not_there(kind, name);
		header += found;
	}
	return header;
}

std::vector<std::string>
metric_reasons(const std::string &name)
{
	const std::string head = name + "{reason=\"";
	std::vector<std::string> reasons;
	for (const std::string &line : golden()) {
		if (line.rfind(head, 0) != 0)
			continue;
		// The search starts past the opening quote, so {reason="x"} yields x.
		const size_t end = line.find('"', head.size());
		if (end == std::string::npos)
			not_there("closed reason", name);
		reasons.push_back(line.substr(head.size(), end - head.size()));
	}
	if (reasons.empty())
		not_there("reasons", name);
	return reasons;
}

std::string
metrics(const std::optional<std::string> &label, const std::string &reason)
{
	std::string s;
	// Without a label the info metric is left out entirely, headers included, while success is
	// still written, as 0.
	if (label)
		s += metric_header("ostrelin_bootloader_info") +
		    "ostrelin_bootloader_info{version=\"" + *label + "\"} 1\n";
	s += metric_header("ostrelin_bootloader_version_success") +
	    "ostrelin_bootloader_version_success " + (label ? "1" : "0") + "\n";
	s += metric_header("ostrelin_bootloader_version_failure");
	// The line whose reason equals REASON gets 1 and the others 0.
	for (const std::string &r : metric_reasons("ostrelin_bootloader_version_failure"))
		s += "ostrelin_bootloader_version_failure{reason=\"" + r + "\"} " +
		    (reason == r ? "1" : "0") + "\n";
	return s;
}
