/*
 * ostrelin-info-push [--allow-http] [--ca-file FILE] URL TOKEN-FILE FILE:
 * for a device that the central side cannot scrape, writes the export's
 * metrics to FILE, as ostrelin-info-export does, then posts that same text
 * to URL, the central side's import path behind vmauth, with the device's
 * token from TOKEN-FILE.  Run it from cron or a loop; a push that fails is
 * not repeated, the next one brings the device's state.
 *
 * The token goes to URL and nowhere else: no redirect is followed, https
 * is always verified (tls.cpp), and plain http goes to an address that is
 * not this host's only when asked (addresses.cpp).  Everything that a push does
 * and starts ends within its bound, whatever the peer and the name servers
 * do (child.cpp).  Each part gives its failure back here, where it is
 * printed.
 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <unistd.h>

#include "common/io.h"
#include "common/safe_file.h"
#include "common/sizes.h"
#include "export/readings.h"
#include "push/addresses.h"
#include "push/bound.h"
#include "push/child.h"
#include "push/http.h"
#include "push/tls.h"
#include "push/token.h"
#include "push/url.h"

static char error[error_size];

/*
 * The device's token into TOKEN: one line of printable characters, from a
 * file that is opened as the export opens FILE, so that no other user can
 * point root at a file of root's and have it sent.
 */
static bool
read_token(const char *file, char (&token)[push_token_size])
{
	const int fd = open_file(file, error);
	if (fd == -1)
		return false;
	ssize_t n;
	do
		n = read(fd, token, sizeof(token));
	while (n == -1 && errno == EINTR);
	const int saved_errno = errno;
	(void)close(fd);
	if (n == -1) {
		(void)snprintf(error, sizeof(error), "cannot read %s: %s", file, strerror(saved_errno));
		return false;
	}
	const char *wrong = push_token(token, static_cast<size_t>(n));
	if (wrong != nullptr) {
		(void)snprintf(error, sizeof(error), "%s: %s", file, wrong);
		return false;
	}
	return true;
}

/* The options, and where the operands start; exit 2 for a wrong command line. */
static int
parse_options(int argc, char *argv[], bool *allow_http, const char **ca_file)
{
	int i = 1;
	for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
		if (strcmp(argv[i], "--allow-http") == 0)
			*allow_http = true;
		else if (strcmp(argv[i], "--ca-file") == 0 && i + 1 < argc)
			*ca_file = argv[++i];
		else
			break;
	}
	if (argc - i != 3 || strncmp(argv[i], "--", 2) == 0)
		return -1;
	return i;
}

/* The push itself: false with ERROR set. */
static bool
push(const char *url, const char *token_file, const char *file, bool allow_http,
    const char *ca_file)
{
	/* One bound, from the start: the name lookup's wait counts too. */
	const long long deadline = push_now_ms() + push_bound_seconds * 1000LL;
	static push_target t;
	if (!split_url(url, &t, error))
		return false;
	/* Plain http to this host only, judged by where its name leads. */
	static push_addresses addresses;
	if (!t.tls && !allow_http) {
		if (!resolve(&t, deadline, &addresses, error))
			return false;
		if (!all_loopback(&addresses)) {
			(void)snprintf(error, sizeof(error),
			    "%s: plain http would show the token to the network; use https, or "
			    "--allow-http to send it to %s all the same",
			    t.url, t.host);
			return false;
		}
	}

	static char text[export_text_size];
	const long made = make_prometheus_text(text, error);
	if (made == -1 || !replace_file(file, text, static_cast<size_t>(made), error))
		return false;
	const auto body_len = static_cast<size_t>(made);
	static char token[push_token_size];
	if (!read_token(token_file, token))
		return false;
	static char request[push_request_size];
	const size_t request_len = make_request(request, &t, token, text, body_len, error);
	if (!t.tls && allow_http && !resolve(&t, deadline, &addresses, error))
		return false;
	int code = 0;
	const bool sent = request_len > 0 &&
	    (t.tls ? send_tls(&t, ca_file, token, text, body_len, request, request_len, deadline, &code,
			 error) :
		     send_plain(&t, &addresses, !allow_http, request, request_len, deadline, &code,
			 error));
	explicit_bzero(token, sizeof(token));
	explicit_bzero(request, sizeof(request));
	if (!sent)
		return false;
	if (code < 200 || code > 299) {
		(void)snprintf(error, sizeof(error), "%s answered %d%s", t.url, code,
		    code >= 300 && code < 400 ? ", a redirect, which is not followed" : "");
		return false;
	}
	return true;
}

int
main(int argc, char *argv[])
{
	bool allow_http = false;
	const char *ca_file = nullptr;
	const int i = parse_options(argc, argv, &allow_http, &ca_file);
	if (i == -1) {
		(void)fputs("usage: ostrelin-info-push [--allow-http] [--ca-file FILE] URL "
			    "TOKEN-FILE FILE\n",
		    stderr);
		return 2;
	}
	if (!reserve_standard_streams())
		return 1;
	/* A client or a peer that goes away is a failure to report, not a signal. */
	(void)signal(SIGPIPE, SIG_IGN);
	push_end_children_on_signals();
	if (!push(argv[i], argv[i + 1], argv[i + 2], allow_http, ca_file)) {
		(void)fprintf(stderr, "ostrelin-info-push: %s\n", error);
		return 1;
	}
	return 0;
}
