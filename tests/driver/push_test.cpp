/* ostrelin-info-push's cases: what can be judged of its URL with no peer. */
#include "harness.h"

#include <cerrno>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

/*
 * The push's URL, as far as it can be judged with no peer: what is no
 * URL, where plain http would go to another host than this one (by
 * address, whatever the name says), and a URL taken as it is.  A peer on
 * port 1 of this host is not expected: the push connects, and is refused.
 */
std::vector<Case>
push_cases()
{
	Tree tree = node({prop("version", version_value)});
	tree.push_back({"token", false, "t0k3n\n", 0600});
	const std::string usage = "usage: ostrelin-info-push [--allow-http] [--ca-file FILE] URL "
				  "TOKEN-FILE FILE\n";
	std::vector<Case> cases = {
		{.name = "usage", .err = usage, .status = exited(2), .push = true},
		{.name = "usage_two_operands", .args = {{"http://127.0.0.1/", "/sys/firmware/token"}},
		    .err = usage, .status = exited(2), .push = true},
	};
	const std::vector<std::pair<std::string, std::string>> not_urls = {
		{"ftp", "ftp://127.0.0.1/x"},
		{"no_host", "http:///x"},
		{"user_info", "http://user:secret@127.0.0.1:8080/x"},
		{"space", "http://127.0.0.1:8080/a b"},
		{"control_character", "http://127.0.0.1:8080/x\r\nX-Injected: 1"},
		{"port_not_a_number", "http://127.0.0.1:80x/"},
		/* The resolver would take it modulo 65536, to another port. */
		{"port_too_large", "http://127.0.0.1:99999/"},
		{"port_zero", "http://127.0.0.1:0/"},
		{"v6_unclosed", "http://[::1:8080/"},
	};
	/* A push of the token and the file to URL, which fails with ERR. */
	auto push_to = [&tree](const std::string &name, const std::string &url,
			   const std::string &err) {
		return Case{.name = name,
		    .args = {{url, "/sys/firmware/token", "/sys/firmware/out.prom"}}, .tree = tree,
		    .err = err, .status = exited(1), .push = true};
	};
	for (const auto &[name, url] : not_urls)
		cases.push_back(push_to("not_a_url_" + name, url,
		    "ostrelin-info-push: " + url + ": not an http:// or https:// URL with a host\n"));
	const std::vector<std::tuple<std::string, std::string, std::string>> elsewhere = {
		{"another_host", "http://10.0.0.1:8080/x", "10.0.0.1"},
		{"v4_mapped", "http://[::ffff:10.0.0.1]:8080/x", "::ffff:10.0.0.1"},
		{"v4_mapped_loopback", "http://[::ffff:127.0.0.1]:8080/x", "::ffff:127.0.0.1"},
		{"unspecified", "http://0.0.0.0:8080/x", "0.0.0.0"},
	};
	for (const auto &[name, url, host] : elsewhere)
		cases.push_back(push_to("plain_http_to_" + name, url,
		    "ostrelin-info-push: " + url +
			": plain http would show the token to the network; use https, or "
			"--allow-http to send it to " + host + " all the same\n"));
	const std::vector<std::pair<std::string, std::string>> this_host = {
		{"loopback_net", "http://127.1.2.3:1/x"},
		{"v6_loopback", "http://[::1]:1/x"},
		{"braces_taken_as_they_are", "http://127.0.0.1:1/x{,/y}[1-2]"},
	};
	for (const auto &[name, url] : this_host) {
		Case c = push_to("plain_http_to_" + name, url,
		    "ostrelin-info-push: cannot connect to " + url + ": ");
		c.error_number = ECONNREFUSED;
		cases.push_back(c);
	}
	return cases;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Push, Tool, testing::ValuesIn(push_cases()), case_name);
